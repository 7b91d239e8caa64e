// Levels by log target, for a program whose log filter comes from its environment.
#pragma once

#include <string_view>

namespace tolvaran::log {

// Sets the levels of the facade's loggers (log.hpp) from directives in spdlog's own filter form:
// split at ",", each a level word ("warn") for every target or "target=level" for one target and
// its loggers made later. Names and words are trimmed of blanks and level words are not
// case-sensitive; the last word given for a name counts, and is skipped when spdlog does not know
// it ("trace", "debug", "info", "warn" or "warning", "error" or "err", "critical", "off"); a text
// over 512 bytes is ignored whole. Without a level for every target the default is "info".
// Replaces every level set before; a later `set_level` drops the levels by target.
void set_filter(std::string_view directives);

}  // namespace tolvaran::log
