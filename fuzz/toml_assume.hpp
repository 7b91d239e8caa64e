// Forced first into every source of the fuzz build that reads TOML: the TOML library's internal
// assumptions become no checks at all, as in the system's own build of it (made with a compiler
// that has no such hint), instead of hints the optimiser may act on when input breaks them.
#pragma once

#include <toml++/impl/preprocessor.h>

#undef TOML_ASSUME
#define TOML_ASSUME(...) static_assert(true)
