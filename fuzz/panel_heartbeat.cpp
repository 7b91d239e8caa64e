// The panel's heartbeat (panel-open): the first 64 bytes, trimmed, read as a decimal number. A
// number read back from its own shortest text is the same number, and so is the panel's writing of it.
#include <cmath>

#include <fmt/format.h>

#include "support.hpp"
#include "tolvaran/core/record/panel.hpp"

namespace fuzz = tolvaran::fuzz;
namespace panel = tolvaran::panel_files;

TOLVARAN_FUZZ_TARGET(panel_heartbeat) {
  if (size > panel::heartbeat_cap) return 0;  // the agent reads no more
  const std::string_view text = fuzz::text_of(data, size);
  const std::optional<double> t = panel::heartbeat_time(text);
  if (!t || std::isnan(*t)) return 0;
  const std::string again = fmt::format("{}", *t);
  const std::optional<double> back = panel::heartbeat_time(again);
  if (!back || *back != *t) fuzz::fail("a heartbeat time does not read back from its own text", again);
  // The panel's own writing of the same time: plain, and read back exactly.
  if (!std::isfinite(*t)) return 0;
  const std::string written = panel::heartbeat_text(*t);
  if (written.find_first_of("eE") != std::string::npos) fuzz::fail("a heartbeat is written without an exponent", written);
  if (written.size() >= 2 && written.ends_with(".0")) fuzz::fail("a whole heartbeat has no decimal point", written);
  if (panel::heartbeat_time(written) != *t) fuzz::fail("a written heartbeat reads back", written);
  return 0;
}
