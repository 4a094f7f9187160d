// Runs the vantorel binary against a small in-process gRPC server on a
// temporary Unix socket. The server speaks the client's own wire.proto, which
// has the daemon's wire format, so it can also send what the daemon sends
// byte for byte: log pieces cut inside a UTF-8 character, details that are not
// UTF-8 at all, and Detect's closing status "needRpFilter".
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/args.h"
#include "support/date.h"
#include "vt/module.h"
#include "wire.grpc.pb.h"

// Each test starts a FakeVt gRPC server on a socket inside a fresh temporary directory, spawns the
// vantorel binary against it, and checks the exit status, the captured standard output and error,
// and what the server recorded. FakeVt's handlers run on gRPC threads and write each request into
// a mutex-guarded Seen record. The test thread copies that record with seen() only after
// Vantorel() has waited for the child to exit. Each handler answers from a fixed table, and Detect
// picks its reply from the last part of the target address, so a test chooses the daemon's
// behaviour just by the address or level it passes. environ is handed to posix_spawn so the child
// inherits this process's environment.
extern char** environ;

namespace {

// What the fake daemon knows and what it was asked.
class FakeVt final : public rpc::Vt::Service {
 public:
  // Fields keep the values of the last request. The -1 and empty defaults tell "never asked" apart
  // from a real mask, and calls counts every handler entry so a test can prove that no call was
  // made.
  struct Seen {
    int32_t checkMask = -1;
    uint32_t dip = 0;
    bool explain = false;
    int32_t level = -1;
    std::string date;
    int calls = 0;
  };

  // Returns a copy taken under the lock, so the caller never reads a field while a handler thread
  // is writing it.
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  grpc::Status Check(grpc::ServerContext*, const rpc::CheckMsg* request,
                     grpc::ServerWriter<rpc::Response>* writer) override {
    {
      std::lock_guard lock(mu_);
      // The level field carries a bit mask: error is 1, warning 2 and info 4, so the default of
      // all levels arrives here as 7.
      seen_.checkMask = request->level();
      ++seen_.calls;
    }
    // One finding per level, filtered by the mask as the daemon's Reply does.
    const std::pair<uint32_t, std::string> findings[] = {
        {vt::ModIfDown, "eth1 is down"},
        {vt::ModNoDefaultRoute, "missing default route"},
        {vt::ModTcOn, "eth0 qdisc \xff"},
    };
    int32_t id = 0;
    for (const auto& [mod, detail] : findings) {
      // Keeps a finding only when the level bit that vt::ModLevel gives its module is in the mask.
      // With mask 6 (warning,info) ModIfDown is skipped, and the ids still run 1, 2, since id only
      // grows for findings actually written.
      if ((vt::ModLevel(mod) & request->level()) == 0) continue;
      rpc::Response r;
      r.set_id(++id);
      r.set_mod(mod);
      r.set_detail(detail);
      writer->Write(r);
    }
    return grpc::Status::OK;
  }

