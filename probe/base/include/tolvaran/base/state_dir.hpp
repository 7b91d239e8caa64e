// The state folder: every file the agent, the panel and the updater keep there, each named once
// with the most bytes any reader takes of it and whether a reader follows a link to it.
//
// Every reader and writer takes its path from here, so a file has one name and one cap: where
// two readers once took a file with different caps, the entry holds the larger one, so that no
// reader refuses a file another takes. `identity.json` is the one file read through a link;
// everything else is opened without following one.
//
// The agent's log does not lie in the state folder but in the brand's log folder; its name and
// the cap of a read from its end are here all the same, beside the files it is kept with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/files.hpp"

namespace tolvaran {

// One entry of the state folder.
struct StateFile {
  std::string_view name;
  // The most bytes a reader takes of the file; 0 for an entry that is never read whole (the
  // database, a lock that is only locked, a marker whose presence is all it says).
  std::uint64_t cap = 0;
  statefile::Links links = statefile::Links::refuse;

  friend constexpr bool operator==(const StateFile&, const StateFile&) = default;
};

class StateDir {
 public:
  // ---- the daemon's reading ----
  // The live snapshot, rewritten every two seconds while the agent runs.
  static constexpr StateFile live{"live.json", 1048576};
  // The last 30 minutes as five-second points.
  static constexpr StateFile recent{"recent.json", 2097152};
  // The history database (SQLite, with its "-wal" and "-shm" companions beside it).
  static constexpr StateFile history{"history.db"};
  // Why the agent stopped measuring: sleep, shutdown or stop.
  static constexpr StateFile departure{"departure.json", 4096};

  // ---- the device identity ----
  static constexpr StateFile identity_key{"identity.key", 32};
  // The agent, which writes it, takes at most 4096 bytes of it (it never writes more); the
  // support report takes 16384 and the updater 65536, the cap here.
  static constexpr StateFile identity_meta{"identity.json", 65536, statefile::Links::follow};

  // ---- locks ----
  // Held by the running agent for its whole life; holds its process id as text.
  static constexpr StateFile agent_lock{"agent.lock", 32};
  // Held by the updater for its whole run.
  static constexpr StateFile update_lock{"update.lock"};

  // ---- requests and answers ----
  static constexpr StateFile connect_request{"connect-request.json", statefile::state_json_cap};
  static constexpr StateFile connect_cancel{"connect-cancel.json", statefile::state_json_cap};
  static constexpr StateFile connect_result{"connect-result.json", statefile::state_json_cap};
  static constexpr StateFile leave_request{"leave-request.json", statefile::state_json_cap};
  static constexpr StateFile leave_result{"leave-result.json", statefile::state_json_cap};
  static constexpr StateFile update_request{"update-request.json", statefile::state_json_cap};
  static constexpr StateFile update_answer{"update-answer.json", statefile::state_json_cap};
  // The updater's verdict, taken and removed by the agent.
  static constexpr StateFile update_result{"update-result.json", statefile::state_json_cap};
  // A second copy of the agent asks the running one to show its window.
  static constexpr StateFile open_request{"open-request.json", 256};

  // ---- the panel's files ----
  static constexpr StateFile panel_request{"panel-request.json", 4096};
  static constexpr StateFile panel_notices{"panel-notices.json", 4096};
  static constexpr StateFile panel_position{"panel-position.json", statefile::state_json_cap};
  // The heartbeat of an open panel: plain text, the only state file written in place.
  static constexpr StateFile panel_open{"panel-open", 64};
  // The status item's place on the screen, for the panel to open under it.
  static constexpr StateFile tray_anchor{"tray-anchor.json", statefile::state_json_cap};

  // ---- the agent's own ----
  static constexpr StateFile config{"config.toml", 65536};
  static constexpr StateFile support_panic{"support-panic.json", 4096};
  static constexpr StateFile skill_copies{"skill-copies.json", 1048576};
  // Marks that the login item was written once, so one the person removed stays removed.
  static constexpr StateFile login_item_written{"login-item-written"};

  // ---- in the log folder ----
  // The agent's log, rotated into "agent.log.1" … "agent.log.3"; read from its end.
  static constexpr StateFile agent_log{"agent.log", 524288};
  static constexpr int log_copies = 3;

  // Every entry of the state folder and the log, for tests and for a look over the folder.
  static constexpr std::array<StateFile, 27> all{
      live,           recent,          history,        departure,      identity_key,   identity_meta,
      agent_lock,     update_lock,     connect_request, connect_cancel, connect_result, leave_request,
      leave_result,   update_request,  update_answer,  update_result,  open_request,   panel_request,
      panel_notices,  panel_position,  panel_open,     tray_anchor,    config,         support_panic,
      skill_copies,   login_item_written, agent_log};

  StateDir() = default;
  explicit StateDir(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }
  // The entry's path in this folder.
  std::filesystem::path path(const StateFile& file) const { return folder_ / file.name; }
  std::filesystem::path operator/(const StateFile& file) const { return path(file); }

  // The database's path as SQLite is given it: a relative folder that does not begin with "."
  // or ".." gets "./" before it, so that a folder such as "file:x" is never taken for a URI.
  std::filesystem::path history_db() const;

  // The entry's bytes under its cap with its link policy: a regular file of at most `cap` bytes
  // (a larger one is "file too large"), opened without blocking.
  statefile::IoResult<std::string> read_small(const StateFile& file) const;
  // The entry's first `cap` bytes with its link policy, and whether the file held more.
  statefile::IoResult<statefile::Capped> read_capped(const StateFile& file) const;
  // The same for an entry that is usually absent: none when nothing of its name is there.
  statefile::IoResult<std::optional<statefile::Capped>> read_capped_if_present(const StateFile& file) const;

  // The log file in `log_folder`, and its n-th older copy ("agent.log.n").
  static std::filesystem::path log_file(const std::filesystem::path& log_folder);
  static std::filesystem::path log_copy(const std::filesystem::path& log_folder, int n);
  // Whether `name` is the log or one of its older copies.
  static bool is_log_name(std::string_view name);

 private:
  std::filesystem::path folder_;
};

}  // namespace tolvaran
