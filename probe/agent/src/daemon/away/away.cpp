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
  const std::filesystem::path& state_dir() const override { return d_.state_dir_; }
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

void ClockWatch::read(double now, double awake) {
  awake_now_ = awake;
  finding_.reset();
  const std::optional<std::pair<double, double>> previous = std::exchange(last_tick_, std::pair{now, awake});
  if (!previous) return;
  const auto [wall_before, awake_before] = *previous;
  const double gap = awake - awake_before;
  if (gap > watch_gap_s) {
    finding_ = Finding{wall_before, gap, std::nullopt};
    return;
  }
  const double step = (now - wall_before) - gap;
  if (std::fabs(step) <= wall_step_s) return;
  finding_ = Finding{wall_before, gap, step};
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

void AwayPeriods::restore(std::optional<double> last_alive, std::optional<daemon_meta::Departed> announced) {
  announced_ = std::move(announced);
  std::optional<std::pair<away::GaspKind, double>> gasp;
  if (announced_) gasp = std::pair{announced_->kind(), announced_->at};
  watch_ = away::AwayWatch::seeded(last_alive, gasp);
}

void AwayPeriods::step(AwayView& view, const std::optional<Departure>& taken, double now, double awake) {
  // 3. The departure the power thread announced since the last tick.
  if (taken) watch_.gasp(taken->why, taken->at);
  const bool was_announced = watch_.gasp_kind().has_value();

  // 4. Alive now.
  const std::optional<double> alive_before = watch_.last_alive();
  const double settled_before = watch_.settled_at();
  const std::optional<away::Return> back = watch_.alive_at(now, awake);
  if (!back && watch_.settled_at() > settled_before) {
    // An absence too short to record: what was watched still ends where it began.
    view.end_watching(alive_before.value_or(now), now);
  }

  // 5. An announced departure that did not happen: the row its gasp opened at the sink is withdrawn.
  if (const std::optional<away::Withdrawn> withdrawn = watch_.take_withdrawn()) {
    daemon_log()->info("{}; the row the gasp opened is withdrawn", away::withdrawal_detail(withdrawn->kind));
    remove_departure_file(view.state_dir());
    const EventRecord record = away::withdrawal_record(withdrawn->kind, withdrawn->at);
    if (auto queued = view.store().queue_push(record.ts, record.to_json()); !queued) {
      daemon_log()->error("store: queue_push (withdrawal): {}", queued.error().text());
    }
  }

  // 6. Back from an absence.
  if (back) {
    const std::string_view word = away::reason(back->cause);
    const std::string_view detail = away::detail(back->cause);
    daemon_log()->info("away for {:.0f} s ({}); connection events suppressed for the next {:.0f} s", back->end - back->start,
                   word, suppressed_s);
    const EventRecord record = back->record();
    const std::int64_t ended = record.ended_ts.value_or(record.ts + 1);
    if (auto stored = view.store().put_away(record.ts, ended, detail); !stored) {
      daemon_log()->error("store: put_away: {}", stored.error().text());
    } else {
      const bool is_enrolled = view.enrolled();
      const std::int64_t days = is_enrolled ? view.queue_days() : unenrolled_queue_days;
      const double horizon = is_enrolled ? static_cast<double>(view.queue_days()) * 86400.0 : unenrolled_horizon_s;
      if (back->end - horizon > back->start) {
        daemon_log()->info(
            "the absence began more than {} days ago, which is past the sink's replay horizon; kept in the local "
            "history, not queued",
            days);
      } else if (auto queued = view.store().queue_away(record.ts, ended, word, detail); !queued) {
        daemon_log()->error("store: queue_away: {}", queued.error().text());
      }
    }
    view.back_at(now);
    view.end_watching(back->start, now);
  }

  // 7. The announcement was consumed: its file goes.
  if (was_announced && !watch_.gasp_kind()) remove_departure_file(view.state_dir());

  // 8. The heartbeat the next start reads.
  if (now - heartbeat_at_ >= heartbeat_period_s) {
    heartbeat_at_ = now;
    const std::string text = json::format_f64_plain(watch_.last_alive().value_or(now));
    if (auto written = view.store().meta_set(store::meta_key::last_alive, text); !written) {
      daemon_log()->warn("store: heartbeat: {}", written.error().text());
    }
  }
}

// ---- the power thread and the stop ----

void Daemon::replace_departure_sink() { power_.enrolment_changed(enrolment_.device_id(), enrolment_.sink_url()); }

}  // namespace tolvaran::agent
