#include "sched/handoff.h"

namespace sched {

bool Handoff::Send(int v) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !full_ || closed_; });
  if (closed_) return false;
  full_ = true;
  value_ = v;
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
  return taken_ >= mine;
}

std::optional<int> Handoff::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_ || closed_; });
  if (!full_) return std::nullopt;
  full_ = false;
  taken_++;
  cv_.notify_all();
  return value_;
}

void Handoff::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace sched
