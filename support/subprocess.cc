#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "support/fd.h"
#include "support/format.h"
#include "support/quote.h"

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// After the time-out kill, how long output is still read once the command
// itself has exited. Every process of its group is dead by then; only one
// that moved to another group or session can still hold the pipe, and its
// output is not worth waiting for.
constexpr milliseconds kGraceAfterKill{200};

// Without a pidfd nothing wakes the runner when the child exits, so it looks
// again after pauses that grow up to this.
constexpr milliseconds kMaxExitPollStep{20};

// A tool writes its listing a few KiB at a time (stdio's buffer on a pipe),
// and a runner that wakes for each write spends a poll and a read on every
// 4 KiB: 20,000 of each for a full routing table, more CPU than the daemon
// spends on the table itself. Once a read has emptied an enlarged pipe, the
// runner waits this long before it looks again, and the next read takes
// what the tool wrote meanwhile (some 50 KiB at route -n's pace). The pipe
// holds 1 MiB, so the tool never waits on it for this; a listing ends at
// most this much later. Only past its first kGatherAfter bytes: a short
// listing, read in one or two pieces, is not held up at all.
constexpr milliseconds kGatherPause{2};
constexpr size_t kGatherAfter = 64 * 1024;

// The runs whose pipe is enlarged to 1 MiB and whose reads are gathered:
// those allowed more output than this, which are the listings.
constexpr size_t kEnlargePipeAbove = 1024 * 1024;

std::atomic<bool> pidfdEnabled{true};


struct SpawnOptions {
  bool ownGroup;      // lead a new process group (pgid = pid)
  bool stderrToPipe;  // standard error on the pipe too, else /dev/null
};

// Starts `name args` with standard output (and standard error if asked) on
// the descriptor `out` and /dev/null on standard input. Returns the pid.
Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& args, int out,
                             SpawnOptions options) {
  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return std::unexpected(ErrnoError("posix_spawn_file_actions_init", err));
  }
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(ErrnoError("posix_spawnattr_init", err));
  }

  // Standard output and error are set up before standard input: if the
  // daemon runs with a standard descriptor closed, pipe2 may have handed out
  // 0, 1 or 2 for `out`, and in this order `out` is duplicated before
  // anything replaces it. dup2 onto itself clears close-on-exec in glibc.
  int err = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err == 0) {
    err = options.stderrToPipe
              ? posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO)
              : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err == 0) {
    err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Every descriptor of the daemon's own is close-on-exec, but not every
  // library's: libbpf reads the kernel's BTF through a plain open while a
  // drop watch loads. The child keeps its three and nothing else.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The daemon's signal state must not leak into the tools: whoever set
  // SIGPIPE to be ignored before the daemon started (a pipeline like
  // "arp -n | grep" relies on it killing the writer), and the main thread
  // blocks SIGUSR1. Default every signal and unblock all.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0 && options.ownGroup) err = posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  if (err == 0) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // glibc's posix_spawnp reports a failed exec (missing program, no
    // permission) as its return value, not as exit status 127 of a child.
    err = posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(ErrnoError("start " + name, err));
  return pid;
}

// Drops buffer's bytes and its memory at once. A large buffer is a block
// of its own from mmap (the daemon fixes glibc's mmap threshold at
// start-up), so the pages go back to the system here.
void Release(std::string& buffer) { std::string().swap(buffer); }

// "5 s", "50 ms": a time-out as the error text shows it.
std::string DurationText(nanoseconds d) {
  if (d % std::chrono::seconds(1) == nanoseconds::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  }
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
}

// The most of a failed command's output that its error quotes.
constexpr size_t kQuotedOutput = 256;

// A pidfd that polls readable once `pid` has exited, or -1 where the kernel
// lacks pidfd_open. Always close-on-exec.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (pidfdEnabled.load(std::memory_order_relaxed)) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
#endif
  (void)pid;
  return -1;
}

// Whether `pid` has exited, without reaping it: while it stays a zombie its
// pid, which is also its process group id, cannot be reused, so a later
// kill(-pid) still reaches only its own group.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // ECHILD: already reaped elsewhere (SIGCHLD ignored); nothing to wait for.
  if (rc < 0) return true;
  return info.si_pid == pid;
}

Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ErrnoError("wait", errno));
  }
  return status;
}

