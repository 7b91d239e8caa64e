/*
 * Tests the path from stored minutes to the words shown for an application. A JSON table gives
 * each profile its anchors, `measure` averages minutes into quiet, busy and any figures, and
 * `verdicts` and `withheld` judge those figures profile by profile, with `because`,
 * `withheld_text` and `to_json` putting the results into text. Tests on the table edit a parsed
 * copy of the built-in text and compare the exact refusal. Tests on judging mostly use the shared
 * built-in table, so their expected numbers follow its anchors and change with them.
 */
#include "tolvaran/model/apps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvaran/model/embedded.hpp"

namespace {

namespace apps = tolvaran::apps;
namespace json = tolvaran::json;
namespace load = tolvaran::load;
using tolvaran::StateWord;
using apps::Basis;
using apps::Leg;
using apps::Level;
using apps::Metric;
using apps::WithheldReason;

// These two appear as inputs, not as expected results: NaN does not compare equal even to itself,
// so an EXPECT_EQ against it would fail.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Returns an owned copy, so callers may append to it. When the embedded file is not found the
// failure is recorded here and the caller still gets a string to go on with.
std::string builtin_text() {
  auto t = tolvaran::embedded::spec_file("apps.json");
  EXPECT_TRUE(t.has_value());
  return t ? std::string(*t) : std::string();
}

// Gives a reference into the tree, so assigning to the result edits the document in place. With a
// repeated key the first one is returned.
json::Value& member(json::Value& object, std::string_view key) {
  for (json::Member& m : object.members()) {
    if (m.key == key) return *m.value;
  }
  ADD_FAILURE() << "no member " << key;
  // Something must be returned after the failure is recorded. The object is static so that the
  // reference stays valid, and it is shared by all failed lookups, so what one of them writes
  // there the next one sees.
  static json::Value none;
  return none;
}

// Removes every member with this key, not just the first.
void erase(json::Value& object, std::string_view key) {
  auto& ms = object.members();
  // The size is taken first so that a misspelled or vanished key fails the test. Otherwise the
  // edit would change nothing and the caller would be testing the unedited table.
  const auto before = ms.size();
  std::erase_if(ms, [&](const json::Member& m) { return m.key == key; });
  EXPECT_LT(ms.size(), before) << "no member " << key;
}

// The built-in text after `change`, written back compactly.
std::string edited(const std::function<void(json::Value&)>& change) {
  // Editing the parsed tree instead of the text keeps the result well-formed JSON, so a refusal
  // comes from the table's own rules and not from broken syntax. Each call parses afresh, so edits
  // do not carry over from one case to the next.
  auto v = json::parse(builtin_text());
  EXPECT_TRUE(v.has_value());
  // ASSERT macros need a function returning void, so the early return is written out. Without it
  // the next line would dereference a result that holds no value.
  if (!v) return {};
  change(*v);
  json::Writer w;
  w.value(*v);
  return w.take();
}

// Gives the error message alone. A text that is accepted yields "(read)", which differs from the
// messages expected here, so a missing refusal shows up as a plain mismatch.
std::string refusal(const std::string& text) {
  auto r = apps::AppsSpec::read(text);
  if (r) return "(read)";
  return r.error().message;
}

}  // namespace

// ---- the table ----

