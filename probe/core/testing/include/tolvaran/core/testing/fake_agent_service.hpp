// An agent service that answers what a test set and remembers what it was asked: no process is
// signalled or started.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/agent_service.hpp"

namespace tolvaran::platform {

class FakeAgentService final : public AgentService {
 public:
  struct Start {
    std::vector<std::string> argv;
  };

  // Answers.
  std::expected<bool, ServiceError> running_answer = false;
  StopOutcome stop_answer{StopOutcome::Kind::not_running, "no agent runs"};
  std::expected<void, StartError> start_answer{};

  // What was asked, in order.
  std::vector<std::filesystem::path> running_asked;
  std::vector<std::filesystem::path> stops;
  std::vector<Start> starts;

  std::expected<bool, ServiceError> running(const StateDir& state_dir) override {
    running_asked.push_back(state_dir.folder());
    return running_answer;
  }
  StopOutcome stop(const StateDir& state_dir) override {
    stops.push_back(state_dir.folder());
    return stop_answer;
  }
  std::expected<void, StartError> start(const std::vector<std::string>& argv) override {
    starts.push_back(Start{argv});
    return start_answer;
  }
};

}  // namespace tolvaran::platform
