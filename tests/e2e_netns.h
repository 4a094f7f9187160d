// Helpers for end-to-end tests that build real network state beside the
// daemon: shell commands in its network namespace, threads that make
// sockets there, a peer namespace of the test's own, and stand-ins for host
// tools that fail in the ways a namespace cannot show.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e_checks.h"

namespace e2e {

// Runs fn on a thread of its own that first joins pid's network namespace
// (setns applies to the calling thread only), and gives fn's result.
// Sockets made there belong to that namespace for good.
template <typename Fn>
auto OnThreadInNetns(pid_t pid, Fn fn) -> decltype(fn()) {
  decltype(fn()) result{};
  std::thread t([&] {
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot join the network namespace of " << pid;
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    result = fn();
  });
  t.join();
  return result;
}

// A network namespace of its own, held by a sleeping process (unshare
// --net), for a peer of the daemon: reach it with ShellInNetns(Pid(), ...).
// The process is killed and reaped at the end.
class PeerNetns {
 public:
  PeerNetns() {
    const char* argv[] = {"unshare", "--net", "sleep", "3600", nullptr};
    if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Joined once unshare has exec'd sleep in the new namespace.
    std::string self = std::filesystem::read_symlink("/proc/self/ns/net").string();
    WaitUntil([&] {
      std::error_code ec;
      auto ns = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/ns/net", ec);
      return !ec && ns.string() != self && ReadFile("/proc/" + std::to_string(pid_) + "/comm") == "sleep\n";
    });
  }
  ~PeerNetns() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PeerNetns(const PeerNetns&) = delete;
  PeerNetns& operator=(const PeerNetns&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A stand-in for one host tool in a directory to put first in the daemon's
// PATH (DaemonOptions::fakeBinDir). It runs the real tool until the test
// gives it a shell body to run instead ("exit 2", "exec sleep 100", ...),
// with the tool's arguments in "$@".
class FakeTool {
 public:
  FakeTool(const std::string& root, const std::string& name, const std::string& real)
      : dir_(root + "/fakebin"), body_(dir_ + "/" + name + ".body") {
    std::filesystem::create_directories(dir_);
    WriteFile(dir_ + "/" + name,
              "#!/bin/sh\n"
              "if [ -s '" + body_ + "' ]; then . '" + body_ + "'; exit; fi\n"
              "exec '" + real + "' \"$@\"\n");
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }

  const std::string& Dir() const { return dir_; }
  void Run(const std::string& body) { WriteFile(body_, body + "\n"); }
  void Real() { WriteFile(body_, ""); }

 private:
  std::string dir_;
  std::string body_;
};

// Processes left below the daemon, zombies included. When a time-out kills
// a pipeline's process group, the shell's children (grep, wc, a sleep) are
// orphaned to the init of the PID namespace, which is the daemon here; the
// command runner reaps those too, so nothing at all may be left.
inline std::vector<Proc> Leftovers(pid_t daemon) { return Descendants(daemon); }

// Waits until the daemon has had no child for 200 ms in a row: the passes
// of its start-up have run their commands.
inline bool NoCommandRunning(pid_t daemon) {
  return WaitUntil([&] {
    if (!Descendants(daemon).empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Descendants(daemon).empty();
  });
}

// How often what occurs in text.
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// A real queue of half-open TCP connections in the daemon's network
// namespace: a listener on 10.9.0.1:5000 there, and a peer namespace
// (10.9.0.2, over a veth) whose INPUT drops every SYN-ACK, so each attempt
// of the peer stays in SYN_RECV on the daemon's side while the SYN-ACK is
// retried (10 times here: over half an hour). The daemon's namespace gets its own
// tcp_max_syn_backlog, which is per namespace.
class HalfOpenQueue {
 public:
  HalfOpenQueue(pid_t daemon, int maxSynBacklog) : daemon_(daemon) {
    ShellResult a = ShellInNetns(daemon, "set -e\n"
                                         "sysctl -qw net.ipv4.tcp_max_syn_backlog=" +
                                             std::to_string(maxSynBacklog) +
                                             "\n"
                                             "sysctl -qw net.ipv4.tcp_synack_retries=10\n"
                                             "ip link add v0 type veth peer name v1\n"
                                             "ip link set v1 netns " +
                                             std::to_string(peer_.Pid()) +
                                             "\n"
                                             "ip addr add 10.9.0.1/24 dev v0\n"
                                             "ip link set v0 up\n");
    ShellResult b = ShellInNetns(peer_.Pid(), "set -e\n"
                                              "ip addr add 10.9.0.2/24 dev v1\n"
                                              "ip link set v1 up\n"
                                              "iptables -A INPUT -p tcp --tcp-flags SYN,ACK SYN,ACK -j DROP\n");
    if (a.status != 0 || b.status != 0) {
      ADD_FAILURE() << "wiring the peer: " << a.out << b.out;
      return;
    }
    listener_ = OnThreadInNetns(daemon, [] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at = Address();
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
        ADD_FAILURE() << "listen: " << std::strerror(errno);
      }
      return fd;
    });
  }
  ~HalfOpenQueue() {
    for (int fd : peers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  HalfOpenQueue(const HalfOpenQueue&) = delete;
  HalfOpenQueue& operator=(const HalfOpenQueue&) = delete;

  // Opens attempts until total are half open, and waits (up to 10 s) until
  // netstat in the daemon's namespace shows them all.
  bool Grow(int total) {
    int more = total - static_cast<int>(peers_.size());
    auto opened = OnThreadInNetns(peer_.Pid(), [more] {
      std::vector<int> fds;
      sockaddr_in to = Address();
      for (int i = 0; i < more; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
          ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
        fds.push_back(fd);
      }
      return fds;
    });
    peers_.insert(peers_.end(), opened.begin(), opened.end());
    return WaitUntil([&] { return SynRecv() == total; });
  }

  // SYN_RECV connections in the daemon's namespace, as netstat lists them.
  int SynRecv() const {
    return std::atoi(ShellInNetns(daemon_, "netstat -ant | grep -c SYN_RECV").out.c_str());
  }

 private:
  static sockaddr_in Address() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5000);
    ::inet_pton(AF_INET, "10.9.0.1", &a.sin_addr);
    return a;
  }

  pid_t daemon_;
  PeerNetns peer_;
  int listener_ = -1;
  std::vector<int> peers_;  // the attempts, held open
};

}  // namespace e2e
