// The time words a tool takes from the assistant: a span such as "90m" or "1h30m" and a moment
// such as "2026-10-05T14:00+05:30", read strictly, each failure one sentence that quotes the
// argument as it was given. Nothing here reads a clock: the local offset is handed in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvaran::mcp::clock {

// A whole number of seconds, at least 1: groups of 1 to 6 ASCII digits each followed by a unit
// (m, h, d or w, any letter case), white space anywhere ignored, the groups added up.
std::expected<std::int64_t, std::string> parse_span(std::string_view text);

// Unix seconds of "YYYY-MM-DD", optionally followed by "THH:MM[:SS[.fraction]]" (or "t" or a
// space before the hour) and an offset ("Z", "+HH", "+HHMM", "+HH:MM"); without an offset the
// time is local at `tz_offset_s` seconds east of UTC.
std::expected<std::int64_t, std::string> parse_time(std::string_view text, std::int32_t tz_offset_s);

// The value of exactly the first `count` characters when all are ASCII digits, and the text
// after them; nothing otherwise (also when the text is shorter).
std::optional<std::pair<std::int64_t, std::string_view>> take_digits(std::string_view text, std::size_t count);

// "YYYY-MM-DDTHH:MM:SS+HH:MM": the local time at `tz_offset_s` seconds east of UTC, the offset's
// own seconds left out of its text.
std::string time_text(std::int64_t unix_seconds, std::int32_t tz_offset_s);

// a + b, held at the ends of the signed 64-bit range.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (negative before it).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace tolvaran::mcp::clock
