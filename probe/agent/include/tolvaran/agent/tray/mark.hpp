// The one small round mark the status item shows: which mark a reading calls for.
//
// A ring whose arc and colour give the quality index, or a sign for an outage, a degraded
// connection, missing data or a pause, with an optional dot when an update waits. The tray's loop
// asks for the mark on every fresh copy of the snapshot and redraws only when it changed.
#pragma once

#include <cstdint>

#include "tolvaran/agent/tray/snapshot.hpp"

namespace tolvaran::tray {

enum class MarkKind { scored, outage, degraded, no_data, paused };

struct TrayMark {
  MarkKind kind = MarkKind::no_data;
  std::int64_t index = 0;  // the quality index; meaningful for `scored` only
  bool update_dot = false;

  static TrayMark scored(std::int64_t index, bool dot = false) { return {MarkKind::scored, index, dot}; }
  static TrayMark of(MarkKind kind, bool dot = false) { return {kind, 0, dot}; }

  // Equal when kind, the index of a scored mark and the dot are equal.
  friend bool operator==(const TrayMark& a, const TrayMark& b) {
    return a.kind == b.kind && a.update_dot == b.update_dot && (a.kind != MarkKind::scored || a.index == b.index);
  }
};

// A reading older than this (seconds) no longer shows as current.
inline constexpr double mark_fresh_s = 5.0;

// The mark for `snapshot` at the wall time `now` (Unix seconds). A pause wins over everything;
// then a device that is not enrolled, or a reading that is stale or holds nothing to show, is
// "no data"; a captive portal, or an "ok" line with failing name lookups or an unreachable part,
// is degraded; an index shows as the scored ring, also during an outage; an outage without one
// shows the cross. The dot is up when the notice names a newer version than this agent's, or
// when the sink no longer accepts this version.
TrayMark mark_of(const TraySnapshot& snapshot, double now);

}  // namespace tolvaran::tray
