// The panel's configuration, made once at start-up and read by every command: where the agent
// keeps its state, and the brand's name.
#pragma once

#include <filesystem>
#include <string>

namespace tolvaran::panel {

struct Paths {
  std::filesystem::path state_dir;
  std::string name;  // the brand's name
};

}  // namespace tolvaran::panel