// After a kill at the time-out, the other members of the group (the rest of
// a pipeline) are orphans. Where the daemon is the init of its PID namespace
// (a container), they are handed to it and nobody else would ever reap them,
// so collect those that are ours now; all got SIGKILL, so this is short.
// Elsewhere init took them and the first wait says ECHILD.
void ReapGroup(pid_t pgid) {
  int status = 0;
  for (;;) {
    if (::waitpid(-pgid, &status, 0) >= 0) continue;
    if (errno == EINTR) continue;
    return;
  }
}

// "exit status 3", "signal: killed"; nothing for exit status 0.
Status StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail(Format("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* text = sigdescr_np(sig);  // thread-safe, unlike strsignal
    if (text == nullptr) return Fail(Format("signal: %d", sig));
    // "Killed" -> "killed", as wait statuses are usually shown.
    std::string description(text);
    if (description[0] >= 'A' && description[0] <= 'Z') description[0] += 'a' - 'A';
    return Fail("signal: " + description);
  }
  return Fail(Format("wait status %d", status));
}

timespec ToTimespec(nanoseconds d) {
  d = std::max(d, nanoseconds::zero());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

}  // namespace

std::string CommandText(const std::string& name, const std::vector<std::string>& args) {
  std::string text;
  if ((name == "bash" || name == "sh" || name == "/bin/sh" || name == "/bin/bash") &&
      args.size() >= 2 && args[0] == "-c") {
    text = args[1];
  } else {
    text = name;
    for (const std::string& arg : args) text.append(" ").append(arg);
  }
  return QuoteOutside(text, kQuotedOutput);
}

bool IsStartFailure(const Error& error) { return error.kind == ErrorKind::kStart; }

bool IsTimeout(const Error& error) { return error.kind == ErrorKind::kTimeout; }

bool IsOverLimit(const Error& error) { return error.kind == ErrorKind::kOverLimit; }

Subprocess::Subprocess(nanoseconds timeout, size_t maxOutput)
    : timeout_(timeout), maxOutput_(maxOutput), exitPollStep_(std::chrono::microseconds(50)) {}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !finished_) {
    killGroup(KilledFor::kStopped);  // its owner gave up on it
    (void)Finish();
  }
}

Status Subprocess::Start(const std::string& name, const std::vector<std::string>& args) {
  if (timeout_ <= nanoseconds::zero()) {
    return Fail(ErrorKind::kStart, "start " + CommandText(name, args) + ": time-out expired before start");
  }
  const Clock::time_point start = Clock::now();
  deadline_ = timeout_ >= Clock::time_point::max() - start ? Clock::time_point::max() : start + timeout_;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    Error e = ErrnoError("pipe2", errno);
    e.message = CommandText(name, args) + ": " + e.message;
    return std::unexpected(std::move(e));
  }
  Fd output(ends[0]);
  Fd writeEnd(ends[1]);
  // A listing of many megabytes (route -n on a full table) is written far
  // faster than one 64 KiB pipe is read while its lines are parsed: with
  // room for a megabyte the tool runs ahead instead of waiting on every
  // read. The pages are taken only as the tool fills them. Where the
  // system allows less, the default stays.
  if (maxOutput_ > kEnlargePipeAbove) gatherReads_ = ::fcntl(output.get(), F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
  const Result<pid_t> spawned = Spawn(name, args, writeEnd.get(), {.ownGroup = true, .stderrToPipe = true});
  // The child has its own copy; with ours open, end of file would never come.
  writeEnd.Reset();
  if (!spawned) {
    // Spawn's error reads "start NAME: ..."; the arguments belong to it.
    std::string why = spawned.error().message;
    const std::string prefix = "start " + name + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return Fail(ErrorKind::kStart, "start " + CommandText(name, args) + ": " + why, spawned.error().errnum);
  }
  pid_ = *spawned;
  output_ = std::move(output);
  pidfd_.Reset(OpenPidfd(pid_));
  return {};
}

