#include "tolvaran/agent/tray/platform/linux/desktop_module.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "tolvaran/base/log.hpp"
#include "tolvaran/build_constants.hpp"

namespace tolvaran::tray {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::tray::platform"); }
std::shared_ptr<spdlog::logger> loop_logger() { return log::get("tolvaran_agent::tray::platform::event_loop"); }

std::string last_dl_error(std::string_view otherwise) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(otherwise);
}

// As the tray's measuring thread would, on this thread: the exit status is 0 once the daemon had
// started, 1 when it could not be built.
int measure_headless(const TrayStart& start) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  start.daemon(TrayShared::make(), started);
  return started->load() ? 0 : 1;
}

}  // namespace

bool display_named(const char* (*lookup)(const char*)) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::expected<const DesktopModule*, std::string> load_desktop_module(const fs::path& file) {
  // Every symbol at once, so a module that wants one the program lacks fails here and not in
  // the middle of a turn; global, as GTK was when the program linked it, for the GTK modules
  // and engines that GTK loads in turn.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("the desktop module cannot be loaded ({})", last_dl_error(file.string())));
  }
  ::dlerror();
  auto* entry = reinterpret_cast<const DesktopModule* (*)()>(::dlsym(handle, desktop_module_entry));
  if (entry == nullptr) {
    const std::string why = last_dl_error("no such symbol");
    ::dlclose(handle);
    return std::unexpected(
        fmt::format("the desktop module {} has no entry point {} ({})", file.string(), desktop_module_entry, why));
  }
  const DesktopModule* module = entry();
  if (module == nullptr || module->version == nullptr || module->run_tray == nullptr) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("the desktop module {} answered no tray", file.string()));
  }
  if (std::string_view(module->version) != build::agent_version) {
    const std::string version = module->version;
    ::dlclose(handle);
    return std::unexpected(fmt::format("the desktop module {} belongs to version {}, not to this program's {}",
                                       file.string(), version, build::agent_version));
  }
  return module;
}

std::expected<fs::path, std::string> desktop_module_path() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) {
    return std::unexpected(fmt::format("the program's own folder is unknown (/proc/self/exe: {})",
                                       ec ? ec.message() : "empty"));
  }
  return program.parent_path() / desktop_module_file;
}

int run_desktop_tray(const TrayStart& start) {
  if (!display_named([](const char* name) -> const char* { return std::getenv(name); })) {
    // The same two lines as the tray's loop when it has no display: the item cannot be created.
    logger()->error("tray: {}; running headless", no_display_reason);
    loop_logger()->warn("tray: no item; running headless");
    if (start.opened) loop_logger()->info("opened, with no status item to show a window from");
    return measure_headless(start);
  }
  const auto path = desktop_module_path();
  const auto module = path ? load_desktop_module(*path) : std::unexpected(path.error());
  if (module) return (*module)->run_tray(start);
  logger()->error("status item: {}; running headless, without the status item", module.error());
  return measure_headless(start);
}

}  // namespace tolvaran::tray
