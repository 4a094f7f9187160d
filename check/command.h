// Runs host tools (route, iptables, sysctl, bash -c "...") and collects what
// they write. Every call is independent: its own pipe, process group and
// deadline, nothing shared, so any number of threads may call at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace check {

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
// and the call fails. A process that left the group (setsid) and still holds
// the output open is not waited for: once the command itself is gone the
// call returns after a short grace. The one wait that cannot be bounded is
// for a process that SIGKILL cannot end at once (uninterruptible sleep in
// the kernel): every child is reaped before the call returns.
//
// Success requires exit status 0 and no time-out. On failure the output is
// dropped and the error says why: "exit status 3", "signal: killed", a start
// error with the system's text ("start nosuch: No such file or directory"),
// or a time-out that struck after the command had exited but while a process
// of its group held the output open. A `timeout` of zero or less fails
// without starting anything.
//
// Every child is reaped before the call returns and no descriptor outlives
// it; all descriptors are close-on-exec, so commands started at the same time
// on other threads inherit none of them.
[[nodiscard]] support::Result<std::string> TickerCommand(std::chrono::nanoseconds timeout,
                                                         const std::string& name,
                                                         const std::vector<std::string>& args);

// TickerCommandOutput is TickerCommand for callers that want the bytes; a
// std::string holds any bytes, so the two behave the same.
[[nodiscard]] support::Result<std::string> TickerCommandOutput(std::chrono::nanoseconds timeout,
                                                               const std::string& name,
                                                               const std::vector<std::string>& args);

// CommandStdout runs `name args` (PATH lookup as above) without a time-out,
// in the daemon's own process group, and returns its standard output;
// standard error goes to /dev/null. A start failure or a non-zero exit is an
// error. Meant for quick reads of /proc files through cat: a command that
// never ends blocks the caller for good.
[[nodiscard]] support::Result<std::string> CommandStdout(const std::string& name,
                                                         const std::vector<std::string>& args);

// While one lives, every TickerCommand, TickerCommandOutput and
// CommandStdout call of the constructing thread that fails (a start error,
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
