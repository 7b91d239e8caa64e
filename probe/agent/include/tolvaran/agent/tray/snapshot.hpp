// What the status item and the measuring thread share.
//
// The daemon builds a whole `TraySnapshot` every 2 seconds and publishes it; the tray copies it
// at least once a second and computes every text, the mark and its menu from the copy. The tray
// asks the daemon for things through `TrayRequests` (pause, quit, reload the enrolment, leave,
// update now), and the daemon hands a leave asked from the tray back as its outcome. The three
// parts sit in one `TrayShared` block, each behind its own lock; no code holds two of them at
// once, and nothing but a copy, a flag write or a move happens under a lock.
//
// A failure under a lock (an allocation that throws while copying) never stops either side: a
// copy of the snapshot gives the default snapshot, a write is dropped, and the requests read as
// unset.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::tray {

// The tunnel the probes take.
struct VpnPath {
  std::string iface;         // the tunnel interface
  std::uint64_t via = 0;     // scored probes routed through the tunnel
  std::uint64_t probed = 0;  // scored probes in all; the path is partial when `via` is less

  friend bool operator==(const VpnPath&, const VpnPath&) = default;
};

// The newest counted speed figures, as the tray shows them. The daemon fills it from the
// scoring model's reading (its `checks` become `tests`, `counts_for_the_index` becomes
// `counts`) and adds when the newest counted check ran.
struct SpeedReading {
  std::optional<double> down_mbps;
  std::optional<double> up_mbps;
  std::optional<double> at;               // when the newest counted check ran, Unix seconds
  std::optional<double> usual_down_mbps;  // the usual download on this network
  std::optional<double> score;            // the speed pillar, 0..100
  std::uint64_t tests = 0;                // how many checks the figures are taken from
  bool counts = false;                    // the figures are confirmed and count for the index

  friend bool operator==(const SpeedReading&, const SpeedReading&) = default;
};

// This computer's own traffic beside the line.
// The same record live.json carries.
using OwnTraffic = live::LiveOwnTraffic;

// The daemon's reading for the tray. Times are Unix seconds, latencies milliseconds; an absent
// figure is an empty optional. The default value is what the tray sees before the first
// publish: no state, not enrolled, no index.
struct TraySnapshot {
  double at = 0.0;    // wall time the daemon built this reading; 0 until the first one
  std::optional<StateWord> state;  // none before the first reading
  std::optional<std::int64_t> index;  // the quality index 0..100, absent while not scored
  std::optional<score::Band> band;    // the level of `index`
  bool has_reading = false;           // a current latency reading is held
  std::optional<double> near_ms;      // median, this computer to the router
  std::optional<double> isp_ms;       // median, router to the provider's edge (edge instrument only)
  std::optional<double> far_ms;       // median of the far leg
  std::optional<double> round_trip_ms;
  std::optional<double> near_p95_ms;  // 95th percentiles over the window the index scored
  std::optional<double> isp_p95_ms;
  std::optional<double> far_p95_ms;
  bool wifi = false;             // the near leg crosses Wi-Fi
  bool tether = false;           // on a phone hotspot
  bool through_vpn = false;      // the scored probes leave through a tunnel
  bool router_unprobed = false;  // the router is not measured (as opposed to silent)
  std::optional<VpnPath> vpn;
  bool checks_paused = false;                 // speed checks paused (hotspot or metered)
  std::optional<std::string> check_failure;   // failure key of a recent failed speed check
  std::optional<double> loss;                 // packet loss of the live window, 0..1
  std::optional<score::LocalLoss> local_loss;
  std::optional<double> outage_since;
  std::optional<double> lookups_failing_since;
  std::optional<probe::dns_check::Finding> lookups_cause;
  std::optional<double> part_unreachable_since;
  std::optional<double> captive_since;
  std::int32_t tz_offset_s = 0;  // offset from UTC for every "HH:MM"
  SpeedReading speed;
  std::vector<std::optional<double>> spark;  // sparkline buckets, oldest first; empty = no minute row
  std::optional<score::LagParts> lag;
  std::uint64_t drops = 0;    // in the sparkline window
  std::uint64_t outages = 0;  // in the sparkline window
  std::optional<double> last_event_at;
  std::optional<double> responsiveness;  // pillars, 0..100
  std::optional<double> reliability;
  std::optional<std::string> wifi_band;  // "2.4 GHz", "5 GHz" or "6 GHz"
  bool checking = false;                 // a speed check runs now
  std::optional<score::PressureState> pressure;  // busy or congested; none while clear
  std::optional<OwnTraffic> own_traffic;
  bool enrolled = false;
  std::optional<double> last_upload_at;
  std::optional<std::string> tenant;
  std::optional<std::string> badge;
  std::optional<std::string> network_words;
  std::optional<std::string> dashboard_url;  // only once it passed the dashboard address checks
  std::optional<std::string> device_id;
  std::optional<std::string> sink_url;
  std::optional<update::UpdateNotice> update_notice;
  bool paused = false;
  bool update_required = false;  // the sink no longer accepts this version
  bool not_accepted = false;     // the sink refuses this device's uploads
  std::optional<leave::Removal> removal;
  std::optional<std::string> sink_unreachable;  // from the 4th failed upload in a row
  bool leaving = false;
  std::optional<std::string> router_blocked;    // names the refusal of the router probes
  std::optional<std::string> internet_blocked;  // names the refusal of the internet probes
  std::optional<std::string> updated;           // a short line about the agent's own last update

