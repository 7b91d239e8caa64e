// The running process as the self-update hand-over reads it.
#include "tolvaran/agent/deps/this_program.hpp"

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::agent {
namespace {

// Keeps no state: each call asks again, so an updater that appears later is found.
class ThisProcess final : public ThisProgram {
 public:
  std::optional<std::filesystem::path> updater() const override { return autoupdate::updater_path(); }
  std::optional<std::filesystem::path> executable() const override { return appbundle::own_executable(); }
  std::vector<std::string> arguments() const override {
    std::vector<std::string> args = process_arguments();
    // Drops the program name: {"agent", "run", "-v"} gives {"run", "-v"}. An empty list stays
    // empty, since erasing from it would be undefined.
    if (!args.empty()) args.erase(args.begin());
    return args;
  }
};

}  // namespace

std::shared_ptr<ThisProgram> this_process() { return std::make_shared<ThisProcess>(); }

}  // namespace tolvaran::agent
