// The departure: the slot, `departure.json`, the sink told within the budget, and the log line.
#include "tolvaran/agent/daemon/power/power_context.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {

// Records a departure, tells the sink about it within a time budget and words the result for the
// log. `power_handler` times `depart`, which fills the slot in memory, then writes the file, and
// only then turns to the sink with the time that is left. An unreachable sink therefore costs
// neither record. The slot and the sink have separate locks, and neither is held while the sink is
// being told.
std::string_view departure_word(DepartureWhy why) { return away::reason(why); }
std::string_view departure_sentence(DepartureWhy why) { return away::detail(why); }

// ---- the context ----

std::shared_ptr<const DepartureSink> PowerContext::sink() const {
  // The caller gets its own share, so a sink replaced in the middle of an announcement lives until
  // that announcement returns.
  std::lock_guard hold(sink_lock_);
  return sink_;
}

void PowerContext::replace_sink(std::shared_ptr<const DepartureSink> sink) {
  std::lock_guard hold(sink_lock_);
  sink_ = std::move(sink);
}

// ---- the departure ----

std::string DepartureOutcome::words() const {
  switch (kind) {
    case Kind::told: return "told the sink";
    case Kind::out_of_time: return "out of time, the sink will hear it on our return";
    case Kind::network_gone: return fmt::format("network gone ({}); the sink hears it on our return", sentence);
    case Kind::not_enrolled: return "not enrolled, nowhere to tell";
    case Kind::could_not_record: return fmt::format("could not record it: {}", sentence);
  }
  return {};
}

DepartureOutcome depart(const PowerContext& context, DepartureWhy why) {
  using Kind = DepartureOutcome::Kind;
  // This one reading dates the slot, the file and the sink's line, and the budget is counted from
  // it.
  const double at = context.clock->wall();
  {
    std::lock_guard hold(context.departure_slot->lock);
    context.departure_slot->departure = Departure{at, why};
  }

  const std::string text = daemon_meta::Departed{at, std::string(departure_word(why))}.to_json();
  std::error_code made;
  std::filesystem::create_directories(context.state_dir.folder(), made);
  if (made) return {Kind::could_not_record, statefile::IoError::from_errno(made.value()).text()};
  // Flushed before the sink is tried, since the machine may sleep or go down at any moment after.
  // If the write fails, the sink is not told at all, but the slot stays filled.
  if (auto written = statefile::write_atomic(context.state_dir / StateDir::departure, text,
                                             statefile::WriteMode{.replace = true, .flush = true});
      !written) {
    return {Kind::could_not_record, written.error().text()};
  }

  const std::shared_ptr<const DepartureSink> sink = context.sink();
  if (!sink) return {Kind::not_enrolled, {}};
  const std::string line = away::gasp_record(why, at).to_json();
  // Time spent on the file comes out of the budget: with a budget of 2 s and 0.5 s spent writing,
  // the sink gets 1.5 s.
  const double time_left = context.budget_s - (context.clock->wall() - at);
  if (time_left <= 0.0) return {Kind::out_of_time, {}};
  Announced told = sink->announce(line, time_left);
  switch (told.kind) {
    case Announced::Kind::told: return {Kind::told, {}};
    case Announced::Kind::out_of_time: return {Kind::out_of_time, {}};
    // Every failure to announce is reported as the network being gone, with the sink's own words
    // kept as the detail.
    case Announced::Kind::failed: return {Kind::network_gone, std::move(told.failure)};
  }
  return {Kind::out_of_time, {}};
}

std::string departure_text(const DepartureOutcome& outcome, DepartureWhy why, double elapsed_s) {
  return fmt::format("{}: {} ({:.2f} s)", departure_sentence(why), outcome.words(), elapsed_s);
}

DepartureOutcome power_handler(const PowerContext& context, DepartureWhy why) {
  // Measured on the monotonic clock, so a change of the wall clock cannot distort the logged
  // duration.
  const clock::Instant start = context.clock->mono();
  DepartureOutcome outcome = depart(context, why);
  const double elapsed = std::chrono::duration<double>(context.clock->mono() - start).count();
  daemon_log()->info("{}", departure_text(outcome, why, elapsed));
  return outcome;
}

void remove_departure_file(const StateDir& state_dir) {
  std::error_code ignored;
  // A file that is already absent is no error, and other failures are dropped as well.
  std::filesystem::remove(state_dir / StateDir::departure, ignored);
}

}  // namespace tolvaran::agent
