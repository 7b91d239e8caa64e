// Whether an agent runs for a state directory, as every reader that says so tells it (`status`,
// `doctor`): the one rule, so that they never disagree about a crashed agent.
#pragma once

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/agent_service.hpp"

namespace tolvaran::live {

// An agent runs while it holds `agent.lock` (asked of `service`) and its snapshot `live.json` is
// there (`present`). The snapshot alone is not enough: an agent that was killed leaves it behind
// until the next start, but the kernel lets go of its lock. A stopping agent deletes the snapshot
// before it lets go of the lock, so during a stop it no longer counts either. A lock that cannot
// be tested counts as no agent.
bool agent_running(platform::AgentService& service, const StateDir& state);

}  // namespace tolvaran::live
