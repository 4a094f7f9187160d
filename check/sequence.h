// Readings applied in the order they were taken.
//
// Passes of one check overlap (its scheduler thread and the Refresh of RPC
// calls), and each reads the host before it takes the check's lock to
// apply what it read. A pass that read first can reach the lock last: were
// it applied then, the check would go back to an older state and log it
// again as a change. Each check that reads outside its lock numbers its
// readings before taking them and applies one only if no newer one has
// been applied.
#pragma once

#include <atomic>
#include <cstdint>

namespace check {

class ReadingOrder {
 public:
  // The number of a reading about to be taken: larger than that of every
  // reading taken before. Call it before the read starts. Any thread.
  uint64_t Take() { return taken_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Whether the reading numbered `taken` may be applied now: false when a
  // newer reading has been applied already; otherwise records it as the
  // newest applied and answers true. Each check decides whether a failed
  // reading is offered (one that keeps the last good state does not, so it
  // never hides an older good one). REQUIRES: the lock that guards the
  // check's state held exclusively, the same lock on every call.
  bool Apply(uint64_t taken) {
    if (taken < applied_) return false;
    applied_ = taken;
    return true;
  }

 private:
  std::atomic<uint64_t> taken_{0};
  uint64_t applied_ = 0;  // guarded by the check's lock
};

}  // namespace check
