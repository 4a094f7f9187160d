#include "link/ping6.h"

#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "support/fd.h"
#include "support/format.h"
#include "support/logger.h"

namespace vtlink {
namespace {

constexpr char kPayload6[] = "HELLO-R-U-THERE.";
constexpr size_t kRequest6Size = 8 + sizeof kPayload6 - 1;
constexpr uint16_t kSequence6 = 1;

// The bytes of an ICMPv6 error before the packet it quotes, the quoted
// IPv6 header, and what of the quoted echo request is read (its type and
// identifier).
constexpr size_t kErrorHeader = 8;
constexpr size_t kIPv6Header = 40;
constexpr size_t kQuotedEcho = 6;

uint16_t Be16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
uint32_t Be32(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
         static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

// The request with the checksum left 0: on a raw ICMPv6 socket the kernel
// always computes it, over the pseudo-header with the source it picks.
std::array<uint8_t, kRequest6Size> EchoRequest6(uint16_t id) {
  std::array<uint8_t, kRequest6Size> out{};
  out[0] = kIcmp6EchoRequest;
  out[4] = static_cast<uint8_t>(id >> 8);
  out[5] = static_cast<uint8_t>(id);
  out[6] = static_cast<uint8_t>(kSequence6 >> 8);
  out[7] = static_cast<uint8_t>(kSequence6);
  std::memcpy(out.data() + 8, kPayload6, sizeof kPayload6 - 1);
  return out;
}

// Whether the error quotes our echo request: the quoted IPv6 header says
// ICMPv6 (58) to target, and the ICMPv6 message after it is an echo
// request with echoId. Our request carries no extension headers, so the
// ICMPv6 header follows the fixed one directly.
bool QuotesRequest(std::span<const uint8_t> packet, uint16_t echoId, const std::array<uint8_t, 16>& target) {
  const size_t ip = kErrorHeader;
  if (packet.size() < ip + kIPv6Header + kQuotedEcho) return false;
  if ((packet[ip] >> 4) != 6 || packet[ip + 6] != IPPROTO_ICMPV6) return false;
  if (std::memcmp(packet.data() + ip + 24, target.data(), target.size()) != 0) return false;
  const size_t icmp = ip + kIPv6Header;
  return packet[icmp] == kIcmp6EchoRequest && Be16(packet, icmp + 4) == echoId;
}

}  // namespace

support::Result<Reading> ReadPacket6(std::span<const uint8_t> packet, uint16_t echoId, const support::Address& target,
                                     const support::Address& from) {
  if (packet.size() < kMinPacket6) {
    return support::Fail(support::Format("recv ICMPv6 packet length %d is smaller than %d", packet.size(), kMinPacket6));
  }
  const uint8_t type = packet[0];
  Message answer{type, packet[1], 0, from};
  switch (type) {
    case kIcmp6EchoReply: {
      const bool fromTarget = from.IsV6() && from.v6 == target.v6 && (target.scope == 0 || from.scope == target.scope);
      if (!fromTarget || packet.size() < 8 || Be16(packet, 4) != echoId) return Reading{true, {}};
      return Reading{false, answer};
    }
    case kIcmp6Unreachable:
    case kIcmp6PacketTooBig:
    case kIcmp6TimeExceeded:
    case kIcmp6ParameterProblem:
      if (!QuotesRequest(packet, echoId, target.v6)) return Reading{true, {}};
      if (type == kIcmp6PacketTooBig) answer.Mtu = Be32(packet, 4);
      return Reading{false, answer};
    default:
      return Reading{true, {}};
  }
}

namespace {

// The sender of a message as the socket names it.
support::Address Sender(const sockaddr_in6& from) {
  support::Address a;
  a.family = AF_INET6;
  std::memcpy(a.v6.data(), from.sin6_addr.s6_addr, a.v6.size());
  if (support::IsLinkLocal6(a.v6) && from.sin6_scope_id != 0) {
    a.scope = from.sin6_scope_id;
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(from.sin6_scope_id, name) != nullptr) a.scopeName = name;
  }
  return a;
}

support::Result<Outcome> AwaitAnswer6(int fd, std::chrono::steady_clock::time_point deadline,
                                      const support::Address& target, const std::string& address, uint16_t echoId) {
  uint8_t buf[kRecvBufferSize];
  for (;;) {
    auto ready = WaitForPacket(fd, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Outcome::NoAnswer();
    sockaddr_in6 from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(support::ErrnoError("read ICMPv6 for " + address, errno));
    }
    if (fromLen < sizeof from || from.sin6_family != AF_INET6) continue;
    auto packet = ReadPacket6(std::span<const uint8_t>(buf, static_cast<size_t>(n)), echoId, target, Sender(from));
    if (!packet) return std::unexpected(packet.error());
    if (packet->skip) {
      support::Debugln("skipped an ICMPv6 packet that does not answer the probe to", address);
      continue;
    }
    return Outcome::Answered(packet->answer);
  }
}

}  // namespace

support::Result<Outcome> IP6Ping(const support::Address& target, std::chrono::nanoseconds timeout, uint16_t echoId) {
  const std::string address = target.String();
  if (!target.IsV6()) return support::Fail("IPv6 probe to " + address + ": not an IPv6 address");
  int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return std::unexpected(support::ErrnoError("open raw ICMPv6 socket", errno));
  support::Fd sock(fd);  // closed on every way out of the probe

  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  for (uint8_t type : {kIcmp6EchoReply, kIcmp6Unreachable, kIcmp6PacketTooBig, kIcmp6TimeExceeded,
                       kIcmp6ParameterProblem}) {
    ICMP6_FILTER_SETPASS(type, &filter);
  }
  if (::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
    return std::unexpected(support::ErrnoError("filter raw ICMPv6 socket", errno));
  }
  // What came before the filter was set is nobody's answer to this probe.
  Drain(fd);

  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = target.In6();
  to.sin6_scope_id = target.scope;  // a link-local target leaves through its interface
  // The send looks the route up: a reject route, no usable source address
  // or a firewall rule on output (EPERM) refuses it.
  auto request = EchoRequest6(echoId);
  return SendThenAwait(
      address, request.size(), timeout,
      [&] {
        return ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      },
      [&](std::chrono::steady_clock::time_point deadline) {
        return AwaitAnswer6(fd, deadline, target, address, echoId);
      });
}

}  // namespace vtlink