TEST(AppsTable, BuiltInTextHoldsEveryNumberAndWord) {
  auto r = apps::AppsSpec::read(builtin_text());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const apps::AppsSpec& t = *r;
  // A fresh read equals the shared record, so the checks below on `t` hold for `apps::spec()` as
  // well, which the later tests judge with.
  EXPECT_EQ(t, apps::spec());
  EXPECT_EQ(t.version, "1.3.0");
  EXPECT_EQ(t.headroom, (apps::Headroom{2, 1.0, 0.0}));
  EXPECT_EQ(t.coverage.min_basis_minutes, 10u);
  EXPECT_EQ(t.blame, (apps::BlameRule{0.45, Metric::latency_p95_ms}));

  struct ProfileRow {
    const char *id, *name, *question, *good, *at_risk, *bad;
    // The order is metric, basis, ok, fail, matching the tuple built in the loop below. Delay and
    // loss have ok below fail; download has them the other way round, 25 and 5, because more is
    // better there.
    std::vector<std::tuple<Metric, Basis, double, double>> dimensions;
  };
  const ProfileRow rows[] = {
      {"video-calls", "Video calls", "Will a video call hold while the rest of the house is online?",
       "Video calls should hold", "Video calls will wobble", "Video calls will not hold",
       {{Metric::latency_p95_ms, Basis::busy, 60.0, 400.0}, {Metric::loss_pct, Basis::busy, 0.5, 3.0}}},
      {"competitive-gaming", "Competitive gaming",
       "Will a fast-reaction game be playable while the rest of the house is online?", "Fast games should feel fine",
       "Fast games will feel laggy", "Fast games will be unplayable",
       {{Metric::latency_p95_ms, Basis::busy, 50.0, 150.0}, {Metric::loss_pct, Basis::busy, 0.1, 2.0}}},
      {"web-browsing", "Web browsing", "Do pages open quickly on this line at rest?", "Pages should open quickly",
       "Pages will feel slow", "Pages will crawl",
       {{Metric::latency_p95_ms, Basis::quiet, 100.0, 400.0}, {Metric::loss_pct, Basis::quiet, 1.0, 5.0}}},
      {"video-streaming", "Video streaming", "Will a stream hold its quality without buffering?",
       "HD streaming should hold", "Streaming will drop quality", "Streaming will keep buffering",
       {{Metric::down_mbps, Basis::any, 25.0, 5.0}, {Metric::loss_pct, Basis::busy, 1.0, 5.0}}},
  };
  // The sizes are asserted before the loop because it indexes both lists with the same `i`; a
  // shorter table would be read past its end. The dimensions are guarded the same way.
  ASSERT_EQ(t.profiles.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const apps::Profile& p = t.profiles[i];
    const ProfileRow& want = rows[i];
    EXPECT_EQ(p.id, want.id);
    EXPECT_EQ(p.name, want.name);
    EXPECT_EQ(p.question, want.question);
    EXPECT_EQ(p.sentences, (apps::Sentences{want.good, want.at_risk, want.bad}));
    // Rationale and source are checked for presence only, so their prose can be reworded without
    // touching this test.
    EXPECT_FALSE(p.rationale.empty()) << p.id;
    ASSERT_EQ(p.dimensions.size(), want.dimensions.size()) << p.id;
    for (std::size_t j = 0; j < p.dimensions.size(); ++j) {
      const apps::Dimension& d = p.dimensions[j];
      EXPECT_EQ(std::tuple(d.metric, d.basis, d.ok, d.fail), want.dimensions[j]) << p.id << " " << j;
      EXPECT_FALSE(d.source.empty()) << p.id << " " << j;
    }
  }

  const apps::Words& w = t.words;
  EXPECT_EQ(w.metric, (apps::MetricWords{"delay when the line was busy", "packet loss", "download", "upload"}));
  EXPECT_EQ(w.metric_quiet_latency, "delay on a quiet line");
  EXPECT_EQ(w.anchor, (apps::AnchorWords{
                          "{measured} {what}, within the {ok} this needs",
                          "{measured} {what}, at least the {ok} this needs",
                          "{measured} {what}, past the {ok} it wants, short of the {fail} where it fails",
                          "{measured} {what}, under the {ok} it wants, above the {fail} where it fails",
                          "{measured} {what}, at or past the {fail} where this stops working",
                          "{measured} {what}, at or below the {fail} where this stops working",
                      }));
  EXPECT_EQ(w.withheld, (apps::WithheldWords{
                            {"quiet", "busy", "measured"},
                            "no {basis} minutes in this period yet",
                            "no {basis} samples in this check yet",
                            "only {minutes} {basis} minutes so far, {needed} needed",
                            "only {samples} {basis} samples in this check, {needed} needed",
                            "no content check on this network yet",
                            "no download figure from this check yet",
                            "the speed figure is shown but not counted, so it sets no verdict",
                            "nothing came back on the {basis} minutes, so there is no delay to judge",
                            "nothing came back on the {basis} samples in this check, so there is no delay to judge",
                            "not measured in this period",
                        }));
  // Each unit holds its decimals and its suffix. They give the plain form of a figure in the
  // evidence lines: 61.3 becomes "61 ms" and 0.5 becomes "0.50%".
  EXPECT_EQ(w.unit, (apps::UnitWords{{0, " ms"}, {2, "%"}, {0, " Mbps"}}));
}

// Dropping either text refuses the whole table, although verdicts do not depend on it. The two
// edits use different profiles, and the message names just the field.
TEST(AppsTable, CarriedProseIsRequiredThoughUnused) {
  EXPECT_EQ(refusal(edited([](json::Value& v) { erase(member(v, "profiles").items()[1], "rationale"); })),
            "missing field `rationale`");
  EXPECT_EQ(refusal(edited([](json::Value& v) {
              erase(member(member(v, "profiles").items()[3], "dimensions").items()[0], "source");
            })),
            "missing field `source`");
}

TEST(AppsTable, DocumentationKeysChangeNothing) {
  // Removes the keys that the reader passes over. Since `erase` fails on a key that is not there,
  // this list also has to keep step with the built-in table.
  const std::string bare = edited([](json::Value& v) {
    for (const char* key : {"note", "levels", "composition", "bases", "cuts", "sources"}) erase(v, key);
    erase(member(v, "headroom"), "formula");
    erase(member(v, "headroom"), "note");
    for (const char* key : {"min_basis_minutes_note", "window_share", "window_share_note", "outage_minutes",
                            "outage_minutes_note", "missing_input", "missing_input_note"}) {
      erase(member(v, "coverage"), key);
    }
    erase(member(v, "blame"), "split");
    erase(member(v, "blame"), "note");
    erase(member(v, "words"), "note");
  });
  // Equality with the full table is the real check: reading without an error would not show that
  // the removed keys had no effect on the record.
  auto r = apps::AppsSpec::read(bare);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, apps::spec());
  // A documentation key is skipped wherever it stands, even twice.
  EXPECT_TRUE(apps::AppsSpec::read(edited([](json::Value& v) {
                // Two `note` members of different types, an integer and a null, are added where
                // the reader expects a dimension. Neither the type nor the repetition matters, in
                // contrast to a known key such as `version`, whose repetition is refused.
                auto& d = member(member(v, "profiles").items()[0], "dimensions").items()[0];
                d.members().push_back({"note", {}, std::make_unique<json::Value>(json::Value::make_int(1))});
                d.members().push_back({"note", {}, std::make_unique<json::Value>(json::Value::make_null())});
              })).has_value());
}

