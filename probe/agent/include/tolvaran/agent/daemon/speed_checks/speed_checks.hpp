// Thread: called only on the daemon's measuring thread.
// The speed checks as a part of the daemon that owns their state: the asks of the panel and the
// assistant, when a check is due and what makes it wait, be deferred or skipped, the check in
// flight on the "content-check" worker, taking its answer (discarded across a network or VPN
// change, stored as a test record, confirmed when low, retried once when failed), the windows of
// the checks that ended, the speed history of this network and the load floor that marks probe
// samples as loaded.
//
// What the checks need of the rest of the daemon (the network, the route, the legs, the own
// traffic, the store, the worker) they read through a `SpeedCheckView`, asked only when a step
// needs it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvaran/agent/daemon/job.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/probe/content.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/plan.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::agent {

// What a speed check starting now records of its surroundings.
struct SpeedCheckContext {
  std::optional<std::uint32_t> quiet_s;  // since own traffic was last busy; none before any sample
  std::optional<std::uint32_t> awake_s;  // since the run's first tick or the last gap in watching
  bool asked = false;
  friend bool operator==(const SpeedCheckContext&, const SpeedCheckContext&) = default;
};

// The rest of the daemon as the speed checks see it.
class SpeedCheckView {
 public:
  virtual ~SpeedCheckView() = default;

  virtual store::Store& store() = 0;
  // The plan's speed-check settings.
  virtual const wire::ContentCheckCfg& plan() const = 0;
  virtual bool paused() const = 0;
  // An outage on the router's or the far leg.
  virtual bool outage() const = 0;
  // The route the probe set was built for; none without one.
  virtual const std::optional<platform::Route>& route() const = 0;
  // There is a route and it is usable.
  virtual bool route_usable() const = 0;
  virtual bool all_sends_refused() const = 0;
  // When watching resumed after the last gap; none without one.
  virtual std::optional<double> watching_since() const = 0;
  // When the computer's own traffic was last busy.
  virtual double busy_since() const = 0;
  // Whether the link has settled for at least `settle_s`: always off Wi-Fi or without a route.
  virtual bool link_settled(double now, double settle_s) const = 0;
  // The route's path cost, asked of the machine now.
  virtual platform::Metered path_cost() = 0;
  // The current network; none without a route or a gateway, or when no fingerprint can be made.
  virtual std::optional<wire::Network> network() const = 0;
  // A network identity seen that differs from the one held is waiting to be confirmed.
  virtual bool identity_pending() const = 0;
  // The sighted tunnel's interface when the speed-test host's traffic goes through it.
  virtual std::optional<std::string> tunnel_in_use() const = 0;
  // The VPN identity of `tunnel_in_use` with the exit address of the kept public address.
  virtual std::optional<std::string> vpn_identity() const = 0;
  // The link's channel frequency.
  virtual std::optional<std::uint32_t> band_mhz() const = 0;
  // The newest band-change event at or before `now`.
  virtual std::optional<double> last_band_change(double now) = 0;
  virtual SpeedCheckContext context(double now, bool asked) const = 0;
  // For each seated internet slot, its samples of the last `span` seconds.
  virtual std::vector<std::vector<Sample>> internet_samples(double span, double now) const = 0;
  // The public address a check's trace named on network `fingerprint`.
  virtual void traced_address(const std::string& fingerprint, const wire::PublicAddr& addr) = 0;
  // Starts the check on its worker.
  virtual std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan plan) = 0;
  virtual const std::string& speed_test_host() const = 0;
};

class SpeedChecks {
 public:
  // After a route, VPN or public-address change, and after a band change: a check 90 s later.
  static constexpr double after_change_s = 90.0;
  // The Wi-Fi link must have settled this long before a check starts.
  static constexpr double link_settle_s = 60.0;
  // A check's window in the minute rows lasts this long past its answer.
  static constexpr double window_tail_s = 3.0;
  static constexpr double floor_minimum = 125'000.0;

  // The answer to an ask from the panel or the assistant.
  struct AskAnswer {
    live::CheckResult word = live::CheckResult::ok;
    double asked = 0.0;
    double at = 0.0;
    friend bool operator==(const AskAnswer&, const AskAnswer&) = default;
  };

  explicit SpeedChecks(StateDir state_dir)
      : state_dir_(std::move(state_dir)), request_path_(state_dir_.folder() / panel_files::request_file) {}

  // ---- restore and start ----
  // The last attempt as kept in the store (meta "last_content_ts"); 0: never.
  void restore(double last_attempt) { last_attempt_ = last_attempt; }
  // At the start of a run that never attempted a check: the start counts as one, and the first
  // check is due 90 s on.
  void first_run(double now);

  // ---- the steps of the tick ----
  // The request file of the panel or the assistant: taken and removed, then answered at once when
  // checks are off or the daemon is paused, else a check is due now unless one runs.
  void panel_request(SpeedCheckView& view, double now);
  // When enabled, starts a check that is due and may start; then takes a finished check's answer.
  void step(SpeedCheckView& view, double now);

