// Runs host tools (route, iptables, sysctl, bash -c "...") and collects what
// they write. Every call is independent: its own pipe, process group and
// deadline, nothing shared, so any number of threads may call at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/error.h"
#include "support/fd.h"

namespace support {

// RunCommand runs the program `name` with the arguments `args` and returns
// everything it wrote to standard output and standard error, in writing
// order (both are the same pipe).
//
// A `name` without "/" is looked up in PATH. The command inherits the
// daemon's environment and working directory, reads /dev/null as standard
// input, starts with no signals blocked or ignored, and leads a new process
// group whose id is its pid.
//
// The call blocks until the command has exited and its output has reached end
// of file. When `timeout` expires first, the whole process group gets SIGKILL
// and the call fails. When the output grows past `maxOutput` bytes, the group
// gets SIGKILL at once and the call fails the same way: what was read is
// dropped before the call returns. (A large buffer is a mapping of its own
// once the process has fixed glibc's mmap threshold, as the daemon does at
// start-up, so its pages go back to the system: one run of a tool gone mad
// does not leave the daemon large.) A process that left the group
// (setsid) and still holds the output open is not waited for: once the
// command itself is gone the call returns after a short grace. The one wait
// that cannot be bounded is for a process that SIGKILL cannot end at once
// (uninterruptible sleep in the kernel): every child is reaped before the
// call returns.
//
// Success requires exit status 0, no time-out and no more than maxOutput
// bytes. On failure the output is dropped and the error names the command
// (the script alone for `bash -c SCRIPT`, else the program and its
// arguments) and says why:
//
//   cat /proc/sys/net/ipv4/neigh/default/gc_thresh1: exit status 1: cat: /proc/...: No such file or directory
//   tc qdisc show: time-out after 5 s: signal: killed
//   route -n: output past its limit of 134217728 bytes
//   start nosuch: No such file or directory
//
// A failed exit quotes the first 256 bytes of what the command printed,
// with control and non-UTF-8 bytes escaped (support::QuoteOutside), so the
// error is always one safe line. A time-out that struck after the command
// had exited while a process of its group held the output open reads
// "killed at time-out: output still open after exit status 0". A `timeout`
// of zero or less fails without starting anything.
//
// The error's kind says what happened (kStart, kExit, kSignal, kTimeout,
// kOverLimit, kStopped, kSystem), so callers never read its text.
//
// Every child is reaped before the call returns and no descriptor outlives
// it; all descriptors are close-on-exec, so commands started at the same time
// on other threads inherit none of them.
[[nodiscard]] Result<std::string> RunCommand(std::chrono::nanoseconds timeout, const std::string& name,
                                             const std::vector<std::string>& args, size_t maxOutput);

// Takes a command's output piece by piece, as the pipe gives it: a piece
// may end in the middle of a line. Returning false stops the command.
using OutputSink = std::function<bool(std::string_view piece)>;

// StreamCommand runs the command as RunCommand does, with the same time-out,
// output bound, failures and errors, but hands the output to sink as it
// arrives instead of collecting it, so a listing of any size costs the
// daemon one pipe buffer. The pieces come in writing order, never more than
// maxOutput bytes in all, and the call returns after the last one.
//
// On failure sink may have seen part of the output, or all of it (a command
// that printed its listing and then exited with status 1): only a success
// says that what sink saw is the command's whole output. When sink returns
// false, the command's group gets SIGKILL at once, no more pieces come, and
// the call fails with kind kStopped ("route -n: stopped by its reader").
[[nodiscard]] Status StreamCommand(std::chrono::nanoseconds timeout, const std::string& name,
                                   const std::vector<std::string>& args, size_t maxOutput,
                                   const OutputSink& sink);

// One host command being run: Start, then ReadReady until it says the
// output is done, then Finish. RunCommand and StreamCommand are this loop;
// Finish says how the run ended as an Outcome, and the callers word the
// error from it.
//
// The command starts as RunCommand describes (PATH lookup, /dev/null in,
// standard output and error on one close-on-exec pipe, a process group of
// its own). A Subprocess destroyed unfinished kills the group and reaps.
// Used from one thread.
class Subprocess {
 public:
  enum class Outcome {
    kSuccess,     // exit status 0, output read to its end
    kExitStatus,  // a non-zero exit status
    kSignal,      // ended by a signal that the runner did not send
    kTimeout,     // killed at the time-out while running
    kLingering,   // exited 0, but a process of its group held the output at the time-out
    kOverLimit,   // killed: more than maxOutput bytes
    kStopped,     // killed: the sink returned false
    kLost,        // reading, watching or reaping failed (Failure() says how); killed
  };

