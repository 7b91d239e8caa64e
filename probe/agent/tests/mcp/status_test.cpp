// The status tool: how fresh the live reading is, what a fresh one adds, the situation sentences,
// the legs and the link, the sections from the history, and the answer without any file at all.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tolvaran/agent/cli/status.hpp"
#include "tolvaran/agent/mcp/status.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/base/crypto.hpp"

#include "store/history_rows.hpp"
#include "support/test_files.hpp"

namespace tolvaran::mcp::tools {
namespace {

using test_support::check_at;
using test_support::minute_at;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// The golden snapshot's own time: 2023-11-14T22:13:20.5Z.
constexpr double golden_t = 1700000000.5;

// Keeps the order in which the members were written, so comparing the result checks the order as
// well as the set.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.push_back(m.key);
  return out;
}

// A null pointer gives an empty list, so the result of a `find` can be passed straight in. Absent
// and empty then look the same; tests that care about the difference check the pointer.
std::vector<std::string> texts(const json::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const json::Value& v : list->items()) out.push_back(v.as_string());
  return out;
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Sets the member at `path` (the last step added when absent) to the value of `text`.
void set(json::Value& object, std::initializer_list<std::string_view> path, std::string_view text) {
  // Walks down one member per step, with `at` on the object reached so far; after the loop it is
  // on the value to replace.
  json::Value* at = &object;
  std::size_t step = 0;
  for (const std::string_view key : path) {
    json::Value* next = nullptr;
    for (json::Member& m : at->members()) {
      if (m.key == key) next = m.value.get();
    }
    if (next == nullptr) {
      // Only the last step may be missing. A wrong name further up would otherwise build a new
      // branch the tool doesn't read, and the test would pass or fail for the wrong reason.
      ASSERT_EQ(step + 1, path.size()) << key;
      at->members().push_back(json::Member{std::string(key), {}, std::make_unique<json::Value>()});
      // Taken after the push, because the vector may move its members when it grows.
      next = at->members().back().value.get();
    }
    at = next;
    ++step;
  }
  *at = parsed(text);
}

// The agent's golden snapshot, written at `t`.
json::Value golden_live(double t) {
  // The folder is a macro that has to be defined by the build. Tests change their own parsed copy
  // and the file stays as it is.
  json::Value live = parsed(slurp(std::filesystem::path(TOLVARAN_LIVE_GOLDEN_DIR) / "live-full.json"));
  set(live, {"t"}, json::format_f64(t));
  return live;
}

class StatusTool : public ::testing::Test {
 protected:
  TempDir dir{"mcp-status-tool"};

