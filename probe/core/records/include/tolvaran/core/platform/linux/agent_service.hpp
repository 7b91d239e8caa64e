// The running agent on Linux: `agent.lock` tested with a non-blocking flock, the stop a SIGTERM
// to the process id the lock file holds (only when /proc/PID/exe is the same file as this
// program's own), then a wait for the lock to come free; the start through `start_detached`.
//
// Included by its own source, the factory and tests only.
#pragma once

#include <chrono>
#include <filesystem>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/agent_service.hpp"

namespace tolvaran::platform {

class LinuxAgentService final : public AgentService {
 public:
  struct Options {
    const clock::Source* clocks = nullptr;             // nothing: the real clocks
    std::chrono::milliseconds stop_wait{5000};         // how long a stop waits for the lock
    std::chrono::milliseconds poll{50};                // how often it looks meanwhile
    std::filesystem::path proc = "/proc";              // where process executables are found
  };

  LinuxAgentService() = default;
  explicit LinuxAgentService(Options options) : options_(std::move(options)) {}

  std::expected<bool, ServiceError> running(const StateDir& state_dir) override;
  StopOutcome stop(const StateDir& state_dir) override;
  std::expected<void, StartError> start(const std::vector<std::string>& argv) override;

 private:
  Options options_;
};

}  // namespace tolvaran::platform
