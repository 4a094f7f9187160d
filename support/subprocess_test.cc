#include "support/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file.h"

namespace support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound of a run that does not test the bound: the daemon's listings'.
constexpr size_t kBound = 64 * 1024 * 1024;

Result<std::string> Collect(std::chrono::nanoseconds timeout, const std::string& name,
                        const std::vector<std::string>& args, size_t maxOutput = kBound) {
  return RunCommand(timeout, name, args, maxOutput);
}

int CountOpenFds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// A scratch directory per test, for pid files and scripts.
class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/subprocess_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

  // The pid that a command wrote into `file`, or 0.
  pid_t PidFrom(const std::string& file) const { return std::atoi(ReadFile(Path(file)).value_or("").c_str()); }

  std::string dir_;
};

// Makes this test process the reaper of its orphaned descendants, so that
// the processes of a killed pipeline come back to it and the test can see how
// each of them ended instead of leaving that to init.
class OrphanReaper {
 public:
  OrphanReaper() { ok_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool ok() const { return ok_; }

  // Waits for every remaining process of group `pgid` (our orphans by now)
  // and returns how each ended. A member that was not killed makes this wait
  // until it ends by itself and shows up as a normal exit.
  static std::vector<int> ReapGroup(pid_t pgid) {
    std::vector<int> statuses;
    int status;
    pid_t got;
    while ((got = waitpid(-pgid, &status, 0)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) statuses.push_back(status);
    }
    return statuses;
  }

 private:
  bool ok_ = false;
};

// Runs each case once through pidfd and once through polling the child.
class RunCommandTest : public SubprocessTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SubprocessTest::SetUp();
    internal::SetPidfdEnabled(GetParam());
  }
  void TearDown() override {
    internal::SetPidfdEnabled(true);
    SubprocessTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(ExitWatch, RunCommandTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return row.param ? "Pidfd" : "Polling";
                         });

