// Whole seconds of a time or span in floating seconds, for the records, rows and files that keep
// whole Unix seconds.
#pragma once

#include <cstdint>

namespace tolvaran {

// Cut toward zero; not-a-number gives 0, and a value beyond the signed 64-bit range the nearest
// end of it.
std::int64_t whole_seconds(double t);

// The same, rounded down first.
std::int64_t whole_seconds_floor(double t);

// a + b in whole seconds, held to the signed 64-bit range instead of wrapping.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);

}  // namespace tolvaran
