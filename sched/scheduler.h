// The check scheduler: runs each check of the registry on its own thread
// at its own interval until local midnight, hands the rollover to the day
// cycle (sched/daycycle.h), and runs every check at once on demand
// (Refresh) before an RPC call reports on them.
//
// Threads: the scheduler runs one thread per check per day, and every
// Refresh (after each rollover, and in every RPC Check or Detect call) runs
// one short-lived thread per check. So one check's Perform can run on its
// scheduler thread and in Refresh threads at once while RPC threads call
// its Check; the scheduler adds no lock, and each check guards its own
// state (check::Periodic orders the passes that Refresh asks for).
#pragma once

#include <span>

#include "check/check.h"
#include "sched/handoff.h"
#include "sched/liveness.h"
#include "support/clock.h"
#include "support/error.h"

namespace sched {

// Every check's Init, in registry order, one after another on the caller's
// thread.
void HandlerInit();
void HandlerInit(std::span<check::Handler* const> handlers);

// Every check's PerformFresh at once, each on its own thread; returns when
// all have returned. IsSleep is not asked: every check that is not switched
// off has run since the call began (a run of its own, or one it shares with
// other calls and the scheduler), so what the checks hold on return was read
// after the call began, and each check's next scheduled run comes a full
// interval after that run. A Refresh that finds a check's run under way
// waits for it and then for a new one: it takes at most two runs of the
// slowest check, however many calls refresh at the same time.
// Fails when a thread could not be made (the host is out of threads or
// memory): that is written to the self log, the checks whose threads were
// made still run and are waited for, and the others are left out.
[[nodiscard]] support::Status Refresh();
[[nodiscard]] support::Status Refresh(std::span<check::Handler* const> handlers);

// The scheduler. Runs every check of handlers on its own thread until the
// deadline, the local midnight that ends start's date
// (support::NextLocalMidnight), then, once all those threads have ended,
// sends 1 on dayEnded, waits for goOn, moves the deadline on to the next
// local midnight, runs Refresh and starts the threads again.
//
// A per-check thread, once a second (by the process's clock): ends when the
// time is past the deadline; asks IsSleep; when the check is due, runs
// Perform and then waits for the rest of the second. So a check runs as
// soon as its interval has passed since the end of its last run, and never
// twice within a second on its own thread; a run under way at the deadline
// holds up the rollover until it ends.
//
// A check whose thread cannot be made is reported in the self log and tried
// again each second until the day ends; the others run meanwhile.
//
// Never returns in the daemon; returns only when dayEnded or goOn is closed,
// and then only at the point of a hand-off (so no per-check thread is left).
//
// Stamps live as Liveness describes (the daemon's SchedulerLiveness()
// unless another is given).
void HandlerPerform(support::TimePoint start, Handoff& dayEnded, Handoff& goOn);
void HandlerPerform(std::span<check::Handler* const> handlers, support::TimePoint start,
                    Handoff& dayEnded, Handoff& goOn, Liveness& live = SchedulerLiveness());

}  // namespace sched
