// The span and time words of the assistant's tools. A span read is a whole number of minutes, at
// least one, and written back as minutes reads to the same span; a refusal quotes the text in the
// one span sentence. A time read at some local offset, written back as its UTC text, reads to the
// same second at any offset; a refusal is the one time sentence.
//
// The first byte picks the reader; for a time the second byte picks the local offset.
#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "support.hpp"
#include "tolvaran/agent/mcp/clock.hpp"

namespace fuzz = tolvaran::fuzz;
namespace spans = tolvaran::mcp::clock;

namespace {

void span(std::string_view text) {
  auto s = spans::parse_span(text);
  if (!s) {
    const std::string expected = "Cannot read " + tolvaran::utf8::quoted(tolvaran::utf8::lossy(text)) +
                                 " as a span: write a number and a unit, m, h or d, such as 90m, 24h or 7d.";
    if (s.error() != expected) fuzz::fail("a span refusal outside its sentence", s.error());
    return;
  }
  if (*s < 60 || *s % 60 != 0) fuzz::fail("a span that is not whole minutes", std::to_string(*s));
  if (*s / 60 <= 999999 && spans::parse_span(fmt::format("{}m", *s / 60)) != *s) {
    fuzz::fail("a span written as minutes reads back as another", std::to_string(*s));
  }
}

void time(std::string_view text) {
  if (text.empty()) return;
  // Whole quarter hours from -14:00 to +14:00.
  const std::int32_t offset = (static_cast<std::uint8_t>(text[0]) % 113 - 56) * 900;
  text.remove_prefix(1);
  auto t = spans::parse_time(text, offset);
  if (!t) {
    if (!t.error().starts_with("Cannot read \"") ||
        !t.error().ends_with("\" as a time: write it as 2026-10-05T14:00, with an offset such as +05:30 or Z if it "
                             "is not this computer's clock.")) {
      fuzz::fail("a time refusal outside its sentence", t.error());
    }
    return;
  }
  const std::string local = spans::time_text(*t, offset);
  if (!local.starts_with('-') && local.size() == 25 && spans::parse_time(local, -offset) != *t) {
    fuzz::fail("a time written at its offset reads back as another", local);
  }
  const std::string utc = spans::time_text(*t, 0);
  if (!utc.starts_with('-') && utc.size() == 25 && spans::parse_time(utc, 3600) != *t) {
    fuzz::fail("a time written in UTC reads back as another", utc);
  }
}

constexpr std::array<void (*)(std::string_view), 2> readers{span, time};

}  // namespace

TOLVARAN_FUZZ_TARGET(mcp_time) {
  fuzz::pick_reader(readers, data, size);
  return 0;
}
