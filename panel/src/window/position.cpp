/*
 * Carries window positions from the sender to a thread that writes them to disk, so that sending
 * never waits for a file. The writer takes one position, lets newer ones replace it until a quiet
 * period passes, and then saves the last. Closing the channel lets the writer finish what is
 * queued before it ends. When there is no writer, the receiving side is dropped and positions are
 * discarded.
 */
#include "tolvaran/panel/window/position.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "tolvaran/base/files.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::panel::anchor {

namespace {

// The caller must hold the queue's lock.
std::optional<Saved> pop(std::deque<Saved>& queue) {
  if (queue.empty()) return std::nullopt;
  const Saved p = queue.front();
  queue.pop_front();
  return p;
}

}  // namespace

void PositionChannel::send(Saved p) {
  {
    const std::lock_guard guard(lock_);
    if (closed_ || !receiving_) return;
    queue_.push_back(p);
  }
  // Notified after unlocking, so the woken thread does not run straight into a held lock.
  arrived_.notify_all();
}

void PositionChannel::close() {
  {
    const std::lock_guard guard(lock_);
    closed_ = true;
  }
  arrived_.notify_all();
}

// Without a reader the queue would only grow, so it is emptied and later sends are ignored.
void PositionChannel::drop_receiver() {
  const std::lock_guard guard(lock_);
  receiving_ = false;
  queue_.clear();
}

// Nothing comes back only when the channel is closed and its queue is empty; positions queued
// before the close are still handed out.
std::optional<Saved> PositionChannel::next() {
  std::unique_lock held(lock_);
  arrived_.wait(held, [&] { return closed_ || !queue_.empty(); });
  return pop(queue_);
}

// Nothing here means that the deadline passed or the channel closed, and the caller cannot tell
// which.
std::optional<Saved> PositionChannel::next_before(clock::Instant deadline) {
  std::unique_lock held(lock_);
  while (queue_.empty() && !closed_ && clock_.mono() < deadline) clock_.wait_until(arrived_, held, deadline);
  return pop(queue_);
}

void remember_position(Positions& positions, const StateDir& state, const clock::Source& clock) {
  while (std::optional<Saved> position = positions.next()) {
    // Each newer position restarts the wait. With a quiet period of 1 s, positions at 0, 0.6 and
    // 1.2 s give one write at about 2.2 s. A close ends the wait early, and the last position is
    // still written.
    while (const std::optional<Saved> further = positions.next_before(clock.mono() + quiet_period)) {
      position = further;
    }
    // Rewritten at every drag and read only by the next panel: no flush.
    if (auto written = statefile::write_atomic(state / StateDir::panel_position, position->to_json(),
                                               statefile::WriteMode{.replace = true, .flush = false});
        !written) {
      log::get("tolvaran_panel")->warn("panel: could not remember where the window was left: {}", written.error().text());
    }
  }
}

PositionMemory::PositionMemory(StateDir state, const clock::Source& clock)
    : channel_(std::make_shared<PositionChannel>(clock)) {
  try {
    // The thread holds its own share of the channel but only a reference to the clock, which must
    // therefore outlive it.
    thread_ = std::thread([channel = channel_, state = std::move(state), &clock] {
      ::pthread_setname_np(::pthread_self(), "position");
      remember_position(*channel, state, clock);
      channel->drop_receiver();
    });
  } catch (const std::system_error& e) {
    channel_->drop_receiver();
    log::get("tolvaran_panel")
        ->warn("panel: no position thread ({}); a moved window will open under the icon next time", e.code().message());
  }
}

void PositionMemory::close() {
  // Closing has to come before the join, or the thread would wait for positions forever.
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvaran::panel::anchor
