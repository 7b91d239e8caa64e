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
  // Notes for the restart loop: a trapped signal ends `wait` early (status above 128) with the
  // program still running, so the wait is taken up again until the program has ended; a stop
  // that comes between the start and `child=$!` is passed on at once, one during the pause ends
  // the pause, and one while the shell runs a short command of its own is seen before the next
  // start. The program runs in the background of a shell without job control, so it has INT
  // ignored: every stop goes on to it as TERM. After a stop the shell ends with 0.
  return R"script(#!/bin/sh
# Written by the agent for its desktop entries: puts the app folder (APP) back from its kept name
# (KEPT) when an interrupted update left nothing at its path, then runs the program that follows.
#   start-app.sh APP KEPT PROGRAM [ARGUMENT...]
#     runs it once, in place of this shell (the app-menu entry);
#   start-app.sh --restart-after-failure LOG APP KEPT PROGRAM [ARGUMENT...]
#     keeps it running (the autostart entry): starts it again, at most once every 10 seconds and
#     with a line in LOG, when it ended by a signal other than HUP, INT or TERM, or with a failing
#     status other than 3 (another copy already runs), 126 or 127 (it cannot be run). A stop this
#     shell receives goes on to the program, and then nothing starts again.
put_back() {
  if [ ! -e "$1" ] && [ ! -L "$1" ] && [ -d "$2" ] && [ ! -L "$2" ]; then /bin/mv -n -T -- "$2" "$1"; fi
}
if [ "$1" != --restart-after-failure ]; then
  put_back "$1" "$2"
  shift 2
  exec "$@"
fi
log=$2 app=$3 kept=$4
shift 4
stopping= child= pause=
stop() {
  stopping=1
  for pid in $child $pause; do kill -TERM "$pid" 2>/dev/null; done
}
trap stop HUP INT TERM
note() {
  (
    umask 077
    /bin/mkdir -p -- "${log%/*}" || exit
    size=$(/usr/bin/wc -c <"$log") || size=0
    [ "$size" -lt 1048576 ] || /bin/mv -f -- "$log" "$log.1"
    printf '%s WARN  start-app: %s\n' "$(/bin/date +%s)" "$1" >>"$log"
  ) 2>/dev/null
}
while :; do
  if [ -n "$stopping" ]; then exit 0; fi
  put_back "$app" "$kept"
  began=$(/bin/date +%s%3N)
  "$@" &
  child=$!
  if [ -n "$stopping" ]; then kill -TERM "$child" 2>/dev/null; fi
  while :; do
    wait "$child"
    status=$?
    if [ -n "$stopping" ] && [ "$status" -gt 128 ] && kill -0 "$child" 2>/dev/null; then continue; fi
    break
  done
  pid=$child
  child=
  if [ -n "$stopping" ]; then exit 0; fi
  case $status in
    0 | 3) exit "$status" ;;
    129 | 130 | 143) exit 0 ;;
    126 | 127)
      note "the agent (pid $pid) could not be run (status $status); not started again"
      exit "$status"
      ;;
  esac
  if [ "$status" -gt 128 ]; then
    how="by signal $((status - 128)) ($(kill -l "$status"))"
  else
    how="with status $status"
  fi
  left=$((began + 10000 - $(/bin/date +%s%3N)))
  if [ "$left" -gt 10000 ]; then left=10000; fi
  if [ "$left" -gt 0 ]; then
    /bin/sleep "$((left / 1000)).$(printf %03d $((left % 1000)))" &
    pause=$!
    if [ -n "$stopping" ]; then kill -TERM "$pause" 2>/dev/null; fi
    wait "$pause"
    pause=
    if [ -n "$stopping" ]; then exit 0; fi
  fi
  note "the agent (pid $pid) ended $how; starting it again"
done
)script";
}

std::string earlier_script_text() {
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

std::vector<std::string> restarting_command(const fs::path& script, const fs::path& log, const fs::path& app,
                                            std::vector<std::string> program) {
  std::vector<std::string> out = guarded_command(script, app, std::move(program));
  out.insert(out.begin() + 2, {std::string(restart_word), log.string()});
  return out;
}

namespace {

// Where the app's argument stands in a command that runs the start script, and so how many
// arguments lead the program; none for any other command.
std::optional<std::size_t> script_app_at(const std::vector<std::string>& command) {
  if (command.size() < 3 || command[0] != shell) return std::nullopt;
  const fs::path script = command[1];
  if (!script.is_absolute() || script.filename().string() != script_file_name) return std::nullopt;
  std::size_t at = 2;
  if (command[2] == restart_word) {
    if (command.size() < 4 || !fs::path(command[3]).is_absolute()) return std::nullopt;
    at = 4;
  }
  if (command.size() < at + 3 || command[at].empty() || command[at + 1] != kept_path(command[at]).string()) {
    return std::nullopt;
  }
  return at;
}

}  // namespace

std::optional<fs::path> guard_script(const std::vector<std::string>& command) {
  if (!script_app_at(command)) return std::nullopt;
  return fs::path(command[1]);
}

std::optional<fs::path> restart_log(const std::vector<std::string>& command) {
  const auto at = script_app_at(command);
  if (!at || *at == 2) return std::nullopt;
  return fs::path(command[3]);
}

bool is_inline_guard(const std::vector<std::string>& command) {
  return command.size() >= 6 && command[0] == shell && command[1] == "-c" && command[2] == put_back_commands &&
         command[3] == script_name;
}

std::optional<fs::path> guarded_app(const std::vector<std::string>& command) {
  if (const auto at = script_app_at(command)) return fs::path(command[*at]);
  if (is_inline_guard(command)) return fs::path(command[4]);
  return std::nullopt;
}

std::vector<std::string> unguarded(std::vector<std::string> command) {
  if (const auto at = script_app_at(command)) {
    command.erase(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(*at + 2));
  } else if (is_inline_guard(command)) {
    command.erase(command.begin(), command.begin() + 6);
  }
  return command;
}

}  // namespace tolvaran::keptapp
