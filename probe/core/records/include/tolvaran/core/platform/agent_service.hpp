// The running agent as the system's session sees it: whether an agent runs for a state
// directory, stopping it, and starting the agent's command to run on by itself. The login item
// (the agent's `autostart` command) reaches the running agent only through this interface.
//
// An agent runs for a state directory while it holds the advisory lock on `agent.lock` there, a
// file that holds its process id. On Linux (platform/linux/agent_service.hpp) the stop is a
// terminate signal to that process, sent only when it is this same program, and the start a
// detached process (platform/subprocess.hpp); tests use FakeAgentService (testing library).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/base/state_dir.hpp"

namespace tolvaran::platform {

inline constexpr std::string_view agent_lock_file = StateDir::agent_lock.name;

// What became of a stop.
struct StopOutcome {
  enum class Kind {
    not_running,    // nobody holds the lock (or there is no lock file)
    stopped,        // the holder was asked to stop and let go of the lock in time
    still_running,  // asked, but the lock was still held when the wait ran out
    not_ours,       // the holder is not this program, or gives no usable process id: left alone
    failed,         // the lock could not be tested, or the signal not sent
  };
  Kind kind = Kind::not_running;
  std::string message;  // a sentence for the log
  const std::string& text() const { return message; }
};

// Why it could not be told whether an agent runs.
struct ServiceError {
  std::string message;
  const std::string& text() const { return message; }
};

class AgentService {
 public:
  virtual ~AgentService() = default;
  // Whether an agent holds `agent.lock` in `state_dir`.
  virtual std::expected<bool, ServiceError> running(const StateDir& state_dir) = 0;
  // Stops the agent that holds `agent.lock` in `state_dir`, waiting at most 5 s for it to let go.
  virtual StopOutcome stop(const StateDir& state_dir) = 0;
  // Starts `argv` to run on by itself, its standard output and error on the null device: a
  // program started in the background keeps its own log, and a copy of every line it writes would
  // grow without bound in any file named here.
  virtual std::expected<void, StartError> start(const std::vector<std::string>& argv) = 0;
};

// The process-wide service of this platform.
AgentService& system_agent_service();

// The process id written in `agent.lock`: the text trimmed of white space, an unsigned 32-bit
// decimal number with at most one leading "+"; none for anything else (empty, letters, overflow).
std::optional<std::uint32_t> lock_pid(std::string_view text);

}  // namespace tolvaran::platform
