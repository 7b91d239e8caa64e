// The updater's reading of live.json while it waits for the new agent: the version it reports.
//
// Oracles: an accepted text is a JSON object (its first non-blank byte is "{"); the version
// written back as a live snapshot's member reads as itself.
#include <string>

#include "support.hpp"
#include <nlohmann/json.hpp>
#include "tolvaran/updater/feed.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::updater::reported_version;

TOLVARAN_FUZZ_TARGET(live_version) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto version = reported_version(text);
  if (!version) return 0;
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '{') fuzz::fail("a text that is no object is accepted", text);
  const std::string written = "{\"agent_version\":" + nlohmann::json(*version).dump() + "}";
  if (reported_version(written) != version) fuzz::fail("a version written back reads as another", written);
  return 0;
}
