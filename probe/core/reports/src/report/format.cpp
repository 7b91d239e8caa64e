/*
 * Turns durations, latencies, signal levels and times into report text and merges time spans, in
 * functions that share no state.
 */
#include "tolvaran/core/report/format.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::reportfile {

// Negative input reads as 0 s. From an hour up the seconds are cut off, not rounded: 3725 gives "1
// h 2 min" and 3659 gives "1 h".
std::string fmt_duration(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) {
    if (s % 60 == 0) return fmt::format("{} min", s / 60);
    return fmt::format("{} min {} s", s / 60, s % 60);
  }
  const std::int64_t minutes = s % 3600 / 60;
  if (minutes == 0) return fmt::format("{} h", s / 3600);
  return fmt::format("{} h {} min", s / 3600, minutes);
}

std::string fmt_ms(double ms) {
  // The rounded value picks the form, so 9.96 becomes 10.0 and is shown as "10", not "10.0".
  const double r = round_half_even(1, ms);
  // Both forms round the exact binary value, an exact half going to the even digit.
  if (std::fabs(r) < 10.0) return apps::fixed(r, 1);
  // Starts again from ms to avoid rounding twice: 11.46 gives 11, while going through 11.5 would
  // give 12.
  return apps::fixed(ms, 0);
}

std::string fmt_dbm(std::int32_t dbm) {
  // Widened before negation, because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  if (dbm < 0) return "\u2212" + std::to_string(-static_cast<std::int64_t>(dbm));
  return std::to_string(dbm);
}

std::string clock(std::int64_t ts, std::int32_t offset_s) {
  constexpr std::int64_t day = 86400;
  // Each part is reduced first, so no sum can overflow.
  std::int64_t s = (ts % day + offset_s % day) % day;
  // The remainder keeps the sign of a negative time, so a day is added to bring it back into
  // range.
  if (s < 0) s += day;
  return fmt::format("{:02}:{:02}", s / 3600, s % 3600 / 60);
}

std::vector<Span> merge_spans(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  out.reserve(spans.size());
  for (const Span& s : spans) {
    // Spans that only touch are joined too: 0 to 10 and 10 to 20 become 0 to 20.
    if (!out.empty() && s.start <= out.back().end) {
      // A span inside the previous one may end earlier, so the later end is kept.
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace tolvaran::reportfile
