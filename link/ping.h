// The ICMP echo probe of path detection: one echo request over a raw IPv4
// socket, and the ICMP type of the first packet the destination sends back.
//
// The namespace is vtlink rather than link: unistd.h declares link(2).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/error.h"

namespace vtlink {

// The first 8 bytes of an echo request, sent in network byte order.
struct ICMPHeader {
  uint8_t Type = 8;  // echo request
  uint8_t Code = 0;
  uint16_t Chksum = 0;
  uint16_t ID = 0;
  uint16_t Seq = 0;
};

// The answer: the ICMP type of the packet read.
struct Message {
  uint8_t Type = 0;
};

// What a probe that did not fail came to: the answer, or no answer before
// the deadline. Real failures (no socket, a send or read that failed, a
// packet too short to hold a type) are errors, never an Outcome.
struct Outcome {
  static Outcome Answered(Message m) { return Outcome{m}; }
  static Outcome NoAnswer() { return Outcome{}; }

  std::optional<Message> answer;  // none: nothing answered before the deadline
};

inline constexpr size_t kRequestSize = 24;
inline constexpr size_t kRecvBufferSize = 1024;
inline constexpr size_t kMinPacket = 21;  // a 20-byte IPv4 header and the type byte

// The Internet checksum (RFC 1071) of bytes: the sum of the big-endian
// 16-bit words (an odd last byte padded with zero) with every carry out of
// 16 bits added back in, complemented.
uint16_t checkSum(std::span<const uint8_t> bytes);

// The 24 bytes every probe sends: the header, with its checksum computed
// over the whole request, then "HELLO-R-U-THERE.". They come out as
// 08 00 8E 1D 00 00 00 00 and the text.
std::array<uint8_t, kRequestSize> EchoRequest();

// What one packet read from the socket is, once its lengths are checked: an
// answer, or the probe's own echo request (type 8, which the socket sees
// when the destination is an address of this host, or a peer's own request)
// to be skipped. Errors: "recv packet length is smaller than 21", and a
// packet whose IPv4 header leaves no room for the ICMP type.
struct Reading {
  bool skip = false;
  Message answer;
};
support::Result<Reading> ReadPacket(std::span<const uint8_t> packet);

// Reads packets from fd, a socket that delivers one packet per read, until
// one is an answer, an error, or the deadline passes. The deadline is one
// for all reads: every wait is poll on the time left, so packets that are
// skipped never extend it. A deadline miss is Outcome::NoAnswer(), not an
// error. Does not close fd.
support::Result<Outcome> AwaitAnswer(int fd, std::chrono::steady_clock::time_point deadline,
                                     const std::string& address);

// Reads and drops every packet fd holds now, without waiting.
void Drain(int fd);

// One probe to the dotted IPv4 address: a raw ICMP socket (close-on-exec)
// bound to 0.0.0.0 and connected to address, so it only receives ICMP from
// there; what it received before the connect is drained; one echo request
// is sent; then AwaitAnswer with a deadline of timeout from now. The socket
// is closed on every way out. Without the privilege for raw sockets the
// error is the socket's ("... Operation not permitted").
support::Result<Outcome> IP4Ping(const std::string& address, std::chrono::nanoseconds timeout);

}  // namespace vtlink
