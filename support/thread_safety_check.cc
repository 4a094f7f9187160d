// Compiled by ctest with clang and -Wthread-safety, not built: each
// LOCK_CASE is one use of a guarded field or a locked function that the
// analysis must accept (0) or refuse (any other).
#include "support/mutex.h"

namespace {

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    support::MutexLock lock(mu_);
    addLocked();
  }
  int Get() EXCLUDES(mu_) {
    support::MutexLock lock(mu_);
    return n_;
  }
  void Rename(int name) EXCLUDES(names_) {
    support::WriterLock lock(names_);
    name_ = name;
  }
  int Name() EXCLUDES(names_) {
    support::ReaderLock lock(names_);
    return name_;
  }

  void Probe() {
#if LOCK_CASE == 0
    // The control: the same fields and calls with their locks held.
    Add();
    (void)Get();
    Rename(1);
    (void)Name();
#elif LOCK_CASE == 1
    ++n_;
#elif LOCK_CASE == 2
    (void)(n_ == 0);
#elif LOCK_CASE == 3
    addLocked();
#elif LOCK_CASE == 4
    support::ReaderLock lock(names_);
    name_ = 2;
#else
#error unknown LOCK_CASE
#endif
  }

 private:
  void addLocked() REQUIRES(mu_) { ++n_; }

  support::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
  support::SharedMutex names_;
  int name_ GUARDED_BY(names_) = 0;
};

}  // namespace

void Probe() { Counter().Probe(); }
