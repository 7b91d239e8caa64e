/*
 * Finds the panel program next to the agent's own executable, starts it with the brand in its
 * environment and tracks the newest one started. The path is looked up once per process and
 * reused. The slot holds the pid of a child that still has to be waited for: is_open collects it
 * once it has exited, and opening another panel hands the earlier pid to a waiting thread.
 */
#include "tolvaran/agent/tray/panel.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/model/json.hpp"

extern char** environ;

namespace tolvaran::tray::panel {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::tray::panel"); }

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

std::optional<fs::path> find_panel(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  const fs::path candidate = executable->parent_path() / program_name;
  struct stat st {};
  // Without a parent path the candidate would be a bare name, which stat would look up in the
  // current directory. One execute bit of the three is enough.
  if (executable->has_parent_path() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    logger()->debug("panel: {} is installed beside this agent", candidate.string());
    return candidate;
  }
  logger()->debug("panel: no {} beside {}; the menu will not offer it", program_name, executable->string());
  return std::nullopt;
}

// The first answer stands until the process ends, so a panel installed later is found only after a
// restart of the agent.
std::optional<fs::path> panel_path() {
  static std::once_flag once;
  static std::optional<fs::path>* found = nullptr;
  // Never destroyed: the tray reads it until the process ends.
  std::call_once(once, [] { found = new std::optional<fs::path>(find_panel(appbundle::own_executable())); });
  return *found;
}

// Not a pure query: a child that has exited is reaped here and the slot emptied, because the
// system may give its pid to another process afterwards.
bool is_open(PanelSlot& slot) {
  if (!slot.pid) return false;
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(*slot.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child is still running. An error is logged and counts as closed.
  if (got == 0) return true;
  if (got < 0) logger()->warn("panel: cannot tell whether the last one is still open ({})", os_error(errno));
  slot.pid.reset();
  return false;
}

std::optional<std::string> home_services_json(const brand::BrandPack& brand) {
  const std::vector<brand::HomeService> services = brand::usable_home_services(brand);
  // No usable service gives no value, not an empty list, so panel_environment leaves the variable
  // out.
  if (services.empty()) return std::nullopt;
  return json::to_string(services);
}

std::vector<std::string> panel_environment(char* const* environment, const brand::BrandPack& brand) {
  // The same removal as the updater's hand-over: nothing of the agent's own settings leaks on.
  std::vector<std::string> out = autoupdate::updater_environment(environment);
  out.push_back("TOLVARAN_BRAND_NAME=" + brand.name);
  out.push_back("TOLVARAN_BRAND_SLUG=" + brand.slug);
  // Name and slug are passed in every case, but a tagline or website of nothing but whitespace is
  // left out.
  if (!blank(brand.tagline)) out.push_back("TOLVARAN_BRAND_TAGLINE=" + brand.tagline);
  if (!blank(brand.website)) out.push_back("TOLVARAN_BRAND_WEBSITE=" + brand.website);
  if (auto services = home_services_json(brand)) out.push_back("TOLVARAN_BRAND_HOME_SERVICES=" + *services);
  return out;
}

void open_program(PanelSlot& slot, const std::optional<fs::path>& panel, const StateDir& state_dir,
                  const brand::BrandPack& brand, std::optional<std::string_view> extra) {
  if (!panel) {
    logger()->warn("panel: no {} beside this agent; nothing to open", program_name);
    return;
  }
  std::vector<std::string> argv{panel->string(), "--state-dir", state_dir.folder().string()};
  if (extra) argv.emplace_back(*extra);
  auto started = start_session_child(argv, panel_environment(environ, brand));
  // A failed start returns before the slot is touched, so a panel opened earlier stays tracked.
  if (!started) {
    logger()->warn("panel: {} would not start ({})", panel->string(), started.error().text());
    return;
  }
  logger()->info("panel: opened {} as pid {}", panel->string(), *started);
  // The panel held before keeps running; it is waited for elsewhere so that it leaves no zombie.
  if (slot.pid) {
    // Copied, because the thread may run after the slot has taken the new pid.
    const int old = *slot.pid;
    (void)agent::start_detached("panel-wait", [old] { reap_child(old); });
  }
  slot.pid = *started;
}

void open(PanelSlot& slot, const StateDir& state_dir, const brand::BrandPack& brand,
          std::optional<std::string_view> extra) {
  open_program(slot, panel_path(), state_dir, brand, extra);
}

}  // namespace tolvaran::tray::panel
