// Thread: the daemon's measuring thread.
// Power events and the departure announcement.
//
// Before the computer sleeps or powers off, and when the agent stops, the daemon records why and
// when it is leaving: `departure.json` in the state directory and the shared `DepartureSlot` the
// tick takes. When enrolled it also tells the sink, within a budget of 1.5 s from the start of the
// departure, with one "away" line (the gasp) sent from a short "gasp" thread.
//
// The power thread ("power-linux") registers for the platform's power notices and runs
// `power_handler` before it lets each announced change go ahead. Every piece here shares only the
// `PowerContext`, whose slot and sink each sit behind their own lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/power.hpp"
#include "tolvaran/agent/daemon/power/power_context.hpp"
#include "tolvaran/agent/daemon/power/power_thread.hpp"

namespace tolvaran::agent {

// The daemon's side of power events: the departure slot and the context that the power thread
// shares with the stop path, and the power thread while it runs. Where its notices come from and
// how its thread starts are its dependencies: without a source of notices no thread is started.
class PowerWatch {
 public:
  using NoticesSource = std::function<std::unique_ptr<platform::PowerNotices>()>;
  // How long `start` waits for the thread to tell whether it registered.
  static constexpr double answer_limit_s = 5.0;

  // Departures are dated by `clock` (the system's wall clock in the agent, whatever clock the
  // daemon runs on) and told to the sink of the enrolment (`device_id`, `sink_url`).
  PowerWatch(const StateDir& state_dir, std::shared_ptr<const clock::Source> clock,
             const std::optional<std::string>& device_id, const std::optional<std::string>& sink_url);

  // Where the power thread gets its notices, and how it is started.
  void use(NoticesSource notices, JoinableStarter starter = start_joinable);
  // Starts the power thread and waits on `clocks` until it told whether it registered. A thread
  // that cannot be started (logged once) or cannot register leaves measuring without power
  // notices; one that has not answered in time is kept.
  void start(const clock::Source& clocks);
  // Points departures at the sink of the current enrolment; none while not enrolled.
  void enrolment_changed(const std::optional<std::string>& device_id, const std::optional<std::string>& sink_url);
  // The departure the power thread announced since the last look, taken out of the slot.
  std::optional<Departure> take_announced();
  // The stop path: an agent-stop departure, unless a sleep or shutdown announced is still untaken.
  void depart();

  // The thread registered for power notices.
  bool registered() const { return registered_; }
  // The thread runs (registered, or not answered yet).
  bool running() const { return thread_ != nullptr; }
  const PowerContext& context() const { return *context_; }

 private:
  StateDir state_dir_;
  std::shared_ptr<PowerContext> context_;
  NoticesSource notices_;
  JoinableStarter starter_ = start_joinable;
  bool registered_ = false;
  std::unique_ptr<PowerThread> thread_;
};

}  // namespace tolvaran::agent
