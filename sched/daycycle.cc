#include "sched/daycycle.h"

#include <thread>

#include "sched/scheduler.h"
#include "support/clock.h"
#include "support/logger.h"
#include "support/thread.h"
#include "vt/log.h"

namespace sched {

DayCycle::DayCycle(std::span<check::Handler* const> handlers, support::TimePoint dayStart)
    : handlers_(handlers), dayStart_(dayStart) {}

void DayCycle::Init() { HandlerInit(handlers_); }

void DayCycle::Run() {
  // A host out of threads is asked again every second, as the scheduler
  // does for each check's thread: without this one no check ever runs.
  std::thread scheduler;
  for (;;) {
    auto started = support::StartThread(
        [this, start = dayStart_] { HandlerPerform(handlers_, start, dayEnded_, goOn_); });
    if (started) {
      scheduler = std::move(*started);
      break;
    }
    support::Errorln(started.error());
    support::GetClock().SleepFor(std::chrono::seconds(1));
  }
  for (;;) {
    if (!dayEnded_.Receive()) break;
    dayStart_ = support::GetClock().Now();
    vt::LogDelete(dayStart_);
    vt::LogInit(dayStart_);
    HandlerInit(handlers_);
    if (!goOn_.Send()) break;
  }
  scheduler.join();
}

void DayCycle::Stop() {
  dayEnded_.Close();
  goOn_.Close();
}

}  // namespace sched
