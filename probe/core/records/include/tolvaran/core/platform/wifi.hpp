// The Wi-Fi link: one reading of the radio link (signal, noise, transmit rate, PHY mode, channel
// frequency and width, access-point changes) and the station figures a platform may add.
//
// The reading rule (`read`) works against `WifiSource`, so it is tested on a fake source; the
// Linux source asks nl80211 (platform/linux/wifi.hpp). `wifi_link` takes one reading of the
// interface it is given. Every operation fails soft: no reading, nothing logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaran::platform {

// The three frame percentages of a reading, present together.
struct FramePercentages {
  double retry_pct = 0;
  double ack_failure_pct = 0;
  double fcs_error_pct = 0;
  friend bool operator==(const FramePercentages&, const FramePercentages&) = default;
};

// One reading of the Wi-Fi link; every figure may be absent.
struct WifiReading {
  std::optional<std::uint64_t> ap_changes;      // access-point changes since the watch started; only grows
  std::optional<double> tx_rate_mbps;           // transmit rate, Mbit/s
  std::optional<double> rx_rate_mbps;           // receive rate, Mbit/s
  std::optional<FramePercentages> frame_pct;    // retry, acknowledgement-failure, checksum-error shares
  std::optional<std::string> access_point;      // a free text naming the access point
  std::optional<std::string> phy;               // "a", "b", "g", "n", "ac", "ax", "be"
  std::optional<std::int32_t> rssi_dbm;         // signal strength, dBm
  std::optional<std::int32_t> noise_dbm;        // noise level, dBm
  std::optional<std::uint32_t> band_mhz;        // centre frequency of the primary channel, MHz
  std::optional<std::uint32_t> width_mhz;       // 20, 40, 80 or 160
  std::string source;                           // the source that took it: "nl80211"
  friend bool operator==(const WifiReading&, const WifiReading&) = default;
};

// Cumulative counters of the Wi-Fi station, as a platform reports them.
struct StationCounters {
  std::optional<std::uint64_t> retries;
  std::optional<std::uint64_t> ack_failures;
  std::optional<std::uint64_t> frames;  // the count the percentages are taken against
  friend bool operator==(const StationCounters&, const StationCounters&) = default;
};

// A platform's station figures. The Linux layer fills the counters from nl80211's station
// information and leaves the access-point figures absent.
struct StationReading {
  std::optional<double> channel_load_pct;  // access-point channel load, percent
  std::optional<StationCounters> counters;
  std::optional<std::uint32_t> station_count;             // stations on the access point
  std::optional<std::uint32_t> co_channel_count;          // access points on the same channel
  std::optional<std::uint32_t> strongest_co_channel_pct;  // the strongest of them, percent
  friend bool operator==(const StationReading&, const StationReading&) = default;
};

// A channel as a source reports it: its number, band code (1: 2.4 GHz, 2: 5 GHz, 3: 6 GHz) and
// width code (1: 20 MHz, 2: 40, 3: 80, 4: 160).
struct WifiChannel {
  std::uint64_t number = 0;
  std::uint64_t band = 0;
  std::uint64_t width = 0;
  friend bool operator==(const WifiChannel&, const WifiChannel&) = default;
};

// Where a reading comes from. A source answers each figure separately; `read` decides what makes
// a reading.
class WifiSource {
 public:
  virtual ~WifiSource() = default;
  // A Wi-Fi interface exists and is usable (on Linux: a station interface, up and associated).
  virtual bool available() = 0;
  virtual std::optional<std::int32_t> rssi_dbm() = 0;
  virtual std::optional<std::int32_t> noise_dbm() = 0;
  virtual std::optional<double> tx_rate_mbps() = 0;
  // The rate of the last frames received; a source that cannot tell gives nothing.
  virtual std::optional<double> rx_rate_mbps() { return std::nullopt; }
  // PHY mode code: 1 "a", 2 "b", 3 "g", 4 "n", 5 "ac", 6 "ax", 7 "be".
  virtual std::optional<std::uint64_t> phy_mode() = 0;
  virtual std::optional<WifiChannel> channel() = 0;
  // Access-point changes counted since the watch started; nothing when there is no watch.
  virtual std::optional<std::uint64_t> ap_changes() = 0;
  // The word that names this source in a reading.
  virtual std::string source_name() const = 0;
};

// One reading from a source: nothing when the source is not available, or when it gives none
// of signal, noise, a transmit rate above 0, a PHY mode and a channel frequency (a width alone
// or a receive rate alone makes no reading). A rate of 0 is absent. The access-point changes are
// asked last, only for a reading.
std::optional<WifiReading> read(WifiSource& source);

// The centre frequency of a channel in a band: 2.4 GHz channel 14 is 2484 MHz, channels 1 to 13
// are 2407 + 5 × channel; 5 GHz channels 1 to 196 are 5000 + 5 × channel; 6 GHz channels 1 to
// 233 are 5950 + 5 × channel; anything else is nothing.
std::optional<std::uint32_t> band_mhz(std::uint64_t channel, std::uint64_t band);

// One reading of the Wi-Fi interface named `iface` (the interface of the Wi-Fi default route):
// nothing when it is not a Wi-Fi station interface that is up and associated, or when this
// machine has no Wi-Fi at all. Logs nothing.
std::optional<WifiReading> wifi_link(std::string_view iface);

// The station figures of the Wi-Fi interface named `iface`: nothing when it is not a Wi-Fi
// station interface that is up and associated. Logs nothing.
std::optional<StationReading> station_reading(std::string_view iface);

}  // namespace tolvaran::platform