  // The tool's clock is just this number, so a test can place a call any distance from the reading
  // without waiting.
  ToolContext context(double now, std::size_t cap = answer_cap) const {
    return ToolContext{check_wait, StateDir(dir.path()), now, cap, 0};
  }
  ToolResult call(double now, std::size_t cap = answer_cap) {
    // An empty object, as the tool takes no arguments.
    return status(context(now, cap), json::Value::make_object());
  }
  json::Value answer(double now) {
    auto a = call(now);
    EXPECT_TRUE(a) << a.error();
    return a ? parsed(*a) : json::Value();
  }
  void put_live(const json::Value& live) { put_file(dir.path() / "live.json", json::to_string(live)); }
};

TEST_F(StatusTool, WithNoFileAtAllAnswersFromTheReportAlone) {
  constexpr std::int64_t now_s = 1'789'999'200;  // 2026-09-21T14:00:00Z
  // The .7 is there to be dropped: `as_of` is given in whole seconds, rounded down.
  const json::Value a = answer(now_s + 0.7);
  std::vector<std::string> expected = {"as_of",   "reading",        "headline", "index",   "band",
                                       "pillars", "apps_last_hour", "service",  "versions"};
  // The index is left out when there is none to give. Its place in the list is then taken out too,
  // position 3 counted from 0, so the order of the rest is still checked.
  if (a.find("index") == nullptr) expected.erase(expected.begin() + 3);
  EXPECT_EQ(keys(a), expected);
  EXPECT_EQ(a.find("as_of")->as_string(), "2026-09-21T14:00:00+00:00");
  EXPECT_EQ(a.find("reading")->as_string(),
            "No live reading: the agent is not running on this computer, or keeps its files somewhere else. What is "
            "here is from the history it kept while it ran.");
  EXPECT_TRUE(a.find("pillars")->is_array());
  EXPECT_EQ(a.find("apps_last_hour")->find("reads")->as_string(),
            "2026-09-21T13:00:00+00:00 to 2026-09-21T14:00:00+00:00: the minutes and the speed checks in that window "
            "only (0 checks). The index's Speed reads the last 3 hours (`speed`).");
  EXPECT_EQ(json::to_string(*a.find("apps_last_hour")->find("answered")), "[]");
  EXPECT_EQ(a.find("service")->as_string(),
            "No service is recorded in its history, so as far as it shows it measures on its own and uploads "
            "nothing.");
  // `running_agent` is absent because that version comes from the live file, and there is none.
  EXPECT_EQ(json::to_string(*a.find("versions")), R"({"this_program":"0.1.81"})");
}

TEST_F(StatusTool, AReadingIsFreshForTwentySecondsThenGivesOnlyItsUpdateLine) {
  const std::string update = "An update is available: 0.2.0 (the agent runs 0.1.81).";
  put_live(golden_live(golden_t));

  // Exactly 20 s old, which still counts as fresh; both numbers have an exact binary form, so the
  // edge is really hit.
  const json::Value fresh = answer(golden_t + 20.0);
  EXPECT_EQ(fresh.find("reading")->as_string(), "Live: the agent wrote this reading 20 s ago.");
  for (const char* key : {"tray", "legs_last_30s", "link", "network"}) EXPECT_NE(fresh.find(key), nullptr) << key;
  EXPECT_EQ(texts(fresh.find("now")).back(), update);

  // One millisecond more makes it stale, although the age in the sentence still reads 20 s.
  const json::Value stale = answer(golden_t + 20.001);
  EXPECT_EQ(stale.find("reading")->as_string(),
            "Stale: the agent last wrote a reading 20 s ago and has probably stopped, so nothing here is the "
            "connection now.");
  for (const char* key : {"tray", "legs_last_30s", "link", "network"}) EXPECT_EQ(stale.find(key), nullptr) << key;
  // Everything about the connection is gone from `now`, while the update line stays, since it is
  // about the program and not about the moment.
  EXPECT_EQ(texts(stale.find("now")), std::vector<std::string>{update});
  // The notices and the running agent's version come from any reading.
  EXPECT_EQ(texts(stale.find("recent_notices")), (std::vector<std::string>{"Outage over", "Wi-Fi weak"}));
  EXPECT_EQ(json::to_string(*stale.find("versions")), R"({"running_agent":"0.1.81","this_program":"0.1.81"})");

  // A time ahead of the call counts as age 0.
  EXPECT_EQ(answer(golden_t - 90.0).find("reading")->as_string(), "Live: the agent wrote this reading 0 s ago.");
}

TEST_F(StatusTool, AFreshGoldenReadingGivesTheTrayTheSituationTheLegsAndTheLink) {
  put_live(golden_live(golden_t));
  const json::Value a = answer(golden_t);
  EXPECT_EQ(texts(a.find("tray")), (std::vector<std::string>{"Router 2 ms", "Internet 20 ms"}));

  const std::vector<std::string> now = texts(a.find("now"));
  // The checks below use the first two entries and the last three, so fewer than five would
  // overlap or run past the end.
  ASSERT_GE(now.size(), 5u);
  EXPECT_EQ(now[0],
            "Name lookups are failing while the router and the internet answer, since 2023-11-14T21:56:40+00:00 (16 "
            "min 41 s).");
  // Only the ending is checked, the router's address in brackets; the words before it are free to
  // change.
  EXPECT_TRUE(now[1].ends_with(" (192.168.1.1).")) << now[1];
  // Then the finding's tips, each an entry of its own, before the VPN.
  const std::vector<std::string> rest(now.end() - 3, now.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "Measuring through a VPN (wg0): past the router is the tunnel, not the provider.",
                      "This computer refuses the icmp-2 probe: sends refused.",
                      "An update is available: 0.2.0 (the agent runs 0.1.81).",
                  }));

  // A VPN is up, so the provider's edge is not shown apart.
  EXPECT_EQ(json::to_string(*a.find("legs_last_30s")),
            R"([{"leg":"router","what":"this computer to the router, over Wi-Fi","p50_ms":2.5,"p95_ms":4.5,)"
            R"("loss_pct":0.0,"jitter_ms":0.5,"probes":60},)"
            R"({"leg":"past_router","what":"the router to the internet, through the VPN","p50_ms":17.5,)"
            R"("p95_ms":19.5,"loss_pct":0.0,"jitter_ms":0.5,"probes":60},)"
            R"({"leg":"internet","what":"this computer to the internet, the whole trip, through the VPN",)"
            R"("p50_ms":20.0,"p95_ms":22.0,"loss_pct":0.0,"jitter_ms":0.5,"probes":120}])");
  EXPECT_EQ(json::to_string(*a.find("link")), R"({"kind":"wifi","signal_dbm":-55,"signal":"good"})");
  // There is no history in this test to number the network, hence "n?".
  EXPECT_EQ(json::to_string(*a.find("network")), R"({"id":"n?","kind":"a router","link":"wifi","current":true})");
  EXPECT_EQ(a.find("service")->as_string(),
            "Reports to a provider's Tolvaran service: the agent uploads a summary of each minute there. That is "
            "where this computer is enrolled, not necessarily who provides the network it is on: the agent here does "
            "not know a network's provider.");
}

