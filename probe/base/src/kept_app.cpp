#include "tolvaran/base/kept_app.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tolvaran::keptapp {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view shell = "/bin/sh";
// The name the inline form of 0.1.81 ran its commands under ($0).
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

std::string script_text() {
  std::string text =
      "#!/bin/sh\n"
      "# Written by the agent for its desktop entries: puts the app folder ($1) back from its kept name ($2)\n"
      "# when an interrupted update left nothing at its path, then runs the program that follows.\n";
  text += put_back_commands;
  text += '\n';
  return text;
}

std::expected<void, statefile::IoError> write_script(const fs::path& script) {
  std::error_code ec;
  fs::create_directories(script.parent_path(), ec);
  if (ec) return std::unexpected(statefile::IoError::from_errno(ec.value()));
  return statefile::write_atomic(script, script_text(),
                                 statefile::WriteMode{.replace = true, .flush = true, .permissions = 0755});
}

std::vector<std::string> guarded_command(const fs::path& script, const fs::path& app, std::vector<std::string> program) {
  const fs::path a = without_trailing_separator(app);
  std::vector<std::string> out{std::string(shell), script.string(), a.string(), kept_path(a).string()};
  out.insert(out.end(), std::make_move_iterator(program.begin()), std::make_move_iterator(program.end()));
  return out;
}

std::optional<fs::path> guard_script(const std::vector<std::string>& command) {
  if (command.size() < 5 || command[0] != shell) return std::nullopt;
  const fs::path script = command[1];
  if (!script.is_absolute() || script.filename().string() != script_file_name || command[2].empty() ||
      command[3] != kept_path(command[2]).string()) {
    return std::nullopt;
  }
  return script;
}

bool is_inline_guard(const std::vector<std::string>& command) {
  return command.size() >= 6 && command[0] == shell && command[1] == "-c" && command[2] == put_back_commands &&
         command[3] == script_name;
}

std::optional<fs::path> guarded_app(const std::vector<std::string>& command) {
  if (guard_script(command)) return fs::path(command[2]);
  if (is_inline_guard(command)) return fs::path(command[4]);
  return std::nullopt;
}

std::vector<std::string> unguarded(std::vector<std::string> command) {
  if (guard_script(command)) {
    command.erase(command.begin(), command.begin() + 4);
  } else if (is_inline_guard(command)) {
    command.erase(command.begin(), command.begin() + 6);
  }
  return command;
}

}  // namespace tolvaran::keptapp
