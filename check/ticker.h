// How the checks run host tools: support's runner (support/subprocess.h)
// with an output bound for each kind of tool, and every failed run charged
// to the check whose pass or Check ran it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/subprocess.h"

namespace check {

using support::CommandText;
using support::IsOverLimit;
using support::IsStartFailure;
using support::IsTimeout;
using support::OutputSink;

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

// TickerCommand is support::RunCommand (its output, failures and error
// texts), counted: a failed run adds one to the counter of the calling
// thread's CommandFailureScope.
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

// Says whether a run that exited with a non-zero status is the tool's
// answer about the host rather than a fault, given that status and what
// the command printed (all of it, up to maxOutput bytes).
using FailureAnswer = std::function<bool(int exitStatus, std::string_view output)>;

// TickerCommand for a tool that answers some questions with a failed exit
// (`ethtool -S lo` exits 94, "no stats available"; cat of a file that does
// not exist, 1). The result is TickerCommand's, error and all; a non-zero
// exit that isAnswer takes for an answer is not counted by
// CommandFailureScope, every other failure is.
[[nodiscard]] support::Result<std::string> TickerCommandAnswer(std::chrono::nanoseconds timeout,
                                                               const std::string& name,
                                                               const std::vector<std::string>& args,
                                                               size_t maxOutput, const FailureAnswer& isAnswer);

// TickerCommandStream is support::StreamCommand, counted as TickerCommand
// is; a run its sink stopped (kind kStopped) is the reader's choice and
// does not count.
[[nodiscard]] support::Status TickerCommandStream(std::chrono::nanoseconds timeout, const std::string& name,
                                                  const std::vector<std::string>& args, size_t maxOutput,
                                                  const OutputSink& sink);

// A command's whole output handed on piece by piece, or why it could not be
// had, as TickerCommandStream gives it. Called from any thread; each call
// reads afresh.
using OutputStream = std::function<support::Status(const OutputSink& sink)>;

// The program run through TickerCommandStream with its time-out and bound.
OutputStream CommandStream(std::chrono::nanoseconds timeout, std::string name, std::vector<std::string> args,
                           size_t maxOutput = kListingOutputLimit);

// A whole text, or its failure, handed on in pieces of at most `piece`
// bytes (all at once for 0): canned text in tests, and inputs read whole.
// A sink that stops it gives kStopped as a command would.
OutputStream StreamOf(std::function<support::Result<std::string>()> whole, size_t piece = 0);

// While one lives, every TickerCommand, TickerCommandOutput and
// TickerCommandStream call of the constructing thread that fails (a start error,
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

}  // namespace check
