// Where a support report would go, read from identity.json as the panel reads it: none, or a
// sink address that the upload's own check gives back unchanged; and the address, written back
// as the file's `sink_url`, names the same place again.
#include <string>

#include "support.hpp"
#include "tolvaran/core/support/collect.hpp"
#include "tolvaran/core/support/upload.hpp"
#include "tolvaran/model/json.hpp"

namespace fuzz = tolvaran::fuzz;
namespace support = tolvaran::support;

TOLVARAN_FUZZ_TARGET(support_destination) {
  const std::string_view text = fuzz::text_of(data, size);
  if (size > support::identity_cap) return 0;  // the reader takes no more
  const auto destination = support::destination_of(text);
  if (!destination) return 0;
  if (destination->empty() || destination->ends_with('/')) {
    fuzz::fail("a destination is empty or ends with a slash", *destination);
  }
  auto checked = support::sink_base(*destination);
  if (!checked || *checked != *destination) fuzz::fail("a destination the upload would not send to as it is", *destination);
  std::string again = "{\"sink_url\":";
  tolvaran::json::append_escaped(again, *destination);
  again += "}";
  if (support::destination_of(again) != destination) fuzz::fail("a destination written back names another place", again);
  return 0;
}
