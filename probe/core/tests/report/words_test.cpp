/*
 * Checks the table of report sentences from its JSON form to the finished lines. The built-in
 * table is inspected entry by entry, and Words::read is given small tables made by table_text() to
 * show what it accepts and refuses. fill() then replaces the placeholders of one text from a
 * FillContext, and say() picks lines by their conditions and fills them. The context is both input
 * and output: say() raises past_router in it, so the order of calls on one context matters.
 */
#include "tolvaran/core/report/words.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvaran/core/report/file.hpp"
#include "tolvaran/model/embedded.hpp"
#include "tolvaran/model/testing/table_once.hpp"

using namespace tolvaran;
using reportfile::Conditions;
using reportfile::FillContext;
using reportfile::Line;
using reportfile::Words;

namespace {

constexpr std::string_view dash = "\u2014";

// A small table in the built-in table's shape; `extra` goes in front of its closing brace.
std::string table_text(std::string_view rules = R"("min_measured_minutes": 5, "min_measured_share": 0.1,
      "context_share": 0.5, "outage_min_s": 60, "weak_dbm": -75, "fair_dbm": -67, "evidence_max": 6)",
                       std::string_view caveats = R"("a": {"text": "first"}, "b": {"text": "second"})",
                       std::string_view evidence = R"("loss": {"text": "loss", "when": "always"})") {
  // Each argument is the inside of a JSON object without its braces, so a caller writes its own
  // commas between members. The two braces at the end close `caveats` and then the whole table.
  return std::string(R"({"version": "1.0.0", "note": "for the editors", "rules": {)") + std::string(rules) +
         R"(}, "plurals": {"time": ["time", "times"]}, "faults": {}, "evidence": {)" + std::string(evidence) +
         R"(}, "caveats": {)" + std::string(caveats) + "}}";
}

FillContext context_with(std::initializer_list<std::pair<const char*, double>> counts) {
  FillContext c;
  // The context points at the shared built-in table and does not own it. Texts are cut to whole
  // numbers while numbers keep the fraction: 1.5 gives the text 1 and the number 1.5.
  c.words = &reportfile::words();
  for (const auto& [name, n] : counts) {
    c.texts[name] = std::to_string(static_cast<long long>(n));
    c.numbers[name] = n;
  }
  return c;
}

}  // namespace

TEST(ReportWords, BuiltInTableHoldsEveryFaultAndItsExactSigns) {
  const Words& w = reportfile::words();
  EXPECT_EQ(w.version, "1.0.0");
  EXPECT_EQ(w.rules.min_measured_minutes, 5u);
  EXPECT_EQ(w.rules.min_measured_share, 0.1);
  EXPECT_EQ(w.rules.weak_dbm, -75);
  EXPECT_EQ(w.rules.fair_dbm, -67);
  EXPECT_EQ(w.rules.outage_min_s, 60);
  EXPECT_EQ(w.rules.evidence_max, 6u);
  // Goes from the program's list of faults to the table, so a fault without an entry is caught
  // here; an entry beyond the list is not.
  for (std::string_view fault : reportfile::fault_words.words) {
    EXPECT_TRUE(w.faults.contains(std::string(fault))) << fault;
  }
  EXPECT_EQ(w.evidence.size(), 16u);
  ASSERT_EQ(w.caveats.entries.size(), 7u);
  std::vector<std::string> keys;
  for (const auto& [key, line] : w.caveats.entries) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"gaps", "other_networks", "no_edge", "captive", "tether_part", "vpn_part",
                                            "blocked_part"}));
  // The minus is U+2212 and not the ASCII hyphen, so a retyped sentence with a plain hyphen would
  // fail.
  EXPECT_NE(w.evidence.at("signal_weak").text.find("below \u221275 dBm"), std::string::npos);
  EXPECT_NE(w.faults.at("machine").ask.at(0).text.find("System Settings \u203a Privacy & Security \u203a Local"),
            std::string::npos);
  EXPECT_EQ(reportfile::captive_short(), "Sign-in required");
}

// The call runs in a child process and passes when that child exits with code 0, so the result
// comes back through the exit code.
TEST(ReportWords, EightThreadsAskingAtOnceMakeOneParse) {
  EXPECT_EXIT(tolvaran::testing::ask_from_eight_threads(reportfile::words, reportfile::words_parse_count),
              ::testing::ExitedWithCode(0), "");
}