void Subprocess::killGroup(KilledFor why) {
  if (killed()) return;
  ::kill(-pid_, SIGKILL);
  killedFor_ = why;
}

void Subprocess::lose(Error error) {
  if (!killed()) failure_ = std::move(error);
  killGroup(KilledFor::kLost);
}

// Reads until end of file and the child's exit, whichever order they come
// in. The child is not reaped here; see HasExited.
bool Subprocess::ReadReady(const OutputSink& sink) {
  if (!exited_ && !pidfd_.valid() && (!reading() || killed())) exited_ = HasExited(pid_);
  if (!reading() && exited_) return false;

  const Clock::time_point now = Clock::now();
  if (!killed() && now >= deadline_) killGroup(KilledFor::kTimeout);
  const std::optional<nanoseconds> wait = waitTime(now);
  if (!wait) return false;

  pollfd fds[2];
  nfds_t count = 0;
  int outputIndex = -1, pidfdIndex = -1;
  if (reading()) {
    outputIndex = static_cast<int>(count);
    fds[count++] = pollfd{output_.get(), POLLIN, 0};
  }
  if (!exited_ && pidfd_.valid()) {
    pidfdIndex = static_cast<int>(count);
    fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};
  }
  const timespec ts = ToTimespec(*wait == kForever ? nanoseconds::zero() : *wait);
  if (::ppoll(fds, count, *wait == kForever ? nullptr : &ts, nullptr) < 0) {
    if (errno == EINTR) return true;
    // Cannot watch the child any more: end it and go reap it.
    lose(ErrnoError("poll", errno));
    return false;
  }
  if (outputIndex >= 0 && fds[outputIndex].revents != 0) readOnce(sink);
  if (pidfdIndex >= 0 && fds[pidfdIndex].revents != 0) exited_ = HasExited(pid_);
  return true;
}

std::optional<nanoseconds> Subprocess::waitTime(Clock::time_point now) {
  nanoseconds wait = kForever;  // killed, still running: SIGKILL ends it soon
  if (!killed()) {
    wait = deadline_ - now;
  } else if (exited_) {
    // Killed and gone: only a process that left its group can still hold
    // the output, and it is not waited for past the grace.
    if (!giveUp_) giveUp_ = now + kGraceAfterKill;
    if (now >= *giveUp_) return std::nullopt;
    wait = *giveUp_ - now;
  }
  // Nothing wakes the poll when the child exits: look again after a pause
  // that grows with every look.
  if (!exited_ && !pidfd_.valid() && (!reading() || killed())) {
    wait = std::min(wait, exitPollStep_);
    exitPollStep_ = std::min<nanoseconds>(exitPollStep_ * 2, kMaxExitPollStep);
  }
  return wait;
}

