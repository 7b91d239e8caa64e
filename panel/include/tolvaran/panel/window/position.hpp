// Remembering where the person left the window: each move of theirs is sent, as an
// `anchor::Saved`, over an unbounded channel to the thread "position", which writes
// `panel-position.json` once the window has stood still for a quarter of a second, so that a
// whole drag costs one write. The next panel opens there (see `place_window`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/panel/window/rect.hpp"

namespace tolvaran::panel::anchor {

// How long the window must stand still before its position is written.
inline constexpr std::chrono::milliseconds quiet_period{250};

// The receiving end of the positions, as `remember_position` waits on it.
class Positions {
 public:
  virtual ~Positions() = default;
  // The next position; none once the channel is closed and empty.
  virtual std::optional<Saved> next() = 0;
  // The next position if one comes before `deadline` on the channel's clock; none when the time
  // runs out first or the channel is closed and empty.
  virtual std::optional<Saved> next_before(clock::Instant deadline) = 0;
};

// The channel between the window's move handler and the position thread: unbounded, so a send
// never blocks the window's thread; any number of senders, one receiver. Waits run on `clock`.
class PositionChannel final : public Positions {
 public:
  explicit PositionChannel(const clock::Source& clock) : clock_(clock) {}
  PositionChannel(const PositionChannel&) = delete;
  PositionChannel& operator=(const PositionChannel&) = delete;

  // Queues `p` for the receiver; dropped once the channel is closed or has no receiver.
  void send(Saved p);
  // No more positions: the receiver takes what is queued, then `next` gives none.
  void close();
  // The receiver is gone (or never started): what is queued and what is sent later is dropped.
  void drop_receiver();

  std::optional<Saved> next() override;
  std::optional<Saved> next_before(clock::Instant deadline) override;

 private:
  const clock::Source& clock_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Saved> queue_;
  bool closed_ = false;
  bool receiving_ = true;
};

// The sending end, as the panel shares it with the window's move handler.
class PositionSender {
 public:
  explicit PositionSender(std::shared_ptr<PositionChannel> channel) : channel_(std::move(channel)) {}
  void send(Saved p) const { channel_->send(p); }

 private:
  std::shared_ptr<PositionChannel> channel_;
};

// The body of the thread "position": takes a position, waits for the window to stand still for
// `quiet_period` (each further position replaces it and starts the wait again, a close ends it),
// writes the last one compactly to `panel-position.json` (atomically, replacing, without a flush;
// a failure is logged as a warning and not retried), and starts over; returns once the channel is
// closed and empty.
void remember_position(Positions& positions, const StateDir& state, const clock::Source& clock);

// The channel and its thread, started together. Closing (or destroying) it writes a position that
// is still in its quiet period, then joins the thread.
class PositionMemory {
 public:
  // Starts the thread; when it cannot be started, logs the warning and drops every position.
  PositionMemory(StateDir state, const clock::Source& clock);
  ~PositionMemory() { close(); }
  PositionMemory(const PositionMemory&) = delete;
  PositionMemory& operator=(const PositionMemory&) = delete;

  std::shared_ptr<PositionSender> sender() const { return std::make_shared<PositionSender>(channel_); }
  // Whether the thread is running.
  bool started() const { return thread_.joinable(); }
  // Closes the channel and waits for the thread to end; once only.
  void close();

 private:
  std::shared_ptr<PositionChannel> channel_;
  std::thread thread_;
};

}  // namespace tolvaran::panel::anchor
