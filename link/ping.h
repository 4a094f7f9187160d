// The ICMP echo probe of path detection: one echo request over a raw IPv4
// socket, and the ICMP type of the first packet the destination sends back.
// A probe with an echo identifier of its own takes only the answers to its
// own request, so probes running at once never read each other's answers.
//
// The namespace is vtlink rather than link: unistd.h declares link(2).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "support/address.h"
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

// The answer: the ICMP (or ICMPv6) type of the packet read, its code, and
// for an ICMPv6 packet too big the MTU it names (0 otherwise). From is the
// sender of an ICMPv6 answer (the target, or the router that sent an error;
// a link-local one with its interface); the IPv4 probe leaves it unset.
struct Message {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint32_t Mtu = 0;
  support::Address From{};
};

// Why the request never left: the kernel refused the connect or the send
// (a blackhole, prohibit or unreachable route; a firewall rule on output).
struct NotSent {
  support::Error error;  // "connect raw ICMP socket to A: Invalid argument"
  int err = 0;           // the errno behind it
};

// What a probe that did not fail came to: the answer, no answer before the
// deadline, or a request the kernel would not send. Failures of the probe
// itself (no socket, a read that failed, a packet too short to hold a
// type) are errors, never an Outcome.
struct Outcome {
  static Outcome Answered(Message m) { return Outcome{m, std::nullopt}; }
  static Outcome NoAnswer() { return Outcome{}; }
  static Outcome Refused(NotSent why) { return Outcome{std::nullopt, std::move(why)}; }

  std::optional<Message> answer;   // none: nothing answered, or nothing sent
  std::optional<NotSent> notSent;  // set: the request was not sent
  // From the request's send to the answer's read; 0 without an answer.
  std::chrono::nanoseconds rtt{0};
};

inline constexpr size_t kRequestSize = 24;
inline constexpr size_t kRecvBufferSize = 1024;
inline constexpr size_t kMinPacket = 21;  // a 20-byte IPv4 header and the type byte

// The Internet checksum (RFC 1071) of bytes: the sum of the big-endian
// 16-bit words (an odd last byte padded with zero) with every carry out of
// 16 bits added back in, complemented.
uint16_t checkSum(std::span<const uint8_t> bytes);

// The 24 bytes a probe sends: the header with echo identifier id, with its
// checksum computed over the whole request, then "HELLO-R-U-THERE.". With
// id 0 they come out as 08 00 8E 1D 00 00 00 00 and the text.
std::array<uint8_t, kRequestSize> EchoRequest(uint16_t id = 0);

// An echo identifier held by one probe for as long as it waits: random
// (getrandom), never 0, and never one that another probe of this process
// holds at the same time, so that nobody can tell the next one in advance
// and two probes never take each other's answers. Released when destroyed.
class EchoId {
 public:
  // Takes a free identifier. Fails only when the kernel gives no random
  // bytes.
  static support::Result<EchoId> Take();
  EchoId(EchoId&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
  EchoId& operator=(EchoId&&) = delete;
  EchoId(const EchoId&) = delete;
  ~EchoId();

  uint16_t value() const { return value_; }

 private:
  explicit EchoId(uint16_t v) : value_(v) {}
  uint16_t value_;
};

// What one packet read from the socket is, once its lengths are checked: an
// answer, or a packet to be skipped. An echo request (type 8, our own seen
// on its way to an address of this host, or a peer's own) is always
// skipped. With an echoId other than 0 only answers to that probe are
// taken: an echo reply carrying echoId, or an ICMP error (destination
// unreachable, source quench, redirect, time exceeded, parameter problem)
// that quotes our echo request with echoId; every other packet is skipped.
// With echoId 0 any other type is an answer. Errors: "recv packet length
// is smaller than 21", and a packet whose IPv4 header leaves no room for
// the ICMP type.
struct Reading {
  bool skip = false;
  Message answer;
};
support::Result<Reading> ReadPacket(std::span<const uint8_t> packet, uint16_t echoId = 0);

// Reads packets from fd, a socket that delivers one packet per read, until
// one is an answer (ReadPacket with echoId), an error, or the deadline
// passes. The deadline is one for all reads: every wait is poll on the time
// left, so packets that are skipped never extend it. A deadline miss is
// Outcome::NoAnswer(), not an error. Does not close fd.
support::Result<Outcome> AwaitAnswer(int fd, std::chrono::steady_clock::time_point deadline,
                                     const std::string& address, uint16_t echoId = 0);

// Waits until fd has a packet to read (true) or the deadline has passed
// (false). A wait cut short by a signal goes on with the time left.
support::Result<bool> WaitForPacket(int fd, std::chrono::steady_clock::time_point deadline);

// The send and wait of one probe to address: send (one send or sendto call
// of the size-byte request, whose errno it leaves) is retried on EINTR; a
// send the kernel refuses is Outcome::Refused ("send echo request to A:
// ..."), one that sends fewer bytes an error; then await, with a deadline
// of timeout from now, and the answer's rtt from the send to its read.
support::Result<Outcome> SendThenAwait(
    const std::string& address, size_t size, std::chrono::nanoseconds timeout, const std::function<ssize_t()>& send,
    const std::function<support::Result<Outcome>(std::chrono::steady_clock::time_point)>& await);

// Reads and drops every packet fd holds now, without waiting.
void Drain(int fd);

// One probe to address (first dotted part most significant): a raw ICMP
// socket (close-on-exec) bound to 0.0.0.0 and connected to address, so it
// only receives ICMP from there; what it received before the connect is
// drained; one echo request with echoId is sent; then AwaitAnswer with
// echoId and a deadline of timeout from now. A connect or send that the
// kernel refuses is Outcome::Refused, with the errno. The socket is closed
// on every way out. Without the privilege for raw sockets the error is the
// socket's ("... Operation not permitted").
support::Result<Outcome> IP4Ping(uint32_t address, std::chrono::nanoseconds timeout, uint16_t echoId = 0);

}  // namespace vtlink
