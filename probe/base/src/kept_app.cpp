#include "tolvaran/base/kept_app.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

namespace tolvaran::keptapp {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view shell = "/bin/sh";
// The name the script runs under ($0); $1 and on are the positional arguments.
constexpr std::string_view script_name = "sh";

fs::path without_trailing_separator(const fs::path& p) { return p.has_filename() ? p : p.parent_path(); }

}  // namespace

fs::path kept_path(const fs::path& app) {
  const fs::path a = without_trailing_separator(app);
  return a.parent_path() / ("." + a.filename().string() + ".previous");
}

std::optional<fs::path> app_of_program(const fs::path& program) {
  const fs::path macos = program.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path app = contents.parent_path();
  if (!program.has_filename() || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      app.extension() != ".app") {
    return std::nullopt;
  }
  return app;
}

std::expected<bool, statefile::IoError> put_back(const fs::path& given) {
  const fs::path app = without_trailing_separator(given);
  const fs::path kept = kept_path(app);
  struct stat st{};
  if (::lstat(app.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return std::unexpected(statefile::IoError::from_errno(errno));
  if (::lstat(kept.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(statefile::IoError::from_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if (::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, app.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system without the rename that never replaces: the look above stands for it.
    if (::rename(kept.c_str(), app.c_str()) == 0) return true;
    err = errno;
  }
  // Something appeared at the app's path, or another start put the folder back first.
  if (err == EEXIST || err == ENOTEMPTY || err == ENOENT) return false;
  return std::unexpected(statefile::IoError::from_errno(err));
}

std::vector<std::string> guarded_command(const fs::path& app, std::vector<std::string> program) {
  const fs::path a = without_trailing_separator(app);
  std::vector<std::string> out{std::string(shell), "-c", std::string(put_back_script), std::string(script_name),
                               a.string(), kept_path(a).string()};
  out.insert(out.end(), std::make_move_iterator(program.begin()), std::make_move_iterator(program.end()));
  return out;
}

std::vector<std::string> unguarded(std::vector<std::string> command) {
  if (command.size() >= 6 && command[0] == shell && command[1] == "-c" && command[2] == put_back_script &&
      command[3] == script_name) {
    command.erase(command.begin(), command.begin() + 6);
  }
  return command;
}

}  // namespace tolvaran::keptapp
