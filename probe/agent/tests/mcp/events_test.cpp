// The events tool: the kinds filter, the priority listing and its note, open and ended events by
// the freshness of live.json, and the network each event happened on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvaran/agent/mcp/events.hpp"

#include "store/history_rows.hpp"
#include "support/raw_sqlite.hpp"
#include "support/test_files.hpp"

namespace tolvaran::mcp::tools {
namespace {

using test_support::minute_at;
using test_support::put_file;
using test_support::TempDir;

constexpr std::int64_t now_s = 1'789'999'200;  // 2026-09-21T14:00:00Z

// The temporary folder serves as the agent's state folder: the tests fill history.db through a
// Store or raw SQL, and live.json where freshness matters. Each test writes its rows inside a
// block, so the Store is closed before the tool reads the same file.
class EventsTool : public ::testing::Test {
 protected:
  TempDir dir{"mcp-events-tool"};

  Store store() {
    auto s = Store::open(dir.path() / "history.db");
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }
  // Without `ended` the event stays open in the store. A failed ASSERT in here returns from this
  // helper alone; the test that called it is marked failed but runs on.
  void event(Store& s, std::int64_t ts, std::string_view kind, std::optional<std::int64_t> ended = {},
             std::string_view detail = "", std::string_view leg = "") {
    auto id = s.open_event(ts, OpenEventKind(kind), Severity::warn, OpenEventLeg(leg), detail);
    ASSERT_TRUE(id);
    if (ended) {
      ASSERT_TRUE(s.close_event(*id, *ended));
    }
  }
  // Only the time `t` is written, which is enough for the tool to judge how fresh the snapshot is.
  void live_written_at(double t) { put_file(dir.path() / "live.json", fmt::format(R"({{"t":{}}})", t)); }
  // Returns the answer or the refusal untouched, for tests that expect an error text. The last 0
  // is the offset from UTC, so times in the answers end in +00:00.
  ToolResult raw_call(std::string_view arguments, double now = now_s) {
    const ToolContext cx{check_wait, StateDir(dir.path()), now, answer_cap, 0};
    return events(cx, *json::parse(arguments));
  }
  // For calls that must succeed. A refusal fails the expectation, and the empty object then gives
  // the parser something valid to read.
  json::Value call(std::string_view arguments, double now = now_s) {
    auto answer = raw_call(arguments, now);
    EXPECT_TRUE(answer) << answer.error();
    return std::move(*json::parse(answer.value_or("{}")));
  }
};

// An absent member becomes "-", so the result keeps one entry for each event and positions can be
// compared.
std::vector<std::string> member_texts(const json::Value& list, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Value& v : list.items()) {
    const json::Value* m = v.find(key);
    out.push_back(m == nullptr ? "-" : m->as_string());
  }
  return out;
}

TEST_F(EventsTool, ReadsTheKindsFilterAndRefusesWhatIsNoKind) {
  {
    Store s = store();
    event(s, now_s - 600, "vpn", now_s - 500);
    event(s, now_s - 400, "outage", now_s - 300);
  }
  const std::string not_list = "`kinds` must be a list of kinds of event.";
  const std::string all_kinds =
      "outage, disruption, gateway-quiet, icmp-quiet, disassociate, associate, roam, band-change, channel-change, "
      "rate-drop, network-change, vpn, tether, captive, dns-failing, part-unreachable, no-route, away, agent-update";
  // Kinds are matched with case, so "Outage" is refused, and one wrong entry refuses the whole
  // list, as the 1 after "outage" shows.
  const std::pair<std::string, ToolResult> cases[] = {
      {R"({"kinds":3})", std::unexpected(not_list)},
      {R"({"kinds":{"a":1}})", std::unexpected(not_list)},
      {R"({"kinds":["outage",1]})", std::unexpected(not_list)},
      {R"({"kinds":["Outage"]})", std::unexpected("\"Outage\" is not a kind of event. The kinds are " + all_kinds + ".")},
      {R"({"kinds":["a\"b\n"]})", std::unexpected("\"a\\\"b\\n\" is not a kind of event. The kinds are " + all_kinds + ".")},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(raw_call(arguments), expected) << arguments;

  // An empty list and null both mean no filter, a bare string counts as a list of one, and a
  // repeated kind does not repeat its events. The outage comes first because it started later than
  // the vpn event.
  const std::pair<std::string, std::vector<std::string>> filters[] = {
      {"{}", {"outage", "vpn"}},
      {R"({"kinds":[]})", {"outage", "vpn"}},
      {R"({"kinds":null})", {"outage", "vpn"}},
      {R"({"kinds":"vpn"})", {"vpn"}},
      {R"({"kinds":["outage","outage"]})", {"outage"}},
      {R"({"kinds":["roam"]})", {}},
  };
  for (const auto& [arguments, kinds] : filters) {
    const json::Value a = call(arguments);
    EXPECT_EQ(member_texts(*a.find("events"), "kind"), kinds) << arguments;
    EXPECT_EQ(a.find("found")->as_u64(), kinds.size());
    // With no event found, by_kind is left out rather than given as an empty object.
    EXPECT_EQ(a.find("by_kind") != nullptr, !kinds.empty());
  }
}

