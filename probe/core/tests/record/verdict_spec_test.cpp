// The agent's reader of the verdict rulebook, on the built-in text and on texts changed from it:
// what it refuses (with the key, line and column), what it lets through, and the one parse.
#include "tolvaran/core/record/verdict.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tolvaran/model/embedded.hpp"
#include "tolvaran/model/testing/table_once.hpp"

namespace tolvaran::verdict {
namespace {

std::string builtin_text() {
  // A plain EXPECT is used because the function returns a string, and a fatal ASSERT needs a void
  // function. A missing file therefore marks the test as failed and hands back an empty text
  // instead of reading an absent value.
  auto t = embedded::spec_file("verdict.json");
  EXPECT_TRUE(t.has_value());
  return t ? std::string(*t) : std::string();
}

// The built-in text with the first `from` replaced by `to`.
std::string changed(std::string_view from, std::string_view to) {
  // Only the first match is replaced, so a pattern must be long enough to meet the intended place
  // first. A pattern that is no longer in the rulebook fails here by name; otherwise the caller
  // would go on with the unchanged text and could pass or fail for an unrelated reason.
  std::string t = builtin_text();
  const auto at = t.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) t.replace(at, from.size(), to);
  return t;
}

// Every object of the tree with its members in reverse order.
void reverse_members(json::Value& v) {
  // Works in place and from the outside in. Array items are visited but keep their order, because
  // there the position carries meaning: a notice's `alert` is a title followed by a body.
  if (v.is_object()) {
    std::reverse(v.members().begin(), v.members().end());
    for (json::Member& m : v.members()) reverse_members(*m.value);
  } else if (v.is_array()) {
    for (json::Value& item : v.items()) reverse_members(item);
  }
}

TEST(VerdictSpec, TheBuiltInRulebookReadsWithItsRuleNumbers) {
  // One value or more is checked from each of many sections, so a section read into the wrong
  // field shows up here. The fractions compare exactly, since the same decimal text gives the same
  // double in the rulebook and in the test.
  auto r = VerdictSpec::read(builtin_text());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const VerdictSpec& s = *r;
  EXPECT_EQ(s.dominance.blame_below_index, 80);
  EXPECT_EQ(s.dominance.min_share_of_total, 0.45);
  EXPECT_EQ(s.menu_budget.max_chars, 23u);
  EXPECT_EQ(s.healthy_suffix, " \u00b7 {index}");
  EXPECT_EQ(s.sparkline.flat_within, 0.1);
  EXPECT_EQ(s.sparkline.buckets, 20u);
  EXPECT_EQ(s.sparkline.minutes_per_bucket, 3);
  EXPECT_EQ(s.sparkline.blocks.size(), 8u);
  EXPECT_EQ(s.sparkline.event_words.outages, "{n} outages");
  EXPECT_EQ(s.own_traffic.most_share, 0.7);
  EXPECT_EQ(s.own_traffic.sustained_s, 60.0);
  EXPECT_EQ(s.own_traffic.tooltip_most, "This computer: {rates} \u00b7 {most}");
  EXPECT_EQ(s.sentences_short.paused, "Paused");
  EXPECT_EQ(s.route.vpn_partial, "Partly via VPN {ms} ms");
  EXPECT_EQ(s.lookups.event, "Name lookups failed while the router and the internet answered");
  EXPECT_EQ(s.checks_paused.metered, "Speed checks paused on a metered connection");
  // The daemon numbers the notice forms 0 to 10 in the rulebook's order.
  ASSERT_NE(s.notices.form(0), nullptr);
  EXPECT_EQ(s.notices.form(0)->alert.title, "Your Wi-Fi is slowing things down");
  ASSERT_NE(s.notices.form(10), nullptr);
  EXPECT_EQ(s.notices.form(10)->recovered.body, "The part of the internet that wasn't answering is back.");
  // One past the last form gives a null pointer, so an unknown number can be tested for instead of
  // reading beyond the list.
  EXPECT_EQ(s.notices.form(11), nullptr);
  // The process-wide record is this same record.
  EXPECT_EQ(rules(), s);
}

TEST(VerdictSpec, RefusesWhatTheRulebookMayNotHoldNamingKeyLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
    bool placed;
  };
  // Each text differs from the built-in one in a single place, except the bare list. The wording
  // tells the kinds of refusal apart: `80.0` is the wrong type for an integer key even though its
  // value is whole, while `-1` is an integer whose value does not fit an unsigned key. The pair of
  // title and body is refused both with three items and with one.
  const Case cases[] = {
      {changed(R"("blame_below_index": 80,)", R"("blame_below_index": 80.0,)"),
       "invalid type: floating point `80.0`, expected i64", true},
      {changed(R"("max_chars": 23,)", R"("max_chars": -1,)"), "invalid value: integer `-1`, expected u64", true},
      {changed(R"("alert": [)", R"("alert": ["a title", )"), "invalid length 3, expected a title and a body", true},
      {changed(R"(      "alert": [
        "Your Wi-Fi is slowing things down",)",
               R"(      "alert": [)"),
       "invalid length 1, expected a title and a body", true},
      {changed(R"("paused": "Paused")", R"("paused": "Paused", "paused": "Paused")"), "duplicate field `paused`", true},
      {changed(R"("healthy_suffix")", R"("healthy_suffix": "x", "healthy_suffix")"), "duplicate field `healthy_suffix`",
       true},
      {builtin_text() + "x", "trailing characters", true},
      {builtin_text() + "{}", "trailing characters", true},
      {changed(R"(,
    "paused": "Paused")", ""),
       "missing field `paused`", true},
      {changed(R"("buckets": 20)", R"("buckets": "20")"), "invalid type: string \"20\", expected u64", true},
      {"[]", "invalid type: sequence, expected struct VerdictSpec", true},
  };
  for (const Case& c : cases) {
    auto r = VerdictSpec::read(c.text);
    // The ASSERT leaves the test when a text reads after all, because the lines below use the
    // error, which a successful result does not hold.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().pos.known(), c.placed) << c.message;
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
  // The missing key is placed at its section's opening brace.
  auto missing = VerdictSpec::read(changed(R"(,
    "paused": "Paused")", ""));
  ASSERT_FALSE(missing.has_value());
  // The number is tied to the layout of the rulebook: lines added or removed above this section's
  // brace change it. The cut made here does not, as it lies below the brace.
  EXPECT_EQ(missing.error().pos.line, 197u) << missing.error().text();
}

TEST(VerdictSpec, LetsThroughWhatNoAgentReaderDeclares) {
  const auto builtin = VerdictSpec::read(builtin_text());
  ASSERT_TRUE(builtin.has_value());
  // A float key written as an integer reads as the same value.
  auto whole = VerdictSpec::read(changed(R"("sustained_s": 60.0)", R"("sustained_s": 60)"));
  // Here 60 is accepted for a float key, whereas the test above has 80.0 refused for an integer
  // key: the widening goes one way only.
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(*whole, *builtin);
  // Undeclared keys, given twice, of any type; a key only the panel reads, removed.
  for (const std::string& text :
       {changed(R"("version": "1.23.0",)", R"("version": 1, "version": [1, {"x": null}], "extra": {},)"),
        changed(R"("max_chars": 23,)", R"("max_chars": 23, "note": 1, "note": 2,)"),
        changed(R"("unprobed_notice": "Router not measured: its address goes into a VPN tunnel.",)", ""),
        changed(R"("blocks": [)", R"("window": true, "blocks": [)")}) {
    // Comparing the whole record with the built-in one shows more than a successful read: the
    // extra keys must leave every declared value as it was.
    auto r = VerdictSpec::read(text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, *builtin);
  }
  // Keys in another order in every object.
  auto tree = json::parse(builtin_text());
  ASSERT_TRUE(tree.has_value());
  // The tree is changed in place and then written in its new member order, so the reader meets
  // nested sections and keys backwards. It can only arrive at the same record by matching names,
  // not positions.
  reverse_members(*tree);
  json::Writer w;
  w.value(*tree);
  auto reordered = VerdictSpec::read(w.text());
  ASSERT_TRUE(reordered.has_value()) << reordered.error().text();
  EXPECT_EQ(*reordered, *builtin);
}

TEST(VerdictSpec, WritesAndReadsBackTheSameRecord) {
  const auto builtin = VerdictSpec::read(builtin_text());
  ASSERT_TRUE(builtin.has_value());
  const std::string once = json::to_string(*builtin);
  auto again = VerdictSpec::read(once);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *builtin);
  // The second text is compared as well as the record, so the writer must give the same bytes for
  // a record that has been through the reader.
  EXPECT_EQ(json::to_string(*again), once);
}

