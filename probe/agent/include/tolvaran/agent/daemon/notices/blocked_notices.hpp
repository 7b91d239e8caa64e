// Thread: called only on the daemon's measuring thread.
// The notices about probes this computer blocks.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/agent/daemon/notices/notices.hpp"
#include "tolvaran/agent/daemon/wall_shift.hpp"
#include "tolvaran/core/record/daemon_meta.hpp"

namespace tolvaran::agent::notices {

// ---- blocked probes ----

inline constexpr double blocked_notice_after_s = 900.0;
inline constexpr double blocked_again_after_s = 86400.0;
inline constexpr std::size_t told_kept = 64;

// Keeps the `told_kept` records told last (by their time); true when some were dropped.
bool keep_newest_told(std::vector<daemon_meta::Told>& told);

// The two texts of each block (router, internet).
TitleBody blocked_notice(daemon_meta::NoticeBlock block);

// One block as one pass sees it: refused now, and whether its leg answers.
struct BlockReading {
  bool blocked = false;
  bool answering = false;
};

struct BlockedNotices {
  std::array<std::optional<double>, 2> since{};  // router, internet
  std::optional<double> last_pass;

  struct Outcome {
    std::vector<TitleBody> notices;  // router before internet
    bool changed = false;            // `told` changed and is to be stored
  };
  // One pass over the router's block, then the internet's, against the records already told.
  Outcome step(std::vector<daemon_meta::Told>& told, const std::array<BlockReading, 2>& blocks,
               const std::optional<std::string>& network, double now);
  void shift_wall(const WallShift& shift);
};

}  // namespace tolvaran::agent::notices
