// The ICMPv6 echo probe of path detection: one echo request (type 128) on a
// raw ICMPv6 socket, and the first packet that answers it: the echo reply
// (129) carrying the probe's identifier, or an ICMPv6 error that quotes the
// probe's own request (destination unreachable 1 with its code, packet too
// big 2 with its MTU, time exceeded 3, parameter problem 4). The kernel
// computes the checksum.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/ping.h"
#include "support/address.h"
#include "support/error.h"

namespace vtlink {

// ICMPv6 types the probe sends and reads.
inline constexpr uint8_t kIcmp6EchoRequest = 128;
inline constexpr uint8_t kIcmp6EchoReply = 129;
inline constexpr uint8_t kIcmp6Unreachable = 1;
inline constexpr uint8_t kIcmp6PacketTooBig = 2;
inline constexpr uint8_t kIcmp6TimeExceeded = 3;
inline constexpr uint8_t kIcmp6ParameterProblem = 4;

// One probe to target (an IPv6 address; a link-local one leaves through its
// interface): as IP4Ping, with echo identifier echoId (never 0 here: the
// caller takes one from EchoId), and the answer's Type, Code and Mtu as
// ICMPv6 numbers them. The round trip is set for an answer. A connect or
// send that the kernel refuses is Outcome::Refused with the errno.
support::Result<Outcome> IP6Ping(const support::Address& target, std::chrono::nanoseconds timeout,
                                 uint16_t echoId);

}  // namespace vtlink
