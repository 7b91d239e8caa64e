// The tray on the Linux desktop: the status item as an Ayatana AppIndicator (shown by a
// StatusNotifier host, or by an XEmbed system tray through the indicator's fallback) with a GTK 3
// menu, and the GLib main loop that runs the tray's turns on the program's main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tolvaran/agent/tray/loop.hpp"
#include "tolvaran/agent/tray/platform/status_host.hpp"

namespace tolvaran::tray {

// The indicator named `id` whose icons are PNG files in `icon_dir`. `wake` is called with the
// row's id when a row is chosen, so that a turn follows at once. GTK must be started on this
// thread. The item's rectangle is the mark's square around the place where the item was last
// used: the pointer when the item was clicked or its menu opened, or the coordinates a
// StatusNotifier host passed with an activation; none before that.
std::unique_ptr<StatusHost> indicator_host(std::string id, std::filesystem::path icon_dir,
                                           std::function<void(std::string_view chosen)> wake);

// Whether the desktop's bars are light: the GNOME interface setting "color-scheme", read only
// when its schema is installed.
bool light_menu_bar();

// Starts the measuring thread, then runs the tray's loop on this thread until it ends; the exit
// status: 0 after Quit or a move into Applications, or when the daemon stopped after it had
// started; 1 when the daemon could not be built. Without a display the loop runs without an item
// ("running headless") until the run flag clears.
int run_gtk(const TrayStart& start);

}  // namespace tolvaran::tray
