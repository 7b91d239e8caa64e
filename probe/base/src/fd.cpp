#include "tolvaran/base/fd.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

#include <fmt/format.h>

namespace tolvaran {

int try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone whatever it returns.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string os_message(int err) {
  char buf[256];
  // GNU strerror_r gives a pointer that may or may not be `buf`.
  return strerror_r(err, buf, sizeof buf);
}

std::string os_error(int err) { return fmt::format("{} (os error {})", os_message(err), err); }

}  // namespace tolvaran
