/*
 * Carries out the panel's commands for the support view, the window's closing and the leave
 * request. A leave goes through files in the state directory: leave_request writes one and returns
 * its id, leave_status compares that id with the stored outcome and the pending request, and
 * leave_cancel withdraws it. The asked flag goes up once a request is written and comes down when
 * it is done or withdrawn.
 */
#include "tolvaran/panel/commands/flows.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "tolvaran/base/log.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/panel/clock.hpp"

namespace tolvaran::panel::commands {

std::expected<void, std::string> agent_state_found(const Paths& paths) {
  std::error_code ec;
  if (std::filesystem::is_directory(paths.state_dir.folder(), ec)) return {};
  return std::unexpected(std::string("The agent's state could not be found, so it cannot be asked."));
}

std::string request_not_written(const statefile::IoError& error) {
  return "The request could not be written: " + error.text();
}

void support_mode(SupportState& support, dismiss::Gate& gate, bool enabled) {
  // The flag and the generation change before the slot is emptied. support_prepare tests both
  // under the same lock, so a preparation that stores first is wiped by the reset, and one that
  // locks later finds the change and cancels. If it took generation 4, this call makes it 5 and
  // its report is dropped.
  support.open.store(enabled);
  support.generation.fetch_add(1);
  {
    const std::lock_guard lock(support.prepared_lock);
    support.prepared.reset();
  }
  // After the prepared report's lock is let go: a command holds one lock at a time.
  gate.event(dismiss::GateEvent::Activity);
}

void dismiss_window(WindowOps& window) { (void)window.close(); }

std::expected<std::string, std::string> leave_request(const Paths& paths, dismiss::Gate& gate, LeaveState& leave,
                                                      const clock::Source& clock) {
  gate.event(dismiss::GateEvent::Activity);
  const std::int64_t at = unix_now(clock);
  if (auto found = agent_state_found(paths); !found) return std::unexpected(std::move(found.error()));
  auto written = leave::write_request(paths.state(), requestfile::Asker::panel, at);
  if (!written) return std::unexpected(request_not_written(written.error()));
  leave.asked.exchange(true);
  log::get("tolvaran_panel::leave")->info("panel: asked the agent to leave the service (request {})", written->id);
  return written->id;
}

LeaveStatus leave_status(const Paths& paths, LeaveState& leave, std::string_view id) {
  // An outcome with another id belongs to an earlier request and is passed over.
  if (std::optional<leave::Outcome> outcome = leave::read_outcome(paths.state()); outcome && outcome->id == id) {
    if (outcome->state == leave::State::leaving) return {LeaveProgress::leaving, std::nullopt};
    leave.asked.exchange(false);
    return {LeaveProgress::done, std::move(outcome)};
  }
  const std::optional<leave::Request> waiting = leave::pending(paths.state());
  // No outcome and no matching request on disk is reported as leaving, not as an error.
  return {waiting && waiting->id == id ? LeaveProgress::waiting : LeaveProgress::leaving, std::nullopt};
}

bool leave_cancel(const Paths& paths, LeaveState& leave, std::string_view id) {
  if (!leave::withdraw(paths.state(), id)) return false;
  leave.asked.exchange(false);
  return true;
}

}  // namespace tolvaran::panel::commands
