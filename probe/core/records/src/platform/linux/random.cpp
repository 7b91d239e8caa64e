/*
 * Turns bytes from the system's random source into 64-bit numbers and prefixed hex identifiers.
 */
#include "tolvaran/core/platform/random.hpp"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "tolvaran/base/hex.hpp"
#include "tolvaran/base/panic.hpp"

namespace tolvaran::platform {

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> raw{};
  (void)system_random(raw);
  std::uint64_t value = 0;
  // The first byte ends up highest: 01, 02 and six zeros give 0x0102000000000000.
  for (std::uint8_t b : raw) value = (value << 8) | b;
  return value;
}

std::string random_id(std::string_view prefix, std::string_view who) {
  std::array<std::uint8_t, 16> raw{};
  if (!system_random(raw)) panic(fmt::format("{}: the system's random source failed (errno {})", who, errno));
  // Sixteen bytes become 32 hex digits after the prefix.
  return std::string(prefix) + hex_lower(raw);
}

}  // namespace tolvaran::platform