TEST_F(StatusTool, TheLegRowsFollowTheRouteAndTakeEveryRecordAsAnArrayToo) {
  struct Case {
    const char* name;
    // Pairs of a path and the JSON text to put there, applied to the golden snapshot in order.
    std::vector<std::pair<std::initializer_list<std::string_view>, std::string>> edits;
    std::vector<std::string> legs;  // leg: what
  };
  // The expected rows come in two shapes. Two edge legs and no VPN give isp and beyond_isp;
  // otherwise there is one past_router row, as with a hotspot or when the second edge leg is
  // missing. The hotspot's router row names the phone and no medium, even on an ethernet link, and
  // a link of kind "other" is worded as a cable.
  const Case cases[] = {
      {"the provider's edge",
       {{{"vpn"}, "null"}},
       {"router: this computer to the router, over Wi-Fi", "isp: the router to the provider's edge",
        "beyond_isp: the provider's edge to the internet", "internet: this computer to the internet, the whole trip"}},
      {"the edge legs and the router as arrays",
       {{{"vpn"}, "null"},
        {{"local"}, "[60,0.0,2.5,3.5,4.5,0.5,2.5,5.5]"},
        {{"edge_legs"}, "[[58,0.0,5.5,6.5,7.5,0.5,5.5,8.5],[58,0.0,12.0,13.0,14.0,0.5,12.0,15.0]]"}},
       {"router: this computer to the router, over Wi-Fi", "isp: the router to the provider's edge",
        "beyond_isp: the provider's edge to the internet", "internet: this computer to the internet, the whole trip"}},
      {"a phone's hotspot on a cable",
       {{{"vpn"}, "null"}, {{"route", "network_kind"}, R"("tether")"}, {{"link"}, R"({"kind":"ethernet"})"}},
       {"router: this computer to the phone sharing its connection",
        "past_router: past the phone: its mobile network and the internet",
        "internet: this computer to the internet, the whole trip"}},
      {"edge legs without their second leg",
       {{{"vpn"}, "null"}, {{"edge_legs"}, R"({"isp":[1,0.0,1,1,1,0,1,1]})"}, {{"link"}, R"({"kind":"other"})"}},
       {"router: this computer to the router, over a cable",
        "past_router: the router to the internet: the provider and beyond",
        "internet: this computer to the internet, the whole trip"}},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so the edits of one don't carry over to the next.
    json::Value live = golden_live(golden_t);
    for (const auto& [path, text] : c.edits) set(live, path, text);
    put_live(live);
    const json::Value a = answer(golden_t);
    std::vector<std::string> legs;
    for (const json::Value& row : a.find("legs_last_30s")->items()) {
      legs.push_back(row.find("leg")->as_string() + ": " + row.find("what")->as_string());
    }
    EXPECT_EQ(legs, c.legs) << c.name;
    // The router's figures are the same from the array as from the object.
    const json::Value& router = a.find("legs_last_30s")->items().front();
    // In the array form the probe count stands first and the 95th percentile fifth: [60, 0.0, 2.5,
    // 3.5, 4.5, ...] gives "4.5 60", the same as the object form.
    EXPECT_EQ(json::to_string(*router.find("p95_ms")) + " " + json::to_string(*router.find("probes")), "4.5 60")
        << c.name;
  }

  // A leg with no probe behind it shows no figure; one that does not read counts as none.
  json::Value live = golden_live(golden_t);
  set(live, {"local"}, R"({"count":0,"p50":3.0})");
  set(live, {"internet"}, R"([1,2])");
  put_live(live);
  const json::Value a = answer(golden_t);
  // The p50 of 3.0 is in the file but isn't shown, because a count of 0 means nothing was
  // measured.
  EXPECT_EQ(json::to_string(a.find("legs_last_30s")->items().front()),
            R"({"leg":"router","what":"this computer to the router, over Wi-Fi","probes":0})");
  // An array of two entries is too short to be a record, and the row stays with 0 probes instead
  // of dropping out.
  EXPECT_EQ(a.find("legs_last_30s")->items().back().find("probes")->as_u64(), 0u);
}

