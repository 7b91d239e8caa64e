// The measurement daemon: one record owned by the measuring thread, built by `Daemon::build`,
// driven by `Daemon::run`, which calls `Daemon::tick` every half second until the run flag clears.
//
// The tick is a fixed sequence of steps, each running every tick or when its cadence is due. Each
// step is a member function of its own, so the subsystems that fill a step (the probe set, legs,
// journal, notices, speed checks, uploads …) each own one place in the order; a step with nothing
// to do yet has an empty body.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <array>
#include <map>
#include <span>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/config/settings.hpp"
#include "tolvaran/agent/daemon/updates/agent_updates.hpp"
#include "tolvaran/agent/daemon/away/away_periods.hpp"
#include "tolvaran/agent/daemon/away/clock_watch.hpp"
#include "tolvaran/agent/daemon/connect/panel_connect.hpp"
#include "tolvaran/agent/daemon/notices/desktop_notices.hpp"
#include "tolvaran/agent/daemon/enrolment/enrolment_watch.hpp"
#include "tolvaran/agent/daemon/following/route_follow.hpp"
#include "tolvaran/agent/daemon/leaving/leaving.hpp"
#include "tolvaran/agent/daemon/legs/legs.hpp"
#include "tolvaran/agent/daemon/minute_rows/minute_rows.hpp"
#include "tolvaran/agent/daemon/minute_rows/minute_window.hpp"
#include "tolvaran/agent/daemon/network_events/network_events.hpp"
#include "tolvaran/agent/daemon/network_identity/network_identity.hpp"
#include "tolvaran/agent/daemon/pass/pass_caches.hpp"
#include "tolvaran/agent/daemon/path_watch/path_watch.hpp"
#include "tolvaran/agent/daemon/notices/outage_notices.hpp"
#include "tolvaran/agent/daemon/open_events/open_events.hpp"
#include "tolvaran/agent/daemon/own_traffic/own_traffic_watch.hpp"
#include "tolvaran/agent/daemon/power/power_watch.hpp"
#include "tolvaran/agent/daemon/probe_set/probe_set.hpp"
#include "tolvaran/agent/daemon/prune/history_prune.hpp"
#include "tolvaran/agent/daemon/recent_points/recent_points.hpp"
#include "tolvaran/agent/daemon/speed_checks/speed_checks.hpp"
#include "tolvaran/agent/daemon/tick_schedule.hpp"
#include "tolvaran/agent/daemon/uploads/uploads.hpp"
#include "tolvaran/agent/daemon/following/vpn_exit.hpp"
#include "tolvaran/agent/daemon/wifi_link/wifi_link.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/leave/leave.hpp"
#include "tolvaran/agent/linkwatch/link_watch.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/platform/vpn_sighting.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/core/record/away.hpp"
#include "tolvaran/core/platform/context.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/core/wire/plan.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/core/wire/updateask.hpp"
#include "tolvaran/core/wire/vetting.hpp"
#include "tolvaran/model/recent.hpp"

namespace tolvaran::agent {

using RunFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr double never = -std::numeric_limits<double>::infinity();


// The run loop's pacing: a tick every `period` of the uptime clock from start to start, with at
// least `min_sleep` between ticks. `tick` gets the wall time of its pass; the loop reads the run
// flag before the first tick and after every sleep. The waits go through `clocks`.
inline constexpr double tick_period_s = 0.5;
inline constexpr double tick_min_sleep_s = 0.1;
void run_ticks(const clock::Source& clocks, const std::atomic<bool>& run, const std::function<void(double)>& tick);

class Daemon {
 public:
  // Loads or makes the identity, makes the real dependencies and restores the daemon. The error is
  // a sentence.
  static std::expected<std::unique_ptr<Daemon>, std::string> build(const config::AgentConfig& config,
                                                                   const StateDir& state_dir, RunFlag run,
                                                                   std::shared_ptr<tray::TrayShared> tray);
  // Opens the history and the identity and assembles the record around `deps`.
  static std::expected<std::unique_ptr<Daemon>, std::string> restore(const config::AgentConfig& config,
                                                                     const StateDir& state_dir,
                                                                     RunFlag run, Deps deps,
                                                                     std::shared_ptr<tray::TrayShared> tray);

