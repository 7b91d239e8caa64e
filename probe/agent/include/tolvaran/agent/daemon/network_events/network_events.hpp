// Thread: called only on the daemon's measuring thread.
// The journal's watches over the network, outside the legs: failing name lookups with their
// diagnosis, the reach check that finds sign-in pages (and public addresses), part of the
// internet unreachable, and no route. Each keeps its event's slot; the daemon feeds them every
// tick and closes them all at once on a pause or a gap in watching.
#pragma once

#include <string_view>

#include "tolvaran/agent/daemon/network_events/lookup_watch.hpp"
#include "tolvaran/agent/daemon/network_events/reach_check.hpp"
#include "tolvaran/core/wire/partial.hpp"

namespace tolvaran::agent {

// ---- part of the internet unreachable ----

// "Cloudflare's network", "Google's network", "the service and the far target".
std::string_view part_group_name(partial::Episode episode);

}  // namespace tolvaran::agent
