// The ICMPv6 echo probe of path detection: one echo request (type 128) on a
// raw ICMPv6 socket, and the first packet that answers it: the echo reply
// (129) carrying the probe's identifier, or an ICMPv6 error that quotes the
// probe's own request (destination unreachable 1 with its code, packet too
// big 2 with its MTU, time exceeded 3, parameter problem 4). The kernel
// computes the checksum.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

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

// The smallest ICMPv6 message the kernel hands a raw socket: type, code
// and checksum.
inline constexpr size_t kMinPacket6 = 4;

// What one ICMPv6 message read from the probe's raw socket is (the socket
// gives the message without its IPv6 header; from is its source). Taken
// are only an echo reply (129) from target (for a link-local target, on
// its interface) carrying echoId, and an error
// (1-4, from anyone: a router on the way sends most of them) whose quoted
// packet is our request: an IPv6 header with next header 58 and
// destination target, then an echo request (128) with echoId. The answer
// has the type, the code, for a packet too big (2) the MTU it names, and
// From = from. Every other message is skipped, also one cut too short to
// show what it quotes. Error: a message under kMinPacket6 bytes.
support::Result<Reading> ReadPacket6(std::span<const uint8_t> packet, uint16_t echoId,
                                     const support::Address& target, const support::Address& from);

// One probe to target (an IPv6 address; a link-local one leaves through its
// interface): an ICMPv6 echo request with echo identifier echoId (never 0
// here: the caller takes one from EchoId) on a raw ICMPv6 socket
// (close-on-exec), then the first answer ReadPacket6 takes before timeout
// has passed, with one deadline for all reads as AwaitAnswer. The answer's
// Type, Code and Mtu are as ICMPv6 numbers them, and the round trip (send
// to read) is set. A send that the kernel refuses (a blackhole, prohibit or
// unreachable route, no usable source address, a firewall rule on output)
// is Outcome::Refused with the errno. The socket is closed on every way out.
//
// Unlike the IPv4 probe's, the socket is not connected: a connected raw
// socket takes only packets whose source is its peer, and so would never
// see the errors that routers (packet too big, time exceeded, no route) or
// this host (a neighbour that never answers) send about the request; the
// route is looked up by the send instead. An ICMP6_FILTER lets through only
// echo replies and errors 1-4, and ReadPacket6 takes this probe's own among
// them.
support::Result<Outcome> IP6Ping(const support::Address& target, std::chrono::nanoseconds timeout,
                                 uint16_t echoId);

}  // namespace vtlink
