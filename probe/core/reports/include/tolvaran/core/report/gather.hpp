// Gathering a report's inputs from the state directory: the window of stored history, the
// agent's live snapshot, the recent-points file and what the agent knows of itself; and the
// reading of the live snapshot into the report's reading at export.
//
// Gathering only reads. The history is opened for one call without being created and without
// following a link (the agent may be writing it meanwhile: its write-ahead log keeps the reads
// consistent); the live snapshot (through the one reader of `live.json`) and the recent points are
// each read once, under the caps of their state-folder entries. A missing, unreadable or broken snapshot or
// recent-points file only makes the reading "not running" or "stopped reporting" and the recent
// points absent; it fails nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/record/minute.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/support/report.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/recent.hpp"

namespace tolvaran::store {
class Store;
}

namespace tolvaran::reportfile {

inline constexpr std::uint64_t live_cap_bytes = StateDir::live.cap;
inline constexpr std::uint64_t recent_cap_bytes = StateDir::recent.cap;
// The most journal events one report carries: the newest of those overlapping the window.
inline constexpr std::int64_t max_events = 20000;
// A live snapshot older than this many seconds is stale.
inline constexpr double live_fresh_s = 20.0;

// The recent-points file's points and the width of one point, as gathering read them.
struct RecentInput {
  std::vector<recent::RecentPoint> points;
  double bucket_s = 0.0;
  friend bool operator==(const RecentInput&, const RecentInput&) = default;
};

// The inputs of one report, handed whole to `build`. The window is not kept: `build` derives it
// again from `exported_at` and `hours`.
struct Gathered {
  Now now;
  std::optional<support::Report> support;  // passed through from the caller
  std::string id;                          // a fresh report id
  AgentInfo agent;
  PlatformInfo platform;
  std::vector<MinuteRow> minutes;          // the window's rows, as the store gives them
  std::vector<MinuteRow> public_minutes;   // rows of the day before the window with a public address
  std::vector<ReportEvent> events;         // the events overlapping the window, oldest first
  std::vector<TestRecord> tests;           // the window's tests
  std::optional<std::string> enrolment;    // the provider's name
  std::optional<RecentInput> recent;       // when recent.json could be read
  std::int64_t exported_at = 0;
  std::int32_t tz_offset_s = 0;
  std::uint32_t hours = 0;
};

// What the caller tells gathering besides the history.
struct GatherArgs {
  std::uint32_t hours = 0;  // 1, 6 or 24
  std::int64_t now = 0;     // the export time, Unix seconds
  std::int32_t tz_offset_s = 0;
  std::string agent_version;
  std::string brand;
  std::optional<support::Report> support;
};

// Opens state_dir/history.db read-only (not created, a link or a FIFO refused) and gathers from
// it; without a history.db the history lists are empty. Failures: "Choose 1, 6 or 24 hours.",
// "Cannot read the local history.", "The local history is not a regular file, so it was not
// read."; the two of the history name its file.
Result<Gathered> gather(const StateDir& state_dir, GatherArgs args);

// Gathers from a store the caller opened (none: empty history lists). Failures: "Choose 1, 6 or
// 24 hours.", "Cannot read the local history." (one of the window's queries failed; it names
// state_dir/history.db).
Result<Gathered> gather_from(store::Store* history, const StateDir& state_dir, GatherArgs args);

// The live snapshot as JSON; nothing when there is none. Failures: "The agent's live snapshot is
// there but cannot be read.", "The agent's live snapshot is there but is not valid JSON.".
Result<std::optional<json::Value>> read_live(const StateDir& state_dir);
// The same as the snapshot's lenient reading takes it, with the same failures.
Result<std::optional<live::Snapshot>> read_live_snapshot(const StateDir& state_dir);

// The reading at export from the live snapshot (none: the agent is not running), the store's
// reliability figure and the export time in seconds.
Now now_from_live(const std::optional<live::Snapshot>& live, std::optional<double> reliability, double now);

// The provider's name while the snapshot says the computer is enrolled: the tray's tenant, its
// first 120 characters that are not control characters, trimmed; none when that leaves nothing.
std::optional<std::string> enrolment_from_live(const std::optional<live::Snapshot>& live);
std::optional<std::string> enrolment_from_live(const live::Snapshot& live);

// The networks of a window's rows, most minutes first, numbered "n1", "n2", …; `public_minutes`
// (rows of the day before the window) only fill in a public address the window did not see.
std::vector<NetworkEntry> networks_of(std::span<const MinuteRow> minutes, std::span<const MinuteRow> public_minutes,
                                      const Window& window);

}  // namespace tolvaran::reportfile
