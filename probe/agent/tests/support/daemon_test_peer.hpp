// The tests' way into a daemon: the subsystems it holds and the steps its tick runs, each one
// member forwarding to the daemon's own. A test writes `peer(d).probe_set()` where production
// code has only `Daemon`'s public face. The same `peer` opens a subsystem, held by a daemon or
// made alone, on what it keeps that only the tests read or place:
// `peer(peer(d).uploads()).retry_not_before()`.
#pragma once

#include <cstdint>
#include <deque>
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

 public:
  // ---- what a subsystem keeps ----
  class OfSpeedChecks {
   public:
    explicit OfSpeedChecks(const SpeedChecks& s) : s_(s) {}
    double last_attempt() const { return s_.last_attempt_; }
    const std::optional<double>& due() const { return s_.due_; }
    const std::optional<double>& ask() const { return s_.ask_; }
    const std::optional<SpeedChecks::AskAnswer>& ask_answer() const { return s_.ask_answer_; }
    const std::optional<std::string>& confirm_on() const { return s_.confirm_on_; }
    const std::optional<double>& deferred_since() const { return s_.deferred_since_; }
    const std::optional<double>& busy_wait_since() const { return s_.busy_wait_since_; }
    const std::optional<double>& started() const { return s_.started_; }
    const std::deque<CheckWindow>& ended_windows() const { return s_.windows_; }
    const std::optional<probe::content::ContentTest>& last_result() const { return s_.last_result_; }

   private:
    const SpeedChecks& s_;
  };

  class OfLeaving {
   public:
    explicit OfLeaving(Leaving& l) : l_(l) {}
    double last_request_file() const { return l_.last_request_file_; }
    // A leave in flight on `answer` for `asker`, as a request would have left it.
    void in_flight_on(Receiver<LeaveResult> answer, double started, LeaveAsker asker) const {
      l_.job_.emplace(Job<LeaveResult, LeaveAsker>{std::move(answer), started, std::move(asker), {}});
    }

   private:
    Leaving& l_;
  };

  class OfPanelConnect {
   public:
    explicit OfPanelConnect(PanelConnect& c) : c_(c) {}
    const std::optional<SignIn>& sign_in() const { return c_.sign_in_; }
    bool enrolling() const { return c_.job_.has_value(); }
    double last_request_file() const { return c_.last_request_file_; }
    // A sign-in pending as a request would have left it.
    void signing_in(SignIn sign_in) const { c_.sign_in_ = std::move(sign_in); }

   private:
    PanelConnect& c_;
  };

  class OfAgentUpdates {
   public:
    explicit OfAgentUpdates(AgentUpdates& u) : u_(u) {}
    const autoupdate::State& state() const { return u_.auto_state_; }
    const std::optional<wire::InstallDirective>& directive() const { return u_.directive_; }
    bool check_in_flight() const { return u_.check_.has_value(); }
    double last_check() const { return u_.last_check_; }
    double last_request_file() const { return u_.last_request_file_; }
    const std::optional<AgentUpdates::HandUpdate>& hand_update() const { return u_.hand_; }
    const std::optional<std::string>& request_id() const { return u_.request_id_; }
    std::optional<double> person_check() const { return u_.person_check_; }
    bool pending_offer() const { return u_.offered_.has_value() || u_.refusal_.has_value(); }
    // The check counts as asked at `at` with no answer pending, as one the sink never answered
    // leaves it.
    void checked_at(double at) const { u_.last_check_ = at; }
    // The updater counts as started at `at` for a person's update to `version`.
    void updater_started(std::string version, double at) const {
      u_.hand_ = AgentUpdates::HandUpdate{std::move(version), at};
    }
    // The next install step looks at the automatic decision, whatever the 30 s pace says.
    void look_at_next_step() const { u_.last_install_look_ = 0.0; }

   private:
    AgentUpdates& u_;
  };

  class OfUploads {
   public:
    explicit OfUploads(Uploads& u) : u_(u) {}
    const wire::UploadLimits& limits() const { return u_.limits_; }
    std::uint64_t batch_lines() const { return u_.batch_lines_; }
    std::uint32_t failures() const { return u_.failures_; }
    const std::optional<double>& failing_since() const { return u_.failing_since_; }
    std::uint64_t dropped_lines() const { return u_.dropped_lines_; }
    const std::optional<std::int64_t>& from_ts() const { return u_.from_ts_; }
    double last_pass_at() const { return u_.last_pass_at_; }
    double retry_not_before() const { return u_.retry_not_before_; }
    double retry_backoff_s() const { return u_.retry_backoff_s_; }
    const std::optional<std::string>& error() const { return u_.error_; }
    bool revoked() const { return u_.revoked_; }
    const std::optional<wire::NowOn>& now_on() const { return u_.now_on_; }
    const std::optional<Uploads::SinkMove>& pending_move() const { return u_.pending_move_; }
    // The pass in flight's start; none without one.
    std::optional<double> started() const { return u_.job_ ? std::optional(u_.job_->started) : std::nullopt; }
    // A move the sink asked for, as an earlier answer would have left it.
    void sink_move_pending(Uploads::SinkMove move) const { u_.pending_move_ = std::move(move); }
    // A pass in flight on `answer`, as `start_pass` would have left it.
    void in_flight_on(Receiver<UploadAnswer> answer, double started) const {
      u_.job_.emplace(Job<UploadAnswer, Uploads::Context>{std::move(answer), started, {}, {}});
    }

   private:
    Uploads& u_;
  };

  class OfMinuteRows {
   public:
    explicit OfMinuteRows(MinuteRows& m) : m_(m) {}
    // Own traffic busy since `at`.
    void busy_since(double at) const { m_.traffic_.busy_since = at; }
    const std::optional<VpnInterval>& last_vpn_interval() const { return m_.last_vpn_; }

   private:
    MinuteRows& m_;
  };

  class OfEnrolmentWatch {
   public:
    explicit OfEnrolmentWatch(EnrolmentWatch& e) : e_(e) {}
    // When identity.json was last reread; −∞: never.
    double last_reload() const { return e_.last_reload_; }
    // The enrolment held in memory as a test places it; identity.json is not touched.
    void hold(std::optional<std::string> device_id, std::optional<std::string> sink_url) const {
      e_.device_id_ = std::move(device_id);
      e_.sink_url_ = std::move(sink_url);
    }

   private:
    EnrolmentWatch& e_;
  };

  class OfWifiLink {
   public:
    explicit OfWifiLink(const WifiLink& w) : w_(w) {}
    // The watch itself.
    const linkwatch::LinkWatch& watch() const { return w_.watch_; }

   private:
    const WifiLink& w_;
  };

  class OfTickSchedule {
   public:
    explicit OfTickSchedule(const TickSchedule& t) : t_(t) {}
    const Cadences& cadences() const { return t_.last_; }

   private:
    const TickSchedule& t_;
  };

  class OfRouteFollow {
   public:
    explicit OfRouteFollow(const RouteFollow& f) : f_(f) {}
    // The speed-test host's traffic leaves through the tunnel; none when not known.
    const std::optional<bool>& content_through_tunnel() const { return f_.content_through_tunnel_; }

   private:
    const RouteFollow& f_;
  };

  class OfHistoryPrune {
   public:
    explicit OfHistoryPrune(const HistoryPrune& p) : p_(p) {}
    // When it last pruned; 0: never.
    double last() const { return p_.last_; }

   private:
    const HistoryPrune& p_;
  };

  class OfNetworkIdentity {
   public:
    explicit OfNetworkIdentity(const NetworkIdentity& n) : n_(n) {}
    const std::vector<daemon_meta::SameNetwork::Pair>& same_network_pairs() const { return n_.pairs_; }

   private:
    const NetworkIdentity& n_;
  };

  class OfPathWatch {
   public:
    explicit OfPathWatch(const PathWatch& p) : p_(p) {}
    bool refusals_as_lost() const { return p_.refusals_as_lost_; }
    const partial::PartWatch& part_watch() const { return p_.part_watch_; }

   private:
    const PathWatch& p_;
  };

  class OfDesktopNotices {
   public:
    explicit OfDesktopNotices(const DesktopNotices& n) : n_(n) {}
    const std::deque<SentNotice>& sent() const { return n_.sent_; }

   private:
    const DesktopNotices& n_;
  };

  class OfAwayPeriods {
   public:
    explicit OfAwayPeriods(const AwayPeriods& a) : a_(a) {}
    const away::AwayWatch& away_watch() const { return a_.watch_; }
    // The departure the previous run announced, as read at start.
    const std::optional<daemon_meta::Departed>& announced() const { return a_.announced_; }

   private:
    const AwayPeriods& a_;
  };

  class OfClockWatch {
   public:
    explicit OfClockWatch(ClockWatch& c) : c_(c) {}
    // Forgets the previous tick's readings: the next reading is taken as a first one. A test that
    // moves the wall clock without awake time passing calls it, so the move is no clock step.
    void forget_previous() const { c_.last_tick_.reset(); }

   private:
    ClockWatch& c_;
  };
};

