// The daemon's one log target. Every step of the measuring thread logs here, so the tick's lines
// read as one stream whichever subsystem wrote them.
#pragma once

#include <memory>
#include <string_view>

#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {

inline constexpr std::string_view daemon_log_target = "tolvaran_agent::daemon";

inline std::shared_ptr<spdlog::logger> daemon_log() { return log::get(daemon_log_target); }

}  // namespace tolvaran::agent
