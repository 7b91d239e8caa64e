/*
 * Builds the paths of state and log files, and reads state files by handing the cap and link rule
 * of each `StateFile` to the statefile readers.
 */
#include "tolvaran/base/state_dir.hpp"

#include <string>

namespace tolvaran {

std::filesystem::path StateDir::history_db() const {
  const std::filesystem::path file = path(history);
  // The empty test must come before `begin()` is dereferenced, since an empty path has no first
  // component.
  if (folder_.is_absolute() || folder_.empty()) return file;
  const std::string first = folder_.begin()->string();
  if (first == "." || first == "..") return file;
  // A plain relative folder such as `data` gets a leading `./`, while `/data`, `./data` and
  // `../data` return above unchanged.
  return std::filesystem::path(".") / file;
}

statefile::IoResult<std::string> StateDir::read_small(const StateFile& file) const {
  return statefile::read_small_file(path(file), file.cap, file.links);
}

statefile::IoResult<statefile::Capped> StateDir::read_capped(const StateFile& file) const {
  return statefile::read_file_capped(path(file), file.cap, file.links);
}

statefile::IoResult<std::optional<statefile::Capped>> StateDir::read_capped_if_present(const StateFile& file) const {
  return statefile::read_file_capped_if_present(path(file), file.cap, file.links);
}

std::filesystem::path StateDir::log_file(const std::filesystem::path& log_folder) {
  return log_folder / agent_log.name;
}

std::filesystem::path StateDir::log_copy(const std::filesystem::path& log_folder, int n) {
  std::filesystem::path p = log_file(log_folder);
  // `+=` joins without a separator, so copy 1 is the log's own name followed by `.1`, beside it in
  // the same folder.
  p += "." + std::to_string(n);
  return p;
}

bool StateDir::is_log_name(std::string_view name) {
  if (!name.starts_with(agent_log.name)) return false;
  name.remove_prefix(agent_log.name.size());
  // The dot keeps out names that merely share the prefix; what follows the dot is not checked.
  return name.empty() || name.starts_with('.');
}

}  // namespace tolvaran
