// The sink's receipt for a delivered support report, read as the upload reads a 200 answer.
#include "support.hpp"
#include "tolvaran/core/support/upload.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::support::Receipt;

TOLVARAN_FUZZ_TARGET(support_receipt) {
  const std::string_view text = fuzz::text_of(data, size);
  if (size > tolvaran::support::max_receipt_bytes) return 0;  // the upload reads no more
  auto receipt = Receipt::read(text);
  if (!receipt) {
    fuzz::check_refusal(text, receipt.error());
    return 0;
  }
  fuzz::check_round_trip(*receipt, &Receipt::read, fuzz::compact);
  return 0;
}