inline DaemonTestPeer peer(Daemon& d) { return DaemonTestPeer(d); }
inline DaemonTestPeer peer(const std::unique_ptr<Daemon>& d) { return DaemonTestPeer(*d); }
inline DaemonTestPeer::OfSpeedChecks peer(const SpeedChecks& s) { return DaemonTestPeer::OfSpeedChecks(s); }
inline DaemonTestPeer::OfLeaving peer(Leaving& l) { return DaemonTestPeer::OfLeaving(l); }
inline DaemonTestPeer::OfPanelConnect peer(PanelConnect& c) { return DaemonTestPeer::OfPanelConnect(c); }
inline DaemonTestPeer::OfAgentUpdates peer(AgentUpdates& u) { return DaemonTestPeer::OfAgentUpdates(u); }
inline DaemonTestPeer::OfUploads peer(Uploads& u) { return DaemonTestPeer::OfUploads(u); }
inline DaemonTestPeer::OfMinuteRows peer(MinuteRows& m) { return DaemonTestPeer::OfMinuteRows(m); }
inline DaemonTestPeer::OfEnrolmentWatch peer(EnrolmentWatch& e) { return DaemonTestPeer::OfEnrolmentWatch(e); }
inline DaemonTestPeer::OfWifiLink peer(const WifiLink& w) { return DaemonTestPeer::OfWifiLink(w); }
inline DaemonTestPeer::OfTickSchedule peer(const TickSchedule& t) { return DaemonTestPeer::OfTickSchedule(t); }
inline DaemonTestPeer::OfRouteFollow peer(const RouteFollow& f) { return DaemonTestPeer::OfRouteFollow(f); }
inline DaemonTestPeer::OfHistoryPrune peer(const HistoryPrune& p) { return DaemonTestPeer::OfHistoryPrune(p); }
inline DaemonTestPeer::OfNetworkIdentity peer(const NetworkIdentity& n) { return DaemonTestPeer::OfNetworkIdentity(n); }
inline DaemonTestPeer::OfPathWatch peer(const PathWatch& p) { return DaemonTestPeer::OfPathWatch(p); }
inline DaemonTestPeer::OfDesktopNotices peer(const DesktopNotices& n) { return DaemonTestPeer::OfDesktopNotices(n); }
inline DaemonTestPeer::OfAwayPeriods peer(const AwayPeriods& a) { return DaemonTestPeer::OfAwayPeriods(a); }
inline DaemonTestPeer::OfClockWatch peer(ClockWatch& c) { return DaemonTestPeer::OfClockWatch(c); }

}  // namespace tolvaran::agent