  grpc::Status Detect(grpc::ServerContext*, const rpc::DetectMsg* request,
                      grpc::ServerWriter<rpc::Response>* writer) override {
    {
      std::lock_guard lock(mu_);
      seen_.dip = request->dip();
      seen_.explain = request->explain();
      ++seen_.calls;
    }
    // The route finding goes out first on every branch, including the failing and slow ones, so
    // each outcome is tested with a finding already on the stream.
    rpc::Response r;
    r.set_id(1);
    r.set_mod(vt::ModRouteTable);
    r.set_detail("Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[192.168.1.1]    Iface[eth0]");
    writer->Write(r);
    // The last part of the address picks the outcome.
    switch (request->dip() & 0xff) {
      case 2:  // answered
        r.set_id(2);
        r.set_mod(vt::ModIcmpReply);
        r.set_detail("recieve 10.0.0.2 icmp reply");
        writer->Write(r);
        return grpc::Status::OK;
      case 3:  // the probe could not run
        // Only the route and an OK status, with neither reply nor timeout: the client reports no
        // problem but no answer, and exits 1.
        return grpc::Status::OK;
      case 4:
        // A failed status after a finding was sent; the client reports it on standard error and
        // exits 3.
        return grpc::Status(grpc::StatusCode::INTERNAL, "boom");
      case 6:  // explained: the kernel refused to send the echo
        r.set_id(2);
        r.set_mod(vt::ModKernelRoute);
        r.set_detail("kernel route to 10.0.0.6: none (blackhole route)");
        writer->Write(r);
        r.set_id(3);
        r.set_mod(vt::ModProbeNotSent);
        r.set_detail("echo request to 10.0.0.6 not sent: blackhole route");
        writer->Write(r);
        return grpc::Status::OK;
      case 5:  // a slow answer
        // Two seconds outlasts the `--timeout 1` of TimeoutEndsTheCall, while `--timeout=0` lets
        // the client wait it out.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        r.set_id(2);
        r.set_mod(vt::ModIcmpReply);
        r.set_detail("recieve 10.0.0.5 icmp reply");
        writer->Write(r);
        return grpc::Status::OK;
      default:
        break;
    }
    r.set_id(2);
    r.set_mod(vt::ModIcmpTimeout);
    r.set_detail("to 10.0.0.1 request timed out");
    writer->Write(r);
    // The client still prints both findings and turns this status message into its rp_filter
    // advice with exit 2, unlike the exit 3 that the INTERNAL status of case 4 gives.
    return grpc::Status(grpc::StatusCode::UNKNOWN, "needRpFilter");
  }

  grpc::Status CheckHistoryLog(grpc::ServerContext*, const rpc::DateMsg* request,
                               grpc::ServerWriter<rpc::LogResponse>* writer) override {
    {
      std::lock_guard lock(mu_);
      seen_.level = request->level();
      seen_.date = request->date();
      ++seen_.calls;
    }
    // "é" is C3 A9; the daemon's 512-byte cut may fall between the two.
    // An interface may be renamed to anything, escape sequences included.
    for (const char* piece : {"   1. [2021-03-04 17:05:09] caf\xc3", "\xa9 eth1 down\n",
                              "   2. [2021-03-04 17:05:10] \x1b]0;x\x07\xc2\x9b" "2J\tup\n"}) {
      // Each piece goes out as its own message, so the client must join the raw bytes before
      // escaping anything; otherwise the lone C3 and A9 would each be shown as bad bytes.
      rpc::LogResponse r;
      r.set_description(piece);
      writer->Write(r);
    }
    return grpc::Status::OK;
  }

