// The daemon's side of power events: the power thread started, the sink of the enrolment, the stop path.
#include "tolvaran/agent/daemon/power/power_watch.hpp"

#include <utility>

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/daemon/power/gasp_sender.hpp"

namespace tolvaran::agent {

PowerWatch::PowerWatch(const StateDir& state_dir, std::shared_ptr<const clock::Source> clock,
                       const std::optional<std::string>& device_id, const std::optional<std::string>& sink_url)
    : state_dir_(state_dir) {
  std::shared_ptr<const DepartureSink> sink = GaspSender::of(state_dir_, device_id, sink_url, clock);
  context_ = std::make_shared<PowerContext>(state_dir_, std::make_shared<DepartureSlot>(), std::move(clock),
                                            std::move(sink));
}

void PowerWatch::use(NoticesSource notices, JoinableStarter starter) {
  notices_ = std::move(notices);
  starter_ = std::move(starter);
}

void PowerWatch::start(const clock::Source& clocks) {
  registered_ = false;
  if (!notices_) return;
  std::shared_ptr<PowerContext> context = context_;
  auto started =
      PowerThread::start(notices_(), [context](DepartureWhy why) { (void)power_handler(*context, why); }, starter_);
  if (!started) {
    // Measuring goes on; only sleep and shutdown go unannounced.
    daemon_log()->warn("power: no thread for it ({}); sleep and shutdown are not announced", started.error().text());
    return;
  }
  thread_ = std::move(*started);
  const std::optional<bool> registered = thread_->wait_registered(clocks, answer_limit_s);
  registered_ = registered.value_or(false);
  // A thread that could not register has ended; one that has not answered yet is kept.
  if (registered && !*registered) thread_.reset();
}

void PowerWatch::enrolment_changed(const std::optional<std::string>& device_id,
                                   const std::optional<std::string>& sink_url) {
  context_->replace_sink(GaspSender::of(state_dir_, device_id, sink_url, context_->clock));
}

std::optional<Departure> PowerWatch::take_announced() {
  std::lock_guard hold(context_->departure_slot->lock);
  return std::exchange(context_->departure_slot->departure, std::nullopt);
}

void PowerWatch::depart() {
  {
    std::lock_guard hold(context_->departure_slot->lock);
    // A sleep or shutdown announced and not yet taken by a tick stays the departure on record.
    if (context_->departure_slot->departure) return;
  }
  (void)power_handler(*context_, DepartureWhy::agent_stop);
}

}  // namespace tolvaran::agent
