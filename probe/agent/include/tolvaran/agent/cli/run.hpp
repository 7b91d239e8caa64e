// The `run` command: one process becomes the single running agent of a state directory. It
// records panics, opens the log, takes `agent.lock` (a second copy hands over to the running one
// and ends), keeps the login item in the shape the agent needs, refreshes the assistant skill
// copies, installs the stop signals and runs the measurement daemon until one of them arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/config/settings.hpp"
#include "tolvaran/agent/tray/loop.hpp"
#include "tolvaran/base/clock.hpp"

namespace tolvaran::cli {

struct RunRequest {
  bool headless = false;
  bool started_without_command = false;                 // opened from the bundle
  std::optional<std::filesystem::path> own_executable;  // none: unknown
  tray::TrayRunner tray;  // the desktop's tray; none: headless in any case
};

// The whole start-up; gives the exit status: 0 after a stop signal (or a hand-over to the running
// copy), 1 when the daemon cannot be built, 2 when `agent.lock` cannot be opened or locked, 3
// when another copy holds it, still after `lock_patience` (or could not be asked to show its
// window). Unless `headless`, the tray runs on this thread and the daemon on its thread
// "measurement"; without a tray runner the agent runs headless either way.
int run_command(const config::AgentConfig& config, const brand::BrandPack& brand,
                const StateDir& state_dir, const RunRequest& request, const clock::Source& clocks);

// ---- pieces of the start-up, each tested on its own ----

// How long a start waits for `agent.lock` to come free before it takes the process that holds it
// for another copy of the agent. Other programs take the lock for a moment and let go of it to
// learn whether an agent runs (`status`, `doctor`, `update`, the panel, the updater); a start that
// meets one of them must not end as if an agent ran, while a start beside a running agent still
// ends within a few seconds.
inline constexpr std::chrono::milliseconds lock_patience{1000};
// The pause between two tries: brief, and no round number of milliseconds, so that the tries do
// not keep falling into step with a program that takes the lock at a regular beat.
inline constexpr std::chrono::milliseconds lock_retry_step{7};

// Takes `agent.lock` through `try_lock` (0 when taken, else the error number, EWOULDBLOCK while
// another process holds it), trying again every `lock_retry_step` on the monotonic clock of
// `clocks` while it is held, the last time when `lock_patience` has passed. Gives 0 once taken,
// EWOULDBLOCK when it was still held at the last try, and any other error at once.
int take_agent_lock(const std::function<int()>& try_lock, const clock::Source& clocks);

// "{name} is already running (pid {pid})", or "another {name} is already running".
std::string busy_opening(std::string_view brand_name, std::optional<std::uint32_t> pid);

// What an explicit second `run` logs: "{opening} and holds {lock}; stop it with `kill {pid}`. Only
// one agent may run per state directory." (without a process id the hint and its "; " are left
// out).
std::string busy_message(std::string_view opening, const std::filesystem::path& lock,
                         std::optional<std::uint32_t> pid);

// `open-request.json`'s text: {"t":<seconds>}, null when the time is not finite.
std::string open_request_text(double now);

// Where the login item check looks.
struct LoginItemPlace {
  std::filesystem::path executable;                // this program
  std::optional<std::filesystem::path> home;       // the home folder
  std::optional<std::filesystem::path> entry;      // the autostart entry; none without a home folder
  std::optional<std::filesystem::path> script;     // the entries' start script; none without a home folder
  // Where the entries ran the start script before (the brand's folder in the data folder, which is
  // also the default state directory); none without a home folder.
  std::optional<std::filesystem::path> earlier_script = std::nullopt;
  // The person's app-menu entry (in their data folder); none without a home folder.
  std::optional<std::filesystem::path> menu = std::nullopt;
  // Where the autostart entry's command notes each start again of the agent; none without a home
  // folder, and the autostart entry then starts it once.
  std::optional<std::filesystem::path> restart_log = std::nullopt;
};

// The login item check: when this program runs from a bundle in an Applications folder and no
// entry starts it (or the entry starts a copy that is gone), the autostart entry is written for
// it and `login-item-written` marks that it was; an entry the person removed after that stays
// removed. An entry for a copy that is gone gets only its Exec line replaced, so that the person's
// other lines stay as they set them ("X-GNOME-Autostart-enabled=false" or "Hidden=true", which
// switch it off, among them). The person's app-menu entry (`place.menu`), which their install
// wrote, follows in the same way: when it starts a copy that is gone, its Exec line is replaced by
// this copy's start with no command, every other line kept and the file left readable by all; a
// missing one stays missing, one that starts another copy that is still there stays as it is. Each
// decision to leave things as they are is logged at debug level as "login item: {reason}" under
// "tolvaran_agent::macinstall"; the result of a write at info level (a failure to rewrite the
// app-menu entry at warn level).
void login_item_check(const brand::BrandPack& brand, const StateDir& state_dir,
                      const LoginItemPlace& place);

// Keeping the desktop entries current, after the check and also when it stopped early: the
// autostart entry and the person's app-menu entry, when their command is the inline shell form of
// 0.1.81 or runs the start script where it lay before (or, for the autostart entry, starts the
// agent once), get only their Exec line rewritten (`loginitem::mended_entry`): the same app and
// program through the start script of `place` (written first), the autostart entry's kept running
// after a failure. An entry that runs the start script of `place` finds it written as this agent
// writes it. Each change is logged at info level, a failure at warn level, under
// "tolvaran_agent::macinstall".
void keep_entry_current(const LoginItemPlace& place);

}  // namespace tolvaran::cli
