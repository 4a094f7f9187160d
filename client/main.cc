// vantorel: the command-line client of vantoreld. One invocation makes one
// server-streaming call on the daemon's Unix socket and prints what comes back.
// Argument parsing and all formatting live in args.cc and output.cc; this file
// only makes the call.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "client/args.h"
#include "client/output.h"
#include "support/date.h"
#include "vt/module.h"
#include "wire.grpc.pb.h"

namespace {

using client::CallError;
using client::Finding;
using client::Options;

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "status";
  }
}

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The whole call, connecting included, must end within --timeout: a daemon
// that accepts and then says nothing must not hold the client for ever.
void SetDeadline(grpc::ClientContext& context, const Options& opt) {
  if (opt.timeoutSeconds > 0) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(opt.timeoutSeconds));
  }
}

// What goes to standard error when a call failed.
std::string FailureText(const Options& opt, const char* method, const grpc::Status& status,
                        const CallError& error, bool anythingReceived) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && opt.timeoutSeconds > 0) {
    return "vantorel: timed out after " + std::to_string(opt.timeoutSeconds) + " s\n";
  }
  return client::CallFailureText(method, opt.socket, error, anythingReceived);
}

constexpr std::chrono::milliseconds kCheckFlushGap{100};

bool ColourWanted() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr &&
         !(term && std::string_view(term) == "dumb");
}

// The end of a paths call: its table (the rows line up only once all are
// in, and the daemon sends them at once, without probing) or JSON, then the
// failure, if any.
int FinishPaths(const Options& opt, const std::vector<Finding>& findings, const grpc::Status& status,
                const CallError& error) {
  bool failed = !status.ok();
  if (opt.json) {
    Print(client::PathsJson(findings, failed ? &error : nullptr));
  } else if (!failed || !findings.empty()) {
    Print(client::FormatPaths(findings, ColourWanted()));
  }
  std::fflush(stdout);
  if (failed) {
    std::string text = FailureText(opt, "Paths", status, error, !findings.empty());
    std::fputs(text.c_str(), stderr);
  }
  return client::PathsExitStatus(findings, failed ? &error : nullptr);
}

// Reads a Check, Detect, RpFilter or Paths stream to its end. Text output of a
// Detect goes out finding by finding, so it shows the route before the
// probe's wait. A Check's findings come in one burst after the refresh,
// up to a quarter of a million of them on a router, and a write per finding
// would cost more than reading them: its output goes out at least every
// kCheckFlushGap, and whole at the end.
int RunFindings(const Options& opt, const char* method,
                const std::function<std::unique_ptr<grpc::ClientReader<rpc::Response>>(grpc::ClientContext*)>& call) {
  // Check and Detect refresh every host check before answering, which can
  // take several seconds. Without wait-for-ready the call fails at once when
  // nothing listens on the socket; a listener that never speaks HTTP/2 (a
  // hung daemon, or one whose two connection slots stay taken) fails it
  // after gRPC's connect time-out of 20 seconds, or the deadline if shorter.
  grpc::ClientContext context;
  SetDeadline(context, opt);
  auto reader = call(&context);
  bool colour = !opt.json && ColourWanted();
  bool path = opt.command == client::Command::Detect;
  std::vector<Finding> findings;
  rpc::Response response;
  auto flushed = std::chrono::steady_clock::now();
  while (reader->Read(&response)) {
    Finding f{response.id(), response.mod(), response.detail()};
    if (!opt.json && opt.command != client::Command::Paths) {
      if (!findings.empty()) Print("\n");
      Print(client::FormatFinding(f, colour, path));
      auto now = std::chrono::steady_clock::now();
      if (path || now - flushed >= kCheckFlushGap) {
        std::fflush(stdout);
        flushed = now;
      }
    }
    findings.push_back(std::move(f));
  }
  grpc::Status status = reader->Finish();
  CallError error{CodeName(status.error_code()), status.error_message()};
  bool failed = !status.ok();
  if (opt.command == client::Command::Paths) return FinishPaths(opt, findings, status, error);
  if (opt.json) {
    Print(client::FindingsJson(findings, failed ? &error : nullptr));
  } else if (!findings.empty()) {
    Print("\n");
    Print(client::FormatSummary(findings, path));
  } else if (!failed) {
    Print(client::FormatSummary(findings));  // "No findings."
  }
  // Detect's "needRpFilter" is its diagnosis, not a failed call: it is
  // shown with the findings and decides the exit status with them.
  if (opt.command == client::Command::Detect && (!failed || client::IsNeedRpFilter(&error))) {
    if (!opt.json) Print(client::FormatDetectEnd(findings, failed ? &error : nullptr, opt.address));
    std::fflush(stdout);
    return client::DetectExitStatus(findings, failed ? &error : nullptr);
  }
  std::fflush(stdout);
  if (failed) {
    std::string text = FailureText(opt, method, status, error, !findings.empty());
    std::fputs(text.c_str(), stderr);
    return client::ExitFailed;
  }
  return client::ExitStatus(findings);
}

