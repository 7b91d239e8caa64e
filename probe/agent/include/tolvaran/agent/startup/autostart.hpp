// The `autostart install | remove | status` command: the login item written and the agent
// started at once, the login item removed and the agent stopped, and whether it is installed and
// running. The running agent is reached only through `platform::AgentService`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/platform/agent_service.hpp"

namespace tolvaran::autostart {

enum class AutostartVerb { install, remove, status };
// "install", "remove" or "status", exactly (case matters, no trimming); anything else is none.
std::optional<AutostartVerb> autostart_verb(std::string_view text);

struct Request {
  AutostartVerb verb = AutostartVerb::status;
  std::string name;                               // the brand name
  std::string slug;                               // the brand slug
  std::filesystem::path executable;               // this program; empty when unknown
  std::optional<std::filesystem::path> state_dir;  // only when --state-dir was given
  StateDir lock_dir;                             // the state directory whose agent.lock is asked
};

struct Answer {
  int status = 0;                  // 0, 1 or 2
  std::vector<std::string> lines;  // for standard output, each to end with a line feed
};

// install: the entry written through the atomic write, any running agent stopped, the entry's
// command started; remove: the agent stopped, the entry deleted; status: whether the entry is
// there and an agent holds the lock. Without a home folder every verb answers status 2,
// "no home directory".
Answer run(const Request& request, platform::AgentService& service);

}  // namespace tolvaran::autostart
