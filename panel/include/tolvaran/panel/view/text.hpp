// The short texts of the panel's status summary: durations, ages, milliseconds, rates, the word
// of a measured level and a pillar of the quality index. Pure functions; each returns a new value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"

namespace tolvaran::panel::view {

// How a figure is coloured on the page: by its level, or as the VPN's tunnel and its exit.
enum class Shade : std::uint8_t { none, ok, warn, bad, vpn, exit };
inline constexpr json::Words<Shade, 6> shade_words{{"none", "ok", "warn", "bad", "vpn", "exit"}, "a string"};
constexpr const auto& json_words(Shade) { return shade_words; }
constexpr std::string_view word(Shade s) { return shade_words.word(s); }

// None without a figure; ok below 10, warn below 30, else bad (also for NaN).
Shade level_shade(std::optional<double> value);

// Whole seconds, cut toward zero and never below 0: "59 s", "1 min", "1 h", "1 h 1 min".
std::string duration_text(double seconds);

// "just now" below 90 s, "N min ago" below 5400 s, else "N h ago" (halves away from zero).
std::string age_text(double seconds);

// One decimal below 10 ms, none from 10: "4.3 ms", "12 ms".
std::string ms_text(double ms);

// `words` with every "{mbps}" replaced by the rate with one decimal; with a share, that text
// wrapped in the own-traffic words' `tip_share` ("{rate} ({pct}%)", the share in whole percent).
std::string rate_text(std::string_view words, double mbps, std::optional<double> share = std::nullopt);

// One pillar of the quality index as the panel shows it.
struct Pillar {
  std::string name;
  std::optional<std::int64_t> value;  // 0 to 100, halves away from zero
  Shade band = Shade::none;           // ok, warn or bad; none without a value
  std::optional<std::string> absent;  // why there is no value
  std::vector<std::string> tip;
  std::optional<std::string> period;

  // `tip` is left out when empty.
  static constexpr auto json_fields() {
    using T = Pillar;
    return json::fields<T>("struct Pillar", json::field("name", &T::name), json::null_if_none("value", &T::value),
                           json::field("band", &T::band), json::null_if_none("absent", &T::absent),
                           json::omit_if_default("tip", &T::tip), json::null_if_none("period", &T::period));
  }
  friend bool operator==(const Pillar&, const Pillar&) = default;
};

// A pillar from its score, graded as the index's bands grade it ("excellent" and "good" are
// "ok", "okay" and "fair" "warn", "poor" "bad"); without a score its band is "none" and `absent`
// says why. `tip` empty and `period` none: the summary fills them.
Pillar pillar(std::string_view name, std::optional<double> score, std::string_view missing);

}  // namespace tolvaran::panel::view
