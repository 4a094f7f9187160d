/*
 * Implements the interval bookkeeping every check shares and the stats each pass leaves. Perform
 * and PerformFresh number a pass under passMu_ with beginPass, then run it outside the lock
 * through runPass. runPass's RecordEnd destructor stamps the end time and duration, drops the pass
 * from running_, advances servedUpTo_ and wakes waiters. It then publishes found() and calls the
 * pass observer. PerformFresh waits on passEnded_ until an ended pass has served it or no running
 * pass keeps it from starting its own.
 */
#include "check/check.h"

#include <algorithm>

#include "check/ticker.h"

namespace check {
namespace {

std::atomic<void (*)()> passObserver{nullptr};

}  // namespace

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             support::GetClock().SteadyNow().time_since_epoch())
      .count();
}

FindingCounts PassStats::Found() const {
  support::MutexLock guard(foundMu_);
  return found_;
}

void PassStats::Publish(const std::function<FindingCounts()>& count) {
  support::MutexLock publishing(publishMu_);
  FindingCounts counts = count();
  support::MutexLock guard(foundMu_);
  found_ = counts;
}

// A setting of 60 gives 60,000,000,000 ns; 0 stays 0 and switches the check off.
Periodic::Periodic(int64_t seconds) : sleep(seconds * 1000000000) { Stats().interval.store(seconds); }

bool Periodic::IsSleep() {
  if (sleep == 0) return true;
  int64_t ended = last.load();
  // last holds 0 only before any pass has ended, so a check that never ran is due.
  if (ended == 0) return false;
  return SteadyNanos() - ended < sleep;
}

void Periodic::Perform() {
  if (sleep == 0) return;
  uint64_t number;
  {
    support::MutexLock guard(passMu_);
    number = beginPass(false);
  }
  runPass(number);
}

// A caller that came when `seen` passes had begun is served by a pass whose
// `settled` is seen or more: it began after the call, and no reading taken
// before the call can be applied after its own.
void Periodic::PerformFresh() {
  if (sleep == 0) return;
  uint64_t number;
  {
    support::MutexLock guard(passMu_);
    const uint64_t seen = begun_;
    // servedUpTo_ is the largest ended settled plus 1, so it exceeds seen once an ended pass had
    // settled at least seen.
    auto served = [&]() REQUIRES(passMu_) { return servedUpTo_ > seen; };
    auto mayBegin = [&]() REQUIRES(passMu_) {
      return std::none_of(running_.begin(), running_.end(), [&](const Running& r) {
        // One that began before the call, one that may serve it, or another
        // caller's: each is waited for.
        return r.number <= seen || r.settled >= seen || r.fresh;
      });
    };
    waiting_++;
    while (!served() && !mayBegin()) passMu_.Wait(passEnded_);
    waiting_--;
    // Another caller's pass covered this call while it waited, so no pass of its own is run.
    if (served()) return;
    number = beginPass(true);
  }
  runPass(number);
}

size_t Periodic::Waiting() {
  support::MutexLock guard(passMu_);
  return waiting_;
}

uint64_t Periodic::beginPass(bool fresh) {
  uint64_t number = ++begun_;
  // settled is one below the lowest number still running. Example: with passes 3 and 5 under way,
  // pass 6 gets settled 2, since pass 3 may still be reading.
  uint64_t settled = number - 1;
  for (const Running& r : running_) settled = std::min(settled, r.number - 1);
  running_.push_back({number, settled, fresh});
  return number;
}

void Periodic::runPass(uint64_t number) {
  struct RecordEnd {
    Periodic& p;
    PassStats& stats;
    uint64_t number;
    int64_t start = SteadyNanos();
    ~RecordEnd() {
      int64_t end = SteadyNanos();
      p.last.store(end);
      stats.duration.store(end - start);
      stats.lastEnd.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              support::GetClock().Now().time_since_epoch())
                              .count());
      {
        support::MutexLock guard(p.passMu_);
        auto self = std::find_if(p.running_.begin(), p.running_.end(),
                                 [&](const Running& r) { return r.number == number; });
        // Passes can end out of order, so the max keeps servedUpTo_ from going back. self is found
        // because beginPass pushed this number and only this destructor erases it.
        p.servedUpTo_ = std::max(p.servedUpTo_, self->settled + 1);
        p.running_.erase(self);
        p.passEnded_.notify_all();
      }
      // Runs after passMu_ is released, so counting through Check never happens under the pass
      // lock.
      stats.Publish([this] { return p.found(); });
      if (auto observer = passObserver.load()) observer();
    }
  } recordEnd{*this, Stats(), number};
  CommandFailureScope failures(&Stats().commandFailures);
  pass();
}

void RunCheck(Handler& h, vt::Reply& reply) {
  CommandFailureScope failures(&h.Stats().commandFailures);
  h.Check(reply);
}

namespace {

// A stream that only counts what a Reply lets through, by module.
class CountingStream final : public vt::rpcStream {
 public:
  explicit CountingStream(FindingCounts& counts) : counts_(counts) {}
  bool Send(const vt::Response& msg) override {
    // A module at or past ModCount is not counted, which keeps the index inside counts_.
    if (msg.mod < vt::ModCount) counts_[msg.mod]++;
    return true;
  }

 private:
  FindingCounts& counts_;
};

}  // namespace

FindingCounts Periodic::found() {
  FindingCounts counts{};
  CountingStream stream(counts);
  // Every level is let through, so the counts cover all findings Check would send.
  vt::Reply reply{0, vt::LevelError | vt::LevelWarning | vt::LevelInfo, &stream};
  Check(reply);
  return counts;
}

void SetPassObserver(void (*observer)()) { passObserver.store(observer); }

}  // namespace check
