// Thread: called only on the daemon's measuring thread.
// The desktop notices of the daemon as one part that owns its state: the panel's switches, the
// notices sent (for live.json), the outage notice, the quality alerts and the blocked-probe
// notices with the record of what was told. The daemon calls its steps in the tick's order and
// hands it what it needs of the rest at that moment; it posts through the notifier it was given.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/daemon/legs/legs.hpp"
#include "tolvaran/agent/daemon/notices/blocked_notices.hpp"
#include "tolvaran/agent/daemon/notices/outage_notices.hpp"
#include "tolvaran/agent/daemon/notices/quality_alerts.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/store/store.hpp"

namespace tolvaran::agent {

// One notice posted, for the list of notices sent: a desktop notice, or a leg notice (which does
// not reach the desktop by itself; a trouble notice is one about a fault).
struct SentNotice {
  std::string title;
  std::string body;
  double at = 0.0;
  bool trouble = false;
};

// The notices sent that are kept.
inline constexpr std::size_t notices_kept = 32;

// What the notices of a two-second pass read of the rest of the daemon.
struct NoticePassFacts {
  bool paused = false;
  std::optional<notices::Outage> outage;  // the outage of the moment
  bool captive = false;
  std::optional<std::string> network;  // the network identity, else the route's fingerprint
  bool own_most = false;               // this computer's own traffic uses most of the line
  bool router_answers = false;         // the pass's router figures have a median
  bool internet_answers = false;       // … and its internet figures
};

// The outage a notice speaks of: the local leg's, else the far leg's, while its watcher reports
// it down; none otherwise.
std::optional<notices::Outage> current_outage(const Legs& legs);

class DesktopNotices {
 public:
  explicit DesktopNotices(std::shared_ptr<Notifier> notifier) : notifier_(std::move(notifier)) {}

  // What a run keeps: the switches (meta `notices`) and the blocked notices told (meta
  // `blocked-notices`). Missing or unreadable records give the defaults.
  void restore(store::Store& store);

  // The panel's `panel-notices.json`: taken whenever present, read and deleted; fresh switches are
  // kept and stored.
  void panel_file(const StateDir& state_dir, store::Store& store, double now);
  // The leg notices join the notices sent; the outage rules post to the desktop.
  void outage_step(std::vector<LegNotice>& leg_notices, const std::optional<notices::Outage>& current, bool paused,
                   double now);
  // Keeps the newest `notices_kept` notices sent.
  void trim();
  // After the two-second pass: the quality alerts, then the blocked-probe notices, from the
  // snapshot the tray was given.
  void pass(store::Store& store, const NoticePassFacts& facts, const tray::TraySnapshot& published, double now);
  // Posts a desktop notice and keeps it in the notices sent.
  void send(const std::string& title, const std::string& body, double now);

  const daemon_meta::NoticeSettings& switches() const { return settings_; }
  const std::vector<daemon_meta::Told>& told() const { return told_; }
  // The titles live.json shows: the newest notices sent, newest first.
  std::vector<std::string> newest_titles() const;

  void shift_wall(const WallShift& shift);

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  std::shared_ptr<Notifier> notifier_;
  daemon_meta::NoticeSettings settings_;
  std::vector<daemon_meta::Told> told_;
  std::deque<SentNotice> sent_;
  notices::OutageNotices outage_;
  notices::QualityAlerts quality_;
  notices::BlockedNotices blocked_;
};

}  // namespace tolvaran::agent
