/*
 * Works out a combined rate from parallel streams, a median and short number texts, and turns
 * failure codes into sentences from a built-in table. The calculations are independent of each
 * other; failure_words alone depends on the table, which it gets through check_failures_spec().
 * Input that yields no usable figure or sentence gives an empty optional, which callers can tell
 * from a real zero.
 */
#include "tolvaran/model/figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "tolvaran/model/builtin.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::figures {

// Divides all bytes by the time from the earliest start to the latest end, so overlapping streams
// share that time. Two streams of 5,000,000 bytes, from 0 to 4 and from 1 to 5 seconds, give
// 80,000,000 bits / 5 s = 16 Mbps.
std::optional<double> aggregate_mbps(std::span<const StreamResult> streams) {
  if (streams.empty()) return std::nullopt;
  std::uint64_t total = 0;
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  for (const StreamResult& s : streams) {
    // Saturates rather than wrapping round to a small count.
    total = s.bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + s.bytes;
    if (!std::isnan(s.started)) start = std::min(start, s.started);
    if (!std::isnan(s.ended)) end = std::max(end, s.ended);
  }
  if (total == 0) return std::nullopt;
  const double span = std::fmax(end - start, 0.0);
  // If every start or end was NaN, the infinite starting values make the difference negative, fmax
  // turns it into 0, and it is refused here.
  if (!std::isfinite(span) || !(span > 0.0)) return std::nullopt;
  const double rate = static_cast<double>(total) * 8.0 / span / 1000000.0;
  if (std::isinf(rate)) return std::nullopt;
  return rate;
}

std::optional<double> median_of(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  // Plain < gives no valid ordering when NaN is present, which std::ranges::sort requires;
  // strong_order ranks every double.
  std::ranges::sort(sorted, [](double a, double b) { return std::strong_order(a, b) < 0; });
  return median(sorted);
}

std::string quote(double x) {
  if (std::isnan(x)) return "NaN";
  // The choice is made before rounding, so 9.96 becomes 10.0 while 10.4 becomes 10.
  const unsigned decimals = x < 10.0 ? 1 : 0;
  // Rounded first, so the text shows the digits of the exact value rounded half to even; the
  // rounded value then prints exactly at that precision.
  return fmt::format("{:.{}f}", round_half_even(decimals, x), decimals);
}

std::optional<std::string> failure_words(std::string_view failure) {
  const CheckFailures& table = check_failures_spec();
  const auto colon = failure.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view direction = failure.substr(0, colon);
  if (direction != "down" && direction != "up") return std::nullopt;
  // Only the first colon separates; later ones stay part of the word.
  const std::string word(failure.substr(colon + 1));
  if (word.empty()) return std::nullopt;
  auto sentence = [&](const std::string& key) -> std::optional<std::string> {
    if (auto it = table.words.find(key); it != table.words.end()) return it->second;
    return std::nullopt;
  };
  // An exact entry wins over the general ones: http-404 uses its own sentence if the table has
  // one, then the one for http.
  if (auto own = sentence(word)) return own;
  // An HTTP status without a sentence of its own.
  if (word.size() >= 5 && word.starts_with("http-")) return sentence("http");
  return sentence("other");
}

namespace {

constinit builtin::Table<CheckFailures> table{"check-failures.json", "spec/check-failures.json: ",
                                              "tolvaran_model::figures"};

}  // namespace

CheckFailures read_check_failures_or_stop(std::string_view text) {
  return builtin::read_or_stop<CheckFailures>(text, "spec/check-failures.json: ", "tolvaran_model::figures");
}

const CheckFailures& check_failures_spec() { return table.get(); }

int check_failures_parse_count() { return table.parse_count(); }

json::Result<CheckFailures> CheckFailures::read(std::string_view text) { return json::read<CheckFailures>(text); }

}  // namespace tolvaran::figures