TEST_P(RunCommandTest, CollectsOutput) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"stdout and stderr interleave in writing order",
       "/bin/sh",
       {"-c", "echo out1; echo err1 >&2; printf out2; echo err2 >&2"},
       "out1\nerr1\nout2err2\n"},
      {"program found through PATH", "bash", {"-c", "echo found"}, "found\n"},
      {"no output", "true", {}, ""},
      {"arguments pass unsplit",
       "/bin/sh",
       {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$x;"},
       "[a b][][$x;]"},
      {"standard input is empty", "/bin/sh", {"-c", "wc -c"}, "0\n"},
      {"binary bytes kept", "printf", {"a\\000b\\377"}, std::string("a\0b\377", 4)},
      {"pipeline status is the last command's", "bash", {"-c", "false | echo last"}, "last\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Collect(5s, c.program, c.args);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// More than several pipe buffers, from both streams.
TEST_P(RunCommandTest, CollectsLargeOutput) {
  const auto got =
      Collect(10s, "/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), 4000000u);
  EXPECT_EQ(got->find_first_not_of('\0'), std::string::npos);
}

TEST_P(RunCommandTest, Failures) {
  const std::string notExecutable = Path("plain-file");
  std::ofstream(notExecutable) << "echo should not run\n";
  chmod(notExecutable.c_str(), 0644);

  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::string program;
    std::vector<std::string> args;
    std::string wantError;
  };
  const Case cases[] = {
      {"non-zero exit drops the output, quotes it in the error", 5s, "/bin/sh", {"-c", "echo x; exit 3"},
       "echo x; exit 3: exit status 3: x\\n"},
      {"a file that cat cannot read is named", 5s, "cat", {Path("missing")},
       "cat " + Path("missing") + ": exit status 1: cat: " + Path("missing") +
           ": No such file or directory\\n"},
      {"silent failure", 5s, "false", {}, "false: exit status 1"},
      {"pipeline failing in its last command", 5s, "bash", {"-c", "echo x | false"}, "echo x | false: exit status 1"},
      {"binary output quoted as one safe line, at most 256 bytes", 5s, "/bin/sh",
       {"-c", "printf 'a\\000\\377\\n'; head -c 1000 /dev/zero | tr '\\0' b; exit 2"},
       "printf 'a\\\\000\\\\377\\\\n'; head -c 1000 /dev/zero | tr '\\\\0' b; exit 2: exit status 2: "
       "a\\x00\\xff\\n" + std::string(252, 'b') + "..."},
      {"killed by a signal", 5s, "/bin/sh", {"-c", "echo x; kill -TERM $$"},
       "echo x; kill -TERM $$: signal: terminated: x\\n"},
      {"missing program", 5s, "vantorel-no-such-program", {"-x"}, "start vantorel-no-such-program -x: No such file or directory"},
      {"missing path", 5s, Path("missing"), {}, "start " + Path("missing") + ": No such file or directory"},
      {"not executable", 5s, notExecutable, {}, "start " + notExecutable + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Collect(c.timeout, c.program, c.args);
    ASSERT_FALSE(got.has_value()) << "output: " << *got;
    EXPECT_EQ(got.error().message, c.wantError);
  }
}

TEST_P(RunCommandTest, NonPositiveTimeoutStartsNothing) {
  for (const auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    SCOPED_TRACE(timeout.count());
    const std::string marker = Path("started");
    const auto got = Collect(timeout, "touch", {marker});
    EXPECT_FALSE(got.has_value());
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
  }
}

// The pipeline's shell writes its pid, which is also its process group id,
// before starting the pipeline; after the call every member of that group
// must have died of SIGKILL.
TEST_P(RunCommandTest, TimeoutKillsWholePipeline) {
  OrphanReaper reaper;
  ASSERT_TRUE(reaper.ok()) << strerror(errno);
  const auto start = Clock::now();
  const auto got = Collect(1s, "bash", {"-c", "echo $$ > " + Path("pgid") + "; sleep 100 | cat"});
  const auto took = Clock::now() - start;

  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().message, "echo $$ > " + Path("pgid") + "; sleep 100 | cat: time-out after 1 s: signal: killed");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);

  const pid_t pgid = PidFrom("pgid");
  ASSERT_GT(pgid, 0);
  // sleep and cat came back to this process, as they come to a daemon that
  // is the init of its PID namespace; the runner has reaped them already,
  // so no zombie is left for anyone.
  EXPECT_TRUE(OrphanReaper::ReapGroup(pgid).empty());
  EXPECT_EQ(kill(-pgid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The shell exits at once with status 0, but its background job keeps the
// output open: the call waits for the time-out, kills the job through the
// group and fails. The shell stays unreaped until then, so its pid cannot be
// reused by an unrelated group that the kill would hit.
TEST_P(RunCommandTest, BackgroundJobHoldingOutputIsKilled) {
  OrphanReaper reaper;
  ASSERT_TRUE(reaper.ok()) << strerror(errno);
  const auto got = Collect(1s, "/bin/sh", {"-c", "echo $$ > " + Path("pgid") + "; sleep 100 & echo started"});

  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().message, "echo $$ > " + Path("pgid") +
                                     "; sleep 100 & echo started: killed at time-out: output still open after exit status 0");
  const pid_t pgid = PidFrom("pgid");
  ASSERT_GT(pgid, 0);
  // The runner killed sleep with the group and reaped it.
  EXPECT_TRUE(OrphanReaper::ReapGroup(pgid).empty());
  EXPECT_EQ(kill(-pgid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A process that left the group survives the kill and still holds the
// output; the call must return all the same.
TEST_P(RunCommandTest, ReturnsDespiteEscapedHolderOfOutput) {
  OrphanReaper reaper;
  ASSERT_TRUE(reaper.ok()) << strerror(errno);
  const auto start = Clock::now();
  const auto got =
      Collect(1s, "bash", {"-c", "setsid sleep 100 & echo $! > " + Path("escaped") + "; sleep 100"});
  const auto took = Clock::now() - start;

  const pid_t escaped = PidFrom("escaped");
  ASSERT_GT(escaped, 0);
  EXPECT_EQ(kill(escaped, 0), 0) << "left the group, so not killed";
  kill(escaped, SIGKILL);
  int status;
  EXPECT_EQ(waitpid(escaped, &status, 0), escaped);

  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_TRUE(got.error().message.ends_with(": time-out after 1 s: signal: killed")) << got.error();
  EXPECT_LT(took, 5s);
}

// End of file comes at once, but the command runs on: the time-out still
// applies to it.
TEST_P(RunCommandTest, TimeoutAppliesAfterOutputCloses) {
  const auto got = Collect(1s, "/bin/sh", {"-c", "exec >&- 2>&-; sleep 100"});
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().message, "exec >&- 2>&-; sleep 100: time-out after 1 s: signal: killed");
}

// A command that ends just as its time runs out gives either its output or
// the kill's error, and the call always returns.
TEST_P(RunCommandTest, EndingAtTheDeadline) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto got = Collect(20ms, "/bin/sh", {"-c", "sleep 0.02; echo done"});
    if (got.has_value()) {
      EXPECT_EQ(*got, "done\n");
    } else {
      EXPECT_FALSE(got.error().message.empty());
    }
  }
}

// A descriptor some library opened without close-on-exec stays out of the
// tools: they start with standard input, output and error only.
TEST_F(SubprocessTest, ToolsGetOnlyTheStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const auto got = Collect(5s, "/bin/sh", {"-c", "ls /proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(got.has_value()) << got.error();
  // ls's own listing of the directory is the fourth.
  EXPECT_EQ(*got, "0\n1\n2\n3\n");
}

// Many threads at once, with successes, failures and time-outs mixed. Each
// must get exactly its own output, and afterwards no descriptor and no child
// may be left.
TEST_F(SubprocessTest, ConcurrentCallsLeaveNothingBehind) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  const int fdsBefore = CountOpenFds();
  ASSERT_GT(fdsBefore, 0);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (i % 10 == 3) {
          const auto got = Collect(5s, "/bin/sh", {"-c", "echo " + id + "; exit 2"});
          if (got.has_value() || !got.error().message.ends_with(": exit status 2: " + id + "\\n")) ++wrong;
        } else if (i % 10 == 7) {
          const auto got = Collect(50ms, "bash", {"-c", "echo " + id + "; sleep 100 | cat"});
          if (got.has_value() || !got.error().message.ends_with(": time-out after 50 ms: signal: killed")) ++wrong;
        } else {
          const auto got = Collect(5s, "/bin/sh", {"-c", "echo " + id + "; echo " + id + " >&2"});
          if (!got.has_value() || *got != id + "\n" + id + "\n") ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The output bound: up to it the run succeeds, one byte past it fails, and
// a writer that never stops is killed at once with its group instead of
// filling the daemon's memory until the time-out.
TEST_F(SubprocessTest, OutputLimit) {
  OrphanReaper reaper;
  ASSERT_TRUE(reaper.ok()) << strerror(errno);
  struct Row {
    const char* name;
    std::string script;
    size_t limit;
    bool ok;
  };
  const Row rows[] = {
      {"exactly the limit", "head -c 4096 /dev/zero", 4096, true},
      {"one byte past it", "head -c 4097 /dev/zero", 4096, false},
      {"past it through standard error", "head -c 5000 /dev/zero >&2", 4096, false},
      {"a writer that never stops", "yes", 4096, false},
      {"a pipeline that never stops", "cat /dev/zero | cat", 1 << 20, false},
      {"nothing allowed, nothing written", "true", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string script = "echo $$ > " + Path("pgid") + "; " + row.script;
    const auto start = Clock::now();
    const auto got = Collect(30s, "bash", {"-c", script}, row.limit);
    EXPECT_LT(Clock::now() - start, 5s) << "waited for the time-out";
    if (row.ok) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), row.limit);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              script + ": output past its limit of " + std::to_string(row.limit) + " bytes");
    const pid_t pgid = PidFrom("pgid");
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(OrphanReaper::ReapGroup(pgid).empty()) << "group not reaped";
    EXPECT_EQ(kill(-pgid, 0), -1) << "group still running";
  }
}

// The error's kind says what happened, so callers never read its text.
TEST_F(SubprocessTest, ErrorKinds) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::string program;
    std::vector<std::string> args;
    size_t limit;
    ErrorKind kind;
    int errnum;
  };
  const Row rows[] = {
      {"exit status", 5s, "false", {}, 100, ErrorKind::kExit, 0},
      {"a signal not ours", 5s, "/bin/sh", {"-c", "kill -TERM $$"}, 100, ErrorKind::kSignal, 0},
      {"missing program", 5s, "vantorel-no-such-program", {}, 100, ErrorKind::kStart, ENOENT},
      {"no time to start", 0s, "true", {}, 100, ErrorKind::kStart, 0},
      {"time-out", 50ms, "sleep", {"10"}, 100, ErrorKind::kTimeout, 0},
      {"output held open after exit 0", 200ms, "/bin/sh", {"-c", "sleep 10 &"}, 100, ErrorKind::kTimeout, 0},
      {"past the bound", 5s, "yes", {}, 100, ErrorKind::kOverLimit, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = Collect(row.timeout, row.program, row.args, row.limit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, row.kind) << got.error();
    EXPECT_EQ(got.error().errnum, row.errnum);
    EXPECT_EQ(IsTimeout(got.error()), row.kind == ErrorKind::kTimeout);
    EXPECT_EQ(IsStartFailure(got.error()), row.kind == ErrorKind::kStart);
    EXPECT_EQ(IsOverLimit(got.error()), row.kind == ErrorKind::kOverLimit);
  }
}

// The streamed output is the collected output, piece by piece; a reader
// that stops ends the command at once.
TEST_F(SubprocessTest, StreamHandsOnWhatItReads) {
  const std::string script = "seq 1 200000; echo tail >&2";
  const auto whole = Collect(10s, "bash", {"-c", script});
  ASSERT_TRUE(whole.has_value()) << whole.error();
  std::string streamed;
  size_t pieces = 0;
  ASSERT_TRUE(StreamCommand(10s, "bash", {"-c", script}, kBound, [&](std::string_view p) {
    streamed.append(p);
    pieces++;
    return true;
  }));
  EXPECT_EQ(streamed, *whole);
  EXPECT_GT(pieces, 1u);

  // Failures as TickerCommand words them, after what was printed.
  streamed.clear();
  auto failed = StreamCommand(5s, "/bin/sh", {"-c", "echo x; exit 3"}, 100, [&](std::string_view p) {
    streamed.append(p);
    return true;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "echo x; exit 3: exit status 3: x\\n");
  EXPECT_EQ(streamed, "x\n");

  OrphanReaper reaper;
  ASSERT_TRUE(reaper.ok()) << strerror(errno);
  const auto start = Clock::now();
  const std::string endless = "echo $$ > " + Path("pgid") + "; yes | cat";
  size_t seen = 0;
  auto stopped = StreamCommand(30s, "bash", {"-c", endless}, kBound, [&](std::string_view p) {
    seen += p.size();
    return seen < 100000;
  });
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ErrorKind::kStopped);
  EXPECT_EQ(stopped.error().message, endless + ": stopped by its reader");
  const pid_t pgid = PidFrom("pgid");
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(OrphanReaper::ReapGroup(pgid).empty());
  EXPECT_EQ(kill(-pgid, 0), -1);
}

// Resident set size of this process in bytes.
size_t Rss() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A tool that printed far too much, several times, from several threads:
// the memory of the dropped output goes back to the system, so the process
// does not stay at the size of the largest run. This takes the allocator
// setting the daemon makes at start-up: with glibc's default, the first
// large free raises the mmap threshold and later buffers of up to 32 MiB
// stay in the heap when freed (this test then ends some 80 MB larger).
TEST_F(SubprocessTest, MemoryOfOutputPastTheLimitComesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory (quarantine) by design";
#endif
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Warm up whatever the first spawn and thread allocate for good.
  ASSERT_TRUE(Collect(5s, "true", {}).has_value());
  std::thread([] { (void)Collect(5s, "true", {}); }).join();
  const size_t before = Rss();
  for (int round = 0; round < 2; round++) {
    std::vector<std::thread> threads;
    for (size_t limit : {size_t{24} << 20, size_t{8} << 20, size_t{40} << 20}) {
      threads.emplace_back([limit] {
        const auto got = Collect(30s, "head", {"-c", "60000000", "/dev/zero"}, limit);
        EXPECT_FALSE(got.has_value());
      });
    }
    for (std::thread& t : threads) t.join();
  }
  const size_t after = Rss();
  EXPECT_LT(after, before + (8u << 20)) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace support
