// Callers that do not play along: one that stops reading, connections that
// never speak or never call, callers that give up while queued, and more
// calls at once than the daemon runs. None of them may freeze the daemon or
// lock the well-behaved callers out.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "server/guard.h"
#include "tests/e2e_netns.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using server::EventText;
using server::GuardEvent;
using server::kFirstCallTimeout;
using server::kHandshakeTimeout;
using server::kIdleTimeout;
using server::kStalledReadTimeout;

// True once the daemon has closed fd's connection (a read sees the end or
// an error), waiting up to timeout. Whatever the daemon sent is read away.
bool ClosedByDaemon(int fd, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

// 10.0.0.1/24 on v0, whose peer v1 has no address: nothing on that
// network answers.
const std::string kVethPair =
    "ip link add v0 type veth peer name v1\n"
    "ip link set v1 up\n"
    "ip link set v0 up\n"
    "ip addr add 10.0.0.1/24 dev v0\n";

// Starts one call over HTTP/2 spoken by hand on a fresh connection, and
// never reads a byte: the daemon's socket buffer fills and, with a stream
// window of 0 announced in the client's SETTINGS, no DATA may be sent in the
// first place. Its writes block, as they do for a caller that stopped
// reading. Returns the connection (the caller closes it), or -1.
int StartStalledCall(const std::string& socketPath, const std::string& method,
                     const std::string& request) {
  int fd = ConnectUnix(socketPath);
  if (fd < 0) return -1;
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
  };
  // HPACK literal fields without indexing, new names; every length < 127.
  auto field = [](const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name +
           static_cast<char>(value.size()) + value;
  };
  // SETTINGS_INITIAL_WINDOW_SIZE (4) = 0.
  const std::string settings("\x00\x04\x00\x00\x00\x00", 6);
  std::string headers = field(":method", "POST") + field(":scheme", "http") +
                        field(":path", method) + field(":authority", "localhost") +
                        field("content-type", "application/grpc") + field("te", "trailers");
  std::string message(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>(request.size() >> shift);
  message += request;
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings) +
                    frame(1, 4, 1, headers) + frame(0, 1, 1, message);
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A Check whose caller reads nothing: the daemon's write to it blocks. Another caller's Check, which has to run the same
// check's pass, and its Detect, which reads that check's table, are served
// all the same.
TEST(Guard, CallerThatStopsReadingHoldsUpNoOtherCall) {
  DaemonOptions opt;
  opt.config = QuietConfig({{"route", "3600"}});
  Daemon d;
  ASSERT_TRUE(d.Start(opt));
  // 20000 routes through a gateway without an ARP entry: one finding each,
  // far more than a stalled caller's window takes.
  std::string batch;
  for (int i = 0; i < 20000; i++) {
    batch += "route add 11." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
             ".0/24 via 10.0.0.2\n";
  }
  WriteFile(d.Root() + "/routes", batch);
  InDaemonNet(d, kVethPair + "ip -batch " + d.Root() + "/routes\n");

  rpc::CheckMsg all;
  all.set_level(7);
  int stalled = StartStalledCall(d.SocketPath(), "/rpc.Vt/Check", all.SerializeAsString());
  ASSERT_GE(stalled, 0);
  // Give the daemon time to run the call's Refresh and block in a write.
  std::this_thread::sleep_for(3s);

  auto other = d.NewChannel();
  CheckResult check = CallCheck(other, 7);
  ASSERT_TRUE(check.status.ok()) << check.status.error_code() << " " << check.status.error_message();
  EXPECT_EQ(check.found.size(), 20001u);  // every route, and the missing default route

  auto detectStub = rpc::Vt::NewStub(other);
  grpc::ClientContext detectCtx;
  detectCtx.set_deadline(std::chrono::system_clock::now() + 20s);
  rpc::DetectMsg to;
  to.set_dip(0x0b000101);  // 11.0.1.1, through 10.0.0.2
  auto detect = detectStub->Detect(&detectCtx, to);
  rpc::Response r;
  std::vector<std::string> details;
  while (detect->Read(&r)) details.push_back(r.detail());
  grpc::Status status = detect->Finish();
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details[0].find("Destination[11.0.1.0]"), 0u) << details[0];

  ::close(stalled);
}