  friend bool operator==(const TraySnapshot&, const TraySnapshot&) = default;
};

// The tray's requests to the daemon.
struct TrayRequests {
  std::optional<double> paused_until;  // pause measuring until this wall time
  bool quit = false;                   // stop the daemon and the program; stays set once seen
  bool reload = false;                 // reread the identity and enrolment now
  bool leave = false;                  // leave the sink now
  bool update_now = false;             // start the self-update now

  friend bool operator==(const TrayRequests&, const TrayRequests&) = default;
};

// What the daemon's tick takes from the requests in one go: `reload` is cleared as it is taken;
// `quit` stays set.
struct TickRequests {
  std::optional<double> paused_until;
  bool quit = false;
  bool reload = false;
};

class TrayShared {
 public:
  // A block with the default snapshot, no requests and no leave outcome, shared by the tray and
  // the daemon.
  static std::shared_ptr<TrayShared> make();

  // ---- the snapshot ----
  // A copy of the latest snapshot; the default snapshot when copying fails.
  TraySnapshot snapshot() const noexcept;
  // Replaces the snapshot whole (the daemon's publish).
  void publish(TraySnapshot next) noexcept;
  // Changes fields of the shared snapshot in place (the tray after enrolling through its own
  // dialog). `edit` works on a copy that replaces the snapshot only when it returns normally, so a
  // throwing edit changes nothing. False when nothing was written.
  template <class F>
  bool edit_snapshot(F&& edit) noexcept {
    try {
      std::lock_guard lock(snapshot_mutex_);
      TraySnapshot next = snapshot_;
      edit(next);
      snapshot_ = std::move(next);
      return true;
    } catch (...) {
      return false;
    }
  }
  // Sets `leaving` in the shared snapshot.
  void set_leaving(bool leaving) noexcept;

  // ---- the requests, set by the tray ----
  void request_quit() noexcept;
  void pause_until(double until) noexcept;  // the menu's "Pause 1 h" passes now + 3600 s
  void resume() noexcept;
  // A confirmed leave: sets `leave`, then `leaving` in the snapshot (one lock after the other), so
  // the menu shows the leave at once.
  void request_leave() noexcept;
  void request_update_now() noexcept;
  void request_reload() noexcept;

  // ---- the requests, taken by the daemon ----
  // A copy of the requests, nothing cleared; unset when copying fails.
  TrayRequests requests() const noexcept;
  // The tick's one look: `paused_until`, `quit` and `reload`, clearing `reload`.
  TickRequests take_tick() noexcept;
  // Whether a leave was asked, clearing it.
  bool take_leave() noexcept;
  // Whether an update now was asked, clearing it.
  bool take_update_now() noexcept;

  // ---- the outcome of a leave asked from the tray ----
  // Replaces any outcome still waiting.
  void put_leave_outcome(leave::Outcome outcome) noexcept;
  // The waiting outcome, leaving none behind.
  std::optional<leave::Outcome> take_leave_outcome() noexcept;

 private:
  TrayShared() = default;

  mutable std::mutex snapshot_mutex_;
  TraySnapshot snapshot_;
  mutable std::mutex requests_mutex_;
  TrayRequests requests_;
  std::mutex outcome_mutex_;
  std::optional<leave::Outcome> leave_outcome_;
};

}  // namespace tolvaran::tray
