// The panel's ask for a speed check (panel-request.json), read as the agent reads it.
#include "support.hpp"
#include "tolvaran/core/record/panel.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::panel_files::Request;

TOLVARAN_FUZZ_TARGET(panel_request) {
  if (size > tolvaran::panel_files::request_cap) return 0;  // the agent reads no more
  fuzz::check_reader(fuzz::text_of(data, size), &Request::read, fuzz::own_writer);
  return 0;
}
