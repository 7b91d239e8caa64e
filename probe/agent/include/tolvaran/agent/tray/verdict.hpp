// The verdict of a reading: what, if anything, is wrong and where, and its two wordings from the
// verdict rulebook: the long sentence (the tooltip, `verdict_long` of live.json) and the short
// form (the menu's first row, `verdict` of live.json). Pure functions of the snapshot and the
// built-in rulebook; nothing is cached.
#pragma once

#include <cstdint>
#include <string>

#include "tolvaran/agent/tray/snapshot.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::tray::verdict {

// The twenty verdicts every surface words through the rulebook. `healthy` also stands for having
// nothing to say yet: the sentences word it as "unknown" while the snapshot has no index.
enum class VerdictKind : std::uint8_t {
  degraded,
  degraded_unsplit,
  degraded_unprobed,
  degraded_withheld,
  speed_low,
  unreliable,
  busy,
  local,
  isp,
  beyond,
  local_outage,
  wan_outage,
  tunnel_outage,
  lookups_failing,
  captive,
  local_loss,
  no_network,
  internet_blocked,
  part_unreachable,
  healthy,
};
inline constexpr json::Words<VerdictKind, 20> verdict_kind_words{
    {"degraded", "degraded_unsplit", "degraded_unprobed", "degraded_withheld", "speed_low", "unreliable", "busy",
     "local", "isp", "beyond", "local_outage", "wan_outage", "tunnel_outage", "lookups_failing", "captive",
     "local_loss", "no_network", "internet_blocked", "part_unreachable", "healthy"}};
constexpr const auto& json_words(VerdictKind) { return verdict_kind_words; }

// The verdict of a snapshot: a fault of the connection's state first, then, with an index below
// the rulebook's blame floor, the weakest pillar, this computer's own traffic, the near leg's
// loss, and the one leg that holds most of the lag.
VerdictKind kind_of(const tray::TraySnapshot& s);

// The long sentence, placeholders filled, with the VPN suffix when measured through a tunnel.
std::string sentence(const tray::TraySnapshot& s);

// The short form for the menu: never the VPN suffix or the index.
std::string short_sentence(const tray::TraySnapshot& s);

// A local time "HH:MM" of Unix seconds `t` (truncated to whole seconds; not a number counts 0)
// at the offset `offset_s` from UTC.
std::string hhmm(double t, std::int32_t offset_s);

}  // namespace tolvaran::tray::verdict