  // Two watched targets, one down and one up, filtered by the mask; an
  // older daemon answers UNIMPLEMENTED.
  grpc::Status Paths(grpc::ServerContext*, const rpc::CheckMsg* request,
                     grpc::ServerWriter<rpc::Response>* writer) override {
    {
      std::lock_guard lock(mu_);
      seen_.checkMask = request->level();
      ++seen_.calls;
      // The mask and the call are recorded before the UNIMPLEMENTED answer, so a test can still
      // see that the call was made.
      if (pathsUnimplemented_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    }
    const std::pair<uint32_t, std::string> findings[] = {
        {vt::ModPathDown, "path to 10.0.0.9 down since 2026-12-17 03:12:40: blackhole route"},
        {vt::ModPathState, "path to fe80::1%eth0 up: rtt 0.412 ms"},
    };
    int32_t id = 0;
    for (const auto& [mod, detail] : findings) {
      if ((vt::ModLevel(mod) & request->level()) == 0) continue;
      rpc::Response r;
      r.set_id(++id);
      r.set_mod(mod);
      r.set_detail(detail);
      writer->Write(r);
    }
    return grpc::Status::OK;
  }

  // Takes effect only for Paths calls made after it, so a test sets it before running the client.
  void SetPathsUnimplemented() {
    std::lock_guard lock(mu_);
    pathsUnimplemented_ = true;
  }

  grpc::Status RpFilter(grpc::ServerContext*, const rpc::DetectMsg*, grpc::ServerWriter<rpc::Response>*) override {
    std::lock_guard lock(mu_);
    // Counted, but nothing is written, so the client's output is only its empty-findings line.
    ++seen_.calls;
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  Seen seen_;  // guarded by mu_
  bool pathsUnimplemented_ = false;  // guarded by mu_
};

// Result of one child run: status stays -1 when the spawn fails, and a child killed by a signal
// shows as 128 plus the signal number.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class VantorelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so afterwards tmpl holds the name of the created
    // directory.
    char tmpl[] = "/tmp/vantorel_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << std::strerror(errno);
    dir_ = tmpl;
    socket_ = dir_ + "/vt.sock";
    grpc::ServerBuilder builder;
    // The "unix:" scheme makes gRPC listen on a filesystem path, which is the same path the tests
    // pass to --socket.
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs, which is why it
    // checks server_ for null.
    ASSERT_NE(server_, nullptr);
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Runs the binary with `args`, standard output and error into files.
  Outcome Vantorel(std::vector<std::string> args) {
    std::string out = dir_ + "/out", err = dir_ + "/err";
    // VANTOREL_BINARY is both the program spawned and argv[0]. Because args was taken by value,
    // the strings that argv points into stay alive until posix_spawn has read them.
    args.insert(args.begin(), VANTOREL_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the child cannot wait on the test's terminal. The out and
    // err files are truncated because every run in a test reuses the same two files.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawn reports failure through its return value rather than errno, hence strerror(rc)
    // below.
    int rc = posix_spawn(&pid, VANTOREL_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      return run;
    }
    int wstatus;
    // Waits again only when a signal interrupted waitpid.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // For example, a child killed by SIGKILL (9) gives 137, well outside the 0 to 3 the client
    // itself returns.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
  }

  static std::string Slurp(const std::string& path) {
    // Binary mode and the rdbuf copy keep every byte, including the invalid UTF-8 and control
    // bytes that the tests compare exactly.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string socket_;
  FakeVt service_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(VantorelTest, CheckShowsEveryLevelAndExitsWithTheWorst) {
  Outcome run = Vantorel({"--socket", socket_, "check"});
  // Mask 7 asks for all three levels, and the error finding makes the exit status 2; the \xff byte
  // of the last detail is shown as the four characters \xff.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(service_.seen().checkMask, 7);
  EXPECT_EQ(run.out,
            "error    ModIfDown: eth1 is down\n"
            "         The status of this interface is down. Please confirm whether it is normal.\n"
            "         Reference: ifconfig [device]\n"
            "\n"
            "warning  ModNoDefaultRoute: missing default route\n"
            "         Missing default route, the system may has some unreachable addresses.\n"
            "         Reference: route -n\n"
            "\n"
            "info     ModTcOn: eth0 qdisc \\xff\n"
            "         Tc is turned on, which may affect the transmission and reception rate..\n"
            "         Reference: tc -s -d qdisc\n"
            "\n"
            "3 findings: 1 error, 1 warning, 1 info.\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(VantorelTest, CheckLevelsAsJson) {
  Outcome run = Vantorel({"check", "--level", "warning,info", "--json", "--socket=" + socket_});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(service_.seen().checkMask, 6);
  EXPECT_EQ(run.out,
            "{\n"
            "  \"findings\": [\n"
            "    {\"id\": 1, \"mod\": 12, \"name\": \"ModNoDefaultRoute\", \"level\": \"warning\", "
            "\"detail\": \"missing default route\", \"brief\": \"Missing default route, the system may has "
            "some unreachable addresses.\", \"ref\": \"route -n\"},\n"
            "    {\"id\": 2, \"mod\": 24, \"name\": \"ModTcOn\", \"level\": \"info\", "
            "\"detail\": \"eth0 qdisc \\ufffd\", \"brief\": \"Tc is turned on, which may affect the "
            "transmission and reception rate..\", \"ref\": \"tc -s -d qdisc\"}\n"
            "  ]\n"
            "}\n");

  // A plain number is taken as the mask itself; with only the info finding shown, the exit status
  // is 0.
  Outcome info = Vantorel({"--socket", socket_, "check", "--level", "4"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(service_.seen().checkMask, 4);
}

TEST_F(VantorelTest, DetectShowsFindingsThenTheStatus) {
  Outcome run = Vantorel({"--socket", socket_, "detect", "10.0.0.1"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(service_.seen().dip, 0x0A000001u);
  EXPECT_EQ(run.out,
            "route    ModRouteTable: Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[192.168.1.1]    Iface[eth0]\n"
            "         Routing Table\n"
            "         Reference: route -n\n"
            "\n"
            "error    ModIcmpTimeout: to 10.0.0.1 request timed out\n"
            "         ICMP: Time out.\n"
            "\n"
            "2 findings: 1 error, 1 route.\n"
            "A problem was found on the path to 10.0.0.1 (needRpFilter): the echo got no answer, and the "
            "reverse-path filter (net.ipv4.conf.all.rp_filter = 1) may drop the replies; see sysctl -a | grep "
            "rp_filter.\n");
  EXPECT_EQ(run.err, "");

  Outcome json = Vantorel({"--json", "--socket", socket_, "detect", "10.0.0.1"});
  EXPECT_EQ(json.status, 2);
  // After the findings, the JSON ends with an error object holding the status code name and its
  // message.
  EXPECT_NE(json.out.find("\"error\": {\"code\": \"UNKNOWN\", \"message\": \"needRpFilter\"}\n}\n"),
            std::string::npos)
      << json.out;
}

TEST_F(VantorelTest, DetectAsksWithExplainUnlessTold) {
  Outcome run = Vantorel({"--socket", socket_, "detect", "10.0.0.6"});
  EXPECT_EQ(run.status, 2) << run.err;
  // explain is true even though the command line did not ask for it.
  EXPECT_TRUE(service_.seen().explain);
  EXPECT_NE(run.out.find("route    ModKernelRoute: kernel route to 10.0.0.6: none (blackhole route)\n"
                         "         The route the kernel takes"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("error    ModProbeNotSent: echo request to 10.0.0.6 not sent: blackhole route\n"),
            std::string::npos)
      << run.out;
  // ModKernelRoute is counted together with ModRouteTable as a route, making 2 routes.
  EXPECT_NE(run.out.find("3 findings: 1 error, 2 routes.\n"), std::string::npos) << run.out;

  Outcome json = Vantorel({"--json", "--socket", socket_, "detect", "10.0.0.6"});
  EXPECT_EQ(json.status, 2);
  EXPECT_NE(json.out.find("{\"id\": 2, \"mod\": 35, \"name\": \"ModKernelRoute\", \"level\": \"info\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"id\": 3, \"mod\": 34, \"name\": \"ModProbeNotSent\", \"level\": \"error\""),
            std::string::npos)
      << json.out;

  Outcome plain = Vantorel({"--socket", socket_, "detect", "--no-explain", "10.0.0.2"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(service_.seen().explain);
}

TEST_F(VantorelTest, DetectExitStatusSaysWhetherThePathWorks) {
  // The route and the reply are "error"-level modules, but only show the
  // path: they are shown and counted as such, while --json keeps the levels
  // the module table gives them.
  Outcome answered = Vantorel({"--socket", socket_, "detect", "10.0.0.2"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_NE(answered.out.find("\nreply    ModIcmpReply: recieve 10.0.0.2 icmp reply\n"), std::string::npos)
      << answered.out;
  EXPECT_NE(answered.out.find("2 findings: 1 route, 1 reply.\n"
                              "10.0.0.2 answered the echo and no problem was found on the path.\n"),
            std::string::npos)
      << answered.out;
  Outcome answeredJson = Vantorel({"--json", "--socket", socket_, "detect", "10.0.0.2"});
  EXPECT_EQ(answeredJson.status, 0) << answeredJson.err;
  EXPECT_NE(answeredJson.out.find("\"name\": \"ModRouteTable\", \"level\": \"error\""), std::string::npos)
      << answeredJson.out;
  EXPECT_NE(answeredJson.out.find("\"name\": \"ModIcmpReply\", \"level\": \"error\""), std::string::npos)
      << answeredJson.out;

  Outcome silent = Vantorel({"--socket", socket_, "detect", "10.0.0.3"});
  // Case 3 in Detect sends only the route, with no reply and no timeout, so the exit status is 1
  // rather than 0 or 2.
  EXPECT_EQ(silent.status, 1) << silent.err;
  EXPECT_NE(silent.out.find("No problem was found on the path to 10.0.0.3, but the echo probe gave no answer"),
            std::string::npos)
      << silent.out;

  Outcome failed = Vantorel({"--socket", socket_, "detect", "10.0.0.4"});
  // INTERNAL from the server gives exit 3, with the message on standard error only.
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.err, "vantorel: Detect failed with status INTERNAL: boom\n");
}

TEST_F(VantorelTest, HistoryGluesPiecesAsBytes) {
  // "info" becomes mask 4, and the date is passed through unchanged.
  Outcome run = Vantorel({"--socket", socket_, "history", "--level", "info", "--date", "2021-03-04"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The é joined from two pieces prints as it is, the escape and control bytes are spelled out as
  // \x sequences, and the tab stays raw.
  EXPECT_EQ(run.out,
            "   1. [2021-03-04 17:05:09] caf\xc3\xa9 eth1 down\n"
            "   2. [2021-03-04 17:05:10] \\x1b]0;x\\x07\\xc2\\x9b2J\tup\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(service_.seen().level, 4);
  EXPECT_EQ(service_.seen().date, "2021-03-04");

  Outcome json = Vantorel({"--socket", socket_, "--json", "history", "--level", "error", "--date", "2021-03-04"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"level\": \"error\",\n"
            "  \"date\": \"2021-03-04\",\n"
            "  \"log\": \"   1. [2021-03-04 17:05:09] caf\xc3\xa9 eth1 down\\n"
            "   2. [2021-03-04 17:05:10] \\u001b]0;x\\u0007\xc2\x9b" "2J\\tup\\n\"\n"
            "}\n");
}

TEST_F(VantorelTest, HistoryDefaultsToToday) {
  // Dates taken before and after the run bracket the client's own date, so the test holds even
  // when the run crosses midnight.
  std::string before = support::FormatDate(std::chrono::system_clock::now());
  Outcome run = Vantorel({"--socket", socket_, "history", "--level", "warning"});
  std::string after = support::FormatDate(std::chrono::system_clock::now());
  EXPECT_EQ(run.status, 0) << run.err;
  // "warning" is sent as mask 2.
  EXPECT_EQ(service_.seen().level, 2);
  std::string date = service_.seen().date;
  EXPECT_TRUE(date == before || date == after) << date;
}

TEST_F(VantorelTest, RpFilterAnswersNothing) {
  Outcome run = Vantorel({"--socket", socket_, "rpfilter"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No findings.\n");
}

TEST_F(VantorelTest, PathsTableAndExitStatus) {
  Outcome run = Vantorel({"--socket", socket_, "paths"});
  EXPECT_EQ(run.status, 2) << run.err;
  // The default mask is 7, and a path that is down makes the exit status 2.
  EXPECT_EQ(service_.seen().checkMask, 7);
  EXPECT_EQ(run.out,
            "TARGET        STATE  SINCE                CAUSE OR RTT\n"
            "10.0.0.9      down   2026-12-17 03:12:40  blackhole route\n"
            "fe80::1%eth0  up                          rtt 0.412 ms\n"
            "\n"
            "2 paths: 1 down, 1 up.\n");
  EXPECT_EQ(run.err, "");

  // Only the paths up: nothing is down, whatever the daemon would say at
  // the error level.
  Outcome up = Vantorel({"--socket", socket_, "paths", "--level", "info"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(service_.seen().checkMask, 4);
  // The SINCE column shrinks to the width of its header when no path shown has a since time.
  EXPECT_EQ(up.out,
            "TARGET        STATE  SINCE  CAUSE OR RTT\n"
            "fe80::1%eth0  up            rtt 0.412 ms\n"
            "\n"
            "1 path: 1 up.\n");

  Outcome json = Vantorel({"--json", "--socket", socket_, "paths", "--level", "error"});
  EXPECT_EQ(json.status, 2) << json.err;
  // "error" is mask 1, so only the down path comes back. The paths list precedes the raw findings,
  // which keep their module levels.
  EXPECT_EQ(service_.seen().checkMask, 1);
  EXPECT_EQ(json.out.substr(0, json.out.find("  \"findings\"")),
            "{\n"
            "  \"paths\": [\n"
            "    {\"target\": \"10.0.0.9\", \"state\": \"down\", \"since\": \"2026-12-17 03:12:40\", "
            "\"cause\": \"blackhole route\"}\n"
            "  ],\n");
  EXPECT_NE(json.out.find("\"name\": \"ModPathDown\", \"level\": \"error\""), std::string::npos) << json.out;
}

// A daemon without the Paths call: a failed call, not "no paths".
TEST_F(VantorelTest, PathsOnAnOlderDaemon) {
  // Set before the run. Nothing goes to standard output, yet the JSON form below still prints
  // empty lists along with the error.
  service_.SetPathsUnimplemented();
  Outcome run = Vantorel({"--socket", socket_, "paths"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vantorel: Paths failed with status UNIMPLEMENTED\n");

  Outcome json = Vantorel({"--socket", socket_, "--json", "paths"});
  EXPECT_EQ(json.status, 3);
  EXPECT_EQ(json.out,
            "{\n"
            "  \"paths\": [],\n"
            "  \"findings\": [],\n"
            "  \"error\": {\"code\": \"UNIMPLEMENTED\", \"message\": \"\"}\n"
            "}\n");

  // A socket with no listener fails with the reach message, not with a status from Paths.
  Outcome missing = Vantorel({"--socket", dir_ + "/missing.sock", "paths"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err.rfind("vantorel: cannot reach the daemon at ", 0), 0u) << missing.err;
}

TEST_F(VantorelTest, NoDaemonOnTheSocket) {
  std::string missing = dir_ + "/missing.sock";
  Outcome run = Vantorel({"--socket", missing, "check"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  std::string prefix = "vantorel: cannot reach the daemon at " + missing + ": ";
  // Only the prefix is compared; the reason after ": " is left to the system.
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;

  Outcome json = Vantorel({"--socket", missing, "--json", "history", "--level", "error"});
  EXPECT_EQ(json.status, 3);
  // UNAVAILABLE is the gRPC code the client reports when nothing listens on the socket.
  EXPECT_NE(json.out.find("\"error\": {\"code\": \"UNAVAILABLE\""), std::string::npos) << json.out;
}

// --timeout bounds the whole call: a slow answer and a listener that never
// speaks HTTP/2 both end with the message and status 3; 0 waits.
TEST_F(VantorelTest, TimeoutEndsTheCall) {
  Outcome slow = Vantorel({"--socket", socket_, "--timeout", "1", "detect", "10.0.0.5"});
  EXPECT_EQ(slow.status, 3);
  EXPECT_EQ(slow.err, "vantorel: timed out after 1 s\n");

  Outcome patient = Vantorel({"--socket", socket_, "--timeout=0", "detect", "10.0.0.5"});
  EXPECT_EQ(patient.status, 0) << patient.err;

  // Accepted by the kernel, never answered: a hung daemon.
  std::string mute = dir_ + "/mute.sock";
  // SOCK_CLOEXEC keeps this fd out of the spawned child. The socket listens but never accepts, so
  // the kernel queues the client's connection and the client never gets a reply.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, mute.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  for (const char* command : {"check", "rpfilter"}) {
    SCOPED_TRACE(command);
    auto start = std::chrono::steady_clock::now();
    Outcome hung = Vantorel({"--socket", mute, "--timeout", "2", command});
    // The 10-second bound checks that the timeout ends the run itself, not just that the message
    // is printed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(hung.status, 3);
    EXPECT_EQ(hung.err, "vantorel: timed out after 2 s\n");
  }
  // With --json the timed-out call still writes its JSON, with DEADLINE_EXCEEDED as the error
  // code.
  Outcome history = Vantorel({"--socket", mute, "--timeout", "1", "--json", "history", "--level", "info"});
  EXPECT_EQ(history.status, 3);
  EXPECT_EQ(history.err, "vantorel: timed out after 1 s\n");
  EXPECT_NE(history.out.find("DEADLINE_EXCEEDED"), std::string::npos) << history.out;
  ::close(fd);
}

TEST_F(VantorelTest, BadCommandLinesMakeNoCall) {
  // 256 is outside 0-255, so the address is refused before any call is made.
  Outcome address = Vantorel({"--socket", socket_, "detect", "10.0.0.256"});
  EXPECT_EQ(address.status, 3);
  EXPECT_EQ(address.out, "");
  EXPECT_EQ(address.err,
            "vantorel: \"10.0.0.256\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)\n"
            "Try 'vantorel --help'.\n");

  // Three dotted numbers, an IPv6 address and an empty word are all refused with the same message.
  for (const char* bad : {"10.0.0", "::1", ""}) {
    Outcome refused = Vantorel({"--socket", socket_, "detect", bad});
    EXPECT_EQ(refused.status, 3) << bad;
    EXPECT_EQ(refused.out, "") << bad;
    EXPECT_EQ(refused.err, "vantorel: \"" + std::string(bad) +
                               "\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)\n"
                               "Try 'vantorel --help'.\n");
  }

  // Words echoed in a message are cut and spelled out; a socket path too
  // long for a socket address is refused before gRPC sees it.
  Outcome hostile = Vantorel({"--socket", socket_, "detect", "\x1b[2J\xff" + std::string(5000, '1')});
  EXPECT_EQ(hostile.status, 3);
  EXPECT_EQ(hostile.err, "vantorel: \"\\x1b[2J\\xff" + std::string(59, '1') +
                             "...\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)\n"
                             "Try 'vantorel --help'.\n");
  // "/tmp/" plus 103 characters makes 108 bytes; the message allows 107, which leaves room for the
  // terminating NUL in sun_path.
  Outcome longSocket = Vantorel({"--socket", "/tmp/" + std::string(103, 's'), "check"});
  EXPECT_EQ(longSocket.status, 3);
  EXPECT_EQ(longSocket.err,
            "vantorel: --socket path is 108 bytes long; at most 107 fit in a Unix socket address\n"
            "Try 'vantorel --help'.\n");

  // No arguments beyond argv[0].
  Outcome none = Vantorel({});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, "vantorel: no command given\nTry 'vantorel --help'.\n");
  // Checked after every bad command line above; the fixture's service is fresh for each test, so 0
  // shows that none of them reached the server.
  EXPECT_EQ(service_.seen().calls, 0);

  Outcome help = Vantorel({"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string usage = "Usage: vantorel [--socket PATH] [--json] [--timeout SECONDS] COMMAND [ARGS]\n\n";
  // Only the first line of the usage text and the blank line after it are compared.
  EXPECT_EQ(help.out.substr(0, usage.size()), usage);
}

}  // namespace
