// The connection guard on a fake clock: real Unix sockets, a stand-in for
// gRPC that only keeps the connections it is handed, and time that moves
// only when the test moves it.
#include "server/guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "support/thread.h"

namespace server {
namespace {

using namespace std::chrono_literals;

const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
// SETTINGS_INITIAL_WINDOW_SIZE (4) = 65535: one setting, six bytes.
const std::string kSettingsPayload("\x00\x04\x00\x00\xff\xff", 6);

// The 9-byte header of a frame on stream 0.
std::string FrameHeader(size_t length, uint8_t type = 4) {
  std::string h;
  h += static_cast<char>(length >> 16);
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length);
  h += static_cast<char>(type);
  h += std::string(5, '\0');
  return h;
}

const std::string kHandshake = kPreface + FrameHeader(6) + kSettingsPayload;

TEST(ReadHandshake, WaitsForTheWholeFirstSettingsFrame) {
  struct Row {
    const char* name;
    std::string got;
    Handshake want;
  };
  const Row rows[] = {
      {"nothing yet", "", Handshake::Waiting},
      {"part of the preface", kPreface.substr(0, 10), Handshake::Partial},
      {"the preface", kPreface, Handshake::Partial},
      {"SETTINGS header without its payload", kPreface + FrameHeader(6), Handshake::Partial},
      {"payload cut short", kPreface + FrameHeader(6) + kSettingsPayload.substr(0, 5),
       Handshake::Partial},
      {"whole SETTINGS frame", kHandshake, Handshake::Done},
      {"and a frame after it", kHandshake + FrameHeader(4, 8), Handshake::Done},
      {"empty SETTINGS frame", kPreface + FrameHeader(0), Handshake::Done},
      {"not HTTP/2", "GET / HTTP/1.1\r\n", Handshake::Done},
      {"first frame not SETTINGS", kPreface + FrameHeader(6, 1), Handshake::Done},
      {"longer than a first frame may be", kPreface + FrameHeader(16385), Handshake::Done},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadHandshake(row.got), row.want);
  }
}

TEST(PeerFd, OnlyADescriptorName) {
  struct Row {
    const char* peer;
    int want;
  };
  const Row rows[] = {
      {"fd:7", 7},       {"fd:0", 0},         {"fd:", -1},
      {"fd:-1", -1},     {"fd:+7", -1},       {"fd:7 ", -1},
      {"fd:2147483648", -1}, {"unix:/run/x.sock", -1}, {"ipv4:127.0.0.1:7", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peer);
    EXPECT_EQ(PeerFd(row.peer), row.want);
  }
}

// Waits up to patience of real time for done().
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds patience = 5s) {
  auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True once the guard has closed the connection of fd, the client's end,
// within patience of real time. The guard never writes, so anything to read
// is the end.
bool Closed(int fd, std::chrono::milliseconds patience) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

class GuardTest : public testing::Test {
 protected:
  GuardTest() {
    support::SetClock(&clock_);
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("vt_guard_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    listen_ = Socket();
    sockaddr_un addr = Addr();
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), 16), 0);
    auto t = support::StartThread([this] { served_ = guard_.Serve(listen_.get()); });
    EXPECT_TRUE(t);
    if (t) server_ = std::move(*t);
  }
  ~GuardTest() override {
    StopServing();
    support::SetClock(nullptr);
    ::unlink(path_.c_str());
  }

  void StopServing() {
    guard_.Stop();
    if (server_.joinable()) server_.join();
  }

  // A connection to the guard that has sent bytes; the client's end.
  support::Fd Connect(const std::string& bytes) {
    support::Fd fd = Socket();
    sockaddr_un addr = Addr();
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Send(fd, bytes);
    return fd;
  }
  static void Send(const support::Fd& fd, const std::string& bytes) {
    if (bytes.empty()) return;
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Waits until taken slots are taken and both of the guard's threads are
  // asleep in the clock, so that they see the time the test moves next.
  void Settle(int taken) {
    ASSERT_TRUE(WaitUntil([&] { return slots_.Free() == 2 - taken; })) << slots_.Free();
    ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));
  }

  // Whether n connections have been handed to gRPC within patience.
  bool Handed(size_t n, std::chrono::milliseconds patience = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return handed_.size() >= n; });
  }
  int HandedFd(size_t i) {
    std::lock_guard lock(mu_);
    return handed_.at(i).get();
  }

  support::FakeClock clock_{support::TimePoint(std::chrono::hours(24 * 365 * 50))};
  ConnSlots slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<support::Fd> handed_;  // guarded by mu_; what gRPC would own
  Guard guard_{slots_, [this](int fd) {
                 std::lock_guard lock(mu_);
                 handed_.emplace_back(fd);
                 cv_.notify_all();
               }};
  std::string path_;
  support::Fd listen_;
  support::Status served_;
  std::thread server_;

 private:
  static support::Fd Socket() { return support::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
  sockaddr_un Addr() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
};