TEST_F(StatusTool, TheUpdateLineNeedsANewerNoticeInEitherForm) {
  struct Case {
    const char* notice;
    bool line;
  };
  // A line needs a newer version and the time of the check. In the array form that time is the
  // sixth entry, so the array of five has none. "v0.1.81-beta" is not newer than the running
  // 0.1.81, and an object without `checked_ts` isn't taken.
  const Case cases[] = {
      {R"(["0.2.0",null,null,null,null,1700000000])", true},
      {R"({"latest":"0.2.0","checked_ts":1700000000.5})", true},
      {R"({"latest":"v0.1.81-beta","checked_ts":1})", false},
      {R"({"latest":"0.2.0"})", false},
      {R"(["0.2.0",null,null,null,1700000000])", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    json::Value live = golden_live(golden_t);
    set(live, {"update"}, c.notice);
    put_live(live);
    // Asked 60 s after the reading, when it is stale; `now` then holds the update line or nothing,
    // and no other sentence gets in the way.
    const std::vector<std::string> now = texts(answer(golden_t + 60.0).find("now"));
    EXPECT_EQ(now, c.line ? std::vector<std::string>{"An update is available: 0.2.0 (the agent runs 0.1.81)."}
                          : std::vector<std::string>{})
        << c.notice;
  }
}

TEST_F(StatusTool, TheSituationSentencesComeInTheirOrder) {
  constexpr double now = 1'789'999'200.0;  // 2026-09-21T14:00:00Z
  struct Case {
    std::string live;  // members beside "t"
    std::vector<std::string> now;
  };
  // The smallest entry that gives a sentence: it needs both a key and a reason.
  const std::string refused = R"({"key":"k","reason":"r"})";
  // An `outage_since` of 0 means no time, so the sentence has no "since"; 1789998475 is 725 s
  // before now, 12 min 5 s. Of six refused probes four are told. That limit is on entries looked
  // at and not on sentences: in the next row the first four are one without a reason, two good
  // ones and a 7, so the good fifth isn't reached and two remain. Missing traffic figures show as
  // "?", and without a level there is no sentence.
  const Case cases[] = {
      {R"("paused":true,"state":"wan-down")",
       {"Measuring is paused.", "The router answers and nothing past it does."}},
      {R"("state":"wan-down","tray":{"outage_since":0})", {"The router answers and nothing past it does."}},
      {R"("state":"local-down","tray":{"outage_since":1789998475.0})",
       {"The router is not answering, since 2026-09-21T13:47:55+00:00 (12 min 5 s)."}},
      {R"("state":"captive","route":{"network_kind":"tether"})",
       {"A sign-in page is standing in for the internet.",
        "Measuring through a phone's hotspot: past the phone is its mobile network, not a home line."}},
      {R"("tray":{"part_unreachable_since":1789999140,"router_blocked":" no permission ","sink_unreachable":"sink x"})",
       {"Part of the internet isn't answering, since 2026-09-21T13:59:00+00:00 (1 min): some destinations cannot be "
        "reached from this network while others answer, so the fault is past the router.",
        "This computer refuses the probe to its router: no permission.", "sink x"}},
      {R"("blocked":[)" + refused + "," + refused + "," + refused + "," + refused + "," + refused + "," + refused + "]",
       std::vector<std::string>(4, "This computer refuses the k probe: r.")},
      {R"("blocked":[{"key":"k"},)" + refused + "," + refused + ",7," + refused + "]",
       std::vector<std::string>(2, "This computer refuses the k probe: r.")},
      {R"("own_traffic":{"level":"most"})",
       {"This computer's own traffic is most of the line: ? Mbps down and ? Mbps up over the last 12 s."}},
      {R"("own_traffic":{"level":"busy","down_mbps":12.25,"up_mbps":40,"window_s":12.0,"down_share":0.455})",
       {"This computer's own traffic is a good share of the line: 12.2 Mbps down and 40 Mbps up over the last 12 s, "
        "46% of the line's download."}},
      {R"("own_traffic":{"down_mbps":80})", {}},
  };
  for (const Case& c : cases) {
    // The time is written equal to the call, so every case is fresh. The doubled braces come out
    // as single ones around the members.
    put_file(dir.path() / "live.json", fmt::format(R"({{"t":{},{}}})", json::format_f64(now), c.live));
    EXPECT_EQ(texts(answer(now).find("now")), c.now) << c.live;
  }
}

TEST_F(StatusTool, ALiveFileThatIsNoObjectOrNoJsonIsNotUsed) {
  constexpr double now = 1'789'999'200.0;
  // The object inside the array has a valid time and a version, but the tool doesn't look into an
  // array. The time, the notices and the version all count as missing.
  put_file(dir.path() / "live.json", R"([{"t":1789999200,"agent_version":"0.1.81","notifications":["x"]}])");
  json::Value a = answer(now);
  EXPECT_EQ(a.find("reading")->as_string(), "The live reading carries no time, so it is not used.");
  EXPECT_EQ(a.find("recent_notices"), nullptr);
  EXPECT_EQ(json::to_string(*a.find("versions")), R"({"this_program":"0.1.81"})");

  put_file(dir.path() / "live.json", "{not json");
  // Broken JSON gets its own sentence, different from a file that reads well but has no time.
  EXPECT_EQ(answer(now).find("reading")->as_string(), "The agent's live snapshot is there but is not valid JSON.");
}

TEST(StatusTrayLines, SparklinesAndBlankRowsArePassedOverAndTwelveAreKept) {
  // The first row is made of bars only and the second is blank, so both go. The last has a letter
  // beside its bar and is kept as text.
  std::vector<std::string> lines{"▁▂▃▄▅▆▇█", "  ", " Router\t2 ms ", "▁ x"};
  // With the two usable rows above this makes 14 candidates for 12 places, so the last one kept is
  // "row 9".
  for (int i = 0; i < 12; ++i) lines.push_back(fmt::format("row {}", i));
  // The span and `left` are the whole state of the walk: `next_tray_line` moves both on, and the
  // loop ends when it gives nothing.
  std::span<const std::string> rest(lines);
  std::size_t left = 12;
  std::vector<std::string> kept;
  while (auto line = next_tray_line(rest, left)) kept.push_back(*line);
  ASSERT_EQ(kept.size(), 12u);
  // The tab becomes a space and the blanks at both ends are gone.
  EXPECT_EQ(kept[0], "Router 2 ms");
  EXPECT_EQ(kept[1], "▁ x");
  EXPECT_EQ(kept[11], "row 9");
}

TEST(StatusLink, SignalAndBandWords) {
  // Both sides of each edge: -75 is the lowest that is fair and -67 the lowest that is good.
  const std::pair<std::int32_t, std::string_view> signals[] = {
      {-76, "weak"}, {-75, "fair"}, {-68, "fair"}, {-67, "good"}, {-40, "good"}};
  for (const auto& [dbm, word] : signals) EXPECT_EQ(wifi::word(signal_of(dbm)), word) << dbm;
  // The bands include both their ends, and a frequency in a gap has no word. 5900 lies between the
  // 5 GHz and 6 GHz bands and gets none.
  const std::pair<std::uint32_t, std::optional<std::string_view>> bands[] = {
      {2399, std::nullopt}, {2400, "2.4 GHz"}, {2500, "2.4 GHz"}, {4899, std::nullopt}, {4900, "5 GHz"},
      {5899, "5 GHz"},      {5900, std::nullopt}, {5925, "6 GHz"}, {7125, "6 GHz"},     {7126, std::nullopt}};
  for (const auto& [mhz, word] : bands) EXPECT_EQ(band_word(mhz), word) << mhz;

  wire::Link link = wire::Link::of_kind(platform::IfaceKind::wifi);
  link.rssi_dbm = -80;
  // A frequency with no band word, so the answer has no band member at all.
  link.band_mhz = 5900;
  link.width_mhz = 80;
  link.tx_rate_mbps = 866;
  link.rx_rate_mbps = 433;
  // The line feed at the end must not reach the answer.
  link.phy = "802.11ac\n";
  json::Writer w;
  w.put(link_answer(link));
  EXPECT_EQ(w.text(), R"({"kind":"wifi","signal_dbm":-80,"signal":"weak","channel_width_mhz":80,)"
                      R"("send_rate_mbps":866,"receive_rate_mbps":433,"standard":"802.11ac"})");
}

TEST(StatusSince, NamesTheTimeAndHowLongAgo) {
  const std::filesystem::path state;
  // An empty state folder will do, as the text is made from the time and the offset alone.
  const ToolContext cx{check_wait, StateDir(state), 1'789'999'200.0, answer_cap, 3600};
  EXPECT_EQ(since_text(cx, std::nullopt), "");
  // Zero and negative times count as not set, the same as an absent one.
  EXPECT_EQ(since_text(cx, 0.0), "");
  EXPECT_EQ(since_text(cx, -5.0), "");
  // 725.5 s have passed, and the length is rounded to 726 s, 12 min 6 s. The time itself isn't
  // rounded but cut, from 47:54.5 to 47:54.
  EXPECT_EQ(since_text(cx, 1'789'998'474.5), ", since 2026-09-21T14:47:54+01:00 (12 min 6 s)");
  // A start in the future is written as it stands, with a length of 0 s instead of a negative one.
  EXPECT_EQ(since_text(cx, 1'789'999'300.0), ", since 2026-09-21T15:01:40+01:00 (0 s)");
}

TEST(StatusFailure, WordsWithoutTheirLead) {
  EXPECT_EQ(failed_words("down:timeout"), "timed out");
  // The lead is known but the reason isn't, so a general word is used; without any lead, as in the
  // last line, there is no word at all.
  EXPECT_EQ(failed_words("up:weird"), "failed");
  EXPECT_EQ(failed_words("down:http-503"), "refused by the test server");
  EXPECT_EQ(failed_words("timeout"), std::nullopt);
}

// The history is written by a store of the test's own, closed before the tool reads it.
class StatusWithHistory : public StatusTool {
 protected:
  static constexpr std::int64_t now_s = 1'789'999'200;
  Store& store() {
    if (!store_) {
      auto s = Store::open(dir.path() / "history.db");
      EXPECT_TRUE(s) << s.error().text();
      store_.emplace(std::move(*s));
    }
    return *store_;
  }
  // Hides the function of the base fixture. The store has to be closed before the tool opens the
  // same file, and `store()` opens it again for the next write.
  json::Value answer(double now) {
    store_.reset();
    return StatusTool::answer(now);
  }
  std::optional<Store> store_;
};

TEST_F(StatusWithHistory, TheSpeedFigureAndTheNewestCheckComeFromTheHistory) {
  // There is no live file in this test, so the network has to come from the history; the minute
  // and the checks are all on fp1.
  ASSERT_TRUE(store().put_minute(minute_at(now_s - 120, "fp1")));
  // Sorted 100.04, 200.06, 300; the middle one is shown as 200.1. The order here is by time, so
  // neither the newest nor the highest would give the wrong answer unnoticed unless it were the
  // middle value.
  const double downs[] = {300.0, 100.04, 200.06};
  for (int i = 0; i < 3; ++i) {
    TestRecord t = check_at(now_s - 3000 + 600 * i, "fp1");
    t.down_mbps = downs[i];
    // The oldest of the three has no upload, and its row in `taken_from` leaves the member out.
    if (i == 0) t.up_mbps.reset();
    ASSERT_TRUE(store().put_test(t));
  }
  // The newest check of all, but failed and through a VPN: it becomes `last_speed_check` and has
  // no part in the speed figure.
  TestRecord failed = check_at(now_s - 60, "fp1");
  failed.ok = false;
  failed.down_mbps.reset();
  failed.up_mbps.reset();
  failed.ping_idle = 12.34;
  failed.vpn = "wg0";
  failed.failure = "down:timeout";
  ASSERT_TRUE(store().put_test(failed));

  const json::Value a = answer(now_s + 0.5);
  // The whole answer is printed on failure, since everything below dereferences this member.
  ASSERT_NE(a.find("speed"), nullptr) << json::to_string(a);
  const json::Value& speed = *a.find("speed");
  EXPECT_EQ(keys(speed), (std::vector<std::string>{"down_mbps", "up_mbps", "counts_for_the_index", "taken_from",
                                                   "rule", "usual"}));
  EXPECT_EQ(json::to_string(*speed.find("taken_from")),
            R"([{"at":"2026-09-21T13:30:00+00:00","down_mbps":200.1,"up_mbps":40.0},)"
            R"({"at":"2026-09-21T13:20:00+00:00","down_mbps":100.0,"up_mbps":40.0},)"
            R"({"at":"2026-09-21T13:10:00+00:00","down_mbps":300.0}])");
  EXPECT_EQ(speed.find("down_mbps")->as_f64(), 200.1);
  EXPECT_TRUE(speed.find("counts_for_the_index")->as_bool());
  // The three checks are fewer than the five the usual speed needs, so the sentence states the
  // rule and gives no figure.
  EXPECT_EQ(speed.find("usual")->as_string(),
            "This network's own normal, from its 3 passed checks outside any VPN over the last 7 days: their 90th "
            "percentile, once there are 5 of them. A figure under 60% of it costs the Speed pillar up to 35 points.");
  EXPECT_TRUE(speed.find("rule")->as_string().starts_with(
      "The lower middle of this network's newest passed checks, outside any VPN: at most 3, from the last 3 hours"));

  EXPECT_EQ(json::to_string(*a.find("last_speed_check")),
            R"({"at":"2026-09-21T13:59:00+00:00","failed":"timed out","idle_latency_ms":12.3,"through_vpn":true})");
  EXPECT_EQ(a.find("network")->find("id")->as_string(), "n1");
}

TEST_F(StatusWithHistory, WithoutAFreshReadingTheServiceComesFromTheHistory) {
  // Asked before anything is stored, to have the plain answer to compare with.
  const json::Value quiet = answer(now_s);
  EXPECT_EQ(quiet.find("service")->as_string(),
            "No service is recorded in its history, so as far as it shows it measures on its own and uploads "
            "nothing.");
  EXPECT_EQ(quiet.find("last_speed_check"), nullptr);
  EXPECT_EQ(quiet.find("speed"), nullptr);

  ASSERT_TRUE(store().meta_set("tenant", " Acme Net "));
  // 3725 s is 1 h 2 min 5 s, and the sentence stops at the minutes.
  ASSERT_TRUE(store().meta_set("last_upload_ts", std::to_string(now_s - 3725)));
  // Thirty seconds old and so stale: the file is there, but the service must be told from the
  // history.
  json::Value live = golden_live(now_s - 30.0);
  put_live(live);
  EXPECT_EQ(answer(now_s).find("service")->as_string(),
            "Enrolled with Acme Net's Tolvaran service, by its history; with the agent not running, nothing is "
            "uploading now. The last upload was 1 h 2 min ago. That is where this computer is enrolled, not "
            "necessarily who provides the network it is on: the agent here does not know a network's provider.");

  // The stored name is shown only as `status` shows it: a name an earlier version kept with
  // control characters or escape sequences is none, and the computer is still enrolled.
  struct Case {
    std::string stored;
    std::optional<std::string> shown;  // the name `status` gives; none: null
    std::string_view service;          // how the sentence begins
  };
  // A name with control bytes, an escape sequence or more than 120 characters isn't shown, yet the
  // computer counts as enrolled. A name of blanks alone counts as no enrolment. The fourth literal
  // is split in two because "31" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"Acme Net", "Acme Net", "Enrolled with Acme Net's Tolvaran service, by its history;"},
      {"Fibre \aCo\nLine2\x1B[2J", std::nullopt, "Enrolled with a provider's Tolvaran service, by its history;"},
      {"\x1B]0;owned\aAcme", std::nullopt, "Enrolled with a provider's Tolvaran service, by its history;"},
      {"Acme\xC2\x9B" "31m", std::nullopt, "Enrolled with a provider's Tolvaran service, by its history;"},
      {std::string(121, 'a'), std::nullopt, "Enrolled with a provider's Tolvaran service, by its history;"},
      {" \t ", std::nullopt, "No service is recorded in its history"},
  };
  ASSERT_TRUE(crypto::init());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(store().meta_set("tenant", c.stored));
    // Also closes the store, so the command below finds the file free.
    const std::string service = answer(now_s).find("service")->as_string();
    EXPECT_TRUE(service.starts_with(c.service)) << service;
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(cli::status_command("Tolvaran", StateDir(dir.path()), out, err), 0) << err.str();
    // Without an identity enrolled, a line that says so comes before the JSON.
    const json::Value status = parsed(out.str().substr(out.str().find('{')));
    // A hidden name has to be an explicit null, not a missing member.
    ASSERT_NE(status.find("tenant"), nullptr) << out.str();
    if (c.shown) {
      EXPECT_EQ(status.find("tenant")->as_string(), *c.shown);
    } else {
      EXPECT_TRUE(status.find("tenant")->is_null()) << out.str();
    }
  }
  // Puts a good name back, so the history says enrolled while the reading says removed; the next
  // answer shows that the fresh reading wins.
  ASSERT_TRUE(store().meta_set("tenant", "Acme Net"));

  // A fresh reading speaks for itself: removed by the operator, or enrolled and stopped.
  set(live, {"t"}, json::format_f64(now_s));
  set(live, {"upload", "enrolled"}, "false");
  set(live, {"tray", "enrolled"}, "false");
  set(live, {"upload", "removed"}, R"([1700000000,"left"," Acme "])");
  put_live(live);
  EXPECT_EQ(answer(now_s).find("service")->as_string(),
            "Removed from Acme. Connect it again with a new code. Measures on its own: nothing is uploaded, and the "
            "history stays on this computer.");
  set(live, {"tray", "enrolled"}, "true");
  set(live, {"upload", "revoked"}, "true");
  // The earlier `removed` entry is still in the file. With the tray enrolled again, the stopped
  // device is what gets told.
  put_live(live);
  EXPECT_EQ(answer(now_s).find("service")->as_string(),
            "The provider's service has stopped this device: nothing is uploaded.");
}

TEST_F(StatusTool, AHistoryThatCannotBeReadIsANoteAndTheCapIsKept) {
  // A folder under the database's name exists but can't be read as a file. The call still answers,
  // and the trouble goes into a note.
  std::filesystem::create_directory(dir.path() / "history.db");
  constexpr double now = 1'789'999'200.0;
  const json::Value a = answer(now);
  EXPECT_EQ(texts(a.find("notes")), std::vector<std::string>{"The history is not a regular file, so it was not read."});
  EXPECT_EQ(keys(a).back(), "notes");

  // The exact length of the answer is used as the cap. An answer as long as the cap passes, and
  // one character less gives an error that names the cap.
  const std::size_t length = call(now)->size();
  EXPECT_TRUE(call(now, length));
  EXPECT_EQ(call(now, length - 1), std::unexpected(too_long_error(length - 1)));
}

}  // namespace
}  // namespace tolvaran::mcp::tools
