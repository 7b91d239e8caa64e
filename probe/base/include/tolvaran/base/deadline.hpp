// Waiting on descriptors until a deadline of the monotonic clock, and connecting a stream socket
// before one: every socket of the Linux platform layer waits through these two, so a signal, a
// deadline already passed and a deadline beyond the clock's range are handled in one place.
//
// These read the real monotonic clock: they belong to the real transports under the probe seams,
// whose rules are driven by a `clock::Source` above them.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <span>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/fd.hpp"

namespace tolvaran {

// The instant `wait` from now on the monotonic clock; a negative wait is now, and a wait beyond
// the clock's range is its last instant.
clock::Instant deadline_in(std::chrono::nanoseconds wait);

// Waits until one of `fds` is ready for its events or the monotonic clock reaches `deadline`,
// going on after a signal. Gives the number of ready descriptors (each one's `revents` set), 0
// when the deadline came first, or the errno of a poll that failed. A deadline already passed
// still looks once, without waiting.
std::expected<int, int> wait_ready(std::span<pollfd> fds, clock::Instant deadline);

// The same for one descriptor: its `revents`, 0 when the deadline came first.
std::expected<short, int> wait_ready(int fd, short events, clock::Instant deadline);

// Opens a non-blocking stream socket of `address`'s family, closed on exec, and connects it to
// `address` before `deadline`. Gives the connected socket (still non-blocking), or the errno of
// what failed: ETIMEDOUT when the deadline came before the connection.
std::expected<UniqueFd, int> connect_until(const sockaddr* address, socklen_t length, clock::Instant deadline);

}  // namespace tolvaran
