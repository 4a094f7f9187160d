// Network pieces for end-to-end tests of path detection and the iptables
// check: shell commands in the daemon's network namespace, peer namespaces
// joined to it by veth pairs, raw ICMP sockets opened inside a peer, the
// RPC Detect, and servers run in the daemon's network namespace.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_checks.h"

extern char** environ;

namespace e2e {

// A named network namespace of the test's own, removed at the end.
class Peer {
 public:
  Peer() {
    static std::atomic<int> serial{0};
    name_ = "vtpeer" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
    ShellResult r = RunShell("ip netns add " + name_);
    EXPECT_EQ(r.status, 0) << r.out;
    Run("ip link set lo up");
  }
  ~Peer() { RunShell("ip netns del " + name_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& Name() const { return name_; }

  std::string Run(const std::string& cmd) const {
    ShellResult r = RunShell("ip netns exec " + name_ + " sh -c '" + cmd + "'");
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
    return r.out;
  }

  // Joins the daemon's namespace and this one with a veth pair: ours
  // (daemonAddress, e.g. "10.9.0.1/24") in the daemon, theirs (peerAddress)
  // here, both up. Returns the peer end's MAC address.
  std::string Link(const Daemon& d, const std::string& ours, const std::string& daemonAddress,
                   const std::string& theirs, const std::string& peerAddress) {
    InDaemonNet(d, "ip link add " + ours + " type veth peer name " + theirs + " netns " + name_ +
                    " && ip addr add " + daemonAddress + " dev " + ours + " && ip link set " + ours + " up");
    Run("ip addr add " + peerAddress + " dev " + theirs + " && ip link set " + theirs + " up");
    std::string mac = Run("cat /sys/class/net/" + theirs + "/address");
    while (!mac.empty() && mac.back() == '\n') mac.pop_back();
    return mac;
  }

  // A raw ICMP socket (non-blocking) opened inside this namespace: a
  // thread of our own joins it, opens the socket and ends; the socket
  // stays in the namespace it was made in.
  int RawIcmpSocket() const {
    int fd = -1;
    std::thread([&] {
      int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
      }
      ::close(ns);
    }).join();
    EXPECT_GE(fd, 0) << "raw socket in " << name_;
    return fd;
  }

 private:
  std::string name_;
};

// The packets a raw socket has received so far, whole (IPv4 header first).
inline std::vector<std::string> Received(int fd) {
  std::vector<std::string> out;
  char buf[2048];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

// An ICMP echo request from a raw socket to address, with a checksum.
inline void SendEchoRequest(int fd, uint32_t address, uint16_t seq) {
  uint8_t p[16] = {8, 0, 0, 0, 0x12, 0x34, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 'p', 'e', 'e', 'r'};
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof p; i += 2) sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  sum = ~sum & 0xffff;
  p[2] = static_cast<uint8_t>(sum >> 8);
  p[3] = static_cast<uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  ::sendto(fd, p, sizeof p, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

struct DetectResult {
  grpc::Status status;
  std::vector<Found> found;
  std::chrono::milliseconds took{0};
};

// The RPC Detect with msg, read to its end.
inline DetectResult CallDetectMsg(const std::shared_ptr<grpc::Channel>& channel, const rpc::DetectMsg& msg) {
  auto stub = rpc::Vt::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  DetectResult result;
  auto start = std::chrono::steady_clock::now();
  auto reader = stub->Detect(&ctx, msg);
  rpc::Response r;
  while (reader->Read(&r)) result.found.push_back({r.id(), r.mod(), r.detail()});
  result.status = reader->Finish();
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return result;
}

// The RPC Detect for dip, read to its end; in explain mode with explain.
inline DetectResult CallDetect(const std::shared_ptr<grpc::Channel>& channel, uint32_t dip, bool explain = false) {
  rpc::DetectMsg msg;
  msg.set_dip(dip);
  msg.set_explain(explain);
  return CallDetectMsg(channel, msg);
}

// The modules of found, in order.
inline std::vector<uint32_t> Mods(const std::vector<Found>& found) {
  std::vector<uint32_t> out;
  for (const Found& f : found) out.push_back(f.mod);
  return out;
}

// The three lines a DROP finding is made of, for the rule line of listing
// that contains all of needles: the chain line, the header line and the
// rule line less its line end, as "%s    %s    %s" puts them.
inline std::string DropFinding(const std::string& listing, const std::vector<std::string>& needles) {
  std::istringstream in(listing);
  std::string line, chain, header;
  while (std::getline(in, line)) {
    if (line.rfind("Chain", 0) == 0) {
      chain = line;
      continue;
    }
    if (line.rfind(" pkts", 0) == 0) {
      header = line;
      continue;
    }
    bool all = true;
    for (const std::string& n : needles) all = all && line.find(n) != std::string::npos;
    if (all) return chain + "\n    " + header + "\n    " + line;
  }
  ADD_FAILURE() << "no rule with the given texts in:\n" << listing;
  return "";
}

inline uint32_t Ip(const std::string& dotted) {
  unsigned a, b, c, d;
  if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) ADD_FAILURE() << dotted;
  return a << 24 | b << 16 | c << 8 | d;
}

// A server run by nsenter in the network namespace of pid, its standard
// output and error into log. nsenter execs it, so the pid is the server's
// own: it gets SIGTERM, then SIGKILL if it has not ended within 10 s, and
// is reaped.
class NetnsServer {
 public:
  NetnsServer(pid_t netnsOf, std::vector<std::string> command, const std::string& log) : log_(log) {
    command.insert(command.begin(), {"nsenter", "-t", std::to_string(netnsOf), "-n"});
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, "nsenter", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NetnsServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (true) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) return;
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  NetnsServer(const NetnsServer&) = delete;
  NetnsServer& operator=(const NetnsServer&) = delete;

  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// The ports something listens on at 127.0.0.1 in pid's network namespace.
inline std::set<int> ListeningPorts(pid_t pid) {
  std::set<int> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.starts_with("0100007F:")) out.insert(std::stoi(local.substr(9), nullptr, 16));
  }
  return out;
}

}  // namespace e2e