// The connection guard with its real time-outs, all in one run: a
// connection that says nothing is closed after kHandshakeTimeout, one with
// no call for kIdleTimeout after that, and a call whose caller stops reading
// is cancelled kStalledReadTimeout after its write blocked. Each frees its
// slot for the callers after it.
TEST(Guard, SilentIdleAndStalledConnectionsLoseTheirSlots) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  WriteFile(d.LogDir() + "/info_2020-05-05.log", std::string(2 << 20, 'x'));

  // Slot one: connected, never a byte.
  auto silentSince = Clock::now();
  int silent = ConnectUnix(d.SocketPath());
  ASSERT_GE(silent, 0);
  // Slot two: one call, then nothing.
  auto idle = d.NewChannel();
  ASSERT_TRUE(RpFilter(idle, 10s).status.ok());
  auto idleSince = Clock::now();

  // Both slots are taken until the silent one goes.
  ASSERT_TRUE(ClosedByDaemon(silent, 2 * kHandshakeTimeout)) << "a connection that never spoke kept its slot";
  auto silentFor = Clock::now() - silentSince;
  EXPECT_GE(silentFor, kHandshakeTimeout - 1s);
  EXPECT_LE(silentFor, kHandshakeTimeout + 3s);
  ::close(silent);

  // Its slot serves a caller that asks for a 2 MiB log and reads nothing.
  rpc::DateMsg msg;
  msg.set_level(4);
  msg.set_date("2020-05-05");
  int stalled = StartStalledCall(d.SocketPath(), "/rpc.Vt/CheckHistoryLog", msg.SerializeAsString());
  ASSERT_GE(stalled, 0);
  auto stalledSince = Clock::now();

  // The idle connection goes kIdleTimeout after its call.
  // Seen from the caller's side: its channel leaves READY when the daemon
  // closes the connection. (Counting the daemon's sockets here would race
  // the accept of the stalled caller's connection.)
  ASSERT_TRUE(WaitUntil([&] { return idle->GetState(false) != GRPC_CHANNEL_READY; }, kIdleTimeout + 15s))
      << "an idle connection kept its slot";
  auto idleFor = Clock::now() - idleSince;
  EXPECT_GE(idleFor, kIdleTimeout - 2s);
  EXPECT_LE(idleFor, kIdleTimeout + 6s);
  // And its slot serves the next caller.
  EXPECT_TRUE(RpFilter(d.NewChannel(), 10s).status.ok());

  // The stalled call is cancelled about kStalledReadTimeout after the
  // daemon's write blocked, a moment after the call began.
  const std::string cancelled = EventText(GuardEvent::StalledReader);
  ASSERT_TRUE(WaitUntil([&] { return d.SelfLog().find(cancelled) != std::string::npos; }, 30s))
      << d.SelfLog();
  auto stalledFor = Clock::now() - stalledSince;
  EXPECT_GE(stalledFor, kStalledReadTimeout - 1s);
  EXPECT_LE(stalledFor, kStalledReadTimeout + 6s);
  ::close(stalled);

  EXPECT_NE(d.SelfLog().find(EventText(GuardEvent::NoHandshake)), std::string::npos) << d.SelfLog();
}

