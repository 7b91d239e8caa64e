/*
 * Runs an update without a window and leaves the result as a JSON record in the state folder.
 * run_unattended sorts the ending of run_update into installed, current or failed and has
 * write_result store it, with result_text producing the contents. When another updater is already
 * at work, nothing is written and the run still counts as a success.
 */
#include "tolvaran/updater/headless.hpp"

#include "tolvaran/base/files.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::updater {

namespace {

// update-result.json as the updater writes it, its keys in byte order (the agent's reader takes
// them in any order).
struct ResultFile {
  std::optional<std::string> message;
  update_result::Mode mode = update_result::Mode::unattended;
  update_result::Outcome outcome = update_result::Outcome::failed;
  std::int64_t ts = 0;
  // A view, not a copy: the caller's text must outlive this object.
  std::string_view version;

  static constexpr auto json_fields() {
    using T = ResultFile;
    return json::fields<T>("struct ResultFile", json::null_if_none("message", &T::message),
                           json::field("mode", &T::mode), json::field("outcome", &T::outcome),
                           json::field("ts", &T::ts), json::field("version", &T::version));
  }
};

}  // namespace

std::string result_text(std::string_view version, update_result::Outcome outcome, const std::optional<std::string>& message,
                        update_result::Mode mode, double wall) {
  // A clock before the epoch is recorded as 0, so -0.5 does not become -1.
  const std::int64_t ts = wall < 0 ? 0 : whole_seconds_floor(wall);
  // The initialisers are positional and must follow the member order of ResultFile.
  return json::to_string(ResultFile{message, mode, outcome, ts, version});
}

void write_result(const StateDir& state_dir, std::string_view version, update_result::Outcome outcome,
                  const std::optional<std::string>& message, update_result::Mode mode, const clock::Source& clock,
                  std::FILE* err) {
  const std::string text = result_text(version, outcome, message, mode, clock.wall());
  auto written = statefile::write_atomic(state_dir / StateDir::update_result, text,
                                         statefile::WriteMode{.replace = true, .flush = true});
  // A record that cannot be written costs a log line only; the exit code of run_unattended does
  // not depend on it.
  if (written) return;
  log_line(err, std::string(result_failed_text) + written.error().message);
}

int run_unattended(Invocation inv, const UpdateSystem& system, const clock::Source& clock) {
  const StateDir state_dir = inv.state_dir;
  const update_result::Mode mode = inv.asked ? update_result::Mode::attended : update_result::Mode::unattended;
  // The slot outlives the run so that the offered version can still be read afterwards, when the
  // run failed or installed nothing and the result itself is not used for a version.
  VersionSlot slot;
  const Outcome<UpdateOutcome> ended = run_update(inv, HeadlessMode{slot}, system);
  const std::optional<std::string> offered = slot.get();
  if (ended && ended->kind == UpdateOutcome::Kind::installed) {
    write_result(state_dir, ended->version, update_result::Outcome::installed, ended->message, mode, clock, system.err);
    return 0;
  }
  if (ended) {
    write_result(state_dir, offered.value_or(""), update_result::Outcome::current, std::nullopt, mode, clock, system.err);
    return 0;
  }
  // Another updater is at work on this state folder: its record is the one the agent reads.
  if (holds_already_running(ended.error())) return 0;
  // With no version in the slot, a failure is recorded as "unknown", whereas an up-to-date run
  // above records an empty version.
  write_result(state_dir, offered.value_or("unknown"), update_result::Outcome::failed, ended.error().full_text(), mode,
               clock, system.err);
  return 1;
}

}  // namespace tolvaran::updater