  Subprocess(std::chrono::nanoseconds timeout, size_t maxOutput);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts `name args`. Fails, of kind kStart, when the time-out is zero or
  // less or the program cannot be started ("No such file or directory");
  // there is nothing to read or finish then.
  Status Start(const std::string& name, const std::vector<std::string>& args);

  // Waits until output is ready, the command exits or time runs out, and
  // hands what was read to sink. True while there may be more; false once
  // the output is done (end of file and the command's exit, or a kill).
  bool ReadReady(const OutputSink& sink);

  // Reaps the command (after a kill, also the rest of its group where they
  // are ours) and says how it ended. Call once ReadReady gave false.
  Outcome Finish();

  // After Finish: the wait status (for kExitStatus and kSignal), the first
  // bytes of output, kept for an error to quote, and for kLost the failure.
  int WaitStatus() const { return status_; }
  std::string_view Head() const { return head_; }
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  // Why the runner killed the command's group before it ended by itself.
  // Set once, where the group is killed; the first reason stands.
  enum class KilledFor : uint8_t { kNothing, kTimeout, kOverLimit, kStopped, kLost };

  // How long the next poll may wait (kForever: until something happens);
  // nullopt once the grace after a kill is over and reading ends.
  static constexpr std::chrono::nanoseconds kForever = std::chrono::nanoseconds::max();
  std::optional<std::chrono::nanoseconds> waitTime(std::chrono::steady_clock::time_point now);
  // Reads one piece of output (the pipe said it is ready) and hands it on.
  void readOnce(const OutputSink& sink);
  // SIGKILL to the group, for the reason given, unless it had one already.
  void killGroup(KilledFor why);
  // The runner cannot go on (a failed poll or read): kills for kLost and
  // keeps why, unless the group was killed already.
  void lose(Error error);
  bool killed() const { return killedFor_ != KilledFor::kNothing; }
  bool reading() const { return output_.valid(); }

  const std::chrono::nanoseconds timeout_;
  const size_t maxOutput_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  Fd output_;  // the pipe's read end; closed once reading ends (end of file, a read error, too much output, a stop)
  Fd pidfd_;
  std::string piece_;  // what one read gives
  std::string head_;   // the first bytes of output
  size_t total_ = 0;   // bytes read in all
  std::optional<Error> failure_;
  std::optional<std::chrono::steady_clock::time_point> giveUp_;  // end of the grace after a kill
  std::chrono::nanoseconds exitPollStep_;
  int status_ = 0;
  KilledFor killedFor_ = KilledFor::kNothing;
  bool exited_ = false;       // the command has exited; reaped only by Finish
  bool finished_ = false;     // Finish has run
  bool gatherReads_ = false;  // the pipe was enlarged: see kGatherPause
};

// The error of a run that did not end in kSuccess, worded and of the kind
// RunCommand documents; for callers that drive a Subprocess themselves.
Error CommandError(const Subprocess& run, Subprocess::Outcome outcome, const std::string& name,
                   const std::vector<std::string>& args, std::chrono::nanoseconds timeout, size_t maxOutput);

// What kind of failure a RunCommand error is: the command could not be
// started (a missing tool), ran into its time-out, or printed more than its
// bound. They read the error's kind, never its text.
bool IsStartFailure(const Error& error);
bool IsTimeout(const Error& error);
bool IsOverLimit(const Error& error);

// How RunCommand names a command in its errors: the script of
// `bash -c SCRIPT` (or sh), otherwise the program and its arguments joined
// by blanks; escaped as outside text and cut at 256 bytes.
std::string CommandText(const std::string& name, const std::vector<std::string>& args);

namespace internal {
// Whether the runner may learn of its child's exit through pidfd_open(2).
// Off, it polls the child's state instead, as it does on kernels before 5.3
// where the call fails. Process-wide; tests use it to cover both ways.
void SetPidfdEnabled(bool enabled);
}  // namespace internal

}  // namespace support
