#include "check/check.h"

#include <ctime>
#include <thread>
#include <vector>

#include "check/backlog.h"
#include "check/conntrack.h"
#include "check/placeholder.h"
#include "support/logger.h"
#include "vt/log.h"

namespace check {
namespace {

using namespace std::chrono_literals;

// Written once by Init before any thread that reads it starts.
std::array<Handler*, kHandlerCount> registry{};
bool built = false;

struct tm LocalTm(TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::localtime_r(&secs, &tm);
  return tm;
}

// One check's thread for one day. Every pass begins by looking at the
// clock, so a run under way at the deadline ends first and the thread ends
// in its next pass; a deadline already past ends it in its first.
void perCheckTask(Handler* h, TimePoint deadline) {
  support::Clock& clock = support::GetClock();
  for (;;) {
    TimePoint passStart = clock.Now();
    if (passStart > deadline) return;
    if (h->IsSleep()) {
      clock.SleepFor(1s);
      continue;
    }
    h->Perform();
    auto spent = clock.Now() - passStart;
    if (spent < 1s) clock.SleepFor(1s - spent);
  }
}

}  // namespace

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             support::GetClock().Now().time_since_epoch())
      .count();
}

bool Sleeping(int64_t interval, int64_t last) {
  if (interval == 0) return true;
  if (last == 0) return false;
  return NowNanos() - last < interval;
}

void Init() {
  support::Trace();
  if (built) return;
  // The slots of checks still to be written hold switched-off placeholders.
  registry = {
      new Placeholder("VtInterface"),
      new Placeholder("VtSysctl"),
      new Placeholder("VtEthtool"),
      new Placeholder("Arp"),
      new Placeholder("VtRoute"),
      new Placeholder("Iptables"),
      new Conntrack(),
      new Placeholder("TCPSyn"),
      new Backlog(),
      new Placeholder("Tc"),
  };
  built = true;
}

std::span<Handler* const> Registry() {
  if (!built) return {};
  return registry;
}

void HandlerInit() { HandlerInit(Registry()); }

void HandlerInit(std::span<Handler* const> handlers) {
  for (Handler* h : handlers) h->Init();
}

void Refresh() { Refresh(Registry()); }

void Refresh(std::span<Handler* const> handlers) {
  support::Trace();
  std::vector<std::thread> runs;
  runs.reserve(handlers.size());
  for (Handler* h : handlers) runs.emplace_back([h] { h->Perform(); });
  for (std::thread& t : runs) t.join();
}

bool Handoff::Send(int v) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !full_ || closed_; });
  if (closed_) return false;
  full_ = true;
  value_ = v;
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
  return taken_ >= mine;
}

std::optional<int> Handoff::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_ || closed_; });
  if (!full_) return std::nullopt;
  full_ = false;
  taken_++;
  cv_.notify_all();
  return value_;
}

void Handoff::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

support::Result<TimePoint> FirstDeadline(TimePoint start) {
  auto midnight = vt::ParseDate(vt::FormatDate(start));
  if (!midnight) return std::unexpected(midnight.error());
  return NextDeadline(std::chrono::system_clock::from_time_t(*midnight));
}

TimePoint NextDeadline(TimePoint deadline) {
  // By the calendar, not by adding 24 hours: the day after a change to or
  // from summer time is 23 or 25 hours long. Taking the next date's midnight
  // rather than the same clock time keeps a deadline that had to move off a
  // skipped midnight from staying off it for good.
  struct tm tm = LocalTm(deadline);
  return std::chrono::system_clock::from_time_t(
      vt::LocalMidnight(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + 1));
}

void HandlerPerform(TimePoint start, Handoff& dayEnded, Handoff& goOn) {
  HandlerPerform(Registry(), start, dayEnded, goOn);
}

void HandlerPerform(std::span<Handler* const> handlers, TimePoint start, Handoff& dayEnded,
                    Handoff& goOn) {
  auto first = FirstDeadline(start);
  if (!first) {
    support::Fatalln(first.error());
    // Fatalln returns only when the self log is silenced; a day of 24 hours
    // is then the nearest thing to the day's end.
    first = start + 24h;
  }
  TimePoint deadline = *first;
  for (;;) {
    std::vector<std::thread> tasks;
    tasks.reserve(handlers.size());
    for (Handler* h : handlers) tasks.emplace_back(perCheckTask, h, deadline);
    for (std::thread& t : tasks) t.join();

    if (!dayEnded.Send(1)) return;
    if (!goOn.Receive()) return;
    deadline = NextDeadline(deadline);
    Refresh(handlers);
  }
}

}  // namespace check
