// The one owner of a file descriptor, and the one sentence for an operating-system error number.
#pragma once

#include <string>

namespace tolvaran {

// An open file descriptor, closed when dropped. Move-only; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An exclusive flock on `fd` without waiting, tried again when a signal cuts it short: 0 when
// granted, else the error number (EWOULDBLOCK: another open file holds it).
int try_lock_exclusive(int fd);

// "{message} (os error N)": the system's message for an error number. Safe from any thread
// (never `strerror`, whose buffer is shared).
std::string os_error(int err);
// The system's message alone ("No such file or directory"), for texts that carry no number.
std::string os_message(int err);

}  // namespace tolvaran