TEST(AppsTable, RefusesWhatTheTableMayNotHold) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    std::string message;
  };
  // Messages are compared whole, so the wording of the reader is part of what is fixed here. A
  // count written as 2.0 is refused although its value is whole: the writer keeps the ".0", and
  // the reader goes by the kind of number.
  const Case cases[] = {
      {"a count with a fraction", [](json::Value& v) { member(member(v, "headroom"), "decimals") = json::Value::make_float(2.0); },
       "invalid type: floating point `2.0`, expected u64"},
      {"a minimum with a fraction",
       [](json::Value& v) { member(member(v, "coverage"), "min_basis_minutes") = json::Value::make_float(10.0); },
       "invalid type: floating point `10.0`, expected u64"},
      {"a negative count",
       [](json::Value& v) { member(member(v, "coverage"), "min_basis_minutes") = json::Value::make_int(-1); },
       "invalid value: integer `-1`, expected u64"},
      {"an unknown metric",
       [](json::Value& v) { member(member(v, "blame"), "metric") = json::Value::make_string("latency"); },
       "unknown variant `latency`, expected one of `latency_p95_ms`, `loss_pct`, `down_mbps`, `up_mbps`"},
      {"a basis in capitals",
       [](json::Value& v) {
         member(member(member(v, "profiles").items()[0], "dimensions").items()[0], "basis") =
             json::Value::make_string("Busy");
       },
       "unknown variant `Busy`, expected one of `quiet`, `busy`, `any`"},
      {"the sentence key spelled like the anchor keys",
       [](json::Value& v) {
         // The sentences use a hyphen in `at-risk` while the anchor templates use underscores. A
         // renamed key is skipped as unknown, so the error reports the expected key as missing and
         // does not mention the new spelling.
         auto& s = member(member(v, "profiles").items()[2], "sentences");
         for (auto& m : s.members()) {
           if (m.key == "at-risk") m.key = "at_risk";
         }
       },
       "missing field `at-risk`"},
      {"an anchor key spelled like the sentence keys",
       [](json::Value& v) {
         for (auto& m : member(member(v, "words"), "anchor").members()) {
           if (m.key == "at_risk_more_is_better") m.key = "at-risk_more_is_better";
         }
       },
       "missing field `at_risk_more_is_better`"},
      {"a repeated key",
       [](json::Value& v) {
         // The added value is the same as the one already there, so the refusal is for the
         // repetition itself and not for a conflict.
         v.members().push_back({"version", {}, std::make_unique<json::Value>(json::Value::make_string("1.3.0"))});
       },
       "duplicate field `version`"},
      {"an anchor as text",
       [](json::Value& v) {
         member(member(member(v, "profiles").items()[0], "dimensions").items()[1], "ok") =
             json::Value::make_string("0.5");
       },
       "invalid type: string \"0.5\", expected f64"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(edited(c.change)), c.message) << c.what;
  // An integer anchor is a number like any other.
  auto whole = apps::AppsSpec::read(edited([](json::Value& v) {
    // The reverse of the count cases: a field that holds a double takes the integer 60 and stores
    // 60.0.
    member(member(member(v, "profiles").items()[0], "dimensions").items()[0], "ok") = json::Value::make_int(60);
  }));
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->profiles[0].dimensions[0].ok, 60.0);
  // Nothing but white space may follow the table.
  EXPECT_TRUE(apps::AppsSpec::read(builtin_text() + " \n").has_value());
  // Only the first 14 characters are compared, which leaves the rest of the message free to
  // change.
  EXPECT_EQ(refusal(builtin_text() + "{}").substr(0, 14), "trailing chara");
}

// Eight threads asking for the table at the same moment in a fresh process: exit status 0 when
// there was one parse and every caller got the same record.
[[noreturn]] static void ask_from_eight_threads() {
  // Each thread writes its own element and the vector is not resized, so no lock is needed.
  std::vector<const apps::AppsSpec*> seen(8, nullptr);
  {
    // The count must equal the number of threads started. With fewer threads than the count, all
    // of them would wait for ever. The latch is declared before the threads so that it is
    // destroyed after they have been joined.
    std::latch start(8);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&seen, &start, i] {
        // Holds each thread until the eighth has arrived, so that the first calls to `spec()`
        // overlap as closely as possible.
        start.arrive_and_wait();
        seen[i] = &apps::spec();
      });
    }
  }
  // Runs after the inner block has closed, where the jthread destructors joined all eight threads,
  // so the writes to `seen` are complete. The null check is needed because eight null pointers
  // would also be equal.
  const bool same = std::all_of(seen.begin(), seen.end(), [&](const auto* p) { return p != nullptr && p == seen[0]; });
  // The outcome leaves the process as its exit status, since the parent test cannot see the
  // child's memory.
  std::exit(apps::builtin_parse_count() == 1 && same ? 0 : 1);
}

TEST(AppsTable, ManyThreadsAtOnceParseOnce) {
  // In this style the child starts the test program anew instead of continuing from a fork, so a
  // table already parsed by an earlier test is not inherited and the race is a real first use.
  // googletest restores flags after each test, so each death test sets it again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ask_from_eight_threads(), testing::ExitedWithCode(0), "");
  (void)apps::spec();
  // This looks at the parent process, where the child's parse does not count. The call before it
  // makes sure the table has been asked for here, and the count must still be 1 however many tests
  // asked earlier.
  EXPECT_EQ(apps::builtin_parse_count(), 1);
}

TEST(AppsTable, ATableThatDoesNotReadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is prepared before the death check, so a failure in the edit is reported by the test
  // itself and is not mistaken for the expected stop.
  const std::string cut = edited([](json::Value& v) { erase(member(v, "profiles").items()[0], "rationale"); });
  // The pattern is matched against what the dying process writes to stderr. It joins a fixed
  // prefix to the same message that `read` returns; for the empty text below only the prefix is
  // fixed.
  EXPECT_DEATH(apps::read_builtin_or_stop(cut), "spec/apps\\.json is valid: missing field `rationale`");
  EXPECT_DEATH(apps::read_builtin_or_stop(""), "spec/apps\\.json is valid: ");
}

// ---- the verdict record ----

