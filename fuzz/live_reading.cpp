// The report's reading of the agent's live snapshot: any JSON document gives a reading (never a
// failure), with three pillars whenever there is a snapshot, and an enrolment name that is
// trimmed, free of control characters and at most 120 characters long.
#include "support.hpp"
#include "tolvaran/core/report/gather.hpp"

namespace fuzz = tolvaran::fuzz;
namespace reportfile = tolvaran::reportfile;
namespace utf8 = tolvaran::utf8;

TOLVARAN_FUZZ_TARGET(live_reading) {
  const std::string_view text = fuzz::text_of(data, size);
  auto live = tolvaran::json::parse(text);
  if (!live) return 0;
  const std::optional<tolvaran::live::Snapshot> snapshot(tolvaran::live::Snapshot::read(*live));
  const reportfile::Now now = reportfile::now_from_live(snapshot, 87.5, 1772874330.0);
  if (now.pillars.size() != 3) fuzz::fail("a snapshot gives other than three pillars");
  if (now.state.word().empty() || now.headline.empty()) fuzz::fail("a reading without a word");
  if (!utf8::valid(now.headline)) fuzz::fail("a headline that is not UTF-8", now.headline);
  if (auto name = reportfile::enrolment_from_live(snapshot)) {
    if (name->empty() || utf8::trim(*name) != *name) fuzz::fail("an enrolment name that is not trimmed", *name);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < name->size(); ++chars) {
      if (utf8::is_control(utf8::next(*name, at))) fuzz::fail("a control character in an enrolment name", *name);
    }
    if (chars > 120) fuzz::fail("an enrolment name longer than 120 characters", *name);
  }
  return 0;
}