// A stored kind outside the journal's words (another version's) is listed with its words as
// stored and counted, but no asked-for kind matches it.
TEST_F(EventsTool, ListsAKindItDoesNotKnowAsStored) {
  {
    Store s = store();
    // Written directly, since the event helper has a fixed severity of warn and this test needs
    // one from outside the usual words as well.
    ASSERT_TRUE(s.open_event(now_s - 600, OpenEventKind("wifi-roam"), OpenSeverity("minor"), {}, "moved"));
  }
  const json::Value all = call("{}");
  EXPECT_EQ(member_texts(*all.find("events"), "kind"), (std::vector<std::string>{"wifi-roam"}));
  EXPECT_EQ(member_texts(*all.find("events"), "severity"), (std::vector<std::string>{"minor"}));
  EXPECT_EQ(all.find("by_kind")->find("wifi-roam")->as_u64(), 1u);
  EXPECT_EQ(call(R"({"kinds":["roam"]})").find("found")->as_u64(), 0u);
}

TEST_F(EventsTool, ListsOutagesBeforeRateDropsAndSaysWhatWasLeftOut) {
  {
    Store s = store();
    // Interleaved, oldest first: four rate drops in every thirteen events.
    for (int i = 0; i < 130; ++i) event(s, now_s - 3000 + 10 * i, i % 13 < 4 ? "rate-drop" : "outage", now_s - 100);
  }
  const json::Value a = call("{}");
  EXPECT_EQ(a.find("found")->as_u64(), 130u);
  // Ten rounds of thirteen hold 4 rate drops and 9 outages each: 40 and 90. These counts cover
  // everything found, not just the 100 listed.
  EXPECT_EQ(json::to_string(*a.find("by_kind")), R"({"outage":90,"rate-drop":40})");
  const auto& listed = a.find("events")->items();
  ASSERT_EQ(listed.size(), 100u);
  std::size_t drops = 0;
  // Sorts after any start beginning with "2026", so the first comparison passes. The starts share
  // one format and offset, so comparing them as text compares them in time.
  std::string previous = "9";
  for (const json::Value& e : listed) {
    EXPECT_LT(e.find("start")->as_string(), previous);  // newest first
    previous = e.find("start")->as_string();
    if (e.find("kind")->as_string() == "rate-drop") ++drops;
  }
  // The 90 outages take their places first, which leaves 10 of the 100 for rate drops; the other
  // 30 are the ones named in the note. The chosen events are then listed by time, not by kind.
  EXPECT_EQ(drops, 10u);
  // The newest event (an outage) comes first; the oldest rate drop kept is the tenth newest.
  EXPECT_EQ(listed[0].find("start")->as_string(), "2026-09-21T13:31:30+00:00");
  // The list runs from newest to oldest, so the last assignment in the loop leaves the oldest one.
  // The rate drops kept are i = 120 to 117, 107 to 104, 94 and 93; the last of these started 3000
  // - 930 = 2070 s before now, at 13:25:30.
  std::string oldest_drop;
  for (const json::Value& e : listed) {
    if (e.find("kind")->as_string() == "rate-drop") oldest_drop = e.find("start")->as_string();
  }
  EXPECT_EQ(oldest_drop, "2026-09-21T13:25:30+00:00");
  const std::string note = a.find("notes")->items().at(0).as_string();
  EXPECT_TRUE(note.starts_with("30 of 130 are not listed: 30 rate-drop. Outages and disruptions are listed first"))
      << note;
}

