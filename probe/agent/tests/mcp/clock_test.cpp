// The span and time words the tools read.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tolvaran/agent/mcp/clock.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::mcp::clock {
namespace {

// Spells out the whole message, so the tests also fix how the refused text is quoted back.
std::string span_error(std::string_view given) {
  return "Cannot read " + utf8::quoted(given) +
         " as a span: write a number and a unit, m, h or d, such as 90m, 24h or 7d.";
}

std::string time_error(std::string_view given) {
  return "Cannot read " + utf8::quoted(given) +
         " as a time: write it as 2026-10-05T14:00, with an offset such as +05:30 or Z if it is not this "
         "computer's clock.";
}

TEST(Span, ReadsGroupsOfDigitsAndAUnit) {
  // Groups add up: 1h30m is 3600 + 1800 = 5400. Units take either case, and spaces, even a
  // no-break or em space, may stand around the parts. A group has at most six digits, so 000001h
  // passes and the seven of 0000001h below do not.
  const std::pair<std::string, std::int64_t> good[] = {
      {"90m", 5400},        {"24H", 86400},     {"7 d", 604800},     {"1h30m", 5400},
      {"1 d 12 h", 129600}, {"2w", 1209600},    {"\u00a01m\u2003", 60}, {"999999w", 999999LL * 604800},
      {"0m1m", 60},         {"000001h", 3600},
  };
  for (const auto& [text, seconds] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_span(text), seconds);
  }
  // A zero group is accepted beside another, as in 0m1m above, but 0m alone is refused: the total
  // may not be zero.
  for (const std::string bad : {"90", "m", "0000001h", "1.5h", "90s", "-5m", "+5m", "1000000m", "0m", "", "   ", "h1", "1hh",
                                "\"q\"\n", "5M x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_span(bad), std::unexpected(span_error(bad)));
  }
  // The argument is quoted as given, escapes and all.
  EXPECT_EQ(parse_span("a\"b\\\n").error(),
            "Cannot read \"a\\\"b\\\\\\n\" as a span: write a number and a unit, m, h or d, such as 90m, 24h or 7d.");
}

TEST(Span, AddsUpManyGroups) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "999999w";
  // About 1.2e16, well inside 64 bits, so the sum must be exact; the calls below cover the two
  // ends of the range.
  EXPECT_EQ(parse_span(many), 20000LL * 999999 * 604800);
  EXPECT_EQ(add_saturating(std::numeric_limits<std::int64_t>::max() - 1, 5),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(add_saturating(std::numeric_limits<std::int64_t>::min() + 1, -5),
            std::numeric_limits<std::int64_t>::min());
}

TEST(Time, ReadsADateATimeAndAnOffset) {
  const std::int64_t day = days_from_civil(2026, 10, 5) * 86400;  // 2026-10-05T00:00Z
  // Two hours ahead of UTC: a time written without an offset has 7200 subtracted, so 14:00 means
  // 12:00Z.
  const std::int32_t local = 7200;
  // An offset in the text takes the place of local: 14:00-04 is 18:00Z. Fractions of a second are
  // dropped, and a date alone means its midnight.
  const std::pair<std::string, std::int64_t> good[] = {
      {"2026-10-05", day - local},
      {"  2026-10-05T14:00 ", day + 14 * 3600 - local},
      {"2026-10-05t14:00:30", day + 14 * 3600 + 30 - local},
      {"2026-10-05 14:00:30.250Z", day + 14 * 3600 + 30},
      {"2026-10-05T14:00:30,9z", day + 14 * 3600 + 30},
      {"2026-10-05T14:00+0530", day + 14 * 3600 - 19800},
      {"2026-10-05T14:00+05:30", day + 14 * 3600 - 19800},
      {"2026-10-05T14:00-04", day + 18 * 3600},
      {"2026-10-05Z", day},
      {"2024-02-29T00:00Z", days_from_civil(2024, 2, 29) * 86400},
      {"2026-10-05T23:59:59+14:00", day + 86399 - 14 * 3600},
  };
  for (const auto& [text, seconds] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_time(text, local), seconds);
  }
  // Each day is checked against its own month and year: 2026 is no leap year, so its February 29
  // fails where that of 2024 passes. An offset of +14:00 is read above, +15:00 is not.
  for (const std::string bad :
       {"2026-02-29T00:00", "2026-10-05T24:00", "2026-10-05T14:60", "2026-10-05T14:00:60", "2026-10-05T14",
        "2026-10-05T14:00+15:00", "2026-10-05T14:00 UTC", "2026-13-01", "2026-00-10", "2026-04-31", "2026-10-5",
        "26-10-05", "2026-10-05T14:00:30.", "2026-10-05T14:00+05:3", "2026-10-05T14:00+05:30x", "", "now"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_time(bad, local), std::unexpected(time_error(bad)));
  }
}

TEST(Time, CountsDaysInTheProlepticCalendar) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 30 years of 365 days, 7 leap days before 2000, then January and February of 2000: 10950 + 7 +
  // 60 = 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
  // The asked number of digits must stand at the front; the rest of the text is handed back, and
  // too few digits give nothing.
  EXPECT_EQ(take_digits("12ab", 2), (std::pair<std::int64_t, std::string_view>{12, "ab"}));
  EXPECT_EQ(take_digits("1a", 2), std::nullopt);
  EXPECT_EQ(take_digits("1", 2), std::nullopt);
}

}  // namespace
}  // namespace tolvaran::mcp::clock
