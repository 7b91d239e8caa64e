// What /proc tells a test of the processes it starts: a process's parent, whether it has ended,
// and its command line.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.hpp"

namespace tolvaran::test_support {

// The parent of the process `pid`, from /proc; -1 when it cannot be read.
inline pid_t parent_of(pid_t pid) {
  const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// Whether the process `pid` has ended (one not yet collected by its parent counts as ended).
inline bool ended(pid_t pid) {
  const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The command line of the process `pid`, one text an argument; empty when it cannot be read.
inline std::vector<std::string> command_of(pid_t pid) {
  const std::string bytes = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\0', at);
    args.push_back(bytes.substr(at, end - at));
    at = end == std::string::npos ? bytes.size() : end + 1;
  }
  return args;
}

}  // namespace tolvaran::test_support