TEST_F(EventsTool, TellsOpenEventsByTheFreshnessOfTheLiveSnapshot) {
  {
    Store s = store();
    // Still open, begun 185 s before now, which is the "3 min 5 s so far" expected below.
    event(s, now_s - 185, "outage", {}, "", "local");
    event(s, now_s - 900, "disruption", now_s - 895, "the router went quiet, so when it ended is not known", "wan");
    event(s, now_s - 800, "roam", now_s - 800, "", "radio");
    event(s, now_s - 700, "disruption", now_s - 655, "", "beyond");
  }
  struct Case {
    std::optional<double> live_at;
    std::string outage;
  };
  // An open event counts as still going while the snapshot is fresh: 10 and 20 s old pass, 25 s
  // does not. A stale or absent snapshot means the agent stopped, and then no length is given
  // because the end is unknown.
  const Case cases[] = {
      {now_s - 10.0, R"({"start":"2026-09-21T13:56:55+00:00","lasted":"3 min 5 s so far","kind":"outage",)"
                     R"("leg":"to the router","severity":"warn","open":"still going"})"},
      {now_s - 20.0, R"({"start":"2026-09-21T13:56:55+00:00","lasted":"3 min 5 s so far","kind":"outage",)"
                     R"("leg":"to the router","severity":"warn","open":"still going"})"},
      {now_s - 25.0, R"({"start":"2026-09-21T13:56:55+00:00","kind":"outage","leg":"to the router",)"
                     R"("severity":"warn","open":"the agent stopped before it ended"})"},
      {std::nullopt, R"({"start":"2026-09-21T13:56:55+00:00","kind":"outage","leg":"to the router",)"
                     R"("severity":"warn","open":"the agent stopped before it ended"})"},
  };
  for (const Case& c : cases) {
    // Clears the snapshot of the case before, so that the case without a time really has no
    // live.json.
    std::filesystem::remove(dir.path() / "live.json");
    if (c.live_at) live_written_at(*c.live_at);
    const json::Value a = call("{}");
    const auto& listed = a.find("events")->items();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(json::to_string(listed[0]), c.outage) << c.live_at.value_or(-1);
    // Newest first, so the last event stored comes second. It ran from 700 to 655 s before now,
    // hence 45 s.
    EXPECT_EQ(json::to_string(listed[1]),
              R"({"start":"2026-09-21T13:48:20+00:00","end":"2026-09-21T13:49:05+00:00","lasted":"45 s",)"
              R"("kind":"disruption","leg":"past the provider's edge","severity":"warn"})");
    // A roam that starts and ends in the same second shows neither end nor length, and the leg
    // "radio" is not shown either.
    EXPECT_EQ(json::to_string(listed[2]),
              R"({"start":"2026-09-21T13:46:40+00:00","kind":"roam","severity":"warn"})");
    // This event has an end stored 5 s after its start, but the answer gives neither end nor
    // length: its detail says that the end is not known, and the answer reports it as not seen.
    EXPECT_EQ(json::to_string(listed[3]),
              R"({"start":"2026-09-21T13:45:00+00:00","kind":"disruption","leg":"past the router","severity":"warn",)"
              R"("detail":"the router went quiet, so when it ended is not known","open":"its end was not seen"})");
  }
}

TEST_F(EventsTool, FindsTheNetworkOfEachEventAroundItsMinute) {
  const std::int64_t ten = now_s - 4 * 3600;  // 10:00 UTC
  {
    Store s = store();
    ASSERT_TRUE(s.put_minute(minute_at(ten + 60, "fp-before")));
    ASSERT_TRUE(s.put_minute(minute_at(ten + 360, "fp-after")));
    // The events fall at 10:03:40, between the minutes 10:01 and 10:06. A roam takes the network
    // before it and a network-change the one after it, while an away event gets none even with
    // minutes this near.
    for (const std::string_view kind : {"roam", "network-change", "away"}) event(s, ten + 220, kind, ten + 230);
    ASSERT_TRUE(s.put_minute(minute_at(ten + 7200 - 180, "fp-far-before")));
    ASSERT_TRUE(s.put_minute(minute_at(ten + 7200 + 540, "fp-far-after")));
    // Here the nearest minutes begin 400 s before and 320 s after the events, too far to name a
    // network; the ones above were 160 s and 140 s away.
    for (const std::string_view kind : {"roam", "network-change"}) event(s, ten + 7200 + 220, kind, ten + 7230);
  }
  const json::Value a = call("{}");
  // Newest first: the two events with no minute near enough, then away, network-change, roam.
  EXPECT_EQ(member_texts(*a.find("events"), "network"), (std::vector<std::string>{"-", "-", "-", "n2", "n1"}));
  // Networks go by short ids, not by their stored fingerprints, and the two far networks are
  // missing because no listed event refers to them.
  EXPECT_EQ(json::to_string(*a.find("networks")),
            R"([{"id":"n1","kind":"a router","events":1,"first_seen":"2026-09-21T10:01:00+00:00",)"
            R"("last_seen":"2026-09-21T10:01:00+00:00"},{"id":"n2","kind":"a router","events":1,)"
            R"("first_seen":"2026-09-21T10:06:00+00:00","last_seen":"2026-09-21T10:06:00+00:00"}])");
}

TEST_F(EventsTool, ReadsTheNewest5000AndKeepsTheAnswerUnderTheCap) {
  { Store s = store(); }
  {
    // 5001 ended outages with long details, written in one statement.
    test_support::RawSqlite raw(dir.path() / "history.db");
    // i runs from 0 to 5000, which makes 5001 rows, one over what the tool reads. They start 10 s
    // apart from 80000 s before now, about 22 hours, so the default period has to reach that far
    // back. The printf repeats d 280 times.
    ASSERT_EQ(raw.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                                   "INSERT INTO events(ts, ended_ts, kind, severity, leg, detail) "
                                   "SELECT {} + 10 * i, {}, 'outage', 'warn', 'local', printf('%.280c', 'd') FROM n",
                                   now_s - 80000, now_s - 50)),
              SQLITE_OK);
  }
  const json::Value a = call("{}");
  // found counts the events that were read, so the oldest row is missing from it.
  EXPECT_EQ(a.find("found")->as_u64(), 5000u);
  EXPECT_EQ(a.find("notes")->items().at(0).as_string(), "Only the newest 5000 events of the period were read.");
  const std::size_t kept = a.find("events")->items().size();
  // Two limits follow each other: 100 events are chosen for the list, then the oldest are cut
  // until the text fits. The details alone take 100 x 280 = 28000 characters, and the other
  // members push that past 30000.
  EXPECT_LT(kept, 100u);
  EXPECT_EQ(a.find("left_out")->as_string(),
            fmt::format("The {} oldest of 100 events are left out to keep this answer under 30000 characters; ask for "
                        "a shorter period.",
                        100 - kept));
  EXPECT_LE(json::to_string(a).size(), 30000u);
}

}  // namespace
}  // namespace tolvaran::mcp::tools