TEST(AppsVerdict, WritesTheExampleByteForByte) {
  // Built by hand and not by `verdicts`, so the test fixes key order and number format alone.
  // Whole doubles keep their ".0", as in 60.0, the count 412 has none, and an absent blame leaves
  // out its key altogether.
  const apps::Verdict v{"video-calls", "Video calls", Level::at_risk, "Video calls will wobble", Metric::latency_p95_ms,
                        Basis::busy, 61.3, 60.0, 400.0, 1.0, 412, std::nullopt};
  const std::string golden =
      R"({"profile":"video-calls","name":"Video calls","level":"at-risk","sentence":"Video calls will wobble",)"
      R"("metric":"latency_p95_ms","basis":"busy","measured":61.3,"ok":60.0,"fail":400.0,"headroom":1.0,"minutes":412})";
  EXPECT_EQ(v.to_json(), golden);

  // The level becomes bad while the sentence stays the at-risk one. The output shows both as
  // stored, so `to_json` copies the fields and does not work one out from another.
  apps::Verdict blamed = v;
  blamed.blame = Leg::beyond;
  blamed.level = Level::bad;
  blamed.headroom = -0.25;
  const std::string blamed_text = blamed.to_json();
  EXPECT_EQ(blamed_text,
            R"({"profile":"video-calls","name":"Video calls","level":"bad","sentence":"Video calls will wobble",)"
            R"("metric":"latency_p95_ms","basis":"busy","measured":61.3,"ok":60.0,"fail":400.0,"headroom":-0.25,)"
            R"("minutes":412,"blame":"beyond"})");

  // Write, read, write again: the same bytes; a list is an array in list order.
  const std::vector<apps::Verdict> list{v, blamed};
  const std::string list_text = apps::to_json(list);
  EXPECT_EQ(list_text, "[" + golden + "," + blamed_text + "]");
  // Reading back compares records as well as bytes, which also shows that a missing `blame` key
  // returns as an empty optional.
  auto back = json::read<std::vector<apps::Verdict>>(list_text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(apps::to_json(*back), list_text);
  EXPECT_EQ(apps::to_json(std::vector<apps::Verdict>{}), "[]");

  // A figure that is not finite is written as null.
  apps::Verdict odd = v;
  // JSON has no notation for infinity. Such a verdict therefore does not survive a round trip as
  // the others do.
  odd.measured = inf;
  EXPECT_NE(odd.to_json().find(R"("measured":null,)"), std::string::npos);
}

// ---- measuring ----

namespace {

// Loss goes in as a fraction and comes out of `measure` as a percentage, so 0.01 here stands for
// 1%.
apps::MinuteFigures minute(std::string_view tag, std::optional<double> p95, std::optional<double> loss,
                           StateWord state = StateWord::ok) {
  apps::MinuteFigures m;
  m.internet_p95_ms = p95;
  m.internet_loss = loss;
  // A word the table does not know is kept as it is, as a stored row holds it.
  m.load = load::OpenTag(tag);
  m.state = state;
  return m;
}

}  // namespace

TEST(AppsMeasure, SortsMinutesIntoTheirBases) {
  const std::vector<apps::MinuteFigures> minutes{
      minute("idle", 20.0, 0.0),
      minute("loaded", 40.0, 0.01),
      minute("mixed", 60.0, 0.03),
      minute("check", 500.0, 0.5),                    // any only
      minute("idle", 999.0, 0.9, StateWord::local_down),     // no basis
      minute("loaded", 999.0, 0.9, StateWord::wan_down),     // no basis
      minute("mixed", 999.0, 0.9, StateWord::tunnel_down),   // no basis
      minute("loaded", 999.0, std::nullopt),          // no loss figure: no basis
      minute("loaded", nan, 0.02),                    // counts, latency left out
      minute("loaded", std::nullopt, inf),            // counts, both left out
      minute("Idle", 30.0, 0.0),                      // an unknown tag: any only
  };
  // The speed figures and the counted flag do not depend on the minutes and are passed through as
  // given.
  const apps::Measured m = apps::measure(minutes, 87.2, std::nullopt, true);
  EXPECT_EQ(m.quiet.minutes, 1u);
  EXPECT_EQ(m.quiet.latency_p95_ms, 20.0);
  EXPECT_EQ(m.quiet.loss_pct, 0.0);
  // Four rows count: 40 and 60 ms, plus the two with unusable delays. The minute count and the
  // number of values averaged are thus separate: delay is averaged over two rows and loss over
  // three.
  EXPECT_EQ(m.busy.minutes, 4u);
  EXPECT_EQ(m.busy.latency_p95_ms, (40.0 + 60.0) / 2);
  // Doubles are compared exactly, so the expected value is written as a sum in row order, divided,
  // then multiplied by 100. Another order of operations could differ in the last bit.
  EXPECT_EQ(m.busy.loss_pct, (0.01 + 0.03 + 0.02) / 3 * 100.0);
  // Takes in the "check" row and the unknown "Idle" tag, which belong to neither quiet nor busy.
  // The 11 rows less three with a fault state and one without loss leave 7, and five of those have
  // a usable delay.
  EXPECT_EQ(m.any.minutes, 7u);
  EXPECT_EQ(m.any.latency_p95_ms, (20.0 + 40.0 + 60.0 + 500.0 + 30.0) / 5);
  EXPECT_EQ(m.down_mbps, 87.2);
  EXPECT_EQ(m.up_mbps, std::nullopt);
  EXPECT_TRUE(m.speed_counted);
  // No leg figures: no split.
  EXPECT_EQ(m.any.local_ms, std::nullopt);
  EXPECT_EQ(m.any.beyond_ms, std::nullopt);

  // Nothing measured: three empty bases.
  const apps::Measured none = apps::measure({}, std::nullopt, std::nullopt, false);
  EXPECT_EQ(none.any, apps::BasisFigures{});
  EXPECT_EQ(none.busy, apps::BasisFigures{});
  EXPECT_EQ(none.quiet, apps::BasisFigures{});
}

TEST(AppsMeasure, SplitsLegsThreeWaysWhenItCanElseTwo) {
  auto legs = [](std::optional<double> local, std::optional<double> isp, std::optional<double> beyond,
                 std::optional<double> far) {
    // Every row is a loaded minute with loss 0, so it counts as busy whatever its legs hold. That
    // is why the count below is 4 although only two rows enter the split.
    apps::MinuteFigures m = minute("loaded", 50.0, 0.0);
    m.local_p95_ms = local;
    m.isp_p95_ms = isp;
    m.beyond_p95_ms = beyond;
    m.far_p95_ms = far;
    return m;
  };
  // Three-leg minutes win over two-leg ones as soon as there is one.
  auto three = apps::measure(std::vector{legs(2.0, 8.0, 30.0, 38.0), legs(4.0, nan, 30.0, 50.0),
                                         legs(4.0, 12.0, 50.0, 62.0), legs(nan, 1.0, 1.0, 1.0)},
                             std::nullopt, std::nullopt, false);
  // Only the first and third rows have all three legs finite: local (2 + 4) / 2 = 3, provider (8 +
  // 12) / 2 = 10, beyond (30 + 50) / 2 = 40. A NaN in one leg drops the row from the averages of
  // the other legs too.
  EXPECT_EQ(three.busy.local_ms, 3.0);
  EXPECT_EQ(three.busy.isp_ms, 10.0);
  EXPECT_EQ(three.busy.beyond_ms, 40.0);
  EXPECT_EQ(three.busy.minutes, 4u);
  // Without any: local and far, no provider leg.
  auto two = apps::measure(std::vector{legs(2.0, std::nullopt, 30.0, 38.0), legs(4.0, 5.0, inf, 50.0),
                                       legs(4.0, std::nullopt, std::nullopt, std::nullopt)},
                           std::nullopt, std::nullopt, false);
  // The infinite beyond figure keeps the second row out of a three-way split, but its local and
  // far figures still serve: (2 + 4) / 2 = 3 and (38 + 50) / 2 = 44. The third row has no far
  // figure, so its local 4 is left out as well; with it the mean would be 3.33.
  EXPECT_EQ(two.busy.local_ms, 3.0);
  EXPECT_EQ(two.busy.isp_ms, std::nullopt);
  EXPECT_EQ(two.busy.beyond_ms, 44.0);
}

// ---- verdicts ----

namespace {

// The leg figures stay empty, so a verdict made from this names no leg unless the test fills them
// in.
apps::BasisFigures basis(std::uint64_t minutes, std::optional<double> latency, std::optional<double> loss) {
  apps::BasisFigures b;
  b.minutes = minutes;
  b.latency_p95_ms = latency;
  b.loss_pct = loss;
  return b;
}

// Returns a copy because the list being searched is a temporary that ends with the loop. Empty
// means that the profile got no verdict; the lookup below works the same way for withheld entries.
std::optional<apps::Verdict> verdict_of(const apps::Measured& m, std::string_view profile) {
  for (const apps::Verdict& v : apps::verdicts(m)) {
    if (v.profile == profile) return v;
  }
  return std::nullopt;
}

std::optional<apps::Withheld> withheld_of(const apps::Measured& m, std::string_view profile) {
  for (const apps::Withheld& w : apps::withheld(m)) {
    if (w.profile == profile) return w;
  }
  return std::nullopt;
}

}  // namespace

TEST(AppsVerdicts, AVideoCallJustPastItsAnchor) {
  apps::Measured m;
  m.busy = basis(412, 61.3, 0.2);
  const auto v = verdict_of(m, "video-calls");
  ASSERT_TRUE(v.has_value());
  // Headroom is the distance to fail over the distance between the anchors: (400 - 61.3) / (400 -
  // 60) = 0.9962. It is stored as 1.0 after rounding, and a level taken from that would come out
  // as good.
  EXPECT_EQ(v->level, Level::at_risk);  // decided on the unrounded 0.9962
  EXPECT_EQ(v->headroom, 1.0);
  EXPECT_EQ(v->metric, Metric::latency_p95_ms);  // loss headroom 1.12 is larger
  EXPECT_EQ(v->sentence, "Video calls will wobble");
  EXPECT_EQ(v->minutes, 412u);
  EXPECT_EQ(v->blame, std::nullopt);  // no leg figures
  EXPECT_EQ(apps::because(*v),
            "61 ms delay when the line was busy, past the 60 ms it wants, short of the 400 ms where it fails");
  EXPECT_EQ(v->to_json(),
            R"({"profile":"video-calls","name":"Video calls","level":"at-risk","sentence":"Video calls will wobble",)"
            R"("metric":"latency_p95_ms","basis":"busy","measured":61.3,"ok":60.0,"fail":400.0,"headroom":1.0,"minutes":412})");

  // Plain rounding gives "60 ms", the same text as the anchor it is said to be past. One more
  // decimal still gives 60.0, so the figure is rounded away from the anchor, to 60.1.
  m.busy.latency_p95_ms = 60.04;
  EXPECT_EQ(apps::because(*verdict_of(m, "video-calls")),
            "60.1 ms delay when the line was busy, past the 60 ms it wants, short of the 400 ms where it fails");

  // Gaming wants 50 ms and fails at 150: the same line is at risk there too, the others withheld.
  EXPECT_EQ(verdict_of(m, "competitive-gaming")->level, Level::at_risk);
  // Only busy figures are set. Calls and gaming are judged on them, while browsing needs quiet
  // minutes and streaming needs the any basis, both of which have none.
  EXPECT_EQ(apps::verdicts(m).size(), 2u);
  EXPECT_EQ(apps::withheld(m).size(), 2u);
}

TEST(AppsVerdicts, LevelsAtTheAnchorsAndTies) {
  struct Case {
    double latency, loss;
    Level level;
    Metric metric;
    double headroom;
  };
  // Delay headroom is (400 - x) / 340 and loss headroom (3 - y) / 2.5; the smaller one decides. At
  // 230 ms and 1.75% both are exactly 0.5 and delay wins by its place in the table; at 1.8% loss
  // falls to 0.48 and takes over. For 450 ms, -50 / 340 is rounded to -0.15.
  const Case cases[] = {
      {60.0, 0.2, Level::good, Metric::latency_p95_ms, 1.0},   // at ok: good
      {400.0, 0.2, Level::bad, Metric::latency_p95_ms, 0.0},   // at fail: bad
      {450.0, 0.2, Level::bad, Metric::latency_p95_ms, -0.15},  // past fail: unclamped
      {30.0, 0.0, Level::good, Metric::latency_p95_ms, 1.09},  // 1.0882… and 1.2: latency is weaker
      {230.0, 1.75, Level::at_risk, Metric::latency_p95_ms, 0.5},  // equal headroom: the first declared
      {230.0, 1.8, Level::at_risk, Metric::loss_pct, 0.48},    // loss strictly weaker
  };
  for (const Case& c : cases) {
    apps::Measured m;
    // Ten minutes is the smallest count that the table accepts, so these cases stand on that limit
    // too.
    m.busy = basis(10, c.latency, c.loss);
    const auto v = verdict_of(m, "video-calls");
    ASSERT_TRUE(v.has_value()) << c.latency;
    EXPECT_EQ(v->level, c.level) << c.latency << " " << c.loss;
    EXPECT_EQ(v->metric, c.metric) << c.latency << " " << c.loss;
    EXPECT_EQ(v->headroom, c.headroom) << c.latency << " " << c.loss;
  }
}

TEST(AppsVerdicts, WithheldReasonsAndTheirSentences) {
  apps::Measured empty = apps::measure({}, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(apps::verdicts(empty).empty());
  const auto all = apps::withheld(empty);
  ASSERT_EQ(all.size(), 4u);
  // With no minutes at all, thin comes before the other reasons: streaming also lacks a download
  // figure here, yet it is not reported as missing a content check.
  for (const auto& w : all) EXPECT_EQ(w.reason, WithheldReason::thin) << w.profile;
  // The indexes follow the order of the profiles in the table. The second argument fills in the
  // number needed, which the wording for zero minutes does not use, and the last one chooses
  // between minutes and samples.
  EXPECT_EQ(apps::withheld_text(all[0], 10, false), "no busy minutes in this period yet");
  EXPECT_EQ(apps::withheld_text(all[2], 10, false), "no quiet minutes in this period yet");
  EXPECT_EQ(apps::withheld_text(all[3], 10, false), "no measured minutes in this period yet");
  EXPECT_EQ(apps::withheld_text(all[0], 10, true), "no busy samples in this check yet");

  struct Case {
    const char* what;
    apps::Measured m;
    const char* profile;
    apps::Withheld want;
    const char* text;
    const char* samples_text;
  };
  // Starts from figures on which all four profiles can be judged and then applies one change, so a
  // withheld profile can be put down to that change alone.
  auto with = [](auto change) {
    apps::Measured m;
    m.busy = basis(10, 80.0, 0.2);
    m.quiet = basis(10, 20.0, 0.0);
    m.any = basis(25, 50.0, 0.1);
    m.down_mbps = 87.2;
    m.speed_counted = true;
    change(m);
    return m;
  };
  // The metric in each expected record is the first one that stops the judgement. Streaming keeps
  // its 25 measured minutes even when the download is at fault, and usable loss does not rescue
  // it: one dimension without a figure withholds the whole profile.
  const Case cases[] = {
      {"nine busy minutes", with([](apps::Measured& m) { m.busy.minutes = 9; }), "video-calls",
       {"video-calls", "Video calls", 9, Basis::busy, Metric::latency_p95_ms, WithheldReason::thin},
       "only 9 busy minutes so far, 10 needed", "only 9 busy samples in this check, 10 needed"},
      {"no busy delay", with([](apps::Measured& m) { m.busy.latency_p95_ms = nan; }), "competitive-gaming",
       {"competitive-gaming", "Competitive gaming", 10, Basis::busy, Metric::latency_p95_ms,
        WithheldReason::not_measured},
       "nothing came back on the busy minutes, so there is no delay to judge",
       "nothing came back on the busy samples in this check, so there is no delay to judge"},
      {"no quiet loss", with([](apps::Measured& m) { m.quiet.loss_pct.reset(); }), "web-browsing",
       {"web-browsing", "Web browsing", 10, Basis::quiet, Metric::loss_pct, WithheldReason::not_measured},
       "not measured in this period", "not measured in this period"},
      {"no download figure, loss judgeable", with([](apps::Measured& m) { m.down_mbps.reset(); }), "video-streaming",
       {"video-streaming", "Video streaming", 25, Basis::any, Metric::down_mbps, WithheldReason::no_content_check},
       "no content check on this network yet", "no download figure from this check yet"},
      {"a download figure that is not finite", with([](apps::Measured& m) { m.down_mbps = nan; }), "video-streaming",
       {"video-streaming", "Video streaming", 25, Basis::any, Metric::down_mbps, WithheldReason::no_content_check},
       "no content check on this network yet", "no download figure from this check yet"},
      {"a download figure not counted", with([](apps::Measured& m) { m.speed_counted = false; }), "video-streaming",
       {"video-streaming", "Video streaming", 25, Basis::any, Metric::down_mbps, WithheldReason::speed_not_scored},
       "the speed figure is shown but not counted, so it sets no verdict",
       "the speed figure is shown but not counted, so it sets no verdict"},
  };
  for (const Case& c : cases) {
    const auto w = withheld_of(c.m, c.profile);
    ASSERT_TRUE(w.has_value()) << c.what;
    EXPECT_EQ(*w, c.want) << c.what;
    EXPECT_FALSE(verdict_of(c.m, c.profile).has_value()) << c.what;
    EXPECT_EQ(apps::withheld_text(*w, 10, false), c.text) << c.what;
    EXPECT_EQ(apps::withheld_text(*w, 10, true), c.samples_text) << c.what;
    // A profile is in exactly one of the two lists.
    EXPECT_EQ(apps::verdicts(c.m).size() + apps::withheld(c.m).size(), 4u) << c.what;
  }
  // Exactly ten minutes are enough.
  EXPECT_TRUE(verdict_of(with([](apps::Measured&) {}), "video-calls").has_value());
}

TEST(AppsVerdicts, ACustomTableWithUnusableAnchorsOrNoDimensions) {
  // A copy, so the shared table that the other tests read stays as it is.
  apps::AppsSpec table = apps::spec();
  // With ok equal to fail the headroom would divide by zero. The delay anchors of this profile are
  // still usable, but one unusable dimension is enough to leave the profile out.
  table.profiles[0].dimensions[1].fail = table.profiles[0].dimensions[1].ok;  // loss anchors equal
  table.profiles[1].dimensions[0].ok = nan;
  table.profiles[2].dimensions.clear();
  apps::Measured m;
  m.busy = basis(20, 45.0, 0.0);
  m.quiet = basis(20, 45.0, 0.0);
  m.any = basis(20, 45.0, 0.0);
  m.down_mbps = 30.0;
  m.speed_counted = true;
  const auto v = apps::verdicts_with(table, m);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].profile, "video-streaming");
  // Download gives (30 - 5) / (25 - 5) = 1.25 and loss gives (5 - 0) / (5 - 1) = 1.25.
  EXPECT_EQ(v[0].metric, Metric::down_mbps);  // ties with loss at 1.25 and is declared first
  EXPECT_EQ(v[0].headroom, 1.25);
  // The three altered profiles are in neither list: withheld is for figures that are missing, not
  // for a table that cannot judge. That the two lists add up to the number of profiles therefore
  // holds only for a table with usable anchors.
  EXPECT_TRUE(apps::withheld_with(table, m).empty());
}

