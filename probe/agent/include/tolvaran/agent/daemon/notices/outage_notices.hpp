// Thread: called only on the daemon's measuring thread.
// The outage notice and its recovery.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/daemon/notices/notices.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"

namespace tolvaran::agent::notices {

// ---- outages ----

inline constexpr double outage_notice_after_s = 120.0;
inline constexpr double outage_notice_spacing_s = 1800.0;

// An outage a notice may speak of: since when the leg has been down and the leg's words.
struct Outage {
  double since = 0.0;
  std::string title;
  std::string body;
  friend bool operator==(const Outage&, const Outage&) = default;
};

// The recovery's body: "{body} It was down for {minutes} min."; the minutes rounded, at least 1.
std::string recovery_body(std::string_view body, double down_s);

struct OutageNotices {
  std::optional<Outage> pending;  // the outage whose notice was shown
  double last_at = 0.0;           // when the last outage notice was shown

  // The notices to post at `now` for the outage of the moment (none: no outage is current).
  std::vector<TitleBody> step(const std::optional<Outage>& current, bool switched_on, bool paused, double now);
  void shift_wall(const WallShift& shift);
};

}  // namespace tolvaran::agent::notices
