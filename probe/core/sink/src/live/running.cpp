#include "tolvaran/core/live/running.hpp"

#include "tolvaran/core/live/live_file.hpp"

namespace tolvaran::live {

bool agent_running(platform::AgentService& service, const StateDir& state) {
  // The lock first and the snapshot last, as a starting agent takes the lock before it writes
  // the snapshot and a stopping one deletes the snapshot before it lets go of the lock.
  return service.running(state).value_or(false) && present(state);
}

}  // namespace tolvaran::live
