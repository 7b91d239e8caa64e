// The hourly prune of the history and the upload queue.
#include "tolvaran/agent/daemon/prune/history_prune.hpp"

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/daemon/tick_schedule.hpp"

namespace tolvaran::agent {

// Prunes the store once per period by age, and on a machine that is not enrolled also cuts the
// upload queue down to a fixed number of lines.
void HistoryPrune::step(store::Store& store, const PruneTerms& terms, double now) {
  if (!due(now, last_, period_s)) return;
  // Set before the work, so a prune that fails is logged and waits for the next period.
  last_ = now;
  const std::int64_t queue_days = terms.enrolled ? terms.queue_days : unenrolled_queue_days;
  if (auto pruned = store.prune(terms.history_days, queue_days, now); !pruned) {
    daemon_log()->error("store: prune: {}", pruned.error().text());
  }
  if (terms.enrolled) return;
  auto dropped = store.queue_trim(unenrolled_queue_keep);
  if (!dropped) {
    daemon_log()->error("store: queue_trim: {}", dropped.error().text());
  } else if (*dropped > 0) {
    daemon_log()->info("not enrolled: dropped {} oldest queued line(s)", *dropped);
  }
}

}  // namespace tolvaran::agent