TEST(ReportWords, TableReadingRules) {
  // Every caveat entry is kept in file order, a repeated key included.
  auto twice = Words::read(table_text(
      R"("min_measured_minutes": 5, "min_measured_share": 0.1, "context_share": 0.5, "outage_min_s": 60, "weak_dbm": -75, "fair_dbm": -67, "evidence_max": 6)",
      R"("gaps": {"text": "one"}, "other": {"text": "two", "when": "x"}, "gaps": {"text": "three"})"));
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  ASSERT_EQ(twice->caveats.entries.size(), 3u);
  FillContext c;
  // A caveat is chosen by its own key, so one condition lets both `gaps` entries through, while
  // `other` has no true condition and drops out. The texts hold no placeholders, so an empty
  // context is enough.
  EXPECT_EQ(reportfile::say(twice->caveats, Conditions{{"gaps", true}}, c), (std::vector<std::string>{"one", "three"}));

  // In `evidence` the later of two entries wins.
  auto later = Words::read(table_text(
      R"("min_measured_minutes": 5, "min_measured_share": 0.1, "context_share": 0.5, "outage_min_s": 60, "weak_dbm": -75, "fair_dbm": -67, "evidence_max": 6)",
      R"("a": {"text": "first"})", R"("loss": {"text": "old"}, "loss": {"text": "new"})"));
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_EQ(later->evidence.at("loss").text, "new");

  struct Refused {
    std::string rules;
    std::string caveats;
    std::string error;
  };
  const std::string caveats = R"("a": {"text": "first"})";
  // Each row departs from a readable table in one spot: a field left out, a fraction where an i32
  // is due, a rule given twice, a text given twice. Repeats are refused for the fixed fields,
  // unlike the entry keys above, which may repeat.
  const std::vector<Refused> refused{
      {R"("min_measured_minutes": 5, "min_measured_share": 0.1, "context_share": 0.5, "outage_min_s": 60, "weak_dbm": -75, "fair_dbm": -67)",
       caveats, "missing field `evidence_max`"},
      {R"("min_measured_minutes": 5, "min_measured_share": 0.1, "context_share": 0.5, "outage_min_s": 60, "weak_dbm": -75.5, "fair_dbm": -67, "evidence_max": 6)",
       caveats, "invalid type: floating point `-75.5`, expected i32"},
      {R"("min_measured_minutes": 5, "min_measured_minutes": 5, "min_measured_share": 0.1, "context_share": 0.5, "outage_min_s": 60, "weak_dbm": -75, "fair_dbm": -67, "evidence_max": 6)",
       caveats, "duplicate field `min_measured_minutes`"},
      {R"("min_measured_minutes": 5, "min_measured_share": 0.1, "context_share": 0.5, "outage_min_s": 60, "weak_dbm": -75, "fair_dbm": -67, "evidence_max": 6)",
       R"("a": {"text": "x", "text": "y"})", "duplicate field `text`"},
  };
  for (const Refused& r : refused) {
    auto read = Words::read(table_text(r.rules, r.caveats));
    // This has to be an ASSERT, because asking for the error of a successful read is undefined.
    ASSERT_FALSE(read.has_value()) << r.error;
    EXPECT_EQ(read.error().message, r.error);
  }
  // Text after the closing brace makes the read fail.
  EXPECT_FALSE(Words::read(table_text() + " x").has_value());
}

TEST(ReportWords, ATableThatDoesNotReadStopsTheProgram) {
  // An empty object lacks several fields; the message names `version`.
  EXPECT_DEATH(reportfile::read_words_or_stop("{}"), "spec/report-words.json is valid: missing field `version`");
}

