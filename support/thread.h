// Starting threads without exceptions, behind a seam that tests can turn
// into a host that has run out of threads.
#pragma once

#include <functional>
#include <thread>

#include "support/error.h"

namespace support {

// Starts fn on a new thread, or fails with the system's reason ("cannot
// start a thread: Resource temporarily unavailable"); never throws. The
// scheduler's threads (the day cycle's, each check's, Refresh's) and the
// connection guard's watcher are made here.
using ThreadStarter = Result<std::thread> (*)(std::function<void()> fn);
Result<std::thread> StartThread(std::function<void()> fn);

// Replaces how StartThread makes threads, so tests can see the host run out
// of them; nullptr puts std::thread back. Not for use while threads start.
void SetThreadStarter(ThreadStarter starter);

}  // namespace support