  // ---- what other parts of the daemon tell ----
  // An ask taken at time `t` (the request's own time), with no answer yet.
  void asked(double t);
  // A check is due at `at`, whatever was due before.
  void due_at(double at) { due_ = at; }
  // The link watch saw the band change: a check 90 s later, unless one runs or the last attempt
  // is less than 900 s old.
  void band_changed(double now);
  // The load floor from the newest three checks of this network: a tenth of their middle download
  // figure in bytes per second, never below 125,000. Logged when it changes.
  void refresh_load_floor(SpeedCheckView& view, double now);

  // ---- what they give ----
  bool running() const { return job_.has_value(); }
  // Bytes per second of the own traffic from which probe samples count as loaded.
  double load_floor() const { return load_floor_; }
  // The speed checks of the current network and VPN identity over the last 30 days, newest
  // first; none without a network record, and a store error gives none. Served from a cache while
  // the store's generation, both keys and the last 60 s hold.
  std::vector<score::SpeedCheck> history_here(SpeedCheckView& view, double now);
  // The sizing hint (download, upload) the next check sizes its transfers by.
  std::pair<std::optional<double>, std::optional<double>> sizing(SpeedCheckView& view, double now);
  // The windows the minute row leaves out: the checks that ended within `kept_s` before `now`
  // (older ones are dropped here), then the running one up to 3 s past now.
  std::vector<CheckWindow> windows(double now, double kept_s);
  // The state as live.json shows it: `network` is the current one; `held` names what keeps an
  // asked check from starting (paused, an outage, no network), none when nothing does.
  void live(live::LiveContent& content, const std::optional<wire::Network>& network,
            std::optional<live::CheckWait> held) const;

  // Moves every kept wall time with a clock step; a check in flight keeps the time it has left.
  void shift_wall(const WallShift& shift);

 private:
  // The tests read what it keeps through `DaemonTestPeer`.
  friend class DaemonTestPeer;

  // What a check took at its start, for judging its answer.
  struct Start {
    std::optional<std::string> network;  // the network record's fingerprint
    std::optional<std::string> tunnel;   // `tunnel_in_use`
    SpeedCheckContext context;
    std::optional<std::uint32_t> band_mhz;  // the link's channel frequency
  };
  // The ping figures of the last successful check, with its network.
  struct WindowFigures {
    std::string network;
    probe::content::WindowPings pings;
  };
  struct HistoryCache {
    std::string network;
    std::optional<std::string> vpn;
    std::int64_t generation = 0;
    double at = 0.0;
    std::vector<score::SpeedCheck> checks;
  };
  struct MeteredKept {
    std::string iface;
    std::optional<platform::IpAddr> gateway;
    platform::IfaceKind kind = platform::IfaceKind::other;
    double at = 0.0;
    platform::Metered answer = platform::Metered::undetermined;
  };

  static bool enabled(const SpeedCheckView& view);
  void answer_ask(live::CheckResult word, double now);
  void schedule(SpeedCheckView& view, double now);
  void start(SpeedCheckView& view, double now);
  void take_answer(SpeedCheckView& view, double now);
  void failed(const std::optional<std::string>& failure, double now);
  store::Result<std::vector<score::SpeedCheck>> history(SpeedCheckView& view, const std::string& fingerprint,
                                                        double now);
  std::optional<score::SpeedReading> speed_figure(SpeedCheckView& view, double now);
  // Whether the route is metered: the path cost, asked again when the route changed or after
  // 60 s; a tether counts as metered.
  bool metered(SpeedCheckView& view, double now);
  // What a check started at `started` is compared with: the Speed figure of the other checks of
  // this network, else the median of their downloads; none without earlier checks.
  std::optional<double> low_reference(SpeedCheckView& view, double started, double now);
  bool is_low(SpeedCheckView& view, const probe::content::ContentTest& result, double started, double now);
  // A normal download while the Speed figure still rests on earlier low ones: (the Speed figure,
  // the reference) when it does.
  std::optional<std::pair<double, double>> rests_on_low(SpeedCheckView& view,
                                                        const probe::content::ContentTest& result, double now);
  // Schedules a confirming check within 600 s on `network` after a low or low-resting result.
  void confirm_if_low(SpeedCheckView& view, const probe::content::ContentTest& result, double started,
                      const std::string& network, double now);

  StateDir state_dir_;
  std::filesystem::path request_path_;  // the panel's ask, looked for every tick
  double last_attempt_ = 0.0;              // the last check started or skipped; 0: never
  std::optional<double> due_;              // a set time the next check is due at
  std::optional<double> deferred_since_;   // a due check first waited for the link to settle
  std::optional<double> busy_wait_since_;  // a due check first waited for the own traffic
  bool metered_logged_ = false;            // the metered skip was logged in this spell
  bool retry_pending_ = false;             // the last check failed; its one retry is due
  std::optional<std::string> confirm_on_;  // the network on which the next check confirms a low one
  std::optional<double> ask_;              // the `t` of a pending ask
  std::optional<AskAnswer> ask_answer_;
  std::optional<Job<probe::content::ContentTest, Start>> job_;
  std::optional<double> started_;    // the running check's start
  std::deque<CheckWindow> windows_;  // checks that ended, (start, end)
  std::optional<probe::content::ContentTest> last_result_;
  std::optional<WindowFigures> last_window_;
  std::optional<HistoryCache> history_cache_;
  std::optional<MeteredKept> metered_kept_;
  double load_floor_ = floor_minimum;
};

}  // namespace tolvaran::agent
