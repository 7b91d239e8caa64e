// The clock-and-away steps of the tick: gaps in watching, wall-clock steps, the departure the power
// thread announced, the away periods and withdrawn announcements it leads to, and the heartbeat;
// with the daemon's side of the power thread and of the stop.
#include <cmath>

#include <fmt/format.h>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::agent {
namespace {

}  // namespace

class Daemon::AwaySide final : public AwayView {
 public:
  explicit AwaySide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  StateDir state_dir() const override { return d_.state_dir_; }
  bool enrolled() const override { return d_.enrolled(); }
  std::int64_t queue_days() const override { return d_.config_.queue_days; }
  void end_watching(double from, double to) override { d_.end_watching(from, to); }
  void back_at(double now) override {
    d_.clear_series();
    d_.schedule_.restart(&Cadences::minute, now);
    d_.schedule_.restart(&Cadences::bench, now);
  }

 private:
  Daemon& d_;
};

// ---- steps 1 and 2: the awake reading and the clock check ----

// Read before the tick's first step: a wall-clock step moves every stored wall time before any
// step of this tick compares one with now or writes one from it, so a job polled early in the
// tick keeps the time it had left and a time written in this tick is not moved again.
void Daemon::read_clocks(double now) {
  clocks_.read(now, deps_.clock->awake());
  if (const std::optional<double> step = clocks_.step()) shift_wall_times(*step);
}

void Daemon::watch_clock(double now) {
  const std::optional<ClockWatch::Finding> found = clocks_.take_finding();
  if (!found) return;
  if (!found->step) {
    daemon_log()->info("not watching for {:.1f} s: connection events across it are withdrawn", found->gap);
  } else {
    daemon_log()->warn("the wall clock was set by {:+.1f} s: nothing measured across the step is compared with what came "
                   "after it",
                   *found->step);
    // The captive-portal and public-address record of this network was dated on the old clock.
    network_.forget_public_addr();
    path_.reset_reach();
  }
  end_watching(found->wall_before, now);
  clear_series();
}

void Daemon::shift_wall_times(double step) {
  const WallShift move{step};
  path_.shift_wall(move);
  network_.shift_wall(move);
  follow_.shift_wall(move);
  // The open events' starts do not move: they are the start times of stored rows, and the step's
  // end of watching closes those rows at the previous tick's time on the same clock.
  minute_window_.shift_wall(move);
  enrolment_.shift_wall(move);
  schedule_.shift_wall(move);
  minute_rows_.shift_wall(move);
  events_.shift_wall(move);
  away_.shift_wall(move);
  speed_.shift_wall(move);
  notices_.shift_wall(move);
  recent_.shift_wall(move);
  prune_.shift_wall(move);
  uploads_.shift_wall(move);
  updates_.shift_wall(move);
  connect_.shift_wall(move);
  leaving_.shift_wall(move);
  // The workers in flight keep the time they have left before they are given up.
  // Figures kept for a while and reused while fresh.
  pass_caches_.shift_wall(move);
}

void Daemon::clear_series() {
  probes_.clear_series();
  minute_rows_.clear_traffic();
}

// ---- steps 3 to 8: the announcement, the away watch and the heartbeat ----

void Daemon::watch_away(double now) {
  AwaySide side(*this);
  away_.step(side, power_.take_announced(), now, clocks_.awake_now());
}

// ---- the power thread and the stop ----

void Daemon::replace_departure_sink() { power_.enrolment_changed(enrolment_.device_id(), enrolment_.sink_url()); }

}  // namespace tolvaran::agent