  // Starts, ticks until the run flag clears, then stops; returns after the stop sequence.
  void run();
  // One pass of work at wall time `now`. Never fails: each step logs and handles its own failures.
  void tick(double now);
  // After the daemon did not watch from `from` to `to` (a sleep, a clock step, an absence): the
  // link watch, the legs and every network event end at `from`, watching resumes at `to`, and the
  // last VPN interval is forgotten, so nothing claims to have been observed across the gap.
  void end_watching(double from, double to);

 private:
  // The tests reach the parts below through it (tests/support/daemon_test_peer.hpp).
  friend class DaemonTestPeer;

  Daemon(config::AgentConfig config, StateDir state_dir, identity::Identity identity, store::Store store,
         Deps deps, RunFlag run, std::shared_ptr<tray::TrayShared> tray);

  bool enrolled() const { return enrolment_.enrolled(); }

  // ---- who and where ----
  const StateDir& state_dir() const { return state_dir_; }
  // The history; every part writes through it.
  store::Store& store() { return store_; }
  const store::Store& store() const { return store_; }

  // ---- the probe set ----
  // The daemon as the probe set sees it, for the probe set's steps taken where the daemon's own
  // view is not at hand: a rebuild, a restart, a plan offered or adopted.
  std::unique_ptr<ProbeSetView> probe_view();

  // ---- network identity ----
  // The fingerprint of a route salted with this computer's identity.
  std::optional<std::string> network_fingerprint(const platform::Route& r, const std::optional<std::string>& mac) const;
  // The network identity; else the fingerprint of `network_record`; none without either.
  std::optional<std::string> network_key() const;
  // A fresh public address from the reach check.
  void take_public_addr(const wire::PublicAddr& addr, double now);

  // The newest band-change event at or before `now`, cached for 60 s under one store generation.
  std::optional<double> last_band_change(double now);

  // ---- the tick's own ----
  bool paused() const { return schedule_.paused(); }

  // ---- power and departure ----
  // Puts the departure sink of the current enrolment (device id and sink address) into the power
  // context under its lock; none while not enrolled. Called after the enrolment changed.
  void replace_departure_sink();
  // Forgets every sample a gap or a clock step made incomparable: the router's series, every
  // internet and edge slot's series and phase series, the own traffic; the load phase goes idle.
  // The paired probe's series stay.
  void clear_series();
  // Adds `step` to every wall time kept for comparing with now (0 and infinities stay).
  void shift_wall_times(double step);

  // ---- legs and journal events ----
  // The state word of the legs, the pause, the probe set and the Wi-Fi link.
  StateWord leg_state_word() const { return path_.state_word(probes_, paused(), wifi_associated()); }
  // Whether the wall clock has reached the time watching resumed.
  bool watching_resumed(double now) const { return away_.watching_resumed(now); }

  // ---- minute rows and own traffic ----
  // The current network: none without a route or a gateway, or when no fingerprint can be made.
  std::optional<wire::Network> network_record() const;
  // The current link: Wi-Fi from the latest reading, else only its kind.
  wire::Link link_record() const;
  // False while the edge targets go through the tunnel or the network is a tether.
  bool edge_leg_usable() const;
  // The minute's refused probes: router, then edge, then internet slots, leaving out observed
  // ones, those without a probe and refusals counted as lost.
  std::vector<wire::BlockedProbe> minute_blocked() const;

  // ---- the two-second pass ----
  // For each seated internet slot, in probe-set order, its samples of the last `window` seconds.
  std::vector<std::vector<Sample>> internet_samples(double window, double now) const;

  // What a speed check starting now records of its surroundings.
  using SpeedCheckContext = agent::SpeedCheckContext;
  SpeedCheckContext speed_check_context(double now, bool asked) const;

  // ---- the Wi-Fi link watch ----
  // The route is on Wi-Fi and the link watch sees it associated.
  bool wifi_associated() const;
  // After a pass that read the link: a band change makes a speed check due 90 s later, unless
  // one runs or the last attempt is less than 900 s old.
  void band_change_check(double now);

