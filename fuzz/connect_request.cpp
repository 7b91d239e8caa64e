// The connect request (connect-request.json), read as the daemon reads one it took.
#include "support.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/wire/connect.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::connect::Request;

TOLVARAN_FUZZ_TARGET(connect_request) {
  if (size > tolvaran::statefile::state_json_cap) return 0;  // a take reads no more
  fuzz::check_reader(fuzz::text_of(data, size), &Request::read, fuzz::own_writer);
  return 0;
}
