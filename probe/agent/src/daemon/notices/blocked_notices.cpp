// When a blocked probe is worth a notice, and when it is told again.
#include "tolvaran/agent/daemon/notices/blocked_notices.hpp"

#include <algorithm>
#include <cstddef>

namespace tolvaran::agent::notices {

using daemon_meta::NoticeBlock;
using daemon_meta::Told;

// Tells the user once when probes to the router or the internet stay blocked, and remembers that
// per block and network. step times each block in since, then checks the told records before
// adding a notice. A record stands until the probe is answered again, and even then a repeat has
// to wait. The caller owns the told list and should store it when changed is set.
TitleBody blocked_notice(NoticeBlock block) {
  if (block == NoticeBlock::router) {
    return {"Can't see your router",
            "This computer is not letting this app reach your router, so Wi-Fi and internet can't be told apart. "
            "Choose Allow router access in its menu."};
  }
  return {"Can't measure your internet",
          "Something on this computer, usually a firewall, blocks the probes to the internet, so no score is given. "
          "Allow this app there."};
}

BlockedNotices::Outcome BlockedNotices::step(std::vector<Told>& told, const std::array<BlockReading, 2>& blocks,
                                             const std::optional<std::string>& network, double now) {
  // After a gap in the passes, or on the first one, earlier blocked time no longer counts and the
  // wait starts over.
  if (broken_off(last_pass, now)) since = {};
  last_pass = now;
  Outcome out;
  for (const NoticeBlock block : {NoticeBlock::router, NoticeBlock::internet}) {
    const auto b = static_cast<std::size_t>(block);
    const auto record = [&]() {
      return network ? std::ranges::find_if(told, [&](const Told& t) { return t.block == block && t.network == *network; })
                     : told.end();
    };
    if (!blocks[b].blocked) {
      since[b].reset();
      // An unblocked probe without an answer restarts the timer but leaves the record standing, so
      // the same trouble is not told twice.
      if (auto it = record(); blocks[b].answering && it != told.end() && it->standing) {
        it->standing = false;
        out.changed = true;
      }
      continue;
    }
    if (!since[b]) since[b] = now;
    // With no network known the timer keeps running, so the notice can go out as soon as one is.
    if (now - *since[b] < blocked_notice_after_s || !network) continue;
    if (auto it = record(); it != told.end()) {
      if (it->standing || now - it->at < blocked_again_after_s) continue;
      it->at = now;
      it->standing = true;
    } else {
      told.push_back(Told{block, *network, now, true});
    }
    out.changed = true;
    out.notices.push_back(blocked_notice(block));
  }
  if (keep_newest_told(told)) out.changed = true;
  return out;
}

bool keep_newest_told(std::vector<Told>& told) {
  if (told.size() <= told_kept) return false;
  // Sorted oldest first, so erasing from the front keeps the newest; with two too many, the two
  // oldest go.
  std::ranges::stable_sort(told, {}, &Told::at);
  told.erase(told.begin(), told.end() - static_cast<std::ptrdiff_t>(told_kept));
  return true;
}

void BlockedNotices::shift_wall(const WallShift& shift) {
  for (std::optional<double>& t : since) shift(t);
  shift(last_pass);
}

}  // namespace tolvaran::agent::notices
