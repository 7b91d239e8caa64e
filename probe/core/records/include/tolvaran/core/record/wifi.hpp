// The minute row's Wi-Fi link: the platform's Wi-Fi reading turned into the row's `Link`, the
// frame-error percentages between two readings of the station's cumulative counters, and the
// channel number of a frequency, which the link events name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvaran/core/platform/wifi.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::wifi {

// How strong a Wi-Fi signal is, in words; each reader draws its own lines between them.
enum class Signal : std::uint8_t { good, fair, weak };
inline constexpr json::Words<Signal, 3> signal_words{{"good", "fair", "weak"}, "a string"};
constexpr const auto& json_words(Signal) { return signal_words; }
constexpr std::string_view word(Signal s) { return signal_words.word(s); }

// A link of kind "wifi" from a reading: signal, noise, frequency, width and PHY mode as read;
// the rates rounded to whole Mbit/s (halves away from zero) and held to 0 … 4294967295, a rate
// that is not a number giving 0; the three frame percentages unrounded. Without a reading every
// measurement is absent.
wire::Link link_of(const std::optional<platform::WifiReading>& reading);

// Frame-error percentages between two readings of the station's counters, one decimal each.
struct StationWindow {
  std::optional<double> retry_pct;
  std::optional<double> ack_failure_pct;
  friend bool operator==(const StationWindow&, const StationWindow&) = default;
};

// The retry and acknowledgement-failure shares of the frames sent between two readings. Both are
// absent unless both readings have a frame count and it grew. Each is absent when its counter is
// missing on either side or went back. A retry share above 1000 % is dropped, and so is a retry
// count of 0 beside 100000 frames or more, which drivers report when they do not count retries.
StationWindow station_window(const platform::StationCounters& previous, const platform::StationCounters& current);

// Adds a station reading to the minute's Wi-Fi link and gives the counters to keep for the next
// minute. With a reading: the access point's load, station count, co-channel count and strongest
// co-channel percentage are copied as read (absent ones too); the window between the kept
// counters and the reading's (both figures absent when either side has none) gives the retry and
// acknowledgement-failure percentages, unless the link already has either; the reading's
// counters (none when it has none) are kept. Without a reading the link and the kept counters
// stay as they are.
std::optional<platform::StationCounters> add_station(wire::Link& link, const std::optional<platform::StationCounters>& kept,
                                                     const std::optional<platform::StationReading>& reading);

// The channel number of a centre frequency in MHz: 2484 is 14; 2412 … 2472, 5160 … 5885 and
// 5955 … 7115 count in steps of 5 from 2407, 5000 and 5950 (a frequency between two centres
// gives the lower channel); any other frequency has none.
std::optional<std::uint32_t> freq_to_channel(std::uint32_t mhz);

}  // namespace tolvaran::wifi
