// Starting threads without exceptions, behind a seam that tests can turn
// into a host that has run out of threads.
#pragma once

#include <functional>
#include <thread>

#include "support/error.h"

namespace sched {

// Starts fn on a new thread, or fails with the system's reason; never
// throws. Every thread of the scheduler and of Refresh is made here.
using ThreadStarter = support::Result<std::thread> (*)(std::function<void()> fn);
support::Result<std::thread> StartThread(std::function<void()> fn);

// Replaces how StartThread makes threads, so tests can see the host run out
// of them; nullptr puts std::thread back. Not for use while threads start.
void SetThreadStarter(ThreadStarter starter);

}  // namespace sched
