// Thread: called only on the daemon's measuring thread.
// Desktop notices: the switches the panel sets, the notice texts of the rulebook and what the
// passes of every kind of notice share. The kinds are beside it: `OutageNotices`,
// `QualityAlerts`, `BlockedNotices`.
//
// Each kind of notice is a plain record with one `step` that takes what the daemon saw at `now`
// and gives the notices to post; the daemon gathers the inputs, posts through its notifier and
// stores what must survive a restart. Nothing here reads a clock or the store by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/core/record/verdict.hpp"

namespace tolvaran::agent::notices {

using verdict::TitleBody;

// ---- the panel's switches ----

inline constexpr std::string_view panel_file_name = panel_files::notices_file;
inline constexpr std::uint64_t panel_file_cap = panel_files::request_cap;
// How stale, and how far in the future, a panel file may be dated.
inline constexpr double panel_stale_s = 600.0;
inline constexpr double panel_ahead_s = 60.0;

// The panel's file: its kind ("notices"), the three switches and when it was written.
using PanelNotices = panel_files::Notices;

// The switches a panel file's text sets at `now`: none unless it reads, its kind is "notices",
// its time is finite, at most 600 s old and at most 60 s ahead.
std::optional<daemon_meta::NoticeSettings> panel_switches(std::string_view text, double now);

// The switches as live.json and meta `notices` carry them.
live::NoticeSwitches switches_of(const daemon_meta::NoticeSettings& settings);

// The form of alert index 0 to 10 from the built-in rulebook; an index past 10 is a caller's
// fault and gives the last form.
const verdict::NoticeForm& notice_form(std::size_t index);

// ---- passes ----

// How far apart two passes may be for what the earlier one saw to carry over.
inline constexpr double pass_gap_s = 6.0;

// Whether the last pass is too far back (or ahead) for what it saw to carry over.
bool broken_off(const std::optional<double>& last, double now);

}  // namespace tolvaran::agent::notices
