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

#include "tolvaran/agent/config/settings.hpp"
#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/core/wire/plan.hpp"

namespace tolvaran::agent {

using RunFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr double never = -std::numeric_limits<double>::infinity();

// A departure in progress or done: when, and why ("sleep", "shutdown" or "agent-stop").
struct Departure {
  double at = 0.0;
  std::string why;
};
struct DepartureSlot {
  std::mutex lock;
  std::optional<Departure> departure;
};

// Where a departure is announced: made only when enrolled with a non-empty sink address.
struct GaspSender {
  std::filesystem::path state_dir;
  std::string device_id;
  std::string sink_url;
  static std::optional<GaspSender> of(const std::filesystem::path& state_dir, const identity::Identity& identity);
};

// What the power thread and the stop sequence share for announcing a departure.
struct PowerContext {
  std::filesystem::path state_dir;
  std::shared_ptr<DepartureSlot> departure_slot;
  std::shared_ptr<const clock::Source> wall;
  std::optional<GaspSender> sink;
  double budget_s = 1.5;
};

// Last-run times of the cadences; 0 and −∞ both mean never, so each is due at the first tick.
struct Cadences {
  double enrol_reload = never;
  double leave_file = never;
  double connect_file = never;
  double update_file = never;
  double two_second = 0.0;
  double recent = 0.0;
  double minute = 0.0;
  double bench = 0.0;
  double prune = 0.0;
  double version_check = 0.0;
  double upload = 0.0;
};

// A cadence of period `period` is due when now − last ≥ period.
constexpr bool due(double now, double last, double period) { return now - last >= period; }

// One notice posted, for the list of notices sent.
struct SentNotice {
  std::string key;
  double at = 0.0;
};

// One instrument of the plan with its running probe, if any.
struct InstrumentSlot {
  std::string key;
  std::optional<probe::ProbeHandle> handle;
  probe::SeriesRef series = probe::make_series();
};

// How many queued lines a computer that is not enrolled keeps.
inline constexpr std::int64_t unenrolled_queue_keep = 6320;
// The notices sent that are kept.
inline constexpr std::size_t notices_kept = 32;
// Days of queued lines kept when not enrolled.
inline constexpr std::int64_t unenrolled_queue_days = 3;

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
                                                                   const std::filesystem::path& state_dir, RunFlag run,
                                                                   std::shared_ptr<tray::TrayShared> tray);
  // Opens the history and the identity and assembles the record around `deps`.
  static std::expected<std::unique_ptr<Daemon>, std::string> restore(const config::AgentConfig& config,
                                                                     const std::filesystem::path& state_dir,
                                                                     RunFlag run, Deps deps,
                                                                     std::shared_ptr<tray::TrayShared> tray);

  // Starts, ticks until the run flag clears, then stops; returns after the stop sequence.
  void run();
  // One pass of work at wall time `now`. Never fails: each step logs and handles its own failures.
  void tick(double now);
  // Stops every running probe of the probe set and leaves its place empty; slots stay.
  void stop_probes();
  // Restarts the leg watches; open leg events are withdrawn at `withdrawal`.
  void reset_legs(double withdrawal, double now);

  bool enrolled() const { return device_id.has_value() && sink_url.has_value(); }

  // ---- who and where ----
  config::AgentConfig config;
  std::filesystem::path state_dir;
  identity::Identity identity;
  std::optional<std::string> device_id;
  std::optional<std::string> sink_url;
  store::Store store;
  Deps deps;
  RunFlag run_flag;
  std::shared_ptr<tray::TrayShared> tray;

  // ---- the plan and the probe set ----
  wire::ProbeConfig probe_config = wire::ProbeConfig::default_plan();
  std::optional<probe::ProbeHandle> router_probe;
  std::optional<probe::ProbeHandle> paired_probe;
  std::vector<InstrumentSlot> internet_slots;
  std::vector<InstrumentSlot> edge_slots;

  // ---- the tick's own ----
  std::optional<double> first_tick_at;
  bool paused = false;
  std::optional<double> paused_until;  // the tray's latest ask
  Cadences last;
  std::deque<SentNotice> notices_sent;
  double last_content_ts = 0.0;
  std::optional<double> next_content_due;

  // ---- power and departure ----
  std::shared_ptr<DepartureSlot> departure_slot = std::make_shared<DepartureSlot>();
  std::optional<PowerContext> power_context;
  bool power_thread = false;  // the power thread registered for notifications

  Daemon(config::AgentConfig config, std::filesystem::path state_dir, identity::Identity identity, store::Store store,
         Deps deps, RunFlag run, std::shared_ptr<tray::TrayShared> tray);

 private:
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
  void speed_checks(double now);

  // ---- other daemon operations used here ----
  void reload_enrolment(double now);
  void close_network_events(double at);
  void reset_link_watch(double at);
  void rebuild_probes(double now);
  void restart_probes(double now);
  void start_version_check(double now);
  void depart(double now);
};

// The body of the tray's "measurement" thread: builds the daemon and runs it. A build that fails
// logs "cannot start: {}" and clears the run flag; a built daemon sets `started` before it runs.
void measurement_thread(const config::AgentConfig& config, const std::filesystem::path& state_dir, RunFlag run,
                        std::shared_ptr<tray::TrayShared> tray, std::shared_ptr<std::atomic<bool>> started);

}  // namespace tolvaran::agent
