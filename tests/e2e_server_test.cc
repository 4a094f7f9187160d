// The RPC server through its real socket: answers, the limit of two open
// connections, bad requests, the socket file and the orderly stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace e2e {
namespace {

// Reads until the peer closes (or 10 s pass).
void ReadToEnd(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

TEST(Server, RpFilterAnswersAnEmptyStream) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  RpFilterResult r = RpFilter(d.NewChannel());
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.status.error_message(), "");
  EXPECT_EQ(r.responses, 0u);

  if (HaveClient()) {
    ClientResult c = RunClient(d, {"rpfilter"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
  }
}

// Every way a client can end a connection gives its slot back exactly once:
// afterwards two connections are served at once and a third one is not.
TEST(Server, TwoConnectionsAreServedAndEachCloseFreesOneSlot) {
  Daemon d;
  ASSERT_TRUE(d.Start());

  struct Ending {
    const char* name;
    void (*run)(const Daemon& d);
  };
  const Ending endings[] = {
      {"channel dropped after a call",
       [](const Daemon& daemon) { EXPECT_TRUE(RpFilter(daemon.NewChannel(), 10s).status.ok()); }},
      {"closed without a byte once taken",
       [](const Daemon& daemon) {
         // The daemon notices earlier connections end a moment after the
         // client has gone; count from none.
         EXPECT_TRUE(daemon.WaitNoConnections());
         int fd = ConnectUnix(daemon.SocketPath());
         auto end = std::chrono::steady_clock::now() + 10s;
         while (daemon.OpenConnections() < 1 && std::chrono::steady_clock::now() < end) {
           std::this_thread::sleep_for(5ms);
         }
         EXPECT_EQ(daemon.OpenConnections(), 1);
         ::close(fd);
       }},
      {"write side shut, then closed",
       [](const Daemon& daemon) {
         int fd = ConnectUnix(daemon.SocketPath());
         ::shutdown(fd, SHUT_WR);
         ReadToEnd(fd);
         ::close(fd);
       }},
      {"not HTTP/2: the daemon hangs up first",
       [](const Daemon& daemon) {
         int fd = ConnectUnix(daemon.SocketPath());
         const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         EXPECT_EQ(::write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
         ReadToEnd(fd);
         ::close(fd);
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    for (int i = 0; i < 3; i++) e.run(d);
  }
  ASSERT_TRUE(d.WaitNoConnections()) << "the daemon keeps closed connections open";

  // Two connections, each proven served.
  auto a = d.NewChannel();
  auto b = d.NewChannel();
  ASSERT_TRUE(RpFilter(a, 10s).status.ok());
  ASSERT_TRUE(RpFilter(b, 10s).status.ok());
  EXPECT_EQ(d.OpenConnections(), 2);

  // A third waits while both stay open, and is served once one closes.
  auto c = d.NewChannel();
  auto third = std::async(std::launch::async, [c] { return RpFilter(c, 10s); });
  EXPECT_EQ(third.wait_for(1s), std::future_status::timeout)
      << "a third connection was served while two were open";
  a.reset();
  EXPECT_TRUE(third.get().status.ok());

  // Closing a freed one slot, not two: a fourth waits for b.
  auto fourth = std::async(std::launch::async, [ch = d.NewChannel()] { return RpFilter(ch, 10s); });
  EXPECT_EQ(fourth.wait_for(1s), std::future_status::timeout)
      << "one closed connection let two more in";
  b.reset();
  EXPECT_TRUE(fourth.get().status.ok());
}

TEST(Server, InvalidRequestBytesFailOnlyThatCall) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  auto ch = d.NewChannel();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"tag cut short", "\xff"},
      {"length past the end",
       "\x12\x05"
       "ab"},
      {"date not UTF-8", "\x12\x02\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResult r = RawCall(ch, "/rpc.Vt/CheckHistoryLog", c.bytes);
    EXPECT_FALSE(r.status.ok());
    EXPECT_NE(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_TRUE(r.messages.empty());
    // The same connection goes on serving.
    EXPECT_TRUE(RpFilter(ch).status.ok());
  }
}

TEST(Server, StaleSocketFileIsReplacedByARootOwnedGroupOnlySocket) {
  Daemon d;
  // A socket file left by an earlier run: nobody listens on it, and it is
  // wider open and owned by someone else.
  int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, d.SocketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  ASSERT_EQ(::chmod(d.SocketPath().c_str(), 0777), 0);
  ASSERT_EQ(::chown(d.SocketPath().c_str(), 1234, 1234), 0);

  ASSERT_TRUE(d.Start());
  EXPECT_TRUE(RpFilter(d.NewChannel()).status.ok());
  struct stat st;
  ASSERT_EQ(::stat(d.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST(Server, Sigusr1StopsWithTheWarningAndStatus0) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(RpFilter(d.NewChannel()).status.ok());
  ASSERT_TRUE(d.Signal(SIGUSR1));
  EXPECT_EQ(d.Wait(10s), 0) << d.Stderr();
  // The warning is the last line, after its location line "file line:".
  std::string log = d.SelfLog();
  const std::string warning = "\nreceive signal SIGUSR1.vantoreld will exit.\n";
  ASSERT_TRUE(log.ends_with(warning)) << log;
  std::string location = log.substr(0, log.size() - warning.size());
  location = location.substr(location.rfind('\n') + 1);  // npos + 1 == 0
  size_t space = location.find(' ');
  ASSERT_NE(space, std::string::npos) << location;
  EXPECT_EQ(location.find('/'), std::string::npos) << location;
  EXPECT_TRUE(location.ends_with(':')) << location;
  std::string line = location.substr(space + 1, location.size() - space - 2);
  EXPECT_TRUE(!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      << location;
}

// Outside a PID namespace a signal with the default action is delivered
// (an init of its namespace never gets one), so this is where a broken pipe
// would end the daemon with status 141. It must go on serving.
TEST(Server, SigpipeDoesNotEndTheDaemon) {
  DaemonOptions opt;
  opt.pidNamespace = false;
  Daemon d;
  ASSERT_TRUE(d.Start(opt));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(d.Signal(SIGPIPE));
  EXPECT_EQ(d.Wait(500ms), std::nullopt) << "ended on SIGPIPE";
  EXPECT_TRUE(RpFilter(d.NewChannel(), 10s).status.ok());
  ASSERT_TRUE(d.Signal(SIGUSR1));
  EXPECT_EQ(d.Wait(10s), 0) << d.Stderr();
}

// SIGUSR1 while checks run and calls are under way: the stop is just as
// orderly. Nothing the busy threads still use is torn down under them.
TEST(Server, Sigusr1WhileBusyStillEndsWithStatus0) {
  DaemonOptions opt;
  opt.config = QuietConfig({{"nf_conntrack", "1"}, {"netdev_max_backlog", "1"}});
  Daemon d;
  ASSERT_TRUE(d.Start(opt));
  std::string log(4000, 'x');
  WriteFile(d.LogDir() + "/info_2020-05-05.log", log);

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  // Check with mask 7, and CheckHistoryLog of level 4 for 2020-05-05, as
  // request bytes; short deadlines, since the calls outlive the daemon.
  const std::string check("\x08\x07", 2);
  const std::string history = std::string("\x08\x04\x12\x0a", 4) + "2020-05-05";
  std::shared_ptr<grpc::Channel> channels[] = {d.NewChannel(), d.NewChannel()};
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&, ch = channels[t % 2]] {
      while (!stop) {
        if (RawCall(ch, "/rpc.Vt/Check", check, 3s).status.ok()) served++;
        RawCall(ch, "/rpc.Vt/CheckHistoryLog", history, 3s);
      }
    });
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  while (served < 8 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(served.load(), 8);
  ASSERT_TRUE(d.Signal(SIGUSR1));
  EXPECT_EQ(d.Wait(10s), 0) << d.Stderr();
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_TRUE(d.SelfLog().ends_with("\nreceive signal SIGUSR1.vantoreld will exit.\n"))
      << d.SelfLog();
}

// Many calls at once over the two connections, then everything closed: the
// daemon still serves, and holds no more descriptors than before.
TEST(Server, ConcurrentCallsLeaveNoDescriptorsBehind) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  std::string log(1200, 'x');
  WriteFile(d.LogDir() + "/info_2020-05-05.log", log);

  // Whatever gRPC sets up on its first call is in the baseline.
  EXPECT_TRUE(RpFilter(d.NewChannel()).status.ok());
  ASSERT_TRUE(d.WaitNoConnections());
  int baseline = d.FdCount();
  ASSERT_GT(baseline, 0);

  {
    std::shared_ptr<grpc::Channel> channels[] = {d.NewChannel(), d.NewChannel()};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        const auto& ch = channels[t % 2];
        for (int i = 0; i < 25; i++) {
          if (!RpFilter(ch).status.ok()) failures++;
          HistoryResult h = CheckHistoryLog(ch, 4, "2020-05-05");
          if (!h.status.ok() || h.pieces.size() != 3) failures++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
  }

  ASSERT_TRUE(d.WaitNoConnections());
  auto end = std::chrono::steady_clock::now() + 5s;
  while (d.FdCount() != baseline && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(d.FdCount(), baseline);
  EXPECT_TRUE(RpFilter(d.NewChannel()).status.ok());
}

}  // namespace
}  // namespace e2e
