// The away periods' step each tick: the departure the power thread announced, a return from an
// absence, an announcement withdrawn, and the heartbeat the next start reads.
#include "tolvaran/agent/daemon/away/away_periods.hpp"

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/daemon/prune/history_prune.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::agent {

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

}  // namespace tolvaran::agent
