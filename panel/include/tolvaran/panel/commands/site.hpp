// The page's commands that reach outside the panel: one of the brand's own web pages or this
// device's dashboard opened in the person's browser, and a drag of the borderless window by its
// header. The two opening commands never open an address the page made up: each checks it
// against what the panel knows (the brand's website, the agent's live state) and refuses with a
// sentence otherwise. Each tells the dismissal gate that the person is busy with the panel.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tolvaran/core/platform/opener.hpp"
#include "tolvaran/panel/paths.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/placement.hpp"
#include "tolvaran/panel/window/window_ops.hpp"

namespace tolvaran::panel::commands {

// "the launcher failed (NotFound)", "(Other)" or "(TimedOut)": the launcher could not start,
// ended unsuccessfully, or was still busy at its deadline.
std::string launcher_failed(const platform::OpenError& error);

// Opens `address`; when the launcher fails, logs the warning "{what}: the launcher failed (…)"
// under the log target `target` and gives that sentence.
std::expected<void, std::string> launch(platform::Opener& opener, const std::string& address, std::string_view target,
                                        std::string_view what);

// Opens the brand's page `page` ("/", "/start", "/ai-agents") on the brand's website.
std::expected<void, std::string> open_site(const Paths& paths, dismiss::Gate& gate, platform::Opener& opener,
                                           std::string_view page);

// Opens `url`, which must be, character for character, the dashboard address of the agent's live
// state, itself on the enrolled sink's own origin.
std::expected<void, std::string> open_dashboard(const Paths& paths, dismiss::Gate& gate, platform::Opener& opener,
                                                std::string_view url);

// Records the move on the gate, marks that a drag began (from then on the window's moves may be
// the person's), and hands the mouse press to the window system.
std::expected<void, std::string> start_drag(WindowOps& window, dismiss::Gate& gate, anchor::Placement& placement);

}  // namespace tolvaran::panel::commands
