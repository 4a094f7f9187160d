/*
 * Holds the process-wide IPv4 and IPv6 drop-watch starters in atomics, so a starter set at
 * start-up or by a test is read without a lock; both start null.
 */
#include "link/drop_watch.h"

#include <atomic>

namespace vtlink {

namespace {
std::atomic<DropWatchStarter> starter{nullptr};
std::atomic<DropWatchStarter6> starter6{nullptr};
}  // namespace

void SetDropWatchStarter(DropWatchStarter s) { starter.store(s); }

DropWatchStarter GetDropWatchStarter() { return starter.load(); }

void SetDropWatchStarter6(DropWatchStarter6 s) { starter6.store(s); }

DropWatchStarter6 GetDropWatchStarter6() { return starter6.load(); }

}  // namespace vtlink