// Whatever a connection sends, it loses its slot 10 s after taking it unless
// a call has begun on it by then; it reaches gRPC only with the whole first
// SETTINGS frame in.
TEST_F(GuardTest, NoCallWithin10sLosesTheSlot) {
  struct Row {
    const char* name;
    std::string first;
    std::string later;  // sent once the guard has looked at first
    bool handed;
  };
  const Row rows[] = {
      {"silent", "", "", false},
      {"the preface alone", kPreface, "", false},
      {"SETTINGS header without its payload", kPreface + FrameHeader(6), "", false},
      {"the payload a moment later", kPreface + FrameHeader(6), kSettingsPayload, true},
      {"whole handshake, then nothing", kHandshake, "", true},
      {"not HTTP/2", "GET / HTTP/1.1\r\n", "", true},
  };
  size_t handed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::Fd fd = Connect(row.first);
    Settle(1);
    if (!row.later.empty()) {
      EXPECT_FALSE(Handed(handed + 1, 100ms)) << "handed over before the handshake was in";
      Send(fd, row.later);
    }
    // A partial handshake is looked at again within this second.
    clock_.Advance(1s);
    EXPECT_EQ(Handed(handed + 1, row.handed ? 5s : 100ms), row.handed);
    handed += row.handed;
    ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));

    clock_.Advance(9s - 1ms);
    ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));
    EXPECT_FALSE(Closed(fd.get(), 100ms)) << "closed before 10 s";
    clock_.Advance(1ms);
    EXPECT_TRUE(Closed(fd.get(), 5s));
    EXPECT_TRUE(WaitUntil([&] { return slots_.Free() == 2; })) << "slot not given back";
  }
}

// A call that began keeps its connection past 10 s. Its caller reads
// nothing, so its write waits: the call is cancelled 60 s after the write
// began. The connection is closed 60 s after its last call ended.
TEST_F(GuardTest, StalledReaderIsCancelledAndIdleConnectionClosed) {
  support::Fd fd = Connect(kHandshake);
  Settle(1);
  ASSERT_TRUE(Handed(1));
  const std::string peer = "fd:" + std::to_string(HandedFd(0));
  {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;  // guarded by m
    Guard::Call call(guard_, peer, [&] {
      std::lock_guard lock(m);
      cancelled = true;
      cv.notify_all();
    });
    ASSERT_TRUE(call.Admitted());
    std::atomic<bool> writing{false};
    bool wrote = true;
    // A write into a flow-control window that never opens: it ends only
    // when the call is cancelled.
    std::thread writer([&] {
      wrote = call.Write([&] {
        writing = true;
        std::unique_lock lock(m);
        return !cv.wait_for(lock, 30s, [&] { return cancelled; });
      });
    });
    ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));
    ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));

    clock_.Advance(59s);
    ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));
    {
      std::lock_guard lock(m);
      EXPECT_FALSE(cancelled) << "cancelled before 60 s";
    }
    EXPECT_FALSE(Closed(fd.get(), 0ms)) << "a connection with a call in flight was closed";
    clock_.Advance(1s);
    writer.join();
    EXPECT_FALSE(wrote);
  }

  ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));
  clock_.Advance(60s - 1ms);
  ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));
  EXPECT_FALSE(Closed(fd.get(), 100ms)) << "closed before 60 s without a call";
  clock_.Advance(1ms);
  EXPECT_TRUE(Closed(fd.get(), 5s));
  EXPECT_TRUE(WaitUntil([&] { return slots_.Free() == 2; })) << "slot not given back";
}

