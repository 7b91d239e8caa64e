#include "tolvaran/panel/commands/flows.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "tolvaran/base/log.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/panel/clock.hpp"

namespace tolvaran::panel::commands {

void support_mode(SupportState& support, dismiss::Gate& gate, bool enabled) {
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
  std::error_code ec;
  if (!std::filesystem::is_directory(paths.state_dir, ec)) {
    return std::unexpected(std::string("The agent's state could not be found, so it cannot be asked."));
  }
  auto written = leave::write_request(paths.state_dir, requestfile::Asker::panel, at);
  if (!written) return std::unexpected("The request could not be written: " + written.error().text());
  leave.asked.exchange(true);
  log::get("tolvaran_panel::leave")->info("panel: asked the agent to leave the service (request {})", written->id);
  return written->id;
}

}  // namespace tolvaran::panel::commands
