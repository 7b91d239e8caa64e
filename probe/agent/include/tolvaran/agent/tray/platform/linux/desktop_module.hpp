// The desktop side of the agent (the status item, its menu, the dialogs and the GTK loop that runs
// the tray's turns) is a module of its own, "tolvaran-agent-desktop.so" beside the program, loaded
// only when the status item is to be shown. A headless run never loads it, so it maps none of
// GTK, GDK, X11, cairo, pango and the indicator's libraries.
//
// The module is built with the program and belongs to it: it leaves the agent's own functions
// undefined and takes them from the program, which exports exactly those (a list read from the
// built module, cmake/ModuleImports.cmake), so there is one copy of every logger, table and
// lock. The program finds it in its own folder, never through a search path:
// "Name.app/Contents/MacOS/" in the bundle (a move of the bundle takes it along), the program's
// folder in the build tree.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolvaran/agent/tray/loop.hpp"

namespace tolvaran::tray {

inline constexpr std::string_view desktop_module_file = "tolvaran-agent-desktop.so";
// The name of the module's one C entry point.
inline constexpr const char* desktop_module_entry = "tolvaran_desktop_module";

// What the entry point answers: the agent version the module was built as, and the tray it runs
// (`run_gtk`, tray_gtk.hpp).
struct DesktopModule {
  const char* version;
  int (*run_tray)(const TrayStart& start);
};

// Loads the module at `file` for the rest of the process (GTK cannot be unloaded once started)
// and asks its entry point; the module, or a sentence why it cannot be used: a file that cannot
// be loaded (missing, or a symbol the program lacks), no entry point, or another version's.
std::expected<const DesktopModule*, std::string> load_desktop_module(const std::filesystem::path& file);

// The module's place: beside the running program (the folder of /proc/self/exe).
std::expected<std::filesystem::path, std::string> desktop_module_path();

// Why there is no status item when no display is named, as the tray's log line gives it.
inline constexpr std::string_view no_display_reason = "there is no display to show the status item on";

// Whether a display is named for GTK to open: DISPLAY (X11) or WAYLAND_DISPLAY, set and not empty.
// `lookup` reads a variable of the environment (std::getenv in the program).
bool display_named(const char* (*lookup)(const char*));

// The tray of `run`: the module's. Without a display named, the module is not loaded at all (its
// GTK stack is most of what a desktop session costs in memory): the status item cannot be
// created, which is logged as the tray logs it, and the daemon runs headless on this thread. When
// the module cannot be used, logs why at error level and runs the daemon headless in the same
// way (measuring never depends on the desktop side); the exit status is then 0 once the daemon
// had started, 1 when it could not be built.
int run_desktop_tray(const TrayStart& start);

}  // namespace tolvaran::tray

// The module's entry point, defined in the module only.
extern "C" const tolvaran::tray::DesktopModule* tolvaran_desktop_module();
