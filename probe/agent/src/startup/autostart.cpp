#include "tolvaran/agent/startup/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::autostart {

std::optional<AutostartVerb> autostart_verb(std::string_view text) {
  if (text == "install") return AutostartVerb::install;
  if (text == "remove") return AutostartVerb::remove;
  if (text == "status") return AutostartVerb::status;
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

Answer answer(int status, std::string line) { return Answer{status, {std::move(line)}}; }

Answer install(const Request& request, const fs::path& entry, platform::AgentService& service) {
  const fs::path log = loginitem::autostart_log_path(request.name);
  std::error_code ec;
  if (!log.empty()) fs::create_directories(log.parent_path(), ec);

  // The session starts the entry from the home folder: a relative state directory would name
  // another folder there.
  std::optional<std::string> state_dir;
  if (request.state_dir) {
    fs::path absolute = fs::absolute(*request.state_dir, ec);
    state_dir = utf8::lossy((ec ? *request.state_dir : absolute).lexically_normal().string());
  }
  // Through the person's start script, which keeps the agent running after a failure and notes
  // each start again in the log; without a home folder, or for an agent outside an app folder,
  // the entry starts the agent directly.
  const std::optional<fs::path> script = loginitem::own_script_path(request.name);
  std::optional<fs::path> restart_log;
  if (!log.empty()) restart_log = log;
  const std::vector<std::string> exec = loginitem::entry_exec_arguments(utf8::lossy(request.executable.string()),
                                                                        state_dir, "run", script, restart_log);
  auto text = loginitem::desktop_entry_text(request.name, exec);
  if (!text) return answer(2, fmt::format("cannot write {}: {}", entry.string(), text.error().text()));
  if (auto written = loginitem::write_entry_script(exec); !written) return answer(2, written.error().text());

  fs::create_directories(entry.parent_path(), ec);
  // Through the atomic write: an entry cut short by a crash would keep the agent from starting
  // at the next login.
  if (auto written = statefile::write_atomic(entry, *text, statefile::WriteMode{.replace = true, .flush = true});
      !written) {
    return answer(2, fmt::format("cannot write {}: {}", entry.string(), written.error().text()));
  }

  // A running agent is stopped first, so the one started now is the only one; the outcome does
  // not change what follows.
  (void)service.stop(request.lock_dir);
  // Started as the session starts the entry, so that the agent is kept running from now on, not
  // only from the next login. The start script runs whatever program it is given and can only
  // note afterwards that it could not be run: that program is looked at first, as the start of a
  // plain command looks at its own. The output goes nowhere: the agent keeps every record in its
  // own log, within that log's size limit, and the script notes its own lines in autostart.log; a
  // copy of each record there would grow without bound.
  const std::vector<std::string> program = keptapp::unguarded(exec);
  std::expected<void, StartError> started;
  if (program != exec && ::access(program.front().c_str(), X_OK) != 0) {
    const int err = errno;
    started = std::unexpected(
        StartError{StartError::Kind::cannot_run, fmt::format("cannot run {}: {}", program.front(), os_error(err))});
  } else {
    started = service.start(exec);
  }
  if (!started) {
    if (started.error().kind == StartError::Kind::cannot_run) {
      return answer(1, fmt::format("the autostart entry's program could not be started; is the entry valid? {}",
                                   started.error().text()));
    }
    return answer(2, fmt::format("cannot start the agent: {}", started.error().text()));
  }
  return Answer{0,
                {fmt::format("autostart entry {} written and the agent started", entry.string()),
                 fmt::format("If your desktop's startup applications list \"{}\", that is this agent; it can be "
                             "switched off there, and `autostart status` tells whether it runs.",
                             request.name)}};
}

Answer remove(const Request& request, const fs::path& entry, platform::AgentService& service) {
  (void)service.stop(request.lock_dir);
  if (::unlink(entry.c_str()) == 0) {
    // The autostart folder goes too when this entry was all it held.
    (void)::rmdir(entry.parent_path().c_str());
    return answer(0, "autostart entry removed");
  }
  if (errno == ENOENT) return answer(0, "not installed");
  return answer(2, fmt::format("cannot remove {}: {}", entry.string(), os_error(errno)));
}

Answer status(const Request& request, const fs::path& entry, platform::AgentService& service) {
  std::error_code ec;
  (void)fs::symlink_status(entry, ec);
  if (ec) return answer(1, "not installed");
  auto running = service.running(request.lock_dir);
  if (!running) return answer(2, fmt::format("cannot tell whether the agent runs: {}", running.error().text()));
  if (*running) return answer(0, "installed: autostart entry present and the agent running");
  return answer(1, fmt::format("installed but not running: {} exists; if {} is switched off among your desktop's "
                               "startup applications, switch it on there",
                               entry.string(), request.name));
}

}  // namespace

Answer run(const Request& request, platform::AgentService& service) {
  const auto entry = loginitem::autostart_entry_path(request.slug);
  if (!entry) return answer(2, "no home directory");
  switch (request.verb) {
    case AutostartVerb::install: return install(request, *entry, service);
    case AutostartVerb::remove: return remove(request, *entry, service);
    case AutostartVerb::status: break;
  }
  return status(request, *entry, service);
}

}  // namespace tolvaran::autostart
