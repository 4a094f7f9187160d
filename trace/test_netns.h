// For the tracer's tests and benchmark: a pair of network namespaces joined
// by a veth link, the commands that shape them, and work run on a thread
// inside one of them (setns applies to the calling thread only, and the
// tracer filters on the calling thread's namespace). Needs root.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace trace::testing {

// Namespaces "vtdrA-PID-N" and "vtdrB-PID-N" (10.99.0.1/24 on a0 and
// 10.99.0.2/24 on b0), made by `ip netns add` and deleted on destruction.
class NetnsPair {
 public:
  NetnsPair() {
    static int serial = 0;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
    a_ = "vtdrA-" + tag;
    b_ = "vtdrB-" + tag;
    ok_ = Sh("ip netns add " + a_) && Sh("ip netns add " + b_) &&
          Sh("ip link add a0 netns " + a_ + " type veth peer name b0 netns " + b_) &&
          A("ip addr add 10.99.0.1/24 dev a0") && B("ip addr add 10.99.0.2/24 dev b0") &&
          A("ip link set lo up") && B("ip link set lo up") && A("ip link set a0 up") &&
          B("ip link set b0 up");
  }
  ~NetnsPair() {
    (void)Sh("ip netns del " + a_ + " 2>/dev/null");
    (void)Sh("ip netns del " + b_ + " 2>/dev/null");
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // A shell command run in namespace A or B; true when it exits with 0.
  [[nodiscard]] bool A(const std::string& command) { return Sh("ip netns exec " + a_ + " " + command); }
  [[nodiscard]] bool B(const std::string& command) { return Sh("ip netns exec " + b_ + " " + command); }

  // A second link, a1 10.99.1.1/24 in A to b1 10.99.1.2/24 in B.
  [[nodiscard]] bool SecondLink() {
    return Sh("ip link add a1 netns " + a_ + " type veth peer name b1 netns " + b_) &&
           A("ip addr add 10.99.1.1/24 dev a1") && B("ip addr add 10.99.1.2/24 dev b1") &&
           A("ip link set a1 up") && B("ip link set b1 up");
  }

  // IPv6 on the link, without duplicate address detection: 2001:db8:99::1/64
  // on a0, 2001:db8:99::2/64 on b0.
  [[nodiscard]] bool Ipv6() {
    return A("ip addr add 2001:db8:99::1/64 dev a0 nodad") && B("ip addr add 2001:db8:99::2/64 dev b0 nodad");
  }

  // Runs fn on a new thread that has joined namespace name; gives its result.
  template <typename Fn>
  static auto In(const std::string& name, Fn fn) -> decltype(fn()) {
    decltype(fn()) result{};
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      result = fn();
    });
    t.join();
    return result;
  }

  static bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

// An address in host order from dotted text.
inline uint32_t Addr(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// What sending one echo request came to.
struct EchoResult {
  int sendErrno = 0;  // 0: sent
  bool replied = false;
};

// One ICMP echo request with identifier id to address (host order) over a
// raw socket connected to it, in the calling thread's namespace; waits up to
// waitMs for the echo reply with that identifier.
inline EchoResult SendEcho(uint32_t address, uint16_t id, int waitMs) {
  EchoResult result;
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) std::abort();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    result.sendErrno = errno;
    ::close(fd);
    return result;
  }
  std::array<uint8_t, 16> packet{8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1, 't', 'r', 'a', 'c', 'e'};
  uint32_t sum = 0;
  for (size_t i = 0; i < packet.size(); i += 2) sum += uint32_t(packet[i] << 8 | packet[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[2] = uint8_t(~sum >> 8);
  packet[3] = uint8_t(~sum);
  if (::send(fd, packet.data(), packet.size(), 0) < 0) {
    result.sendErrno = errno;
    ::close(fd);
    return result;
  }
  for (int left = waitMs; left > 0 && !result.replied; left -= 50) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t in[256];
    ssize_t n = ::recv(fd, in, sizeof in, 0);
    if (n < 28) continue;
    size_t ihl = (in[0] & 0x0f) * 4u;
    if (size_t(n) >= ihl + 8 && in[ihl] == 0 && (in[ihl + 4] << 8 | in[ihl + 5]) == id) result.replied = true;
  }
  ::close(fd);
  return result;
}

// An IPv6 address (16 bytes, network order) from its text.
inline std::array<uint8_t, 16> Addr6(const char* text) {
  std::array<uint8_t, 16> a{};
  ::inet_pton(AF_INET6, text, a.data());
  return a;
}

// One ICMPv6 echo request with identifier id to address over a raw ICMPv6
// socket connected to it (the kernel computes the checksum), in the calling
// thread's namespace; waits up to waitMs for the echo reply with that
// identifier.
inline EchoResult SendEcho6(const std::array<uint8_t, 16>& address, uint16_t id, int waitMs) {
  EchoResult result;
  int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) std::abort();
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(to.sin6_addr.s6_addr, address.data(), address.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    result.sendErrno = errno;
    ::close(fd);
    return result;
  }
  std::array<uint8_t, 16> packet{128, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 1, 't', 'r', 'a', 'c', 'e'};
  if (::send(fd, packet.data(), packet.size(), 0) < 0) {
    result.sendErrno = errno;
    ::close(fd);
    return result;
  }
  for (int left = waitMs; left > 0 && !result.replied; left -= 50) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t in[256];
    ssize_t n = ::recv(fd, in, sizeof in, 0);
    if (n >= 8 && in[0] == 129 && (in[4] << 8 | in[5]) == id) result.replied = true;
  }
  ::close(fd);
  return result;
}

}  // namespace trace::testing
