// Runs host tools (route, iptables, sysctl, bash -c "...") and collects what
// they write. Every call is independent: its own pipe, process group and
// deadline, nothing shared, so any number of threads may call at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "support/error.h"

namespace check {

// How much output a command may write before its run counts as failed.
// Every run has a bound, so a broken or hostile tool cannot grow the
// daemon without limit; the bound suits what the command prints.
//
// A /proc number read with cat, or a count printed by `wc -l`: a few bytes.
inline constexpr size_t kNumberOutputLimit = 4 * 1024;
// `ethtool -S DEV`: a few thousand counters of some 40 bytes on the
// largest multi-queue NICs.
inline constexpr size_t kStatsOutputLimit = 1024 * 1024;
// A listing (sysctl -a, the iptables filter table, tc qdisc show,
// arp -n): `sysctl -a` is about 50 KB on a small host and some 8 KB more
// per interface, so this holds thousands of interfaces, hundreds of
// thousands of rules or neighbours. The route table has its own, larger
// bound (see route.h).
inline constexpr size_t kListingOutputLimit = 64 * 1024 * 1024;

// TickerCommand runs the program `name` with the arguments `args` and returns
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
// Every child is reaped before the call returns and no descriptor outlives
// it; all descriptors are close-on-exec, so commands started at the same time
// on other threads inherit none of them.
[[nodiscard]] support::Result<std::string> TickerCommand(std::chrono::nanoseconds timeout,
                                                         const std::string& name,
                                                         const std::vector<std::string>& args,
                                                         size_t maxOutput = kListingOutputLimit);

// TickerCommandOutput is TickerCommand for callers that want the bytes; a
// std::string holds any bytes, so the two behave the same.
[[nodiscard]] support::Result<std::string> TickerCommandOutput(std::chrono::nanoseconds timeout,
                                                               const std::string& name,
                                                               const std::vector<std::string>& args,
                                                               size_t maxOutput = kListingOutputLimit);

// What kind of failure a TickerCommand error is, told from the runner's own
// wording after the command's name: the command could not be started (a
// missing tool), ran into its time-out, or printed more than its bound.
bool IsStartFailure(const support::Error& error);
bool IsTimeout(const support::Error& error);
bool IsOverLimit(const support::Error& error);

// How TickerCommand names a command in its errors: the script of
// `bash -c SCRIPT` (or sh), otherwise the program and its arguments joined
// by blanks; escaped as outside text and cut at 256 bytes.
std::string CommandText(const std::string& name, const std::vector<std::string>& args);

// While one lives, every TickerCommand and TickerCommandOutput
// call of the constructing thread that fails (a start error,
// a non-zero exit, a signal, a time-out) adds one to *counter; a null
// counter counts nothing. Scopes nest: the inner one counts until it ends,
// then the outer one again. Only the constructing thread is affected, so
// the check framework opens one around each pass and each Check to charge
// a check with its own commands. Destroy on the constructing thread, in
// the reverse order of construction.
class CommandFailureScope {
 public:
  explicit CommandFailureScope(std::atomic<uint64_t>* counter);
  ~CommandFailureScope();
  CommandFailureScope(const CommandFailureScope&) = delete;
  CommandFailureScope& operator=(const CommandFailureScope&) = delete;

 private:
  std::atomic<uint64_t>* outer_;
};

namespace internal {
// Whether TickerCommand may learn of its child's exit through pidfd_open(2).
// Off, it polls the child's state instead, as it does on kernels before 5.3
// where the call fails. Process-wide; tests use it to cover both ways.
void SetPidfdEnabled(bool enabled);
}  // namespace internal

}  // namespace check
