// When an outage is worth a notice, and when its end is.
#include "tolvaran/agent/daemon/notices/outage_notices.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tolvaran::agent::notices {

// Gives one notice when an outage has lasted long enough and one when it ends, with pending
// holding the announced outage in between.
std::string recovery_body(std::string_view body, double down_s) {
  // Rounded, but at least 1: 20 s gives 1 min and 90 s gives 2.
  const double minutes = std::max(1.0, std::round(down_s / 60.0));
  return fmt::format("{} It was down for {} min.", body, static_cast<std::int64_t>(minutes));
}

std::vector<TitleBody> OutageNotices::step(const std::optional<Outage>& current, bool switched_on, bool paused,
                                           double now) {
  if (!switched_on) {
    // Switching off forgets the announced outage, so its end is not reported later.
    pending.reset();
    return {};
  }
  if (current) {
    if (pending) return {};
    if (now - current->since < outage_notice_after_s || paused || now - last_at < outage_notice_spacing_s) return {};
    last_at = now;
    pending = current;
    return {TitleBody{current->title, current->body}};
  }
  // An outage that was never announced ends silently.
  if (!pending) return {};
  TitleBody recovery{pending->title, recovery_body(pending->body, now - pending->since)};
  pending.reset();
  return {std::move(recovery)};
}

void OutageNotices::shift_wall(const WallShift& shift) {
  if (pending) shift(pending->since);
  shift(last_at);
}

}  // namespace tolvaran::agent::notices
