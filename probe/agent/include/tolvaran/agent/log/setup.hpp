// The process-wide logger of the agent's commands: one level for every target, a copy of each
// record on standard error and, for the running agent, the rotated `agent.log`.
#pragma once

#include <spdlog/common.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "tolvaran/base/clock.hpp"

namespace tolvaran::agent::logsetup {

// The folder of `agent.log`: ${XDG_STATE_HOME:-~/.local/state}/<brand name>; "." without a
// home folder.
std::filesystem::path log_dir(std::string_view brand_name);

// "off", "error", "warn", "info", "debug" or "trace" in any letter case; any other text is info.
spdlog::level::level_enum level_of(std::string_view text);

// Installs the logger once per process: the level of `level_text`, a standard-error sink and,
// when `log_file` is given, the file sink on it (opened to append, created 0666 before the
// umask), its lines dated on `clocks`, which must outlive the process's logging. A file that
// cannot be opened is reported as "log file {path}: {error}" on standard error and the logger
// goes on without it. Later calls change nothing. Never fails.
void init_logging(std::string_view level_text, const std::filesystem::path& log_file, const clock::Source& clocks);
// The same without a log file: standard error only.
void init_logging(std::string_view level_text);

}  // namespace tolvaran::agent::logsetup
