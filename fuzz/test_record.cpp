// The test record of a speed or content check, as history.db and the upload queue are read back.
// (The event record is only ever written, so it has no reader to fuzz.)
#include "support.hpp"
#include "tolvaran/core/record/records.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::TestRecord;

TOLVARAN_FUZZ_TARGET(test_record) {
  const std::string_view text = fuzz::text_of(data, size);
  auto record = TestRecord::read(text);
  if (!record) {
    fuzz::check_refusal(text, record.error());
    return 0;
  }
  fuzz::check_round_trip(*record, &TestRecord::read, [](const TestRecord& t) { return t.to_json(); });
  return 0;
}
