// The system's random source, for identifiers and tokens that must not repeat across runs or
// machines (report ids, probe tokens, DNS ids, QUIC connection ids).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/base/random.hpp"

namespace tolvaran::platform {

// 64 random bits; 0 bits where the source failed (a token that is merely predictable, which the
// callers tolerate).
std::uint64_t random_u64();

// `prefix` and 32 lower-case hexadecimal digits of 16 random bytes. Without the random source
// every id would be the same, which a receiver that takes an id once would refuse: that is a
// broken system, so it stops the program with a sentence naming `who`.
std::string random_id(std::string_view prefix, std::string_view who);

}  // namespace tolvaran::platform
