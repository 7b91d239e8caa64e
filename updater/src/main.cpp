// tolvaran-updater: installs a newer signed version of the application bundle for the agent
// that started it.
#include <cstdio>
#include <string_view>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/model/log.hpp"

int main(int argc, char** argv) {
  // Standard error carries only the updater's own lines.
  tolvaran::log::set_sinks({});
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(tolvaran::build::agent_version.size()), tolvaran::build::agent_version.data());
    return 0;
  }
  std::fputs("Start updates from the agent's tray menu.\n", stderr);
  return 1;
}