void Subprocess::readOnce(const OutputSink& sink) {
  // One byte past the limit is enough to know the limit is passed.
  constexpr size_t kPiece = 64 * 1024;  // a full pipe buffer
  const size_t want = std::min(kPiece, maxOutput_ + 1 - std::min(total_, maxOutput_));
  if (piece_.size() < want) piece_.resize(want);
  ssize_t n;
  do {
    n = ::read(output_.get(), piece_.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The output is lost either way; do not let the command run on.
    if (n < 0) lose(ErrnoError("read output", errno));
    output_.Reset();
    return;
  }
  std::string_view got(piece_.data(), static_cast<size_t>(n));
  if (total_ + got.size() > maxOutput_) {
    got = got.substr(0, maxOutput_ - total_);
    killGroup(KilledFor::kOverLimit);
    output_.Reset();
  }
  if (head_.size() < kQuotedOutput + 1) head_.append(got.substr(0, kQuotedOutput + 1 - head_.size()));
  total_ += got.size();
  // After a kill nothing more is handed on, not even the rest of a piece.
  if (killed() || got.empty()) return;
  if (!sink(got)) {
    killGroup(KilledFor::kStopped);
    output_.Reset();
    return;
  }
  if (gatherReads_ && total_ >= kGatherAfter && got.size() < want) {
    std::this_thread::sleep_for(std::min<nanoseconds>(kGatherPause, deadline_ - Clock::now()));
  }
}

Subprocess::Outcome Subprocess::Finish() {
  if (finished_) return Outcome::kLost;
  finished_ = true;
  output_.Reset();
  pidfd_.Reset();
  // Let the pieces' buffer go before the caller goes on with its output.
  std::string().swap(piece_);

  const Result<int> status = Reap(pid_);
  // The leader is reaped, so its orphans have been handed on already.
  if (status && killed()) ReapGroup(pid_);
  if (!status) {
    failure_ = status.error();
    return Outcome::kLost;
  }
  status_ = *status;
  const bool clean = WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  switch (killedFor_) {
    case KilledFor::kLost:
      return Outcome::kLost;
    case KilledFor::kOverLimit:
      return Outcome::kOverLimit;
    case KilledFor::kStopped:
      return Outcome::kStopped;
    case KilledFor::kTimeout:
      // Exited 0 before the kill, but a process of its group still held
      // the output when time ran out (a background job, say).
      return clean ? Outcome::kLingering : Outcome::kTimeout;
    case KilledFor::kNothing:
      break;
  }
  if (clean) return Outcome::kSuccess;
  return WIFEXITED(status_) ? Outcome::kExitStatus : Outcome::kSignal;
}

Error CommandError(const Subprocess& run, Subprocess::Outcome outcome, const std::string& name,
               const std::vector<std::string>& args, nanoseconds timeout, size_t maxOutput) {
  using Outcome = Subprocess::Outcome;
  const auto error = [&](ErrorKind kind, const std::string& why, int errnum = 0) {
    return Error{CommandText(name, args) + ": " + why, kind, errnum};
  };
  switch (outcome) {
    case Outcome::kLost: {
      const Error& e = *run.Failure();
      return error(ErrorKind::kSystem, e.message, e.errnum);
    }
    case Outcome::kOverLimit:
      return error(ErrorKind::kOverLimit, Format("output past its limit of %d bytes", maxOutput));
    case Outcome::kStopped:
      return error(ErrorKind::kStopped, "stopped by its reader");
    case Outcome::kTimeout:
      return error(ErrorKind::kTimeout,
                   "time-out after " + DurationText(timeout) + ": " + StatusError(run.WaitStatus()).error().message);
    case Outcome::kLingering:
      return error(ErrorKind::kTimeout, "killed at time-out: output still open after exit status 0");
    case Outcome::kExitStatus:
    case Outcome::kSignal: {
      std::string why = StatusError(run.WaitStatus()).error().message;
      if (!run.Head().empty()) why += ": " + QuoteOutside(run.Head(), kQuotedOutput);
      return error(outcome == Outcome::kExitStatus ? ErrorKind::kExit : ErrorKind::kSignal, why);
    }
    case Outcome::kSuccess:
      break;
  }
  return error(ErrorKind::kOther, "no error");
}


Status StreamCommand(nanoseconds timeout, const std::string& name, const std::vector<std::string>& args,
                     size_t maxOutput, const OutputSink& sink) {
  Subprocess run(timeout, maxOutput);
  if (auto started = run.Start(name, args); !started) return started;
  while (run.ReadReady(sink)) {
  }
  const Subprocess::Outcome outcome = run.Finish();
  if (outcome == Subprocess::Outcome::kSuccess) return {};
  return std::unexpected(CommandError(run, outcome, name, args, timeout, maxOutput));
}

Result<std::string> RunCommand(nanoseconds timeout, const std::string& name, const std::vector<std::string>& args,
                               size_t maxOutput) {
  std::string buffer;
  Status status = StreamCommand(timeout, name, args, maxOutput, [&](std::string_view piece) {
    buffer.append(piece);
    return true;
  });
  if (!status) {
    Release(buffer);
    return std::unexpected(std::move(status.error()));
  }
  return buffer;
}

namespace internal {
void SetPidfdEnabled(bool enabled) { pidfdEnabled.store(enabled, std::memory_order_relaxed); }
}  // namespace internal

}  // namespace support