// With both slots taken a third caller waits; the slot a closed connection
// gives back goes to it, and a queued caller that hung up takes none.
TEST_F(GuardTest, FreedSlotGoesToTheNextLiveCaller) {
  support::Fd a = Connect(kHandshake);
  support::Fd b = Connect(kHandshake);
  Settle(2);
  ASSERT_TRUE(Handed(2));
  support::Fd c = Connect(kHandshake);
  support::Fd gone = Connect(kHandshake);
  EXPECT_FALSE(Handed(3, 200ms)) << "a third connection was handed over with both slots taken";
  gone.Reset();

  a.Reset();
  EXPECT_TRUE(Handed(3));
  EXPECT_EQ(slots_.Free(), 0);
  b.Reset();
  c.Reset();
  EXPECT_TRUE(WaitUntil([&] { return slots_.Free() == 2; }));
  EXPECT_FALSE(Handed(4, 100ms)) << "a caller that hung up while queued was served";
}

// Stop ends Serve at once, closing what the guard holds.
TEST_F(GuardTest, StopClosesEveryConnection) {
  support::Fd served = Connect(kHandshake);
  support::Fd silent = Connect("");
  Settle(2);
  ASSERT_TRUE(Handed(1));
  StopServing();
  EXPECT_TRUE(served_) << served_.error();
  EXPECT_TRUE(Closed(served.get(), 0ms));
  EXPECT_TRUE(Closed(silent.get(), 0ms));
  EXPECT_EQ(slots_.Free(), 2);
}

// Fills every place with calls that expect to run for `expected`.
std::vector<std::unique_ptr<Guard::Call>> FillPlaces(Guard& guard, std::chrono::nanoseconds expected) {
  std::vector<std::unique_ptr<Guard::Call>> calls;
  for (int i = 0; i < kCallsInFlight; i++) {
    calls.push_back(std::make_unique<Guard::Call>(guard, "fd:999", [] {}, kNoDeadline, expected));
    EXPECT_TRUE(calls.back()->Admitted());
  }
  return calls;
}

// Past the cap a call waits for a place, and each place that frees goes to
// the first of the waiting calls, in the order they came.
TEST_F(GuardTest, CallsPastTheCapWaitTheirTurnInTheOrderTheyCame) {
  Settle(0);
  auto running = FillPlaces(guard_, 1s);
  std::mutex m;
  std::condition_variable released;
  bool release = false;    // guarded by m
  std::vector<int> order;  // guarded by m
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; i++) {
    waiting.emplace_back([&, i] {
      Guard::Call call(guard_, "fd:999", [] {}, 60s);
      std::unique_lock lock(m);
      order.push_back(call.Admitted() ? i : -1);
      // The place is kept until the test is done.
      released.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(WaitUntil([&] { return guard_.Waiting() == static_cast<size_t>(i + 1); }));
  }
  for (int freed = 1; freed <= 3; freed++) {
    running.pop_back();
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(m);
      return order.size() == static_cast<size_t>(freed);
    })) << testing::PrintToString(order);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(m);
    EXPECT_EQ(order.size(), static_cast<size_t>(freed)) << "one place went to two calls";
  }
  {
    std::lock_guard lock(m);
    release = true;
    released.notify_all();
  }
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(guard_.Waiting(), 0u);
}