// Fetches one day's log. The pieces are glued together as bytes first: the
// daemon cuts the file every 512 bytes, also inside a UTF-8 character.
int RunHistory(const Options& opt, rpc::Vt::Stub& stub) {
  std::string date = opt.date.empty() ? support::FormatDate(std::chrono::system_clock::now()) : opt.date;
  rpc::DateMsg request;
  request.set_level(opt.level);
  request.set_date(date);
  grpc::ClientContext context;
  SetDeadline(context, opt);
  auto reader = stub.CheckHistoryLog(&context, request);
  std::string log;
  rpc::LogResponse piece;
  size_t pieces = 0;
  while (reader->Read(&piece)) {
    log += piece.description();
    ++pieces;
  }
  grpc::Status status = reader->Finish();
  CallError error{CodeName(status.error_code()), status.error_message()};
  bool failed = !status.ok();
  if (opt.json) {
    Print(client::HistoryJson(opt.level, date, log, failed ? &error : nullptr));
  } else {
    // The log holds text from the host (interface names, tool output) that
    // can carry terminal control sequences.
    Print(client::TerminalText(log));
  }
  std::fflush(stdout);
  if (failed) {
    std::string text = FailureText(opt, "CheckHistoryLog", status, error, pieces > 0);
    std::fputs(text.c_str(), stderr);
    return client::ExitFailed;
  }
  // The daemon answers a missing file and an empty one alike: no pieces.
  if (log.empty() && !opt.json) {
    std::fprintf(stderr, "vantorel: the %s log of %s is empty or does not exist\n",
                 std::string(vt::LevelName(opt.level)).c_str(), date.c_str());
  }
  return client::ExitNothingWorse;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = client::ParseArgs(args);
  if (!parsed) {
    std::fprintf(stderr, "vantorel: %s\nTry 'vantorel --help'.\n", parsed.error().message.c_str());
    return client::ExitFailed;
  }
  const Options& opt = *parsed;
  if (opt.command == client::Command::Help) {
    Print(client::Usage);
    return std::fflush(stdout) == 0 ? 0 : client::ExitFailed;
  }

  auto channel = grpc::CreateChannel("unix:" + opt.socket, grpc::InsecureChannelCredentials());
  auto stub = rpc::Vt::NewStub(channel);
  int status = client::ExitFailed;
  switch (opt.command) {
    case client::Command::Check: {
      rpc::CheckMsg request;
      request.set_level(opt.mask);
      status = RunFindings(opt, "Check", [&](grpc::ClientContext* c) { return stub->Check(c, request); });
      break;
    }
    case client::Command::Detect: {
      rpc::DetectMsg request;
      request.set_dip(opt.dip);
      request.set_explain(opt.explain);
      status = RunFindings(opt, "Detect", [&](grpc::ClientContext* c) { return stub->Detect(c, request); });
      break;
    }
    case client::Command::RpFilter: {
      rpc::DetectMsg request;
      status = RunFindings(opt, "RpFilter", [&](grpc::ClientContext* c) { return stub->RpFilter(c, request); });
      break;
    }
    case client::Command::Paths: {
      rpc::CheckMsg request;
      request.set_level(opt.mask);
      status = RunFindings(opt, "Paths", [&](grpc::ClientContext* c) { return stub->Paths(c, request); });
      break;
    }
    case client::Command::History:
      status = RunHistory(opt, *stub);
      break;
    case client::Command::Help:
      break;
  }
  // A full disk or a closed pipe must not pass for a clean report.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vantorel: cannot write the output: %s\n", std::strerror(errno));
    return client::ExitFailed;
  }
  return status;
}
