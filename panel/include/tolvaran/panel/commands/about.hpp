// The page's about view: the brand's tagline and website, how much the history takes on this
// computer, and the home services. Every part that cannot be had is null; nothing fails or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/panel/paths.hpp"

namespace tolvaran::panel::commands {

// What the history takes: its files' bytes, its oldest minute, and the speed checks of the last
// seven days with the bytes they moved.
struct Footprint {
  std::uint64_t history_bytes = 0;
  std::optional<std::int64_t> history_from;  // Unix seconds; none without a stored minute
  std::uint32_t checks_week = 0;
  std::uint64_t check_bytes_week = 0;

  static constexpr auto json_fields() {
    using T = Footprint;
    return json::fields<T>("struct Footprint", json::field("history_bytes", &T::history_bytes),
                           json::null_if_none("history_from", &T::history_from),
                           json::field("checks_week", &T::checks_week),
                           json::field("check_bytes_week", &T::check_bytes_week));
  }
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

struct About {
  std::optional<std::string> tagline;
  std::optional<std::string> site;  // the website's host, for display
  std::optional<Footprint> footprint;
  std::vector<HomeServiceView> home_services;

  static constexpr auto json_fields() {
    using T = About;
    return json::fields<T>("struct About", json::null_if_none("tagline", &T::tagline),
                           json::null_if_none("site", &T::site), json::null_if_none("footprint", &T::footprint),
                           json::field("home_services", &T::home_services));
  }
  friend bool operator==(const About&, const About&) = default;
};

// The history's footprint in `state_dir` at `now` (Unix seconds): none without a `history.db`
// there, or when it cannot be opened or asked.
std::optional<Footprint> footprint(const StateDir& state_dir, double now);

// The about view at the clock's time.
About about(const Paths& paths, const clock::Source& clock);

}  // namespace tolvaran::panel::commands
