// Ownership of a raw file descriptor while it is being set up, so that every
// early return closes it.
#pragma once

#include <unistd.h>

#include <utility>

namespace tidemark::translator {

// Closes the descriptor it holds when destroyed, unless it was released (handed
// on) or closed. A negative descriptor (a failed open) is held as none.
class fd_guard {
 public:
  explicit fd_guard(int fd) noexcept : fd_(fd) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  // Hands the descriptor on; the guard then holds none.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and returns close's result, for callers that must see its error.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace tidemark::translator