  // ---- desktop notices ----
  // The outage a notice speaks of (`agent::current_outage` of the legs).
  std::optional<notices::Outage> current_outage() const { return agent::current_outage(path_.legs()); }
  // The notices that follow the live snapshot of a two-second pass: the quality alerts, then
  // the blocked probes, from the snapshot the tray was given.
  void notice_pass(double now, const tray::TraySnapshot& published);

  // ---- the version check and the self-update hand-over ----
  // Their steps as the tick runs them: a check started (or the one in flight looked at), a look
  // at the check in flight, and the install step.
  void start_version_check(double now);
  void version_check(double now);
  void install_step(double now);
  // The word the envelope carries about updates.
  wire::CanUpdate can_update_word();

  // ---- upload passes ----
  // The sink answered that it removed this device: finish as a completed leave does, answering
  // a leave in flight.
  void finish_leave_after_removal(const wire::WireError& error, double now);
  // The two halves of the tick's upload step: a pass started when one is due, and a look at the
  // pass in flight.
  void start_upload_pass(double now);
  void upload_round(double now);
  // The sink facts and upload state that the tray snapshot and the live file show.
  void fill_sink_facts(tray::TraySnapshot& snap, live::LiveUpload& upload, double now);
  // ---- enrolment while running ----
  // Rereads identity.json and the meta keys the enrolment left, when the tray asks and every 10 s
  // while not enrolled: makes the sink client, takes the stored plan, upload limits and upload
  // start, and points the departure announcement at the new sink. Nothing changes once enrolled
  // but the tray's sink summary, which is read afresh.
  void reload_enrolment(double now);
  // ---- leaving the sink ----
  bool leave_in_flight() const { return leaving_.in_flight(); }
  // After a successful leave: the sink's work dropped, a fresh identity, the upload state and the
  // update notice forgotten, the network caches cleared and the unenrolled pool plan taken.
  void forget_enrolment(double now);

  // ---- speed checks ----
  // The speed checks' step of the network block: the schedule, then a finished check's answer.
  void speed_check_step(double now);
  // The speed checks of the current network and VPN identity over the last 30 days, newest first.
  std::vector<score::SpeedCheck> speed_checks_here(double now);
  // The sighted tunnel's interface when the speed-test host's traffic goes through it.
  std::optional<std::string> tunnel_in_use() const;
  // The VPN identity of `tunnel_in_use` with the exit address of the kept public address.
  std::optional<std::string> vpn_identity() const;
  // The load floor from the speed checks of the network now in use.
  void refresh_load_floor(double now);
  // The speed check's state as live.json shows it, given the pass's state word.
  void speed_check_live(live::LiveContent& content, StateWord state) const;

  config::AgentConfig config_;
  StateDir state_dir_;
  store::Store store_;
  // The dependencies; the sink among them changes when the enrolment does or the sink moves.
  Deps deps_;
  RunFlag run_flag_;
  std::shared_ptr<tray::TrayShared> tray_;
  // The brand's home services a connect by sign-in may offer.
  std::vector<brand::HomeService> home_services_;

  // The clock check of the tick.
  ClockWatch clocks_;
  // Reads the awake clock and finds a gap or a step; a step moves the stored wall times at once.
  void read_clocks(double now);

  // ---- steps of the tick, in their order ----
  void tray_requests(double now);
  void poll_leave_worker(double now);
  void leave_requests(double now);
  void connect_steps(double now);
  void update_request(double now);
  void pause_and_resume(double now);
  void watch_clock(double now);
  void watch_away(double now);
  void panel_request(double now);
  void panel_notices(double now);
  void network_block(double now);
  void outage_notices(double now);
  void trim_notices();
  void two_second_pass(double now);

