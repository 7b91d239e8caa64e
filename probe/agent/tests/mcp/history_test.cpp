// The history tool: buckets and their choice, the columns and their figures, coverage and gaps,
// and a history that cannot be read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvaran/agent/mcp/history.hpp"

#include "store/history_rows.hpp"
#include "support/raw_sqlite.hpp"
#include "support/test_files.hpp"

namespace tolvaran::mcp::tools {
namespace {

namespace fs = std::filesystem;
using test_support::minute_at;
using test_support::TempDir;

// 2026-09-21T14:00:00Z, a whole hour.
constexpr std::int64_t hour = 1'789'999'200;

// The temporary folder is the state folder, and history.db exists in it only after put has run.
// put closes its Store on return, before the tool opens the same file.
class HistoryTool : public ::testing::Test {
 protected:
  TempDir dir{"mcp-history-tool"};

  void put(const std::vector<MinuteRow>& rows) {
    auto s = Store::open(dir.path() / "history.db");
    ASSERT_TRUE(s) << s.error().text();
    for (const MinuteRow& m : rows) ASSERT_TRUE(s->put_minute(m));
  }
  // `tz` is the local offset from UTC in seconds, such as 19800 for +05:30; it moves the hourly
  // buckets as well as the printed times.
  json::Value call(std::string_view arguments, double now, std::int32_t tz = 0) {
    const ToolContext cx{check_wait, StateDir(dir.path()), now, answer_cap, tz};
    auto answer = history(cx, *json::parse(arguments));
    EXPECT_TRUE(answer) << answer.error();
    auto v = json::parse(answer.value_or("{}"));
    EXPECT_TRUE(v);
    return std::move(*v);
  }
  // Keeps the refusal text that call would report as a failure.
  ToolResult raw_call(std::string_view arguments, double now) {
    const ToolContext cx{check_wait, StateDir(dir.path()), now, answer_cap, 0};
    return history(cx, *json::parse(arguments));
  }
};

// For members the answer must have and that hold text.
std::string text_at(const json::Value& v, std::string_view key) { return v.find(key)->as_string(); }

TEST_F(HistoryTool, ChoosesTheBucketFromTheLengthOrTheArgumentWithinTheRowCap) {
  struct Case {
    std::string arguments;
    std::string bucket;
    std::vector<std::string> notes;
  };
  const std::string nothing = "Nothing was measured in this period.";
  // Nothing is stored, so each case ends with the same note. The cap of 180 rows decides the
  // lengths: 3h in 1m buckets is exactly 180 and stays, while 24h would be 1440 in 1m and 288 in
  // 5m, so it moves up to 10m with 144. "60m" and "24h" are read as lengths and reported under
  // their listed names.
  const Case cases[] = {
      {"{}", "15m", {nothing}},
      {R"({"span":"3h"})", "1m", {nothing}},
      {R"({"span":"7d"})", "1h", {nothing}},
      {R"({"span":"2h","bucket":"1m"})", "1m", {nothing}},
      {R"({"span":"24h","bucket":"1m"})", "10m", {"1m buckets would be more than 180 rows, so they are 10m.", nothing}},
      {R"({"bucket":"60m"})", "1h", {nothing}},
      {R"({"bucket":"24h"})", "1d", {nothing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const json::Value a = call(c.arguments, hour);
    EXPECT_EQ(text_at(a, "bucket"), c.bucket);
    std::vector<std::string> notes;
    for (const json::Value& n : a.find("notes")->items()) notes.push_back(n.as_string());
    EXPECT_EQ(notes, c.notes);
  }
  const std::string refused = "`bucket` must be one of 1m, 5m, 10m, 15m, 30m, 1h, 3h, 6h, 1d.";
  // 2h and 1w are proper spans but not among the listed lengths, and x is no span at all; they
  // share one refusal. A number instead of a string gets another, checked below.
  for (const std::string_view bad : {R"({"bucket":"2h"})", R"({"bucket":"1w"})", R"({"bucket":"x"})"}) {
    EXPECT_EQ(raw_call(bad, hour), std::unexpected(refused)) << bad;
  }
  EXPECT_EQ(raw_call(R"({"bucket":60})", hour), std::unexpected(std::string("`bucket` must be a string.")));
}

TEST_F(HistoryTool, AMissingHistoryIsOneGapOverTheWholePeriod) {
  // put is not called, so there is no history.db. That is answered as time not measured, not as an
  // error.
  const json::Value a = call(R"({"span":"1h"})", hour);
  EXPECT_EQ(json::to_string(*a.find("coverage")),
            R"({"window_minutes":60,"measured_minutes":0,"not_measured":"1 h","gaps":[{"from":"2026-09-21T13:00:00+00:00",)"
            R"("to":"2026-09-21T14:00:00+00:00","lasted":"1 h"}]})");
  EXPECT_EQ(json::to_string(*a.find("rows")), "[]");
  // The four isp and beyond_isp columns are left out when no minute has an edge reading, so 15
  // remain of the 19 named in the next test.
  EXPECT_EQ(a.find("columns")->items().size(), 15u);
}

TEST_F(HistoryTool, FiguresOfABucketAndTheEdgeColumns) {
  MinuteRow lossy = minute_at(hour - 3600, "fp-a");
  lossy.local.loss = 0.02;
  MinuteRow edged = minute_at(hour - 1800, "fp-a");
  edged.edge = Stats{.count = 60, .loss = 0.0, .p50 = 8.0, .p75 = 9.0, .p95 = 10.0, .jitter = 1.0, .last = 8.0, .max = 12.0};
  minute::MinuteTraffic traffic;
  // The rate uses the 50 s that were measured, not the full minute: 6,250,000 bytes x 8 / 50 s =
  // 1.0 Mbit/s down, and 625,000 gives 0.1 up.
  traffic.span_s = 50.0;
  traffic.rx_bytes = 6'250'000;
  traffic.tx_bytes = 625'000;
  edged.traffic = traffic;
  MinuteRow two = minute_at(hour - 1740, "fp-b");
  two.local.p50 = 3.25;
  // Leaves this minute out of both router_p95_ms and past_router_p95_ms, since the second
  // subtracts the router's figure: 30.0 - 4.0 = 26.0 comes from the other minute alone.
  two.local.p95 = std::nullopt;
  // An empty Vpn is enough for the minute to count under through_vpn_minutes.
  two.vpn = wire::Vpn{};
  put({lossy, edged, two});
  const json::Value a = call(R"({"span":"2h","bucket":"15m"})", hour);
  std::vector<std::string> columns;
  for (const json::Value& c : a.find("columns")->items()) columns.push_back(c.as_string());
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "start", "minutes", "router_p50_ms", "router_p95_ms", "router_loss_pct", "router_jitter_ms",
                         "past_router_p50_ms", "past_router_p95_ms", "isp_p50_ms", "isp_p95_ms", "beyond_isp_p50_ms",
                         "beyond_isp_p95_ms", "internet_p50_ms", "internet_p95_ms", "internet_loss_pct",
                         "internet_jitter_ms", "own_down_mbps", "own_up_mbps", "network"}));
  const auto& rows = a.find("rows")->items();
  // Two hours hold eight 15m buckets, but a bucket without a stored minute gets no row.
  ASSERT_EQ(rows.size(), 2u);
  // The lone lossy minute: its loss as a percentage, no edge reading, no own traffic.
  EXPECT_EQ(json::to_string(rows[0]),
            R"(["2026-09-21T13:00:00+00:00",1,2.5,4.0,2.0,0.5,15.8,26.0,null,null,null,null,18.2,30.0,0.0,2.0,null,null,"n1"])");
  // Two minutes: medians of two values are their mean, a missing p95 is left out of the mean, the
  // edge columns over the one minute that has an edge reading, the rate over the one with traffic;
  // the networks tie at one minute each and the id first in byte order wins.
  EXPECT_EQ(json::to_string(rows[1]),
            R"(["2026-09-21T13:30:00+00:00",2,2.9,4.0,0.0,0.5,15.4,26.0,5.5,6.0,10.2,20.0,18.2,30.0,0.0,2.0,1.0,0.1,"n1"])");
  EXPECT_EQ(a.find("coverage")->find("through_vpn_minutes")->as_u64(), 1u);
}

TEST_F(HistoryTool, HourlyBucketsFollowTheLocalClock) {
  // The minutes are 13:29, 13:31 and 14:01 UTC, and the period runs from 13:02 to 14:02. Whole UTC
  // hours would put the first two together; local hours at +05:30 put the last two together.
  put({minute_at(hour - 1860, "fp-a"), minute_at(hour - 1740, "fp-a"), minute_at(hour + 60, "fp-a")});
  const json::Value a = call(R"({"span":"1h","bucket":"1h"})", hour + 120, 19800);
  const auto& rows = a.find("rows")->items();
  ASSERT_EQ(rows.size(), 2u);
  // 13:29 UTC lies in the local hour that begins at 12:30 UTC (18:00 at +05:30), cut to the
  // period's start; the next local hour begins at 13:30 UTC.
  EXPECT_EQ(rows[0].items()[0].as_string(), "2026-09-21T18:32:00+05:30");
  EXPECT_EQ(rows[0].items()[1].as_u64(), 1u);
  EXPECT_EQ(rows[1].items()[0].as_string(), "2026-09-21T19:00:00+05:30");
  EXPECT_EQ(rows[1].items()[1].as_u64(), 2u);
}

TEST_F(HistoryTool, MoreThanTwoMissingMinutesMakeAGap) {
  std::vector<MinuteRow> rows;
  // Ten minutes, then two missing, then three, then one missing up to now.
  for (int i = 0; i < 10; ++i) rows.push_back(minute_at(hour - 3600 + 60 * i));
  // Minute 12 stands alone: 10 and 11 are missing before it and 13 to 15 after it, so only the
  // second hole is long enough to be a gap.
  rows.push_back(minute_at(hour - 3600 + 60 * 12));
  for (int i = 16; i < 59; ++i) rows.push_back(minute_at(hour - 3600 + 60 * i));
  put(rows);
  const json::Value a = call(R"({"span":"1h"})", hour);
  // 10 + 1 + 43 = 54 minutes are measured and 6 are missing, yet not_measured says 3 min because
  // it adds up the gaps alone. The gap runs from the first missing minute to the start of the next
  // measured one.
  EXPECT_EQ(json::to_string(*a.find("coverage")),
            R"({"window_minutes":60,"measured_minutes":54,"not_measured":"3 min","gaps":[{"from":"2026-09-21T13:13:00+00:00",)"
            R"("to":"2026-09-21T13:16:00+00:00","lasted":"3 min"}]})");
}

TEST_F(HistoryTool, AStoredMinuteThatIsNotJsonMakesTheHistoryUnreadable) {
  put({minute_at(hour - 600)});
  {
    test_support::RawSqlite raw(dir.path() / "history.db");
    // Raw SQL is used because put_minute takes a MinuteRow, which cannot hold text that is not
    // JSON.
    ASSERT_EQ(raw.exec("INSERT INTO minute(ts,row) VALUES(" + std::to_string(hour - 300) + ",'not json')"), SQLITE_OK);
  }
  // One bad row refuses the whole call, though the other stored minute is good; no partial answer
  // is given.
  EXPECT_EQ(raw_call(R"({"span":"1h"})", hour),
            std::unexpected(std::string("This computer's Tolvaran history cannot be read.")));
}

TEST_F(HistoryTool, AnAnswerOverTheCapKeepsTheNewestRows) {
  std::vector<MinuteRow> rows;
  // One row a minute from 11:00 to 13:59, exactly the 180 rows that 1m buckets allow for 3h, so
  // the cut below comes from the size of the answer alone.
  for (int i = 0; i < 180; ++i) rows.push_back(minute_at(hour - 10800 + 60 * i));
  put(rows);
  // Built by hand because the fixture's calls use answer_cap, and this test needs a cap small
  // enough for 180 rows to overrun.
  const ToolContext cx{check_wait, StateDir(dir.path()), static_cast<double>(hour), 4000, 0};
  auto answer = history(cx, *json::parse(R"({"span":"3h"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_LE(answer->size(), 4000u);
  auto a = json::parse(*answer);
  const auto& kept = a->find("rows")->items();
  ASSERT_FALSE(kept.empty());
  // Rows run from oldest to newest, so the last one must be the newest minute and the cut is made
  // at the front.
  EXPECT_EQ(kept.back().items()[0].as_string(), "2026-09-21T13:59:00+00:00");
  EXPECT_EQ(text_at(*a, "left_out"),
            fmt::format("The {} oldest of 180 rows are left out to keep this answer under 4000 characters; ask for "
                        "a shorter period.",
                        180 - kept.size()));
}

}  // namespace
}  // namespace tolvaran::mcp::tools