// ---- blame ----

TEST(AppsBlame, OneLegMustCarryTheShareAlone) {
  struct Case {
    std::optional<double> local, isp, beyond;
    std::optional<Leg> leg;
  };
  // A leg's share is its delay over the sum, and it is named only if it alone reaches 0.45. In the
  // first row 30 / 45 = 0.67 passes and 10 / 45 = 0.22 does not; in the second, 22 / 45 = 0.49
  // passes twice. Without a provider figure the sum has two terms, so 30 / 40 = 0.75.
  const Case cases[] = {
      {10.0, 5.0, 30.0, Leg::beyond},
      {22.0, 1.0, 22.0, std::nullopt},         // two legs reach 0.45
      {30.0, 5.0, 10.0, Leg::local},
      {5.0, 30.0, 10.0, Leg::isp},
      {10.0, std::nullopt, 30.0, Leg::beyond},  // two-leg split: the far leg is beyond
      {30.0, std::nullopt, 30.0, std::nullopt},
      {std::nullopt, 5.0, 30.0, std::nullopt},  // no local figure
      {10.0, 5.0, std::nullopt, std::nullopt},
      {0.0, 0.0, 0.0, std::nullopt},            // nothing to share
      {10.0, nan, 30.0, std::nullopt},
      {1e308, 1e308, 1e308, std::nullopt},      // the sum overflows
      {-10.0, 5.0, 30.0, Leg::beyond},          // shares -0.4, 0.2, 1.2
  };
  for (const Case& c : cases) {
    // Only the legs are filled in: `blame` needs neither the minute count nor the delay that is
    // being explained.
    apps::BasisFigures b;
    b.local_ms = c.local;
    b.isp_ms = c.isp;
    b.beyond_ms = c.beyond;
    // In the failure text -1 stands for an absent leg; no case uses it as a real figure.
    EXPECT_EQ(apps::blame(apps::spec(), b), c.leg) << c.local.value_or(-1) << " " << c.isp.value_or(-1) << " " << c.beyond.value_or(-1);
  }
}

