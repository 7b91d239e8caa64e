// The Linux Wi-Fi source: nl80211 asked through libnl-genl-3 for the interface (type, channel
// frequency and width), the station (the access point: signal, transmit and receive rates, the
// transmit rate's flags and the frame counters) and the survey (noise of the channel in use); and
// the access-point watch, a listener on nl80211's "mlme" multicast group that counts connect and
// roam events.
//
// The readers of the answers and events (platform/linux/nl80211.hpp) work on plain bytes, so
// they are tested on hand-built fixtures; the source answers from what they read; `gather` and
// the watch's start are the thin glue that ask the kernel. Included by the Linux sources and
// tests only; everyone else calls `wifi_link` and `station_reading`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/linux/nl80211.hpp"
#include "tolvaran/core/platform/wifi.hpp"

namespace tolvaran::platform::nl80211 {

// Everything one reading asks the kernel.
struct Snapshot {
  InterfaceFacts iface;
  bool up = false;  // IFF_UP
  std::optional<StationFacts> station;
  std::vector<SurveyFacts> survey;
};

// A source answering from one snapshot. `ap_changes` is asked for the access-point count.
class Source final : public WifiSource {
 public:
  Source(Snapshot snapshot, std::function<std::optional<std::uint64_t>()> ap_changes)
      : snap_(std::move(snapshot)), ap_changes_(std::move(ap_changes)) {}

  // A station interface that is up and has an access point.
  bool available() override;
  std::optional<std::int32_t> rssi_dbm() override;
  // The noise of the survey entry in use (else the one on the interface's frequency).
  std::optional<std::int32_t> noise_dbm() override;
  std::optional<double> tx_rate_mbps() override;
  std::optional<double> rx_rate_mbps() override;
  std::optional<std::uint64_t> phy_mode() override;
  std::optional<WifiChannel> channel() override;
  std::optional<std::uint64_t> ap_changes() override;
  std::string source_name() const override { return "nl80211"; }

 private:
  Snapshot snap_;
  std::function<std::optional<std::uint64_t>()> ap_changes_;
};

// The station reading of a snapshot: the station's counters, when the source is available.
std::optional<StationReading> station_reading_of(const Snapshot& snapshot);

// Asks the kernel about interface `iface`: nothing when there is no such interface or no
// nl80211 family; the station and the survey are asked only of a station interface that is up.
// Each request waits at most about a second for its answers.
std::optional<Snapshot> gather(std::string_view iface);

// Why the watch could not start.
struct WatchError {
  std::string message;
  const std::string& text() const { return message; }
};

// Counts the access-point changes arriving on a socket (a datagram socket carrying netlink
// messages of one family) into a counter, on a thread of its own, until destroyed. Only the
// kernel's messages count when the socket is a netlink one. A lost announcement (ENOBUFS) is
// skipped; any other receive error ends the counting.
class ApListener {
 public:
  static std::expected<std::unique_ptr<ApListener>, WatchError> start(UniqueFd socket, std::uint16_t family,
                                                                      std::atomic<std::uint64_t>& counter);
  ~ApListener();  // wakes the thread and joins it
  ApListener(const ApListener&) = delete;
  ApListener& operator=(const ApListener&) = delete;

 private:
  ApListener(UniqueFd socket, UniqueFd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}
  void run(std::uint16_t family, std::atomic<std::uint64_t>& counter);

  UniqueFd socket_;
  UniqueFd wake_;  // an eventfd written to stop the thread
  std::jthread thread_;
};

// A socket subscribed to nl80211's "mlme" group, with the family's number.
struct MlmeSocket {
  UniqueFd fd;
  std::uint16_t family = 0;
};
std::expected<MlmeSocket, WatchError> open_mlme_socket();

// The process-wide watch: started once, the first time it is asked for with a Wi-Fi interface
// present; its result is remembered. A failed start logs one warning
// ("nl80211: no access point announcements: {}").
bool ap_watch_subscribe();
// The changes counted since the watch started.
std::uint64_t ap_watch_count();

}  // namespace tolvaran::platform::nl80211
