// Readers of nl80211 answers and events over plain bytes, and the rules the Linux Wi-Fi source
// applies to what they read: pure functions with no libnl and no threads, so the fixture tests
// and the fuzz build take them without the glue that asks the kernel (platform/linux/wifi.hpp).
//
// Included by the Linux Wi-Fi sources, tests and the fuzz targets only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tolvaran/core/platform/wifi.hpp"

namespace tolvaran::platform::nl80211 {

// What the interface answer tells.
struct InterfaceFacts {
  std::optional<std::uint32_t> ifindex;
  std::optional<std::uint32_t> iftype;    // NL80211_IFTYPE_*
  std::optional<std::uint32_t> freq_mhz;  // primary channel (NL80211_ATTR_WIPHY_FREQ)
  std::optional<std::uint32_t> width;     // NL80211_CHAN_WIDTH_*
  friend bool operator==(const InterfaceFacts&, const InterfaceFacts&) = default;
};

// What one station entry (in station mode, the access point) tells.
struct StationFacts {
  std::optional<std::int32_t> signal_dbm;
  std::optional<std::uint32_t> tx_bitrate;  // units of 100 kbit/s
  // Which modulation family the transmit rate uses, by the MCS attribute it carries.
  bool ht = false;
  bool vht = false;
  bool he = false;
  bool eht = false;
  std::optional<std::uint32_t> rx_bitrate;  // units of 100 kbit/s
  // Cumulative counts since the association, as the driver keeps them (32 bits, so they may wrap):
  // frames sent to the access point, retries of them, and frames given up unacknowledged.
  std::optional<std::uint32_t> tx_packets;
  std::optional<std::uint32_t> tx_retries;
  std::optional<std::uint32_t> tx_failed;
  friend bool operator==(const StationFacts&, const StationFacts&) = default;
};

// One channel of a survey.
struct SurveyFacts {
  std::optional<std::uint32_t> freq_mhz;
  std::optional<std::int32_t> noise_dbm;
  bool in_use = false;
  friend bool operator==(const SurveyFacts&, const SurveyFacts&) = default;
};

// Readers of the attributes of one nl80211 answer (the bytes after the generic netlink header).
// A damaged attribute ends the walk; what was read before it counts.
InterfaceFacts parse_interface(std::span<const std::uint8_t> attrs);
// Nothing when the answer carries no station information.
std::optional<StationFacts> parse_station(std::span<const std::uint8_t> attrs);
// Nothing when the answer carries no survey information.
std::optional<SurveyFacts> parse_survey(std::span<const std::uint8_t> attrs);

// The channel number and band code of a primary channel frequency (2412–2472 and 2484: band 1;
// 5005–5945: band 2; 5955–7115: band 3; on the 5 MHz grid), with the width code of an
// NL80211_CHAN_WIDTH_* value (20 with or without HT: 1, 40: 2, 80: 3, 160 and 80+80: 4, any
// other: 0, no width). Nothing for a frequency off these grids.
std::optional<WifiChannel> channel_of(std::uint32_t freq_mhz, std::optional<std::uint32_t> width);

// The PHY mode code of a transmit rate: EHT 7 ("be"), HE 6 ("ax"), VHT 5 ("ac"), HT 4 ("n");
// with none of them, 1 ("a") on 5 GHz and 3 ("g") on 2.4 GHz; else nothing.
std::optional<std::uint64_t> phy_code(const StationFacts& station, std::optional<std::uint32_t> freq_mhz);

// The station's counters as the station window takes them: retries, acknowledgement failures
// (frames given up unacknowledged) and frames sent. Nothing when the answer carried none of them.
std::optional<StationCounters> station_counters(const StationFacts& station);

// The number of access-point changes among the netlink messages in `datagram` that belong to
// generic netlink family `family`: each roam event, and each connect event that reports success
// (status code 0 or none). A message that runs past the data ends the walk.
std::uint64_t count_ap_events(std::span<const std::uint8_t> datagram, std::uint16_t family);

}  // namespace tolvaran::platform::nl80211