TEST(AppsBlame, OnlyADelayVerdictShortOfGoodNamesALeg) {
  apps::Measured m;
  // The legs are set so that beyond would be named, with 30 / 45 = 0.67. The missing blame is
  // therefore due to loss being the deciding metric and not to an unclear split.
  m.busy = basis(30, 100.0, 1.0);  // latency 0.88, loss 0.8: loss decides
  m.busy.local_ms = 10.0;
  m.busy.isp_ms = 5.0;
  m.busy.beyond_ms = 30.0;
  const auto by_loss = verdict_of(m, "video-calls");
  ASSERT_TRUE(by_loss.has_value());
  EXPECT_EQ(by_loss->metric, Metric::loss_pct);
  EXPECT_EQ(by_loss->blame, std::nullopt);
  EXPECT_EQ(by_loss->to_json().find("blame"), std::string::npos);

  // Loss headroom rises to (3 - 0.1) / 2.5 = 1.16, so delay at 0.88 becomes the weaker one and the
  // same legs now name a cause.
  m.busy.loss_pct = 0.1;
  const auto by_delay = verdict_of(m, "video-calls");
  EXPECT_EQ(by_delay->level, Level::at_risk);
  EXPECT_EQ(by_delay->blame, Leg::beyond);
  EXPECT_NE(by_delay->to_json().find(R"(,"blame":"beyond"})"), std::string::npos);

  // Delay headroom is 360 / 340 = 1.06, still below 1.16 for loss. Delay goes on deciding, and the
  // good level alone removes the blame.
  m.busy.latency_p95_ms = 40.0;
  const auto good = verdict_of(m, "video-calls");
  EXPECT_EQ(good->level, Level::good);
  EXPECT_EQ(good->blame, std::nullopt);
}

