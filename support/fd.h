// One owned file descriptor, closed when its owner goes out of scope.
#pragma once

#include <unistd.h>

namespace support {

// close(2) is not retried: on Linux the descriptor is gone even when close
// reports EINTR.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace support
