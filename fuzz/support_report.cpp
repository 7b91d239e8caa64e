// The support report, as a saved file is loaded and as a report file embeds it: both written
// forms read back to the same report and the same bytes, and a report that passes its check is
// written by `bytes` and parsed back unchanged.
#include "support.hpp"
#include "tolvaran/core/support/report.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
namespace support = tolvaran::support;

TOLVARAN_FUZZ_TARGET(support_report) {
  const std::string_view text = fuzz::text_of(data, size);
  if (size > support::max_report_bytes) return 0;  // parse and load read no more
  auto report = support::Report::read(text);
  if (!report) {
    fuzz::check_refusal(text, report.error());
    if (support::Report::parse(text, 0).error().text() != "This is not a supported JSON report.") {
      fuzz::fail("a refused document is not the unsupported report");
    }
    return 0;
  }
  fuzz::check_round_trip(*report, &support::Report::read, fuzz::compact);
  fuzz::check_round_trip(*report, &support::Report::read,
                         [](const support::Report& r) { return json::to_string(r, true); });

  const std::int64_t now = report->created_at;
  if (!report->validate(now)) return 0;
  auto bytes = report->bytes(now);
  if (!bytes) fuzz::fail("a report that passes its check is not written", bytes.error().text());
  auto back = support::Report::parse(*bytes, now);
  if (!back) fuzz::fail("a written report does not parse", back.error().text() + "\n  " + *bytes);
  if (!(*back == *report)) fuzz::fail("a written report parses as another report", *bytes);
  return 0;
}
