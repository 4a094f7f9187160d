#include "sched/daycycle.h"

#include <thread>

#include "sched/scheduler.h"
#include "support/clock.h"
#include "vt/log.h"

namespace sched {

DayCycle::DayCycle(std::span<check::Handler* const> handlers, support::TimePoint dayStart)
    : handlers_(handlers), dayStart_(dayStart) {}

void DayCycle::Init() { HandlerInit(handlers_); }

void DayCycle::Run() {
  std::thread scheduler(
      [this, start = dayStart_] { HandlerPerform(handlers_, start, dayEnded_, goOn_); });
  for (;;) {
    if (!dayEnded_.Receive()) break;
    dayStart_ = support::GetClock().Now();
    vt::LogDelete(dayStart_);
    vt::LogInit(dayStart_);
    HandlerInit(handlers_);
    if (!goOn_.Send(1)) break;
  }
  scheduler.join();
}

void DayCycle::Stop() {
  dayEnded_.Close();
  goOn_.Close();
}

}  // namespace sched
