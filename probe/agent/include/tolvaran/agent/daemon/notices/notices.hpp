// Thread: called only on the daemon's measuring thread.
// Desktop notices: the switches the panel sets, the outage notice and its recovery, the quality
// alerts of the four slots and the notices about probes this computer blocks.
//
// Each kind of notice is a plain record with one `step` that takes what the daemon saw at `now`
// and gives the notices to post; the daemon gathers the inputs, posts through its notifier and
// stores what must survive a restart. Nothing here reads a clock or the store by itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::agent::notices {

using verdict::TitleBody;

// ---- the panel's switches ----

inline constexpr std::string_view panel_file_name = panel_files::notices_file;
inline constexpr std::uint64_t panel_file_cap = panel_files::request_cap;
// How stale, and how far in the future, a panel file may be dated.
inline constexpr double panel_stale_s = 600.0;
inline constexpr double panel_ahead_s = 60.0;

// The panel's file: its kind ("notices"), the three switches and when it was written.
using PanelNotices = panel_files::Notices;

// The switches a panel file's text sets at `now`: none unless it reads, its kind is "notices",
// its time is finite, at most 600 s old and at most 60 s ahead.
std::optional<daemon_meta::NoticeSettings> panel_switches(std::string_view text, double now);

// The switches as live.json and meta `notices` carry them.
live::NoticeSwitches switches_of(const daemon_meta::NoticeSettings& settings);

// The form of alert index 0 to 10 from the built-in rulebook; an index past 10 is a caller's
// fault and gives the last form.
const verdict::NoticeForm& notice_form(std::size_t index);

// ---- outages ----

inline constexpr double outage_notice_after_s = 120.0;
inline constexpr double outage_notice_spacing_s = 1800.0;

// An outage a notice may speak of: since when the leg has been down and the leg's words.
struct Outage {
  double since = 0.0;
  std::string title;
  std::string body;
  friend bool operator==(const Outage&, const Outage&) = default;
};

// The recovery's body: "{body} It was down for {minutes} min."; the minutes rounded, at least 1.
std::string recovery_body(std::string_view body, double down_s);

struct OutageNotices {
  std::optional<Outage> pending;  // the outage whose notice was shown
  double last_at = 0.0;           // when the last outage notice was shown

  // The notices to post at `now` for the outage of the moment (none: no outage is current).
  std::vector<TitleBody> step(const std::optional<Outage>& current, bool switched_on, bool paused, double now);
  void shift_wall(const WallShift& shift);
};

// ---- quality alerts ----

inline constexpr std::size_t slot_count = 4;
inline constexpr std::array<double, slot_count> hold_s{600.0, 900.0, 300.0, 300.0};
inline constexpr double alert_spacing_s = 14400.0;
inline constexpr double recovery_wait_s = 120.0;
inline constexpr double pass_gap_s = 6.0;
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

// ---- blocked probes ----

inline constexpr double blocked_notice_after_s = 900.0;
inline constexpr double blocked_again_after_s = 86400.0;
inline constexpr std::size_t told_kept = 64;

// Keeps the `told_kept` records told last (by their time); true when some were dropped.
bool keep_newest_told(std::vector<daemon_meta::Told>& told);

// The two texts of each block (router, internet).
TitleBody blocked_notice(daemon_meta::NoticeBlock block);

// One block as one pass sees it: refused now, and whether its leg answers.
struct BlockReading {
  bool blocked = false;
  bool answering = false;
};

struct BlockedNotices {
  std::array<std::optional<double>, 2> since{};  // router, internet
  std::optional<double> last_pass;

  struct Outcome {
    std::vector<TitleBody> notices;  // router before internet
    bool changed = false;            // `told` changed and is to be stored
  };
  // One pass over the router's block, then the internet's, against the records already told.
  Outcome step(std::vector<daemon_meta::Told>& told, const std::array<BlockReading, 2>& blocks,
               const std::optional<std::string>& network, double now);
  void shift_wall(const WallShift& shift);
};

}  // namespace tolvaran::agent::notices
