// The minute row, as the history and the upload queue are read back.
#include "support.hpp"
#include "tolvaran/core/record/minute.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::MinuteRow;

TOLVARAN_FUZZ_TARGET(minute_row) {
  const std::string_view text = fuzz::text_of(data, size);
  auto row = MinuteRow::read(text);
  if (!row) {
    fuzz::check_refusal(text, row.error());
    return 0;
  }
  fuzz::check_round_trip(*row, &MinuteRow::read, [](const MinuteRow& m) { return m.to_json(); });
  return 0;
}
