// The daemon under a service manager: readiness and watchdog keep-alives
// through NOTIFY_SOCKET, as systemd hands them to a Type=notify service with
// WatchdogSec=. The test plays the manager with a datagram socket of its own.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

}  // namespace
}  // namespace e2e