TEST(ReportWords, FillTable) {
  struct Case {
    std::string name;
    std::string text;
    FillContext context;
    std::string want;
    bool missing;
    bool past_router;
  };
  FillContext one = context_with({{"drops", 1}});
  FillContext none = context_with({{"drops", 0}});
  FillContext two = context_with({{"drops", 2}});
  FillContext half = context_with({{"drops", 1.5}});
  // Holds the text 1 but no number, so the figure can be printed while the noun has nothing to
  // choose its form by.
  FillContext text_only = context_with({});
  text_only.texts["drops"] = "1";
  FillContext single_form = context_with({{"drops", 1}});
  // A copy, so that cutting the noun to one form leaves the shared table alone. single_form points
  // at it, so it must outlive the loop below.
  Words odd = reportfile::words();
  odd.plurals["time"] = {"time"};
  single_form.words = &odd;
  FillContext latency;
  latency.texts["local_p95"] = "12";
  // These two names come close to the wan_ prefix without having it, and must not raise
  // past_router.
  latency.texts["wan"] = "w";
  latency.texts["wanted"] = "x";
  latency.texts["loop"] = "{local_p95}";
  // Exactly 1 takes the singular; 0, 1.5 and 2 take the plural. past_router follows the name in
  // the placeholder, whether or not its figure exists. A name runs to the first closing brace, so
  // {a{local_p95} asks for a figure called a{local_p95, which is missing and becomes the dash.
  const std::vector<Case> cases{
      {"singular", "The Wi-Fi dropped {drops} {time:drops}.", one, "The Wi-Fi dropped 1 time.", false, false},
      {"zero is plural", "The Wi-Fi dropped {drops} {time:drops}.", none, "The Wi-Fi dropped 0 times.", false, false},
      {"two", "The Wi-Fi dropped {drops} {time:drops}.", two, "The Wi-Fi dropped 2 times.", false, false},
      {"a fraction is plural", "{time:drops}", half, "times", false, false},
      {"a text without a number", "{drops} {time:drops}", text_only, "1 " + std::string(dash), true, false},
      {"a noun with one form", "{drops} {time:drops}", single_form, "1 " + std::string(dash), true, false},
      {"a noun the table lacks", "{day:drops}", one, std::string(dash), true, false},
      {"a missing figure", "{local_p50} ms", latency, std::string(dash) + " ms", true, false},
      {"wan_p95 missing still speaks past the router", "{wan_p95} ms", latency, std::string(dash) + " ms", true, true},
      {"local_p95 does not", "{local_p95} ms", latency, "12 ms", false, false},
      {"neither does wan nor wanted", "{wan} {wanted}", latency, "w x", false, false},
      {"a noun placeholder over wan_ counts", "{time:wan_count}", latency, std::string(dash), true, true},
      {"an unclosed brace stays", "a {local_p95} b {c", latency, "a 12 b {c", false, false},
      {"a stray closing brace stays", "a } {local_p95}", latency, "a } 12", false, false},
      {"a brace inside a name is part of it", "{a{local_p95}", latency, std::string(dash), true, false},
      {"a figure text is never filled again", "{loop}", latency, "{local_p95}", false, false},
  };
  for (const Case& c : cases) {
    const reportfile::Filled got = reportfile::fill(c.text, c.context);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.missing, c.missing) << c.name;
    EXPECT_EQ(got.past_router, c.past_router) << c.name;
  }
}

TEST(ReportWords, SayKeepsFileOrderAndTheConditions) {
  const Words& w = reportfile::words();
  // One context serves the whole test and its flag is never cleared, so the checks on past_router
  // hold just in this order.
  FillContext c = context_with({{"captive", 1}, {"vpn", 3}, {"gaps", 2}, {"window", 60}});
  // Whatever order the conditions were set in, the caveats come in the table's order.
  Conditions conditions;
  conditions["vpn_part"] = true;
  conditions["captive"] = true;
  // Present but false counts as unset: no gaps line comes out although the context has a figure
  // for it.
  conditions["gaps"] = false;
  EXPECT_EQ(reportfile::say(w.caveats, conditions, c),
            (std::vector<std::string>{"1 minute were behind a sign-in page.", "3 minutes were through a VPN."}));

  // `always` left unset drops the line that depends on it; lines without a condition are used.
  const auto& ask = w.faults.at("home-wifi").ask;
  EXPECT_TRUE(reportfile::say(ask, Conditions{}, c).empty());
  EXPECT_EQ(reportfile::say(ask, Conditions{{"always", true}}, c).size(), 1u);
  EXPECT_EQ(reportfile::say(w.faults.at("home-network").ask, Conditions{}, c).size(), 2u);

  // A used line that names a wan_ figure raises the flag, a line left out does not, and the flag
  // stays raised.
  const auto& check = w.faults.at("home-wifi").check;
  EXPECT_EQ(reportfile::say(check, Conditions{{"no_wan", true}}, c),
            (std::vector<std::string>{"Nothing on the line is indicated by this report."}));
  EXPECT_FALSE(c.past_router);
  // The context has no wan_ figures, yet the line is kept, since a missing figure does not drop a
  // line.
  const auto lines = reportfile::say(check, Conditions{{"wan", true}}, c);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(dash), std::string::npos);  // kept with the dash in place of the figures
  EXPECT_TRUE(c.past_router);
  // This line names no wan_ figure, and say() still leaves the raised flag as it was. Separate
  // reports therefore need separate contexts.
  reportfile::say(check, Conditions{{"no_wan", true}}, c);
  EXPECT_TRUE(c.past_router);
}