// A call is refused at once when it could not end well inside the time its
// caller gives it: its own work, or that and its wait for a place, is too
// long. Otherwise it runs, or waits.
TEST_F(GuardTest, ACallThatCannotEndWellInsideItsDeadlineIsRefusedAtOnce) {
  Settle(0);
  struct Row {
    const char* name;
    std::chrono::nanoseconds othersExpect;  // 0: no other call runs
    bool oneOther;                           // one other call runs, places are free
    std::chrono::nanoseconds timeLeft;
    std::chrono::nanoseconds expected;
    const char* refusal;  // null: admitted or waiting
  };
  const Row rows[] = {
      {"a place free and time enough", 0s, false, 60s, 8s, nullptr},
      {"no deadline", 0s, false, kNoDeadline, 600s, nullptr},
      // Alone it runs: it may still answer, and the daemon is not busy.
      {"alone, its own work too long", 0s, false, 10s, 8s, nullptr},
      {"beside another call, its own work too long", 0s, true, 10s, 8s, kTooBusy},
      {"beside another call, the deadline already passed", 0s, true, -1s, 0s, kTooBusy},
      {"its turn comes too late", 30s, false, 20s, 0s, kTooBusy},
      {"its turn and its work too long", 10s, false, 20s, 8s, kTooBusy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<Guard::Call>> running;
    if (row.othersExpect != 0s) running = FillPlaces(guard_, row.othersExpect);
    if (row.oneOther) running.push_back(std::make_unique<Guard::Call>(guard_, "fd:999", [] {}, kNoDeadline, 1s));
    Guard::Call call(guard_, "fd:999", [] {}, row.timeLeft, row.expected);
    EXPECT_EQ(call.Admitted(), row.refusal == nullptr);
    if (row.refusal != nullptr) {
      EXPECT_STREQ(call.Refusal(), row.refusal);
    }
  }
}

// A waiting call whose turn has not come by the last moment it could still
// begin is refused then; and every waiting call is refused when the guard
// stops. Past kCallsWaiting a call is refused at once.
TEST_F(GuardTest, AWaitingCallIsRefusedWhenItsTimeIsUp) {
  Settle(0);
  auto running = FillPlaces(guard_, 2s);
  auto late = std::async(std::launch::async, [&] {
    Guard::Call call(guard_, "fd:999", [] {}, 20s, 5s);  // may begin up to 10 s from now
    return std::string(call.Admitted() ? "admitted" : call.Refusal());
  });
  ASSERT_TRUE(WaitUntil([&] { return guard_.Waiting() == 1; }));
  std::vector<std::future<std::string>> patient;
  for (int i = 1; i < kCallsWaiting; i++) {
    patient.push_back(std::async(std::launch::async, [&] {
      Guard::Call call(guard_, "fd:999", [] {});
      return std::string(call.Admitted() ? "admitted" : call.Refusal());
    }));
    ASSERT_TRUE(WaitUntil([&] { return guard_.Waiting() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_STREQ(Guard::Call(guard_, "fd:999", [] {}).Refusal(), kTooManyCalls);

  ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));
  clock_.Advance(10s - 1ms);
  ASSERT_TRUE(clock_.WaitForSleepers(2, 5s));
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout) << "refused before its time was up";
  clock_.Advance(1ms);
  EXPECT_EQ(late.get(), kTooBusy);

  StopServing();
  for (auto& p : patient) EXPECT_EQ(p.get(), kTooManyCalls);
}

// The texts the guard logs name its time-outs as they are set.
TEST(EventText, NamesTheTimeOuts) {
  EXPECT_EQ(EventText(GuardEvent::NoHandshake), "a connection sent no HTTP/2 handshake within 10 s; closed");
  EXPECT_EQ(EventText(GuardEvent::NoFirstCall), "closing a connection with no call within 10 s");
  EXPECT_EQ(EventText(GuardEvent::Idle), "closing a connection with no call for 60 s");
  EXPECT_EQ(EventText(GuardEvent::StalledReader),
            "a caller read nothing for 60 s while its call had more to send; call cancelled");
}

}  // namespace
}  // namespace server
