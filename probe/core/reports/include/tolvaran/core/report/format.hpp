// The small text formatters that the report and the assistant tools share, and the time spans
// the report's figures add up.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvaran::reportfile {

// A stretch of time in Unix seconds, [start, end).
struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend auto operator<=>(const Span&, const Span&) = default;
};

// "59 s", "1 min", "1 min 1 s", "1 h", "1 h 1 min": seconds are dropped once hours are shown, and
// a negative count reads as 0.
std::string fmt_duration(std::int64_t seconds);
// Milliseconds without a unit: one decimal under 10 ("4.3"), whole above ("12", "230"); the
// choice is made on the value rounded to one decimal, so 9.96 reads "10".
std::string fmt_ms(double ms);
// dBm without a unit, a negative value with the minus sign U+2212 ("−67").
std::string fmt_dbm(std::int32_t dbm);
// The local time of day of `ts` at `offset_s` east of UTC, "09:05".
std::string clock(std::int64_t ts, std::int32_t offset_s);

// The spans sorted by start, then end, with each span that starts at or before the end of the one
// before folded into it.
std::vector<Span> merge_spans(std::vector<Span> spans);

}  // namespace tolvaran::reportfile