// Two connections that stop half-way through their handshake, or send
// nothing after it, hold both slots; a client that connects behind them, as
// `vantorel rpfilter` does, gets its call through well before its own 20 s
// connect time-out.
TEST(Guard, HalfHandshakesLoseTheirSlotsBeforeAWaitingClientGivesUp) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A SETTINGS frame's header announcing one setting (6 bytes), and that
  // setting: SETTINGS_INITIAL_WINDOW_SIZE = 65535.
  const std::string header("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9);
  const std::string setting("\x00\x04\x00\x00\xff\xff", 6);
  struct Row {
    const char* name;
    std::string sent;
  };
  const Row rows[] = {
      {"SETTINGS header without its payload", preface + header},
      {"whole handshake, then nothing", preface + header + setting},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int held[2];
    for (int& fd : held) {
      fd = ConnectUnix(d.SocketPath());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, row.sent.data(), row.sent.size()), static_cast<ssize_t>(row.sent.size()));
    }
    ASSERT_TRUE(WaitUntil([&] { return d.OpenConnections() == 2; }, 5s));

    auto start = Clock::now();
    if (HaveClient()) {
      ClientResult c = RunClient(d, {"--timeout", "90", "rpfilter"});
      EXPECT_EQ(c.status, 0) << c.out << c.err;
    } else {
      // The client's way: no waiting for a connection that does not come up.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 90s);
      auto stream = rpc::Vt::NewStub(d.NewChannel())->RpFilter(&ctx, rpc::DetectMsg());
      rpc::Response r;
      while (stream->Read(&r)) {
      }
      grpc::Status status = stream->Finish();
      EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    }
    EXPECT_LT(Clock::now() - start, kFirstCallTimeout + 5s);
    for (int fd : held) {
      EXPECT_TRUE(ClosedByDaemon(fd, 1s));
      ::close(fd);
    }
    ASSERT_TRUE(d.WaitNoConnections());
  }
}

// Callers that gave up while both slots were taken are not served when a
// slot frees: the next live caller gets it at once.
TEST(Guard, CallersThatGaveUpInTheQueueTakeNoSlot) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  auto a = d.NewChannel();
  auto b = d.NewChannel();
  ASSERT_TRUE(RpFilter(a, 10s).status.ok());
  ASSERT_TRUE(RpFilter(b, 10s).status.ok());

  // Queued callers that give up: one said nothing, one sent its whole
  // handshake first.
  for (int i = 0; i < 4; i++) {
    int fd = ConnectUnix(d.SocketPath());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      const char hello[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
      ASSERT_EQ(::write(fd, hello, sizeof hello - 1), static_cast<ssize_t>(sizeof hello - 1));
    }
    ::close(fd);
  }
  // The test keeps the live caller's channel, so its connection stays open
  // after the call and is counted below.
  auto liveChannel = d.NewChannel();
  auto live = std::async(std::launch::async, [liveChannel] { return RpFilter(liveChannel, 10s); });
  EXPECT_EQ(live.wait_for(500ms), std::future_status::timeout) << "served with both slots taken";

  a.reset();
  auto freed = Clock::now();
  EXPECT_TRUE(live.get().status.ok());
  EXPECT_LT(Clock::now() - freed, 3s);
  // The daemon lets go of a's socket a moment after a's end gives the slot
  // back; then only b and the live caller are left.
  EXPECT_TRUE(WaitUntil([&] { return d.OpenConnections() == 2; }, 5s)) << d.OpenConnections();
}

