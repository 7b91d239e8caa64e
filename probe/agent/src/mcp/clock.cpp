/*
 * Turns typed spans and times into seconds, and Unix seconds back into text with an offset. Both
 * parsers work on a view that shrinks from the front as each part is read, and any part that does
 * not fit ends in an error quoting the caller's own text. Dates go through day counts from
 * 1970-01-01, worked out with whole numbers alone, so the computer's time zone matters only
 * through the offset passed in.
 */
#include "tolvaran/agent/mcp/clock.hpp"

#include <fmt/format.h>

#include <limits>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::mcp::clock {
namespace {

constexpr std::int64_t max_i64 = std::numeric_limits<std::int64_t>::max();

std::string span_error(std::string_view text) {
  return fmt::format(
      "Cannot read {} as a span: write a number and a unit, m, h or d, such as 90m, 24h or 7d.",
      utf8::quoted(utf8::lossy(text)));
}

std::string time_error(std::string_view text) {
  return fmt::format(
      "Cannot read {} as a time: write it as 2026-10-05T14:00, with an offset such as +05:30 or Z if it is not "
      "this computer's clock.",
      utf8::quoted(utf8::lossy(text)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> unit_seconds(char c) {
  switch (c) {
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 604800;
    default: return std::nullopt;
  }
}

// Takes one expected character off the front.
bool take(std::string_view& rest, char c) {
  if (rest.empty() || rest.front() != c) return false;
  rest.remove_prefix(1);
  return true;
}

// Takes exactly `count` digits off the front.
std::optional<std::int64_t> take_number(std::string_view& rest, std::size_t count) {
  // `rest` moves on only when all the digits were there; a failed read leaves it as it was.
  auto got = take_digits(rest, count);
  if (!got) return std::nullopt;
  rest = got->second;
  return got->first;
}

// Taken as the distance between two firsts of the month, so leap years need no rule here: February
// has 29 days in 2024 and 28 in 2100.
std::int64_t month_length(std::int64_t year, unsigned month) {
  const std::int64_t next = month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
  return next - days_from_civil(year, month, 1);
}

// The offset part of a time, in seconds east of UTC; nothing when it does not read.
std::optional<std::int64_t> read_offset(std::string_view rest, std::int32_t local) {
  // No offset means the caller's local one. Otherwise "+05:30", "+0530" and "+05" are all read,
  // and text left over after the minutes is refused.
  if (rest.empty()) return local;
  if (rest == "Z" || rest == "z") return 0;
  const char sign = rest.front();
  if (sign != '+' && sign != '-') return std::nullopt;
  rest.remove_prefix(1);
  const auto hours = take_number(rest, 2);
  if (!hours || *hours > 14) return std::nullopt;
  take(rest, ':');
  std::int64_t minutes = 0;
  if (!rest.empty()) {
    const auto m = take_number(rest, 2);
    if (!m || *m > 59 || !rest.empty()) return std::nullopt;
    minutes = *m;
  }
  const std::int64_t seconds = *hours * 3600 + minutes * 60;
  // The sign covers hours and minutes together: -03:30 is -12600.
  return sign == '-' ? -seconds : seconds;
}


// The date of a day count since 1970-01-01 (Howard Hinnant's civil_from_days).
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Counts from 0000-03-01, 719468 days before 1970, in years that start in March so the leap day
// comes last. Day 0 gives era 4, year 369 of the era, day 306 of that year and month index 10,
// which is 1 January. January and February then add one to the year, making 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // The shift by 146096 makes the division round down for negative counts, since C++ rounds
  // towards zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t min_i64 = std::numeric_limits<std::int64_t>::min();
  // Tested before adding, because signed overflow is undefined.
  if (b > 0 && a > max_i64 - b) return max_i64;
  if (b < 0 && a < min_i64 - b) return min_i64;
  return a + b;
}

std::string time_text(std::int64_t unix_seconds, std::int32_t tz_offset_s) {
  const std::int64_t local = add_saturating(unix_seconds, tz_offset_s);
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  // Division rounds towards zero, so times before 1970 leave a negative rest. Second -1 at offset
  // 0 becomes day -1 with 86399 seconds: 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const Civil date = civil_from_days(days);
  // The sign is printed apart, so hours and minutes need a positive value. Widening first lets
  // even the lowest 32-bit offset be negated.
  const std::int64_t magnitude = tz_offset_s < 0 ? -static_cast<std::int64_t>(tz_offset_s) : tz_offset_s;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", date.year, date.month, date.day, rest / 3600,
                     rest % 3600 / 60, rest % 60, tz_offset_s < 0 ? '-' : '+', magnitude / 3600,
                     magnitude % 3600 / 60);
}

std::optional<std::pair<std::int64_t, std::string_view>> take_digits(std::string_view text, std::size_t count) {
  // Further digits are left in the remainder for the caller to judge: four from "2026-10" give
  // 2026 and "-10".
  if (text.size() < count) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return std::pair{value, text.substr(count)};
}

// Howard Hinnant's days_from_civil: eras of 400 years, March as the first month of the year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the end of the year before, which puts the leap day last and
  // keeps the month formula below regular.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // The first term is the days before the month, counted from March: 0 for March, 31 for April, 61
  // for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Adds up groups of a number and a unit, in any order and with repeats: "1h 30m" gives 3600 + 1800
// = 5400.
std::expected<std::int64_t, std::string> parse_span(std::string_view text) {
  std::string squeezed;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const char32_t c = utf8::next(text, at);
    // Spaces vanish wherever they stand, so "9 0 m" reads as 90m. Other characters are copied byte
    // by byte and refused later if they are no digit or unit.
    if (utf8::is_space(c)) continue;
    for (std::size_t i = from; i < at; ++i) {
      const char b = text[i];
      squeezed += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
    }
  }
  if (squeezed.empty()) return std::unexpected(span_error(text));
  std::int64_t total = 0;
  std::string_view rest = squeezed;
  while (!rest.empty()) {
    std::size_t digits = 0;
    std::int64_t number = 0;
    while (digits < rest.size() && is_digit(rest[digits])) {
      number = number * 10 + (rest[digits] - '0');
      // The limit is on digits, not value, so leading zeros count: "0000001m" is refused.
      if (++digits > 6) return std::unexpected(span_error(text));
    }
    // Catches both a unit without a number and a number without a unit, as in "90".
    if (digits == 0 || digits == rest.size()) return std::unexpected(span_error(text));
    const auto unit = unit_seconds(rest[digits]);
    if (!unit) return std::unexpected(span_error(text));
    // At most 999999 weeks a group: the product fits; only the sum can run over.
    total = add_saturating(total, number * *unit);
    rest.remove_prefix(digits + 1);
  }
  if (total < 1) return std::unexpected(span_error(text));
  return total;
}

std::expected<std::int64_t, std::string> parse_time(std::string_view text, std::int32_t tz_offset_s) {
  std::string_view rest = utf8::trim(text);
  const auto fail = [&] { return std::unexpected(time_error(text)); };
  const auto year = take_number(rest, 4);
  if (!year || !take(rest, '-')) return fail();
  const auto month = take_number(rest, 2);
  if (!month || !take(rest, '-')) return fail();
  const auto day = take_number(rest, 2);
  if (!day || *month < 1 || *month > 12) return fail();
  if (*day < 1 || *day > month_length(*year, static_cast<unsigned>(*month))) return fail();
  std::int64_t hour = 0, minute = 0, second = 0;
  // A date alone means midnight, and an offset may follow it directly, as in "2026-10-05Z".
  if (!rest.empty() && (rest.front() == 'T' || rest.front() == 't' || rest.front() == ' ')) {
    rest.remove_prefix(1);
    const auto h = take_number(rest, 2);
    if (!h || *h > 23 || !take(rest, ':')) return fail();
    const auto m = take_number(rest, 2);
    if (!m || *m > 59) return fail();
    hour = *h;
    minute = *m;
    if (take(rest, ':')) {
      const auto s = take_number(rest, 2);
      // A leap second written as 60 is refused.
      if (!s || *s > 59) return fail();
      second = *s;
      // Fractions need at least one digit and are then dropped, not rounded.
      if (!rest.empty() && (rest.front() == '.' || rest.front() == ',')) {
        rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && is_digit(rest[digits])) ++digits;
        if (digits == 0) return fail();
        rest.remove_prefix(digits);
      }
    }
  }
  const auto offset = read_offset(rest, tz_offset_s);
  if (!offset) return fail();
  // The offset is subtracted because clocks east of UTC run ahead: 1970-01-02T00:00+05:30 is 86400
  // - 19800 = 66600.
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + hour * 3600 +
         minute * 60 + second - *offset;
}

}  // namespace tolvaran::mcp::clock
