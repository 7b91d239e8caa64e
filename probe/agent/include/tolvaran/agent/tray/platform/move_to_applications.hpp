// Moving the app into an Applications folder when it runs from where it cannot stay: a copy
// running from the folder it was downloaded to (translocated) or from a read-only disk image can
// neither update itself nor start at log-in. On the tray's first turn this offers the move,
// copies the bundle into the first Applications folder that can take it (replacing an older copy
// of the same app), and hands over to a small shell that starts the moved copy once this process
// has ended.
//
// On Linux a bundle counts as translocated only under a path component "AppTranslocation" and as
// on a disk image only under /Volumes/NAME, which a normal install never has: the offer is in
// practice never made, and the rest runs in the tests on temporary trees.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/tray/platform/dialog_host.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::tray {

// How long the copy may take before it counts as failed.
inline constexpr std::chrono::minutes move_copy_deadline{2};

// The shell that starts the moved copy: it waits, checking every 0.2 seconds, until the process
// "$1" has ended, then starts the agent of the bundle "$2" as an opened app, in a session of its
// own. A mount point "$3" may follow; nothing is ejected here.
inline constexpr std::string_view relaunch_script =
    "while /bin/kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; "
    "/usr/bin/setsid \"$2\"/Contents/MacOS/tolvaran-agent & exit 0";

// The command that runs `relaunch_script` for process `pid` and the moved bundle `dest`, with the
// disk image's `mount` point when there is one.
std::vector<std::string> relaunch_command(int pid, const std::filesystem::path& dest,
                                          const std::optional<std::filesystem::path>& mount);

// Everything a move works with; `system_move` fills it for this process on this system.
struct MoveSetup {
  mac_dialog::DialogHost& host;
  std::string brand_name;
  std::optional<std::filesystem::path> executable;  // the running executable; none: unknown
  std::optional<std::filesystem::path> home;        // the home folder, when known
  std::filesystem::path system_applications = "/Applications";
  Runner& runner;  // runs the copy
  // Starts the relaunch shell without waiting for it.
  std::function<std::expected<void, StartError>(const std::vector<std::string>&)> start;
  // Whether the volume mounted at the path is read-only (false when that cannot be told).
  std::function<bool(const std::filesystem::path&)> read_only_mount;
  int pid = 0;
};

MoveSetup system_move(mac_dialog::DialogHost& host, std::string brand_name);

// Offers and makes the move. True when the moved copy will be started once this process ends:
// the tray then ends its loop and the program exits with status 0. Every failure after the person
// agreed is shown in one message and leaves the running copy as it was.
bool move_to_applications(const MoveSetup& setup);

}  // namespace tolvaran::tray