// Calls whose callers gave up keep running until their work is done (a
// Detect waits out its echo). Past 16 running calls in all, a new call waits
// for a place and is served once one frees; a call that could not be served
// well inside its deadline (its turn comes after the running calls' echoes)
// is refused at once with RESOURCE_EXHAUSTED.
TEST(Guard, CallsPastTheCapWaitTheirTurnOrAreRefusedAtOnce) {
  DaemonOptions opt;
  opt.config = QuietConfig({{"route", "3600"}});
  Daemon d;
  ASSERT_TRUE(d.Start(opt));
  // 10.0.0.9 is on v0's network, where nobody answers its ARP request:
  // each Detect waits 4 s for an echo reply.
  InDaemonNet(d, kVethPair);
  auto a = d.NewChannel();
  auto b = d.NewChannel();
  ASSERT_TRUE(RpFilter(b, 10s).status.ok());
  rpc::DetectMsg to;
  to.set_dip(0x0a000009);

  // Two rounds of eight (a connection's stream limit) Detects whose callers
  // give up after 300 ms, so their streams close while the calls run on. A
  // 300 ms deadline would not do: such a Detect cannot end well inside it,
  // and is refused at once.
  auto began = Clock::now();
  for (int round = 0; round < 2; round++) {
    std::vector<std::future<grpc::StatusCode>> calls;
    for (int i = 0; i < 8; i++) {
      calls.push_back(std::async(std::launch::async, [&] {
        grpc::ClientContext ctx;
        ctx.set_wait_for_ready(true);
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        auto reader = rpc::Vt::NewStub(a)->Detect(&ctx, to);
        std::this_thread::sleep_for(300ms);
        ctx.TryCancel();
        rpc::Response r;
        while (reader->Read(&r)) {
        }
        return reader->Finish().error_code();
      }));
    }
    for (auto& c : calls) EXPECT_EQ(c.get(), grpc::StatusCode::CANCELLED);
  }

  auto start = Clock::now();
  RpFilterResult refused = RpFilter(b, 2s);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << refused.status.error_message();
  EXPECT_EQ(refused.status.error_message(), server::kTooBusy);
  EXPECT_LT(Clock::now() - start, 1s);

  start = Clock::now();
  RpFilterResult waited = RpFilter(b, 10s);
  EXPECT_TRUE(waited.status.ok()) << waited.status.error_code() << " " << waited.status.error_message();
  // Served once the first Detects ended, 4 s after they began.
  EXPECT_GE(Clock::now() - began, 3s);
  EXPECT_LT(Clock::now() - start, 6s);
}

// Sixty Checks at once on one connection, on a host whose `sysctl -a` takes
// 4 s. Each Check waits for a pass of the sysctl check begun after it came,
// so only a few are served every 4 to 8 s and the rest queue, in the client
// behind the connection's stream limit. Each ends OK, or is refused at once
// with RESOURCE_EXHAUSTED when it could not be served well inside its 60 s;
// none runs into its deadline.
TEST(Guard, SixtyChecksAtOnceAreServedOrRefusedNoneRunsOutOfTime) {
  Daemon d;
  FakeTool sysctl(d.Root(), "sysctl", "/usr/sbin/sysctl");
  sysctl.Run("out=$(/usr/sbin/sysctl \"$@\"); sleep 4; printf '%s\\n' \"$out\"");
  DaemonOptions opt;
  opt.config = QuietConfig({{"sysctl", "3600"}});
  opt.fakeBinDir = sysctl.Dir();
  ASSERT_TRUE(d.Start(opt));
  auto channel = d.NewChannel();
  rpc::CheckMsg all;
  all.set_level(7);
  const std::string request = all.SerializeAsString();

  struct Ended {
    grpc::StatusCode code;
    std::string message;
    Clock::duration took;
  };
  std::vector<std::future<Ended>> calls;
  for (int i = 0; i < 60; i++) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto start = Clock::now();
      RawResult r = RawCall(channel, "/rpc.Vt/Check", request, 60s);
      return Ended{r.status.error_code(), r.status.error_message(), Clock::now() - start};
    }));
  }
  int served = 0, refused = 0;
  for (auto& c : calls) {
    Ended e = c.get();
    if (e.code == grpc::StatusCode::OK) {
      served++;
    } else if (e.code == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      refused++;
    } else {
      ADD_FAILURE() << "a call ended " << e.code << " (" << e.message << ") after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(e.took).count() << " ms";
    }
  }
  // Served some at a time for most of the minute (48 of them on a quiet
  // machine), the rest refused once too little of their minute was left.
  EXPECT_GE(served, 24) << refused << " refused";
  RecordProperty("served", served);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace e2e
