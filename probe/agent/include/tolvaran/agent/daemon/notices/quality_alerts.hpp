// Thread: called only on the daemon's measuring thread.
// The quality alerts of the four slots and their recoveries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvaran/agent/daemon/notices/notices.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"

namespace tolvaran::agent::notices {

// ---- quality alerts ----

inline constexpr std::size_t slot_count = 4;
inline constexpr std::array<double, slot_count> hold_s{600.0, 900.0, 300.0, 300.0};
inline constexpr double alert_spacing_s = 14400.0;
inline constexpr double recovery_wait_s = 120.0;
inline constexpr double gate_fresh_s = 60.0;
inline constexpr double gate_watched_s = 3600.0;

// The slot an alert index belongs to.
std::size_t slot_of(std::size_t index);

// The alert index of a reading: from its verdict kind and its flags; none for a kind that is
// not alerted.
std::optional<std::size_t> alert_index(const tray::TraySnapshot& s);

enum class Phase : std::uint8_t { idle, alerted, gone };

struct AlertSlot {
  std::optional<double> since;  // since when the slot's case holds
  Phase phase = Phase::idle;
  double gone_since = 0.0;  // while `gone`
  std::size_t form = 0;     // the index last alerted
  friend bool operator==(const AlertSlot&, const AlertSlot&) = default;
};

// What one alert pass sees.
struct AlertReading {
  bool suspended = false;               // paused, an outage, a captive portal or a state that says it all
  std::optional<std::string> network;   // the network identity
  std::optional<std::size_t> index;     // the alert index of the moment
  daemon_meta::NoticeSettings switches;
  bool own_most = false;                // this computer's own traffic uses most of the line
  std::optional<std::string> websites_body;  // the lookup finding's alert, for index 8
};

// The watched seconds of the history at the time of asking; none when the store cannot say.
using WatchedAsk = std::function<std::optional<double>()>;

struct QualityAlerts {
  std::array<AlertSlot, slot_count> slots{};
  std::map<std::pair<std::size_t, std::string>, double> alert_times;  // (slot, network) → last alert
  std::optional<std::pair<double, bool>> history_gate;                // (answered at, allowed)
  std::optional<std::string> network;                                 // the slots' network
  std::optional<double> last_pass;

  std::vector<TitleBody> step(const AlertReading& reading, double now, const WatchedAsk& watched);
  void idle_all();
  void shift_wall(const WallShift& shift);

 private:
  bool gate(double now, const WatchedAsk& watched);
};

}  // namespace tolvaran::agent::notices
