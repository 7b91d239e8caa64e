// The tests' way into a daemon: the subsystems it holds and the steps its tick runs, each one
// member forwarding to the daemon's own. A test writes `peer(d).probe_set()` where production
// code has only `Daemon`'s public face.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/agent/daemon/daemon.hpp"

namespace tolvaran::agent {

class DaemonTestPeer {
 public:
  explicit DaemonTestPeer(Daemon& d) : d_(d) {}

  // ---- what the daemon holds ----
  bool enrolled() const { return d_.enrolled(); }
  EnrolmentWatch& enrolment() const { return d_.enrolment_; }
  store::Store& store() const { return d_.store_; }
  Deps& deps() const { return d_.deps_; }
  const std::shared_ptr<tray::TrayShared>& tray() const { return d_.tray_; }
  // A test may list home services of its own.
  std::vector<brand::HomeService>& home_services() const { return d_.home_services_; }
  ProbeSet& probe_set() const { return d_.probes_; }
  RouteFollow& route_follow() const { return d_.follow_; }
  NetworkIdentity& network_identity() const { return d_.network_; }
  const VpnExit& vpn_exit() const { return d_.vpn_exit_; }
  TickSchedule& tick_schedule() const { return d_.schedule_; }
  // A daemon restored around fake dependencies starts no power thread unless the test gives it
  // power notices.
  PowerWatch& power_watch() const { return d_.power_; }
  const HistoryPrune& history_prune() const { return d_.prune_; }
  const AwayPeriods& away_periods() const { return d_.away_; }
  // A test that moves the wall clock without awake time passing makes it forget the previous
  // tick, so the move is no clock step.
  ClockWatch& clock_watch() const { return d_.clocks_; }
  const PathWatch& path_watch() const { return d_.path_; }
  const OpenEvents& open_events() const { return d_.events_; }
  MinuteRows& minute_rows() const { return d_.minute_rows_; }
  // The file the last two-second pass wrote.
  const std::optional<live::LiveFile>& last_live() const { return d_.pass_caches_.last_live(); }
  WifiLink& wifi_link() const { return d_.wifi_; }
  const DesktopNotices& desktop_notices() const { return d_.notices_; }
  AgentUpdates& agent_updates() const { return d_.updates_; }
  Uploads& uploads() const { return d_.uploads_; }
  Leaving& leaving() const { return d_.leaving_; }
  PanelConnect& panel_connect() const { return d_.connect_; }
  SpeedChecks& speed_checks() const { return d_.speed_; }

  // ---- what it works out ----
  std::unique_ptr<ProbeSetView> probe_view() const { return d_.probe_view(); }
  std::optional<std::string> network_fingerprint(const platform::Route& r, const std::optional<std::string>& mac) const {
    return d_.network_fingerprint(r, mac);
  }
  std::optional<std::string> network_key() const { return d_.network_key(); }
  std::optional<double> last_band_change(double now) const { return d_.last_band_change(now); }
  bool paused() const { return d_.paused(); }
  StateWord leg_state_word() const { return d_.leg_state_word(); }
  bool watching_resumed(double now) const { return d_.watching_resumed(now); }
  std::optional<wire::Network> network_record() const { return d_.network_record(); }
  wire::Link link_record() const { return d_.link_record(); }
  SpeedCheckContext speed_check_context(double now, bool asked) const { return d_.speed_check_context(now, asked); }
  bool wifi_associated() const { return d_.wifi_associated(); }
  std::optional<notices::Outage> current_outage() const { return d_.current_outage(); }
  wire::CanUpdate can_update_word() const { return d_.can_update_word(); }
  bool leave_in_flight() const { return d_.leave_in_flight(); }
  std::optional<std::string> tunnel_in_use() const { return d_.tunnel_in_use(); }
  void speed_check_live(live::LiveContent& content, StateWord state) const { d_.speed_check_live(content, state); }

  // ---- steps of the tick, taken one at a time ----
  void take_public_addr(const wire::PublicAddr& addr, double now) const { d_.take_public_addr(addr, now); }
  void notice_pass(double now, const tray::TraySnapshot& published) const { d_.notice_pass(now, published); }
  void start_version_check(double now) const { d_.start_version_check(now); }
  void version_check(double now) const { d_.version_check(now); }
  void install_step(double now) const { d_.install_step(now); }
  void finish_leave_after_removal(const wire::WireError& error, double now) const {
    d_.finish_leave_after_removal(error, now);
  }
  void start_upload_pass(double now) const { d_.start_upload_pass(now); }
  void upload_round(double now) const { d_.upload_round(now); }
  void reload_enrolment(double now) const { d_.reload_enrolment(now); }
  void speed_check_step(double now) const { d_.speed_check_step(now); }
  void refresh_load_floor(double now) const { d_.refresh_load_floor(now); }

 private:
  Daemon& d_;
};

inline DaemonTestPeer peer(Daemon& d) { return DaemonTestPeer(d); }
inline DaemonTestPeer peer(const std::unique_ptr<Daemon>& d) { return DaemonTestPeer(*d); }

}  // namespace tolvaran::agent
