// The panel's desktop shell on GTK 3 with a WebKitGTK view: one window, 520 × 520 logical pixels,
// without decorations, above other windows, not resizable, hidden until the setup step has placed
// it; the page from the panel's asset table on the "tolvaran" scheme; its calls answered by the
// command handler, on the main loop or on a worker. GTK runs on X11 only: on Wayland a window
// cannot place itself, so the X11 backend is required (XWayland serves where there is no X).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tolvaran/panel/shell.hpp"
#include "tolvaran/webview/assets.hpp"

namespace tolvaran::panel::desktop {

// The application context: the panel's identity and its page.
struct PanelContext : AppContext {
  std::string app_id;        // the bundle-identifier prefix and "panel"
  std::string product_name;  // "Tolvaran Panel"
  const webview::AssetTable* assets = nullptr;
  // The mark at several sizes ("/32x32.png" … "/icon.png"), the window's icons.
  const webview::AssetTable* icons = nullptr;
};

// The panel's page, made into a table when building.
const webview::AssetTable& panel_assets();
// The mark's images (icons/), made into a table when building.
const webview::AssetTable& panel_icons();
// The context of this build.
std::unique_ptr<AppContext> panel_context();

// The scheme, host and bridge name the page is served and called on.
inline constexpr std::string_view scheme = "tolvaran";
inline constexpr std::string_view host = "panel";
inline constexpr std::string_view bridge = "tolvaran";

// A shell whose commands named by `runs_as_task` run on its workers, every other on its main loop.
std::unique_ptr<Shell> gtk_shell(std::function<bool(std::string_view)> runs_as_task);

}  // namespace tolvaran::panel::desktop
