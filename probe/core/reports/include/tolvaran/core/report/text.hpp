// The plain-text report: a short summary of a window of the local history for a person at a
// terminal (who took it and when, the round trips of the three legs, the quality index with its
// pillars, the speed checks, the newest network and link, and the events).
//
// It reads no file, clock or database: the caller reads the store, works out the figures and
// hands everything over in one `Input`. It cannot fail; a missing value is printed as "—" or as a
// fixed sentence. Times are local wall-clock times: Unix seconds plus the given UTC offset.
// Column widths count characters (Unicode scalar values), not bytes, so "→" is one wide.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/store/rows.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::report {

struct Input {
  std::optional<std::int64_t> index;         // the quality index 0..100
  std::optional<std::string> withheld;       // why there is no index
  std::optional<double> responsiveness;      // the three pillars
  std::optional<double> reliability;
  std::optional<double> watched_s;           // seconds of the reliability window that were watched
  std::int64_t dropouts = 0;                 // charged to the reliability figure
  std::optional<double> speed;
  bool speed_counted = false;                // the speed figure counts in the index
  std::uint32_t speed_checks = 0;            // recent checks the speed figure looked at
  std::string name;                          // the brand's name
  std::string agent_version;
  std::string spec_version;
  std::vector<MinuteRow> minutes;            // the window's minutes, oldest first
  std::vector<store::Event> events;          // the window's events, any order
  std::vector<TestRecord> tests;             // speed checks, in the order to show
  double now = 0.0;                          // time of the report, Unix seconds
  double window_s = 0.0;                     // length of the window
  std::int32_t tz_offset_s = 0;              // local time = UTC + offset
  std::optional<std::string> device_id;
  std::optional<std::string> tenant;         // the provider's name for the enrolment
  bool enrolled = false;
};

// One leg over the window: the plain means of the minutes' own figures, and in how many minutes
// the leg was measured.
struct LegSummary {
  std::optional<double> p50;   // ms
  std::optional<double> p95;   // ms
  std::optional<double> loss;  // fraction
  std::uint64_t minutes = 0;
  friend bool operator==(const LegSummary&, const LegSummary&) = default;
};

// Gives one leg's statistics of a minute, or none when the minute has no such leg.
using LegPicker = const Stats* (*)(const MinuteRow&);

// The leg over the minutes whose statistics have a count above 0; each mean is absent when no
// such minute has that figure.
LegSummary summarise(std::span<const MinuteRow> minutes, LegPicker pick);

// The number with exactly `decimals` decimals, the exact value rounded half to even; "—" when
// absent.
std::string figure_text(std::optional<double> value, unsigned decimals);
// "HH:MM" of (ts + offset) modulo a day, taken non-negative.
std::string clock_text(std::int64_t ts, std::int32_t offset_s);
// Rounded half away from zero, at least 0: "59 s", "1 min 0 s", "1 h 30 min".
std::string span_text(double seconds);
// Bytes per second as bits per second: "2.4 Mbit/s", "12 kbit/s", "800 bit/s".
std::string rate_text(double bytes_per_second);
// "1.5 MB", "12 kB", "999 B".
std::string bytes_text(std::uint64_t bytes);
// "…" and the id's last six characters.
std::string device_tail(std::string_view device_id);
// "  You→Router   p50 4.1 ms   p95 9.0 ms   loss 0.00%   (60 min)", or "… not measured".
std::string leg_line(std::string_view label, const LegSummary& leg);
// "  Speed 81.0", or with a note "  Speed 81.0 · 2 checks in the last 3 h".
std::string pillar_line(std::string_view label, std::optional<double> figure,
                        const std::optional<std::string>& note);

// The whole report; every line ends with a newline, a blank line between sections.
std::string report(const Input& in);

}  // namespace tolvaran::report
