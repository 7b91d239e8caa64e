// Thread: the daemon's measuring thread and the power thread; the slot and the sink each sit behind their own lock.
// What a departure is and what the power thread shares with the stop path: the departure slot the
// tick takes, `departure.json`, and the sink of the current enrolment.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/record/away.hpp"
#include "tolvaran/agent/daemon/power/departure_sink.hpp"

namespace tolvaran::agent {

// Why the machine or the agent is leaving: the announcement kinds of the away watch.
using DepartureWhy = away::GaspKind;
// "sleep", "shutdown", "agent-stop".
std::string_view departure_word(DepartureWhy why);
// "the machine was going to sleep", "the machine was shutting down", "the agent was being stopped".
std::string_view departure_sentence(DepartureWhy why);

// A departure in progress or done: when (wall time) and why.
struct Departure {
  double at = 0.0;
  DepartureWhy why = DepartureWhy::sleep;
  friend bool operator==(const Departure&, const Departure&) = default;
};
// The departure announced and not yet taken by a tick.
struct DepartureSlot {
  std::mutex lock;
  std::optional<Departure> departure;
};

// What the power thread and the stop path share: the state directory, the departure slot, a wall
// clock of their own (the system clock; tests hand in a fake one), the departure sink of the
// current enrolment behind its lock, and the budget.
class PowerContext {
 public:
  static constexpr double budget = 1.5;

  PowerContext(StateDir state_dir, std::shared_ptr<DepartureSlot> departure_slot,
               std::shared_ptr<const clock::Source> clock, std::shared_ptr<const DepartureSink> sink,
               double budget_s = budget)
      : state_dir(std::move(state_dir)),
        departure_slot(std::move(departure_slot)),
        clock(std::move(clock)),
        budget_s(budget_s),
        sink_(std::move(sink)) {}

  // The sink a departure tells now (none: not enrolled).
  std::shared_ptr<const DepartureSink> sink() const;
  // Replaces the sink: on a new enrolment, and with none once the computer left its sink.
  void replace_sink(std::shared_ptr<const DepartureSink> sink);

  const StateDir state_dir;
  const std::shared_ptr<DepartureSlot> departure_slot;
  const std::shared_ptr<const clock::Source> clock;
  const double budget_s;

 private:
  mutable std::mutex sink_lock_;
  std::shared_ptr<const DepartureSink> sink_;
};

// How a departure ended.
struct DepartureOutcome {
  enum class Kind : std::uint8_t { told, out_of_time, network_gone, not_enrolled, could_not_record };
  Kind kind = Kind::told;
  std::string sentence;  // the failure of network_gone and could_not_record

  // "told the sink", "out of time, the sink will hear it on our return", "network gone ({}); the
  // sink hears it on our return", "not enrolled, nowhere to tell", "could not record it: {}".
  std::string words() const;
  friend bool operator==(const DepartureOutcome&, const DepartureOutcome&) = default;
};

// Records a departure now: the slot, then `departure.json` (the state directory made first); then,
// when enrolled and within the budget, the sink is told. A file that cannot be written ends it
// before the sink is asked.
DepartureOutcome depart(const PowerContext& context, DepartureWhy why);
// "<why sentence>: <outcome words> (<elapsed, two decimals> s)".
std::string departure_text(const DepartureOutcome& outcome, DepartureWhy why, double elapsed_s);
// `depart`, timed on the context's monotonic clock, with its `departure_text` logged at info.
DepartureOutcome power_handler(const PowerContext& context, DepartureWhy why);
// Removes `departure.json` from `state_dir`; any failure is ignored.
void remove_departure_file(const StateDir& state_dir);

}  // namespace tolvaran::agent
