/*
 * Runs host tools through support's runner and charges each failed run to the counter that the
 * calling thread's innermost CommandFailureScope puts in a thread_local pointer. TickerCommand and
 * TickerCommandStream count every failure, a stream's only when its reader did not stop it;
 * TickerCommandAnswer keeps the whole output so its caller can excuse an exit status as the tool's
 * answer. CommandStream and StreamOf wrap a command or a whole text as an OutputStream that reads
 * afresh on each call.
 */
#include "check/ticker.h"

#include <sys/wait.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace check {
namespace {

// The failures of the calling thread's commands go to this counter, when set.
thread_local std::atomic<uint64_t>* failureCounter = nullptr;

// With no scope open on this thread the failure is counted nowhere.
void Count() {
  if (failureCounter != nullptr) failureCounter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The previous pointer is kept for the destructor to put back, which is what lets scopes nest.
CommandFailureScope::CommandFailureScope(std::atomic<uint64_t>* counter) : outer_(failureCounter) {
  failureCounter = counter;
}

CommandFailureScope::~CommandFailureScope() { failureCounter = outer_; }

support::Result<std::string> TickerCommand(std::chrono::nanoseconds timeout, const std::string& name,
                                           const std::vector<std::string>& args, size_t maxOutput) {
  support::Result<std::string> result = support::RunCommand(timeout, name, args, maxOutput);
  if (!result) Count();
  return result;
}

support::Result<std::string> TickerCommandOutput(std::chrono::nanoseconds timeout, const std::string& name,
                                                 const std::vector<std::string>& args, size_t maxOutput) {
  return TickerCommand(timeout, name, args, maxOutput);
}

support::Result<std::string> TickerCommandAnswer(std::chrono::nanoseconds timeout, const std::string& name,
                                                 const std::vector<std::string>& args, size_t maxOutput,
                                                 const FailureAnswer& isAnswer) {
  support::Subprocess run(timeout, maxOutput);
  if (auto started = run.Start(name, args); !started) {
    Count();
    return std::unexpected(std::move(started.error()));
  }
  std::string buffer;
  // Every piece is kept, so isAnswer sees the tool's whole output, up to maxOutput; the loop ends
  // when ReadReady returns false.
  while (run.ReadReady([&](std::string_view piece) {
    buffer.append(piece);
    return true;
  })) {
  }
  const support::Subprocess::Outcome outcome = run.Finish();
  if (outcome == support::Subprocess::Outcome::kSuccess) return buffer;
  // The error is built whether or not the exit is an answer, and returned either way.
  support::Error error = support::CommandError(run, outcome, name, args, timeout, maxOutput);
  // Only an outcome of kExitStatus can be an answer; every other failed outcome is counted.
  const bool answer =
      outcome == support::Subprocess::Outcome::kExitStatus && isAnswer(WEXITSTATUS(run.WaitStatus()), buffer);
  if (!answer) Count();
  return std::unexpected(std::move(error));
}

support::Status TickerCommandStream(std::chrono::nanoseconds timeout, const std::string& name,
                                    const std::vector<std::string>& args, size_t maxOutput,
                                    const OutputSink& sink) {
  support::Status result = support::StreamCommand(timeout, name, args, maxOutput, sink);
  // Stopping is the reader's choice, not a fault of the command.
  if (!result && result.error().kind != support::ErrorKind::kStopped) Count();
  return result;
}

OutputStream CommandStream(std::chrono::nanoseconds timeout, std::string name, std::vector<std::string> args,
                           size_t maxOutput) {
  // name and args are moved into the closure, so the stream owns them and can be called again
  // later.
  return [timeout, name = std::move(name), args = std::move(args), maxOutput](const OutputSink& sink) {
    return TickerCommandStream(timeout, name, args, maxOutput, sink);
  };
}

OutputStream StreamOf(std::function<support::Result<std::string>()> whole, size_t piece) {
  return [whole = std::move(whole), piece](const OutputSink& sink) -> support::Status {
    support::Result<std::string> text = whole();
    if (!text) return std::unexpected(std::move(text.error()));
    std::string_view rest = *text;
    while (!rest.empty()) {
      // A piece of 0 hands the rest over in one call; "abc" with piece 1 reaches the sink as "a",
      // "b", "c". Empty text never calls the sink and succeeds.
      const size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
      if (!sink(rest.substr(0, n))) return support::Fail(support::ErrorKind::kStopped, "stopped by its reader");
      rest.remove_prefix(n);
    }
    return {};
  };
}

}  // namespace check
