#include "link/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fd.h"
#include "support/format.h"
#include "support/logger.h"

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

std::array<uint8_t, kRequestSize> EchoRequest() {
  ICMPHeader header;
  header.Chksum = checkSum(Build(header));
  return Build(header);
}

support::Result<Reading> ReadPacket(std::span<const uint8_t> packet) {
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

support::Result<Outcome> AwaitAnswer(int fd, std::chrono::steady_clock::time_point deadline,
                                     const std::string& address) {
  uint8_t buf[kRecvBufferSize];
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return Outcome::NoAnswer();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::ppoll(&pfd, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::ErrnoError("poll", errno));
    }
    if (ready == 0) continue;  // the deadline is checked above
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(support::ErrnoError("read from " + address, errno));
    }
    auto packet = ReadPacket(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (!packet) return std::unexpected(packet.error());
    if (packet->skip) {
      support::Debugln("skipped an ICMP echo request from", address);
      continue;
    }
    return Outcome::Answered(packet->answer);
  }
}

support::Result<Outcome> IP4Ping(const std::string& address, std::chrono::nanoseconds timeout) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    return support::Fail(address + " is not an IPv4 address");
  }
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return std::unexpected(support::ErrnoError("open raw ICMP socket", errno));
  support::Fd sock(fd);  // closed on every way out of the probe

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(support::ErrnoError("bind raw ICMP socket to 0.0.0.0", errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::unexpected(support::ErrnoError("connect raw ICMP socket to " + address, errno));
  }
  // Until the connect the socket took every ICMP packet the host received,
  // among them answers meant for another probe running at the same time.
  Drain(fd);

  auto request = EchoRequest();
  ssize_t sent;
  do {
    sent = ::send(fd, request.data(), request.size(), 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(support::ErrnoError("send echo request to " + address, errno));
  if (static_cast<size_t>(sent) != request.size()) {
    return support::Fail(support::Format("send echo request to %s: %d of %d bytes sent", address, sent,
                                         request.size()));
  }
  return AwaitAnswer(fd, std::chrono::steady_clock::now() + timeout, address);
}

}  // namespace vtlink
