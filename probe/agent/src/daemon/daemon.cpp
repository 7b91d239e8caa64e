// The daemon's construction, its run loop and its stop.
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/state_dir.hpp"

namespace tolvaran::agent {
namespace {

// Departures read the system's wall clock, whatever clock the daemon was given.
std::shared_ptr<const clock::Source> system_wall_clock() {
  // The aliasing constructor with an empty owner gives a pointer that owns nothing: the system
  // clock is never deleted through it, however many copies are made and dropped.
  return std::shared_ptr<const clock::Source>(std::shared_ptr<void>(), &clock::system());
}

}  // namespace

// Ticks are paced by the monotonic clock, so a step of the wall clock, which the tick itself is
// given, does not change the rhythm. Rest is the period less the time the tick took, but at least
// the minimum: with a period of 1 s and a minimum of 0.1 s, a 0.3 s tick rests 0.7 s and a 1.5 s
// tick rests 0.1 s. Missed ticks are not made up. The flag is read between ticks, so a stop waits
// for the current tick and its rest.
void run_ticks(const clock::Source& clocks, const std::atomic<bool>& run, const std::function<void(double)>& tick) {
  while (run.load()) {
    const clock::Instant start = clocks.mono();
    tick(clocks.wall());
    const clock::Instant end = clocks.mono();
    const double took = std::chrono::duration<double>(end - start).count();
    const double rest = std::max(tick_period_s - took, tick_min_sleep_s);
    clock::sleep_until(clocks, end + probe::seconds_to_duration(rest));
  }
}

// Members are initialised in the order the class declares them, not the order written here.
// notices_ reads deps_, and power_ reads state_dir_ and enrolment_, so those must be declared
// ahead of their readers; the parameters themselves have been moved from by then.
Daemon::Daemon(config::AgentConfig config, StateDir state_dir, identity::Identity identity,
               store::Store store, Deps deps, RunFlag run, std::shared_ptr<tray::TrayShared> tray)
    : config_(std::move(config)),
      state_dir_(std::move(state_dir)),
      store_(std::move(store)),
      deps_(std::move(deps)),
      run_flag_(std::move(run)),
      tray_(std::move(tray)),
      enrolment_(std::move(identity)),
      notices_(deps_.notifier),
      power_(state_dir_, system_wall_clock(), enrolment_.device_id(), enrolment_.sink_url()),
      recent_(state_dir_),
      speed_(state_dir_) {}

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::build(const config::AgentConfig& config,
                                                                  const StateDir& state_dir, RunFlag run,
                                                                  std::shared_ptr<tray::TrayShared> tray) {
  auto identity = identity::Identity::load_or_create(state_dir);
  if (!identity) return std::unexpected(identity.error().text());
  Deps deps = make_system_deps(*identity, make_https_transfer(transfer_user_agent()));
  auto daemon = restore(config, state_dir, std::move(run), std::move(deps), std::move(tray));
  if (daemon) (*daemon)->power_.use(platform::system_power_notices);
  return daemon;
}

void Daemon::run() {
  const clock::Source& clocks = *deps_.clock;
  daemon_log()->info("power: sleep and shutdown are announced to the sink before they happen");
  power_.start(clocks);

  const double now = clocks.wall();
  probes_.rebuild(*probe_view(), RouteAsk::now());
  schedule_.restart(&Cadences::minute, now);
  schedule_.restart(&Cadences::bench, now);

  if (const std::optional<std::string>& sink_url = enrolment_.sink_url(); sink_url && sink_url->starts_with("http://")) {
    daemon_log()->warn("sink {} is plain http: uploads are signed but NOT encrypted (development only)", *sink_url);
  }
  daemon_log()->info("{} agent {} started; enrolled: {}; probe config v{}", config::brand_pack().name,
                 build::agent_version, enrolled() ? "true" : "false", probes_.plan().version);
  daemon_log()->info("state directory: {}", state_dir_.folder().string());
  if (!enrolled()) {
    daemon_log()->warn(
        "not enrolled: measuring locally only; enrol with \"tolvaran-agent --state-dir {} enrol --code XXXX-XXXX "
        "--sink <url>\"",
        state_dir_.folder().string());
  }
  start_version_check(now);
  speed_.first_run(now);

  run_ticks(clocks, *run_flag_, [this](double at) { tick(at); });

  daemon_log()->info("stopping");
  // The departure is announced while the rest of the daemon still stands, before the probes are
  // stopped.
  power_.depart();
  probes_.stop();
  std::error_code ignored;
  // The error is dropped on purpose: a live file that is absent or cannot be removed must not
  // disturb the stop.
  std::filesystem::remove(state_dir_ / StateDir::live, ignored);
}

// On a failed build the shared run flag is cleared, so whoever else watches it stops too, and
// started is left untouched. That is why run is handed to build as a copy while tray is moved.
// started is set before run(), which returns only once the daemon stops.
void measurement_thread(const config::AgentConfig& config, const StateDir& state_dir, RunFlag run,
                        std::shared_ptr<tray::TrayShared> tray, std::shared_ptr<std::atomic<bool>> started) {
  auto daemon = Daemon::build(config, state_dir, run, std::move(tray));
  if (!daemon) {
    log::get("tolvaran_agent::tray::platform")->error("cannot start: {}", daemon.error());
    run->store(false);
    return;
  }
  started->store(true);
  (*daemon)->run();
}

}  // namespace tolvaran::agent
