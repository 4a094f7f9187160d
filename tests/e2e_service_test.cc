// The daemon under a service manager: readiness and watchdog keep-alives
// through NOTIFY_SOCKET, as systemd hands them to a Type=notify service with
// WatchdogSec=, and the listening socket a socket unit passes it
// (LISTEN_FDS, LISTEN_PID). The test plays the manager with a datagram
// socket of its own, and with systemd-socket-activate, which listens as a
// socket unit does and execs the daemon (keeping its PID) once a caller
// comes.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct Message {
  Clock::time_point at;
  std::string text;
};

// A datagram socket at path, as the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "notify socket " << path << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The next message, or nullopt when none comes within timeout.
  std::optional<Message> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return Message{Clock::now(), std::string(buf, static_cast<size_t>(n))};
  }

  // Every message within the next `span`.
  std::vector<Message> During(std::chrono::milliseconds span) {
    std::vector<Message> out;
    auto end = Clock::now() + span;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      if (auto m = Next(left)) out.push_back(*m);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// True when a stream connect to the Unix socket at path succeeds now.
bool Connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(Service, ReadyOnceTheSocketAcceptsThenKeepAlivesAtHalfTheWatchdogInterval) {
  struct Case {
    const char* name;
    const char* watchdogPid;  // the daemon is PID 1 of its namespace
    bool keepAlives;
  };
  const Case cases[] = {
      {"watchdog meant for the daemon", "1", true},
      {"watchdog meant for another process", "4242", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    std::string notifyPath = d.Root() + "/notify";
    NotifySocket manager(notifyPath);
    DaemonOptions o;
    o.env = {{"NOTIFY_SOCKET", notifyPath}, {"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", c.watchdogPid}};
    ASSERT_TRUE(d.Spawn(o));

    std::optional<Message> first = manager.Next(30s);
    ASSERT_TRUE(first) << d.Stderr();
    EXPECT_EQ(first->text, "READY=1");
    EXPECT_TRUE(Connects(d.SocketPath())) << "READY=1 before the socket accepts";

    // Half of WATCHDOG_USEC between keep-alives: about six in six seconds,
    // never a gap near the two seconds after which systemd would act.
    std::vector<Message> later = manager.During(6s);
    size_t keepAlives = 0;
    Clock::time_point last = first->at;
    for (const Message& m : later) {
      EXPECT_EQ(m.text, "WATCHDOG=1");
      if (m.text != "WATCHDOG=1") continue;
      keepAlives++;
      EXPECT_LT(m.at - last, 1800ms) << "keep-alive " << keepAlives;
      last = m.at;
    }
    if (c.keepAlives) {
      EXPECT_GE(keepAlives, 4u);
      EXPECT_LE(keepAlives, 8u);
    } else {
      EXPECT_EQ(keepAlives, 0u);
    }

    ASSERT_TRUE(d.Signal(SIGUSR1));
    EXPECT_EQ(d.Wait(), 0);
    std::vector<std::string> rest;
    while (std::optional<Message> m = manager.Next(0ms)) rest.push_back(m->text);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "STOPPING=1");
  }
}

// Sends one datagram to the Unix socket at path; true when it went.
bool SendDatagram(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1;
  ::close(fd);
  return ok;
}

// Inode of the file at path, or 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char* const kRefused =
    "socket from the service manager refused: descriptor 3 is not a Unix stream socket listening on "
    "/var/run/vantorel.go.sock";

// A socket that listens on the daemon's path (as the unit names it, /run,
// which /var/run leads to) is served as it is: not removed and made anew, its
// owner and mode left to the manager, and the connection that woke the
// daemon served. Among
// several, the one that fits is taken and each other one refused in the
// self log. A LISTEN_PID of another process passes nothing: the daemon
// makes its own socket, as when started by hand.
TEST(Service, ServesTheSocketTheManagerPassed) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    std::vector<std::pair<std::string, std::string>> env;
    bool passed;          // the daemon serves the manager's socket
    std::string refused;  // the self log's refusal line, or ""
  };
  const std::vector<std::string> activate = {"systemd-socket-activate", "-l", "/run/vantorel.go.sock", "--"};
  const Case cases[] = {
      {"the unit's socket", activate, {}, true, ""},
      {"another socket first",
       {"systemd-socket-activate", "-l", "/run/other.sock", "-l", "/run/vantorel.go.sock", "--"},
       {},
       true,
       kRefused},
      {"meant for another process", {}, {{"LISTEN_FDS", "1"}, {"LISTEN_PID", "4242"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    DaemonOptions o;
    o.wrapper = c.wrapper;
    o.env = c.env;
    ASSERT_TRUE(d.Start(o));
    ino_t before = Inode(d.SocketPath());
    // Wakes a manager's daemon; answered once it serves.
    RpFilterResult r = RpFilter(d.NewChannel());
    EXPECT_TRUE(r.status.ok()) << r.status.error_message() << "\n" << d.Stderr();
    if (c.passed) {
      EXPECT_EQ(Inode(d.SocketPath()), before) << "the manager's socket was replaced";
    }
    std::string self = d.SelfLog();
    if (c.refused.empty()) {
      EXPECT_EQ(self.find("socket from the service manager"), std::string::npos) << self;
    } else {
      EXPECT_NE(self.find(c.refused), std::string::npos) << self;
    }
    ASSERT_TRUE(d.Signal(SIGUSR1));
    EXPECT_EQ(d.Wait(), 0);
  }
}

// A passed socket that is not the daemon's (another path, or not a
// stream) is refused, and with none that fits the daemon does not start:
// it neither serves on it nor takes the path from the manager.
TEST(Service, RefusesAPassedSocketThatIsNotItsOwn) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    const char* wake;  // the socket, under RunDir(), whose caller wakes the daemon
    bool datagram;
  };
  const Case cases[] = {
      {"another path", {"systemd-socket-activate", "-l", "/run/other.sock", "--"}, "other.sock", false},
      {"a datagram socket", {"systemd-socket-activate", "--datagram", "-l", "/run/vantorel.go.sock", "--"},
       "vantorel.go.sock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    DaemonOptions o;
    o.wrapper = c.wrapper;
    ASSERT_TRUE(d.Spawn(o));
    std::string wake = d.RunDir() + "/" + c.wake;
    bool woke = false;
    for (int i = 0; i < 300 && !woke && !d.Wait(0ms); i++) {
      woke = c.datagram ? SendDatagram(wake) : Connects(wake);
      if (!woke) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(woke) << d.Stderr();
    EXPECT_EQ(d.Wait(), 10) << d.Stderr();
    std::string self = d.SelfLog();
    EXPECT_NE(self.find(kRefused), std::string::npos) << self;
    EXPECT_NE(self.find("failed to listen: no socket from the service manager listens on /var/run/vantorel.go.sock"),
              std::string::npos)
        << self;
    if (!c.datagram) {
      EXPECT_EQ(Inode(d.SocketPath()), 0u) << "the daemon made its own socket";
    }
  }
}

}  // namespace
}  // namespace e2e
