#include "link/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>

#include "support/fd.h"
#include "support/format.h"
#include "support/ipv4.h"
#include "support/logger.h"
#include "support/mutex.h"

namespace vtlink {
namespace {

constexpr char kPayload[] = "HELLO-R-U-THERE.";
static_assert(sizeof kPayload - 1 == kRequestSize - 8);

// The request with the header's fields in network byte order.
std::array<uint8_t, kRequestSize> Build(const ICMPHeader& h) {
  std::array<uint8_t, kRequestSize> out{};
  out[0] = h.Type;
  out[1] = h.Code;
  out[2] = static_cast<uint8_t>(h.Chksum >> 8);
  out[3] = static_cast<uint8_t>(h.Chksum);
  out[4] = static_cast<uint8_t>(h.ID >> 8);
  out[5] = static_cast<uint8_t>(h.ID);
  out[6] = static_cast<uint8_t>(h.Seq >> 8);
  out[7] = static_cast<uint8_t>(h.Seq);
  std::memcpy(out.data() + 8, kPayload, sizeof kPayload - 1);
  return out;
}

}  // namespace

uint16_t checkSum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i]) << 8 | bytes[i + 1];
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::array<uint8_t, kRequestSize> EchoRequest(uint16_t id) {
  ICMPHeader header;
  header.ID = id;
  header.Chksum = checkSum(Build(header));
  return Build(header);
}

namespace {

support::Mutex echoIdsMu;
// The identifiers probes hold now, by value.
std::bitset<65536> echoIdsHeld GUARDED_BY(echoIdsMu);

}  // namespace

support::Result<EchoId> EchoId::Take() {
  for (;;) {
    uint16_t v = 0;
    ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof v)) return std::unexpected(support::ErrnoError("getrandom", n < 0 ? errno : EIO));
    if (v == 0) continue;
    support::MutexLock lock(echoIdsMu);
    // At most a few dozen probes wait at once: a free value comes within a
    // draw or two.
    if (echoIdsHeld.test(v)) continue;
    echoIdsHeld.set(v);
    return EchoId(v);
  }
}

EchoId::~EchoId() {
  if (value_ == 0) return;
  support::MutexLock lock(echoIdsMu);
  echoIdsHeld.reset(value_);
}

namespace {

uint16_t Be16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// Whether the ICMP message at offset icmp of packet answers the echo
// request with echoId: an echo reply carrying it, or an error that quotes
// the request (its IPv4 header, then at least the first 8 bytes of ICMP).
bool AnswersProbe(std::span<const uint8_t> packet, size_t icmp, uint16_t echoId) {
  const uint8_t type = packet[icmp];
  if (type == 0) return icmp + 8 <= packet.size() && Be16(packet, icmp + 4) == echoId;
  if (type != 3 && type != 4 && type != 5 && type != 11 && type != 12) return false;
  const size_t quoted = icmp + 8;
  if (quoted + 20 > packet.size() || packet[quoted + 9] != IPPROTO_ICMP) return false;
  const size_t inner = quoted + static_cast<size_t>(packet[quoted] & 0x0f) * 4;
  return inner + 8 <= packet.size() && packet[inner] == 8 && Be16(packet, inner + 4) == echoId;
}

}  // namespace

support::Result<Reading> ReadPacket(std::span<const uint8_t> packet, uint16_t echoId) {
  if (packet.size() < kMinPacket) return support::Fail("recv packet length is smaller than 21");
  size_t headerLength = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (headerLength >= packet.size()) {
    return support::Fail(support::Format("recv packet of %d bytes has an IPv4 header of %d bytes and no ICMP type",
                                         packet.size(), headerLength));
  }
  uint8_t type = packet[headerLength];
  // An echo request is never an answer to ours: it is our own request seen
  // on the way to an address of this host, or the destination's own ping.
  if (type == 8) return Reading{true, {}};
  if (echoId != 0 && !AnswersProbe(packet, headerLength, echoId)) return Reading{true, {}};
  return Reading{false, Message{type}};
}

void Drain(int fd) {
  uint8_t buf[kRecvBufferSize];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    return;
  }
}

support::Result<bool> WaitForPacket(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::ppoll(&pfd, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::ErrnoError("poll", errno));
    }
    if (ready > 0) return true;
    // None yet: the deadline is checked above.
  }
}

support::Result<Outcome> SendThenAwait(
    const std::string& address, size_t size, std::chrono::nanoseconds timeout, const std::function<ssize_t()>& send,
    const std::function<support::Result<Outcome>(std::chrono::steady_clock::time_point)>& await) {
  const auto sentAt = std::chrono::steady_clock::now();
  ssize_t sent;
  do {
    sent = send();
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno;
    return Outcome::Refused({support::ErrnoError("send echo request to " + address, err), err});
  }
  if (static_cast<size_t>(sent) != size) {
    return support::Fail(support::Format("send echo request to %s: %d of %d bytes sent", address, sent, size));
  }
  auto outcome = await(std::chrono::steady_clock::now() + timeout);
  if (outcome && outcome->answer) outcome->rtt = std::chrono::steady_clock::now() - sentAt;
  return outcome;
}

support::Result<Outcome> AwaitAnswer(int fd, std::chrono::steady_clock::time_point deadline,
                                     const std::string& address, uint16_t echoId) {
  uint8_t buf[kRecvBufferSize];
  for (;;) {
    auto ready = WaitForPacket(fd, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Outcome::NoAnswer();
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(support::ErrnoError("read from " + address, errno));
    }
    auto packet = ReadPacket(std::span<const uint8_t>(buf, static_cast<size_t>(n)), echoId);
    if (!packet) return std::unexpected(packet.error());
    if (packet->skip) {
      support::Debugln("skipped an ICMP packet from", address, "that does not answer the probe");
      continue;
    }
    return Outcome::Answered(packet->answer);
  }
}

support::Result<Outcome> IP4Ping(uint32_t dip, std::chrono::nanoseconds timeout, uint16_t echoId) {
  const std::string address = support::FormatIPv4(dip);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(dip);
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return std::unexpected(support::ErrnoError("open raw ICMP socket", errno));
  support::Fd sock(fd);  // closed on every way out of the probe

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(support::ErrnoError("bind raw ICMP socket to 0.0.0.0", errno));
  }
  // The connect looks the route up: a blackhole, prohibit or unreachable
  // route refuses it, before any packet is built.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    return Outcome::Refused({support::ErrnoError("connect raw ICMP socket to " + address, err), err});
  }
  // Until the connect the socket took every ICMP packet the host received,
  // among them answers meant for another probe running at the same time.
  Drain(fd);

  // A firewall rule on output that drops the request fails the send with
  // EPERM: the request is refused.
  auto request = EchoRequest(echoId);
  return SendThenAwait(
      address, request.size(), timeout, [&] { return ::send(fd, request.data(), request.size(), 0); },
      [&](std::chrono::steady_clock::time_point deadline) { return AwaitAnswer(fd, deadline, address, echoId); });
}

}  // namespace vtlink
