// The report file's JSON, as the support desk reads what the agent wrote: whatever reads is
// written back to the same report and the same bytes, and a report that passes the checks
// encodes.
#include "support.hpp"
#include "tolvaran/core/report/file.hpp"

namespace fuzz = tolvaran::fuzz;
namespace reportfile = tolvaran::reportfile;

TOLVARAN_FUZZ_TARGET(report_file) {
  const std::string_view text = fuzz::text_of(data, size);
  auto report = reportfile::Report::read(text);
  if (!report) {
    fuzz::check_refusal(text, report.error());
    return 0;
  }
  fuzz::check_round_trip(*report, &reportfile::Report::read, fuzz::compact);
  if (reportfile::validate(*report)) {
    auto encoded = reportfile::encode(*report);
    if (!encoded) fuzz::fail("a report that passes the checks does not encode", encoded.error().text());
  }
  return 0;
}
