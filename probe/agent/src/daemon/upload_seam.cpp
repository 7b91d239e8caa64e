// What enrolment while running needs of the upload pass, until the pass itself lands here.
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/model/log.hpp"

namespace tolvaran::agent {

void Daemon::forget_sink_summary() {}

void Daemon::drop_pre_enrolment_lines(std::int64_t from, double) {
  auto dropped = store.queue_drop_before(from);
  if (!dropped) {
    log::get("tolvaran_agent::daemon")->error("store: queue_drop_before: {}", dropped.error().text());
  } else if (*dropped > 0) {
    log::get("tolvaran_agent::daemon")
        ->info("upload: {} queued record(s) measured before this computer was enrolled are not sent; they stay in "
               "the local history",
               *dropped);
  }
}

}  // namespace tolvaran::agent
