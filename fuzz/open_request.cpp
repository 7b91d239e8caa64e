// open-request.json as the running tray reads it: at most 256 bytes, an object with one numeric
// `t`. Beyond the two oracles: a request read is accepted exactly when its time lies within a
// minute of the reader's clock, and never when it does not read.
#include "support.hpp"
#include "tolvaran/agent/tray/open_request.hpp"
#include "tolvaran/base/state_dir.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::tray::OpenRequest;

TOLVARAN_FUZZ_TARGET(open_request) {
  if (size > tolvaran::StateDir::open_request.cap) return 0;  // the tray deletes a longer one unread
  const std::string_view text = fuzz::text_of(data, size);
  auto request = fuzz::check_reader(text, &OpenRequest::read, fuzz::compact);
  constexpr double now = 1'800'000'000.0;
  const bool accepted = tolvaran::tray::open_request_accepted(text, now);
  if (!request) {
    if (accepted) fuzz::fail("an open request that does not read was accepted");
    return 0;
  }
  const bool near = std::isfinite(request->t) && std::fabs(request->t - now) <= 60.0;
  if (accepted != near) fuzz::fail("an open request accepted against its time");
  return 0;
}
