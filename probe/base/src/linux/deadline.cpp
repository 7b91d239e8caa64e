/*
 * Turns a wait into a fixed point on the monotonic clock and holds poll and connect to it. Callers
 * make the deadline once with deadline_in and pass it on, so retries and later steps share one
 * time budget. Errors come back as errno values.
 */
#include "tolvaran/base/deadline.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace tolvaran {

clock::Instant deadline_in(std::chrono::nanoseconds wait) {
  const clock::Instant now = clock::Mono::now();
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  // Compares by subtraction because now + wait could overflow; a huge wait becomes the latest
  // instant.
  if (wait >= clock::Instant::max() - now) return clock::Instant::max();
  return now + std::chrono::duration_cast<clock::Mono::duration>(wait);
}

std::expected<int, int> wait_ready(std::span<pollfd> fds, clock::Instant deadline) {
  for (;;) {
    // Worked out anew each round, so a signal doesn't restart the wait. A past deadline gives
    // zero, which still polls once.
    const auto left = std::max(deadline - clock::Mono::now(), clock::Mono::duration::zero());
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    // 1.5 s left becomes 1 s and 500000000 ns.
    const timespec ts{static_cast<time_t>(whole.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count())};
    const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
    if (clock::Mono::now() >= deadline) return 0;
  }
}

std::expected<short, int> wait_ready(int fd, short events, clock::Instant deadline) {
  pollfd p{fd, events, 0};
  const auto ready = wait_ready(std::span<pollfd>(&p, 1), deadline);
  if (!ready) return std::unexpected(ready.error());
  // May hold POLLERR or POLLHUP, which poll reports unasked; 0 means the deadline came.
  return *ready > 0 ? p.revents : static_cast<short>(0);
}

std::expected<UniqueFd, int> connect_until(const sockaddr* address, socklen_t length, clock::Instant deadline) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), address, length) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(errno);
  const auto ready = wait_ready(fd.get(), POLLOUT, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (*ready == 0) return std::unexpected(ETIMEDOUT);
  int err = 0;
  socklen_t err_length = sizeof err;
  // A failed connect also ends the wait, so only SO_ERROR tells the outcome.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_length) != 0) return std::unexpected(errno);
  if (err != 0) return std::unexpected(err);
  // Still non-blocking for the caller.
  return fd;
}

}  // namespace tolvaran