TEST(VerdictSpec, ManyThreadsAtOnceParseOnce) {
  // In this style the child process runs the test binary again from its start, up to this
  // statement. The eight threads thus meet a process in which no earlier test has called `rules`,
  // which a plain fork of this one could not promise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tolvaran::testing::ask_from_eight_threads(rules, rules_parse_count), ::testing::ExitedWithCode(0), "");
  (void)rules();
  // This process may have parsed the rulebook in an earlier test or only in the call just above,
  // which makes the test work when run alone too. Either way the count is 1.
  EXPECT_EQ(rules_parse_count(), 1);
}

TEST(VerdictSpec, ARulebookThatDoesNotReadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, hence the escaped dots. The line is fixed at 5,
  // because the change stays within its line, and the column is left open.
  EXPECT_DEATH(read_builtin_or_stop(changed(R"("blame_below_index": 80,)", R"("blame_below_index": 80.0,)")),
               "spec/verdict\\.json is valid: invalid type: floating point `80\\.0`, expected i64 at line 5 column "
               "[0-9]+");
  // For an empty text only the prefix is checked, so the parser's own wording for it may change
  // freely.
  EXPECT_DEATH(read_builtin_or_stop(""), "spec/verdict\\.json is valid: ");
  // The same function must return normally for a good text, which shows that the two deaths above
  // come from the text and not from the call.
  EXPECT_EQ(read_builtin_or_stop(builtin_text()), rules());
}

}  // namespace
}  // namespace tolvaran::verdict
