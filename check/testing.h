// Test helpers for the checks: the fixture every check's tests start from,
// daily logs in a temporary directory, canned and stalled inputs; and, for
// the checks' tests to name as before, the helpers of the floors below
// (support/testing.h, vt/testing.h).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "check/source.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/testing.h"
#include "vt/conf.h"
#include "vt/log.h"
#include "vt/reply.h"
#include "vt/testing.h"

namespace check::testutil {

using support::testutil::CapturedSelfLog;
using support::testutil::TempDir;
using vt::testutil::RecordingStream;

// Where every check's tests start: the self log empty and at level 2, and
// the process's clock a fake one stopped at a fixed time (clock_), put back
// at the end. A check takes its interval as an argument, so no setting is
// read behind the test's back; the daily logs' directory is DailyLogs'.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedSelfLog::Get().Clear();
    support::SetSelfLogLevel(2);
    support::SetClock(&clock_);
  }
  void TearDown() override {
    support::SetClock(nullptr);
    support::SetSelfLogLevel(2);
  }

  support::FakeClock clock_{std::chrono::system_clock::from_time_t(1780000000)};
};

// The day's logs opened in a temporary directory, closed at the end.
class DailyLogs {
 public:
  DailyLogs() : now_(std::chrono::system_clock::now()) {
    vt::Cfg().logpath = dir_.path() + "/";
    vt::LogInit(now_);
  }
  ~DailyLogs() { vt::LogClose(); }

  // The messages of one log ("error", "warning" or "info") with the line
  // number and time stamp cut off.
  std::vector<std::string> Messages(const std::string& prefix) const {
    std::ifstream in(dir_.path() + "/" + prefix + "_" + support::FormatDate(now_) + ".log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      size_t close = line.find("] ");
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::chrono::system_clock::time_point now_;
};

// A source whose answer the test changes between passes, counting calls.
// Copies share one state, so the check can hold one while the test sets it.
class CannedSource {
 public:
  explicit CannedSource(support::Result<std::string> v)
      : state_(std::make_shared<State>(std::move(v))) {}
  void Set(support::Result<std::string> v) {
    std::lock_guard lock(state_->mu);
    state_->value = std::move(v);
  }
  int Calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  Source source() const {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      state->calls++;
      return state->value;
    };
  }

 private:
  struct State {
    explicit State(support::Result<std::string> v) : value(std::move(v)) {}
    std::mutex mu;
    support::Result<std::string> value;
    int calls = 0;
  };
  std::shared_ptr<State> state_;
};

// A caller that stops reading: the first Send blocks until Release, the way
// a gRPC write blocks while the client's flow-control window stays shut.
class StalledStream final : public vt::rpcStream {
 public:
  bool Send(const vt::Response&) override {
    std::unique_lock lock(mu_);
    sends_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return false;
  }
  // Waits up to 10 s for a Send to be under way.
  bool WaitStalled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sends_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sends_ = 0;          // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Whether h's Perform and then Init both finish (within 10 s) while a Check
// of h is stuck in its first Send. h must have a finding to send. The stuck
// Check is released and joined before returning, whatever the answer.
template <typename H>
bool PerformAndInitPassAStalledCheck(H& h) {
  StalledStream stream;
  vt::Reply reply{0, 7, &stream};
  std::thread checker([&] { h.Check(reply); });
  bool stalled = stream.WaitStalled();
  auto other = std::async(std::launch::async, [&] {
    h.Perform();
    h.Init();
  });
  bool passed = stalled && other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  stream.Release();
  checker.join();
  other.wait();
  return passed;
}

// The findings that h->Check sends with mask (every level by default), as
// (module, text) pairs.
template <typename H>
std::vector<std::pair<uint32_t, std::string>> Findings(H& h, int32_t mask = 7) {
  RecordingStream stream;
  vt::Reply reply{0, mask, &stream};
  h.Check(reply);
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const vt::Response& r : stream.sent) out.emplace_back(r.mod, r.detail);
  return out;
}

}  // namespace check::testutil
