/*
 * Fills a byte span through getrandom, looping because one call may return fewer bytes than asked
 * or be interrupted by a signal.
 */
#include "tolvaran/base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tolvaran {

bool system_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tolvaran
