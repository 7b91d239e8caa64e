// The system's random source: the one place every random byte of the programs comes from.
#pragma once

#include <cstdint>
#include <span>

namespace tolvaran {

// Fills `out` from the system's random source, retrying interrupted reads; false when the source
// fails before `out` is full (what was filled stays).
bool system_random(std::span<std::uint8_t> out);

}  // namespace tolvaran
