// The report's word table (spec/report-words.json), read as the built-in table is: whatever
// reads is written back to the same table and the same bytes, and every line of it fills.
#include "support.hpp"
#include "tolvaran/core/report/words.hpp"

namespace fuzz = tolvaran::fuzz;
namespace reportfile = tolvaran::reportfile;

TOLVARAN_FUZZ_TARGET(report_words) {
  const std::string_view text = fuzz::text_of(data, size);
  auto words = reportfile::Words::read(text);
  if (!words) {
    fuzz::check_refusal(text, words.error());
    return 0;
  }
  fuzz::check_round_trip(*words, &reportfile::Words::read, fuzz::compact);
  // Filling never fails: every placeholder gets a value or the dash.
  reportfile::FillContext context;
  context.words = &*words;
  context.texts["drops"] = "1";
  context.numbers["drops"] = 1.0;
  reportfile::Conditions all;
  for (const auto& [key, line] : words->caveats.entries) all[line.when.value_or(key)] = true;
  for (const auto& [name, fault] : words->faults) {
    for (const std::string* t : {&fault.customer, &fault.headline}) {
      if (!tolvaran::utf8::valid(reportfile::fill(*t, context).text)) fuzz::fail("a filled line is not UTF-8", *t);
    }
    reportfile::say(fault.check, all, context);
    reportfile::say(fault.ask, all, context);
  }
  if (reportfile::say(words->caveats, all, context).size() != words->caveats.entries.size()) {
    fuzz::fail("a caveat whose condition holds was left out");
  }
  return 0;
}
