/*
 * Send and Receive meet under one mutex and condition variable; each Send numbers itself and waits
 * until Receive's taken count reaches that number.
 */
#include "sched/handoff.h"

namespace sched {

bool Handoff::Send() {
  support::MutexLock lock(mu_);
  while (full_ && !closed_) mu_.Wait(cv_);
  if (closed_) return false;
  full_ = true;
  uint64_t mine = ++sent_;
  cv_.notify_all();
  while (taken_ < mine && !closed_) mu_.Wait(cv_);
  // A send taken before a close still counts as delivered.
  return taken_ >= mine;
}

bool Handoff::Receive() {
  support::MutexLock lock(mu_);
  while (!full_ && !closed_) mu_.Wait(cv_);
  if (!full_) return false;
  full_ = false;
  taken_++;
  cv_.notify_all();
  return true;
}

void Handoff::Close() {
  support::MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace sched
