#include "sched/handoff.h"

namespace sched {

bool Handoff::Send(int v) {
  support::MutexLock lock(mu_);
  while (full_ && !closed_) mu_.Wait(cv_);
  if (closed_) return false;
  full_ = true;
  value_ = v;
  uint64_t mine = ++sent_;
  cv_.notify_all();
  while (taken_ < mine && !closed_) mu_.Wait(cv_);
  return taken_ >= mine;
}

std::optional<int> Handoff::Receive() {
  support::MutexLock lock(mu_);
  while (!full_ && !closed_) mu_.Wait(cv_);
  if (!full_) return std::nullopt;
  full_ = false;
  taken_++;
  cv_.notify_all();
  return value_;
}

void Handoff::Close() {
  support::MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace sched
