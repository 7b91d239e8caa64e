// The Wi-Fi link watch: the computer's Wi-Fi readings, taken at most once a second while the
// default route is on Wi-Fi, turned into journal events about the link itself: losing and
// regaining the association, roaming to another access point, moving between bands, changing
// channel, and a sustained fall of the transmit rate under load. It also keeps the current link
// for the minute rows and the speed checks, and the recent signal strengths for recent.json.
//
// Everything runs on the measuring thread inside the tick; nothing here is stored across runs (a
// disassociation or rate drop left open when the agent stops is closed by the store's orphan
// handling at the next start). Log target "tolvaran_agent::linkwatch".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/wifi.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/recent.hpp"

namespace tolvaran::agent::linkwatch {

// ---- texts of the link events ----

// "2.4 GHz" below 4900 MHz, "5 GHz" below 5955 MHz, else "6 GHz".
std::string band_name(std::uint32_t mhz);
// A compact duration: the seconds rounded (halves away from zero), at least 1; "{} s" below a
// minute, "{} min" below an hour, else "{} h {} min".
std::string duration_text(double seconds);
// The number with a true minus sign (U+2212) in front of a negative one.
std::string signed_number_text(std::int64_t n);
// " · {old} → {new} dBm", or empty when either is absent.
std::string rssi_change_text(std::optional<std::int32_t> old_dbm, std::optional<std::int32_t> new_dbm);
// "Connected", then the band and the transmit rate in whole Mbit/s where known, joined by " · ".
std::string connected_text(const platform::WifiReading& reading);

// A point event: opened "info" on the local leg at `at` and closed at once.
void record_link_event(store::Store& store, EventKind kind, std::string_view detail, double at);

// Whether a reading shows an association: it names an access point or has a signal.
bool shows_association(const platform::WifiReading& reading);

// ---- the signal history ----

// The (time, RSSI) of every reading that had a signal, oldest first, the last 1800 s.
inline constexpr double signal_history_s = 1800.0;
using SignalHistory = std::vector<recent::SignalReading>;
// Appends one reading and drops the entries older than now − 1800 s from the front.
void add_signal(SignalHistory& history, double now, std::int32_t rssi_dbm);

// ---- the watch ----

// The figures of the rules.
inline constexpr double read_period_s = 1.0;
inline constexpr std::uint32_t misses_to_disassociate = 5;
inline constexpr double traffic_floor_bps = 25000.0;  // receive plus transmit, bytes per second
inline constexpr double peak_decay = 0.998;           // per reading
inline constexpr double peak_floor_mbps = 100.0;      // no drop is judged below this peak
inline constexpr double drop_share = 0.4;
inline constexpr double recovery_share = 0.6;
inline constexpr double drop_hold_s = 10.0;
inline constexpr double roam_gap_shown_s = 1.5;

inline constexpr std::string_view stopped_watching_detail =
    "Disconnected · the agent stopped watching before it came back, so how long is not known";

class LinkWatch {
 public:
  // One pass of the tick at `now` on the current default route. `traffic_bps` is the
  // interface's receive plus transmit rate in bytes per second (0 when absent). Gives true when
  // it read the link (at most once a second, and only on a Wi-Fi route).
  bool pass(store::Store& store, Machine& machine, SignalHistory& signal_history,
            const std::optional<platform::Route>& route, double traffic_bps, double now);

  // Closes the rate drop and an open disassociation (with the "stopped watching" detail) at `at`
  // and forgets everything: the watch starts again as if nothing had been seen.
  void reset(store::Store& store, double at);
  // Closes an open rate-drop event at `at`; the drop in progress is forgotten in any case.
  void close_rate_drop(store::Store& store, double at);
  // Closes an open disassociation at `at` with "Disconnected · {duration of gap}{rssi_text}".
  void close_disassociation(store::Store& store, double at, double gap, std::string_view rssi_text);
  // The link went away and came back between two readings: a closed "disassociate" event from
  // the sighting before this one (`previous_seen`, now when none) to now, then an "associate".
  void rejoined(store::Store& store, const platform::WifiReading& previous_reading,
                std::optional<double> previous_seen, const platform::WifiReading& reading, double now);

  // Associated and not declared gone.
  bool associated() const { return current.has_value() && !disassociated; }
  // A transmit-rate drop is a candidate or has its event open.
  bool rate_drop_in_progress() const { return drop_since.has_value(); }

  std::optional<double> last_seen;          // the last reading that showed an association
  std::optional<double> drop_since;         // the rate first fell below 40 % of the peak
  std::optional<double> drop_low;           // Mbit/s, lowest since `drop_since`
  std::optional<std::int64_t> rate_drop_event;
  std::optional<std::int64_t> disassociation_event;
  std::optional<double> settled_since;      // the last change of association
  std::optional<double> band_changed_at;    // taken by the daemon after each pass that read
  std::optional<platform::WifiReading> previous;  // the last associated reading; kept while gone
  std::optional<platform::WifiReading> current;   // the current link; none once declared gone
  double peak_rate = 0.0;                   // Mbit/s, slowly decaying
  double last_read = 0.0;
  std::uint32_t misses = 0;
  bool disassociated = false;

 private:
  // When the open disassociation began (its event's start).
  std::optional<double> disassociated_at;

  void miss(store::Store& store, double now);
  // Steps after an association was read; `old_previous` and `old_last_seen` as they were.
  bool association_change(store::Store& store, const std::optional<platform::WifiReading>& old_previous,
                           std::optional<double> old_last_seen, const platform::WifiReading& reading, double now);
  void rate_drop(store::Store& store, const platform::WifiReading& reading, double traffic_bps, double now);
};

}  // namespace tolvaran::agent::linkwatch
