// What the self-update hand-over reads of the running program: where its updater is, its own
// executable (whose bundle's recovery folders are cleaned), and the arguments it was started with.
// The agent reads its own process; tests give a fake.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvaran::agent {

class ThisProgram {
 public:
  virtual ~ThisProgram() = default;
  // The updater beside this program; none when it is not there.
  virtual std::optional<std::filesystem::path> updater() const = 0;
  // This program's executable; none when it cannot be told.
  virtual std::optional<std::filesystem::path> executable() const = 0;
  // Every argument the program was started with except its name.
  virtual std::vector<std::string> arguments() const = 0;
};

// The running process.
std::shared_ptr<ThisProgram> this_process();

}  // namespace tolvaran::agent