// ---- evidence lines ----

TEST(AppsBecause, FillsTheTemplateOfLevelAndDirection) {
  // The level is set by hand and not derived from the figures, so each template can be reached
  // directly. Fields left out here, such as the headroom, play no part in the line.
  auto line = [](Level level, Metric metric, Basis basis, double measured, double ok, double fail) {
    apps::Verdict v;
    v.level = level;
    v.metric = metric;
    v.basis = basis;
    v.measured = measured;
    v.ok = ok;
    v.fail = fail;
    return apps::because(v);
  };
  struct Case {
    std::string got, want;
  };
  // At risk, a figure whose plain text equals an anchor gets one more decimal, and if that still
  // reads the same it is rounded towards the inside of the range. So 399.96 would be 400, then
  // 400.0, and ends as 399.9, while 0.5004 goes from 0.50 to 0.501. Only the quiet basis changes
  // the words for delay; any uses the busy ones.
  const Case cases[] = {
      {line(Level::good, Metric::latency_p95_ms, Basis::busy, 45.2, 60.0, 400.0),
       "45 ms delay when the line was busy, within the 60 ms this needs"},
      {line(Level::good, Metric::latency_p95_ms, Basis::busy, 60.0, 60.0, 400.0),
       "60 ms delay when the line was busy, within the 60 ms this needs"},
      {line(Level::bad, Metric::loss_pct, Basis::busy, 3.4, 0.5, 3.0),
       "3.40% packet loss, at or past the 3.00% where this stops working"},
      {line(Level::good, Metric::down_mbps, Basis::any, 87.2, 25.0, 5.0),
       "87 Mbps download, at least the 25 Mbps this needs"},
      {line(Level::at_risk, Metric::down_mbps, Basis::any, 12.5, 25.0, 5.0),
       "12 Mbps download, under the 25 Mbps it wants, above the 5 Mbps where it fails"},
      {line(Level::bad, Metric::up_mbps, Basis::any, 4.0, 25.0, 5.0),
       "4 Mbps upload, at or below the 5 Mbps where this stops working"},
      {line(Level::at_risk, Metric::latency_p95_ms, Basis::quiet, 150.0, 100.0, 400.0),
       "150 ms delay on a quiet line, past the 100 ms it wants, short of the 400 ms where it fails"},
      {line(Level::at_risk, Metric::latency_p95_ms, Basis::any, 150.0, 100.0, 400.0),
       "150 ms delay when the line was busy, past the 100 ms it wants, short of the 400 ms where it fails"},
      // At risk, the measured text never reads as an anchor.
      {line(Level::at_risk, Metric::latency_p95_ms, Basis::busy, 60.4, 60.0, 400.0),
       "60.4 ms delay when the line was busy, past the 60 ms it wants, short of the 400 ms where it fails"},
      {line(Level::at_risk, Metric::latency_p95_ms, Basis::busy, 399.6, 60.0, 400.0),
       "399.6 ms delay when the line was busy, past the 60 ms it wants, short of the 400 ms where it fails"},
      {line(Level::at_risk, Metric::latency_p95_ms, Basis::busy, 399.96, 60.0, 400.0),
       "399.9 ms delay when the line was busy, past the 60 ms it wants, short of the 400 ms where it fails"},
      {line(Level::at_risk, Metric::loss_pct, Basis::busy, 0.5004, 0.5, 3.0),
       "0.501% packet loss, past the 0.50% it wants, short of the 3.00% where it fails"},
      {line(Level::at_risk, Metric::down_mbps, Basis::any, 24.96, 25.0, 5.0),
       "24.9 Mbps download, under the 25 Mbps it wants, above the 5 Mbps where it fails"},
      // A good or bad verdict keeps its plain text even when it reads as an anchor.
      {line(Level::bad, Metric::latency_p95_ms, Basis::busy, 400.3, 60.0, 400.0),
       "400 ms delay when the line was busy, at or past the 400 ms where this stops working"},
      {line(Level::good, Metric::latency_p95_ms, Basis::busy, 59.7, 60.0, 400.0),
       "60 ms delay when the line was busy, within the 60 ms this needs"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AppsBecause, FixedPointRoundsTheExactValueHalfToEven) {
  struct Case {
    double x;
    std::uint64_t decimals;
    const char* text;
  };
  // 0.125, 0.375, 2.5 and 3.5 are exact in binary, so they are true ties and go to the even digit.
  // 1.005 is held slightly below its written value and simply rounds down. Large values are
  // written without an exponent, and a negative one that rounds to zero keeps its sign.
  const Case cases[] = {
      {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.5, 0, "2"},  {3.5, 0, "4"},
      {1.005, 2, "1.00"},  // held as 1.00499999…
      {61.3, 0, "61"},    {0.5, 2, "0.50"}, {1e21, 0, "1000000000000000000000"}, {-0.4, 0, "-0"},
  };
  for (const Case& c : cases) EXPECT_EQ(apps::fixed(c.x, c.decimals), c.text) << c.x;
  // A precision past the 16-bit range is held to it rather than refused.
  EXPECT_EQ(apps::fixed(1.0, std::numeric_limits<std::uint64_t>::max()).size(), 2u + 65535u);
}
