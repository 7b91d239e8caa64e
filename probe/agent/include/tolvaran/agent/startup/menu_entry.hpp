// The app-menu entry and its icons: how a person opens the app from the desktop's application
// menu. The entry is `<bundle identifier>.desktop` in the "applications" folder of a data folder
// (the user's ${XDG_DATA_HOME:-~/.local/share}, or /usr/share for every user), its icon the
// application icon at each size in that data folder's hicolor theme. Its Exec line starts the
// agent with no command, built by the same code as the login item's, so that both start the
// program alike: started so, the agent runs, or asks the one already running to show its window.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tolvaran/agent/config/brand.hpp"

namespace tolvaran::menuentry {

// The sides, in pixels, of the icons put in the theme, each in its "<n>x<n>/apps" folder.
inline constexpr std::array<std::uint32_t, 6> icon_sizes{16, 32, 64, 128, 256, 512};

// The entry's file: `data` / "applications" / (bundle identifier + ".desktop").
std::filesystem::path entry_path(const std::filesystem::path& data, const brand::BrandPack& brand);

// The icons' files: `data` / "icons/hicolor/<n>x<n>/apps" / (bundle identifier + ".png"), one for
// each side of `icon_sizes`, in that order.
std::vector<std::filesystem::path> icon_paths(const std::filesystem::path& data, const brand::BrandPack& brand);

// The start script the entry under `data` runs: for this user's own data folder (`data` is
// `platform::data_folder()`), the person's own script beside their autostart entry's
// (`loginitem::own_script_path`, ~/.local/lib/<Brand>/start-app.sh); for any other, a shared data
// folder such as /usr/share, `data` / brand name / "start-app.sh" (`loginitem::start_script_path`).
std::filesystem::path script_path(const std::filesystem::path& data, const brand::BrandPack& brand);

// The entry's text for the agent at `executable`, written under `data`: the brand's name, its
// tagline as the comment, the bundle identifier as the icon's name.
std::expected<std::string, std::string> entry_text(const std::filesystem::path& data, const brand::BrandPack& brand,
                                                   const std::filesystem::path& executable);

// Writes the icons, then the start script when the entry runs one (the agent lies in an app
// folder; mode 0755), then the entry under `data` (folders created as needed; each file through
// the atomic write, the icons and the entry then made readable by every user, as the desktop reads
// them from other processes). The paths written, in that order, or the first failure as a
// sentence (the files written before it stay).
std::expected<std::vector<std::filesystem::path>, std::string> write(const std::filesystem::path& data,
                                                                     const brand::BrandPack& brand,
                                                                     const std::filesystem::path& executable);

struct Removal {
  std::vector<std::filesystem::path> deleted;  // the files deleted, the entry first
  std::vector<std::string> failures;           // one sentence for each file that could not be
};

// Deletes the entry, the icons and the start script the entry runs (`script_path`; for this user's
// own data folder also the script where their entries ran it before, `data` / brand name /
// "start-app.sh", when it holds one of the texts this agent writes or wrote), a missing one
// counting as removed; then each folder that held them once nothing is left in it, and so on
// upwards short of `data` itself (for the person's own script, short of ~/.local).
Removal remove(const std::filesystem::path& data, const brand::BrandPack& brand);

}  // namespace tolvaran::menuentry
