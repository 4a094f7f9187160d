/*
 * StartThread calls whichever starter the atomic pointer holds, DefaultStartThread at first, and
 * SetThreadStarter swaps it so tests can make thread creation fail.
 */
#include "support/thread.h"

#include <atomic>
#include <string>
#include <system_error>

namespace support {
namespace {

Result<std::thread> DefaultStartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    // std::thread throws system_error when it cannot start; this turns that into a failed Result.
    return Fail(std::string("cannot start a thread: ") + e.what());
  }
}

std::atomic<ThreadStarter> threadStarter{DefaultStartThread};

}  // namespace

Result<std::thread> StartThread(std::function<void()> fn) {
  return threadStarter.load()(std::move(fn));
}

void SetThreadStarter(ThreadStarter starter) {
  threadStarter.store(starter != nullptr ? starter : DefaultStartThread);
}

}  // namespace support
