/*
 * Reduces a tray snapshot to the mark to draw. The kind comes from an ordered list of conditions
 * in which the first match wins, and a scored mark also carries its index. The update dot is
 * decided separately, so it can accompany whichever kind was chosen.
 */
#include "tolvaran/agent/tray/mark.hpp"

#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/build_constants.hpp"

namespace tolvaran::tray {
namespace {

// No route counts with the three legs: the status item shows it as an outage too.
bool outage_state(std::optional<StateWord> state) {
  return state && (is_outage(*state) || *state == StateWord::no_route);
}

MarkKind kind_of(const TraySnapshot& s, double now) {
  if (s.paused) return MarkKind::paused;
  if (!s.enrolled) return MarkKind::no_data;
  // A time of zero or less never counts as stale.
  const bool fresh = s.at <= 0.0 || now - s.at <= mark_fresh_s;
  const bool outage = outage_state(s.state);
  if (!(fresh && (s.has_reading || outage))) return MarkKind::no_data;
  if (s.state == StateWord::captive) return MarkKind::degraded;
  if (s.state == StateWord::ok && (s.lookups_failing_since || s.part_unreachable_since)) return MarkKind::degraded;
  // Tested before the outage, so an outage state that still carries an index shows as scored.
  if (s.index) return MarkKind::scored;
  return outage ? MarkKind::outage : MarkKind::no_data;
}

}  // namespace

TrayMark mark_of(const TraySnapshot& snapshot, double now) {
  TrayMark mark;
  mark.kind = kind_of(snapshot, now);
  if (mark.kind == MarkKind::scored) mark.index = *snapshot.index;
  const bool newer = snapshot.update_notice &&
                     update::compare_versions(snapshot.update_notice->latest, build::agent_version) == 1;
  mark.update_dot = newer || snapshot.update_required;
  return mark;
}

}  // namespace tolvaran::tray