  // This computer's identity and its enrolment with a sink.
  EnrolmentWatch enrolment_;
  // The first tick's time, the pause, and the last-run times of the tick's own cadences.
  TickSchedule schedule_;
  // The own traffic and what one minute row keeps for the next and for the two-second pass.
  MinuteRows minute_rows_;
  // What the two-second pass keeps between passes, among it the file the last pass wrote.
  PassCaches pass_caches_;
  // The network events the journal holds open.
  OpenEvents events_;
  // The leg watches, refused sends, failing lookups, the reach check and the part-unreachable
  // watch.
  PathWatch path_;
  // The rest of the daemon as the path watches see them.
  class PathSide;
  // The away periods, the time watching resumed and the heartbeat.
  AwayPeriods away_;
  // The rest of the daemon as the away step sees it.
  class AwaySide;
  ProbeSet probes_;
  // The rest of the daemon as the probe set sees it.
  class ProbeSide;
  // The enrolment ended: the probe set takes the unenrolled pool plan, unconfirmed.
  void forget_probe_plan();
  DesktopNotices notices_;
  // Made with the daemon: its own system wall clock and the sink of the enrolment it started
  // with. `build` gives it the system's power notices; a daemon restored around other
  // dependencies has none and starts no power thread unless it is given some.
  PowerWatch power_;
  RecentPoints recent_;
  HistoryPrune prune_;
  WifiLink wifi_;
  MinuteWindow minute_window_;
  // The exit of the sighted VPN, from public addresses read through its tunnel.
  VpnExit vpn_exit_;
  RouteFollow follow_;
  // The rest of the daemon as the route following sees it.
  class FollowSide;
  NetworkIdentity network_;
  // The rest of the daemon as the network identity sees it.
  class IdentitySide;
  // A public address just read: the VPN's exit when it came through the sighted tunnel.
  void public_addr_seen(const wire::PublicAddr& addr);
  SpeedChecks speed_;
  // The rest of the daemon as the speed checks see it.
  class SpeedSide;
  Uploads uploads_;
  // The rest of the daemon as the upload passes see it.
  class UploadSide;
  // The version check and the self-update hand-over.
  AgentUpdates updates_;
  // The rest of the daemon as the version check and the self-update see it.
  class UpdateSide;
  // Connecting from the panel.
  PanelConnect connect_;
  // The rest of the daemon as connecting from the panel sees it.
  class ConnectSide;
  Leaving leaving_;
  // The rest of the daemon as a leave sees it.
  class LeaveSide;

  // ---- the two-second pass, in its order ----
  void own_traffic_level(const PassReading& r);
  void window_figures(PassReading& r);
  void surroundings(PassReading& r);
  void speed_reading(PassReading& r);
  void index_and_reasons(PassReading& r) const;
  void spark_and_events(PassReading& r);
  tray::TraySnapshot tray_snapshot(PassReading& r);
  void recent_points(double now);
  void minute_row(double now);
  void version_step(double now);
  void auto_update(double now);
  void prune(double now);
  void bench_step(double now);
  void upload_step(double now);

  // ---- the network block, in its order ----
  void follow_route(double now);
  void watch_vpn(double now);
  void watch_tether(double now);
  void read_gateway_mac(double now);
  void refused_sends(double now);
  void legs_and_outages(double now);
  void failing_lookups(double now);
  void reach_checks(double now);
  void part_unreachable(double now);
  void own_traffic(double now);
  void wifi_link_watch(double now);
  void network_change(double now);

  // ---- other daemon operations used here ----
  // Restarts the leg watches; open leg events are withdrawn at `withdrawal`.
  void reset_legs(double withdrawal, double now);
  void close_network_events(double at);
  void reset_link_watch(double at);
  void adopt_vpn(const VpnCandidate& candidate, double now);
  // Calls into the journal, the legs, the link watch, the reach check and the speed checks.
  void close_no_route_event(double now);
  void no_route_rule(double now);
  void close_vpn_event(double now);
  void open_vpn_event(double now);
  void set_far_profile();
  void link_watch_network_changed(double now);
  void network_change_event(std::optional<platform::IfaceKind> before, platform::IfaceKind now_kind, double now);
  bool speed_check_running() const { return speed_.running(); }
};

// The words of the status item that live.json repeats, from the snapshot the tray reads.
live::LiveTray live_tray(const tray::TraySnapshot& published);

// The body of the tray's "measurement" thread: builds the daemon and runs it. A build that fails
// logs "cannot start: {}" and clears the run flag; a built daemon sets `started` before it runs.
void measurement_thread(const config::AgentConfig& config, const StateDir& state_dir, RunFlag run,
                        std::shared_ptr<tray::TrayShared> tray, std::shared_ptr<std::atomic<bool>> started);

}  // namespace tolvaran::agent
