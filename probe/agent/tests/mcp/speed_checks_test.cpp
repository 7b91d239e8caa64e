// The speed_checks tool: one stored check as every tool shows it, the totals and networks of a
// period, the typical speed of the top network, the 100-check listing and the fit under the cap.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tolvaran/agent/mcp/speed_checks.hpp"

#include "store/history_rows.hpp"
#include "support/test_files.hpp"

namespace tolvaran::mcp::tools {
namespace {

using test_support::check_at;
using test_support::TempDir;

// The later expected times are worked out from this second; with the tool's seven days the default
// period starts at 2026-09-14T14:00:00Z.
constexpr std::int64_t now_s = 1'789'999'200;  // 2026-09-21T14:00:00Z

// Pulls one member out of every entry into a flat list, so a test can compare a whole column at
// once.
std::vector<std::string> texts(const json::Value& list, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Value& v : list.items()) {
    const json::Value* m = v.find(key);
    // An absent member becomes "-", so the list keeps its length and positions. Strings come
    // without quotes, other values as their JSON text: true gives "true" and 7 gives "7".
    out.push_back(m == nullptr ? "-" : m->is_string() ? m->as_string() : json::to_string(*m));
  }
  return out;
}

class SpeedChecksTool : public ::testing::Test {
 protected:
  TempDir dir{"mcp-speed-checks"};
  std::optional<Store> store_;

  // Opens the database at first use and again after `raw_call` has closed it. Tests can therefore
  // write, ask and write once more without caring which state they are in.
  Store& store() {
    if (!store_) {
      auto s = Store::open(dir.path() / "history.db");
      EXPECT_TRUE(s) << s.error().text();
      store_.emplace(std::move(*s));
    }
    return *store_;
  }
  void put(const TestRecord& t) { ASSERT_TRUE(store().put_test(t)); }
  // A passed check on `fingerprint` with a download and no upload.
  void passed(std::int64_t ts, std::string_view fingerprint, double down) {
    TestRecord t = check_at(ts, std::string(fingerprint));
    t.down_mbps = down;
    // Cleared because `check_at` sets an upload of its own, which would otherwise appear in the
    // typical speed.
    t.up_mbps.reset();
    put(t);
  }
  ToolResult raw_call(std::string_view arguments, std::size_t cap = answer_cap) {
    store_.reset();  // the tool reads what was committed, as another process would
    // The clock is the fixed `now_s` and the offset 0, so times come out with +00:00. `cap` is
    // open to the caller for the tests of the length limit.
    const ToolContext cx{check_wait, StateDir(dir.path()), static_cast<double>(now_s), cap, 0};
    return speed_checks(cx, *json::parse(arguments));
  }
  json::Value call(std::string_view arguments = "{}", std::size_t cap = answer_cap) {
    auto answer = raw_call(arguments, cap);
    EXPECT_TRUE(answer) << answer.error();
    // On an error the EXPECT has already failed, and "{}" keeps the parse valid so the test can go
    // on to its own checks.
    return std::move(*json::parse(answer.value_or("{}")));
  }
};

TEST(CheckAnswer, WritesOnlyWhatTheCheckHasInItsOwnOrder) {
  // The one numbered network is net-a, which is where `check_at` puts a check when no fingerprint
  // is given; hence "n4" in two of the expected texts.
  const KnownNetworks known{{"net-a", KnownNetwork{"n4", {}, {}, 0, 0}}};
  // An offset of one hour moves the shown times: 600 s before 14:00Z is 13:50Z and is written as
  // 14:50:00+01:00. The state folder doesn't exist, so the answer can't depend on any file.
  const ToolContext cx{check_wait, StateDir("/nonexistent"), static_cast<double>(now_s), answer_cap, 3600};

  TestRecord full = check_at(now_s - 600);
  full.down_mbps = 94.25;  // exactly between: ties go to the even digit
  full.up_mbps = 31.0;
  full.ping_idle = 12.35;  // a little below 12.35 in binary
  full.ping_loaded = 48.0;
  full.vpn = "wg0";
  full.asked = true;

  // "net-gone" isn't among the known networks, so this check is written without a network member.
  TestRecord timed_out = check_at(now_s - 60, "net-gone");
  timed_out.ok = false;
  timed_out.down_mbps.reset();
  timed_out.up_mbps.reset();
  // Not a number can't be written as JSON; the expected text leaves the latency out, as it does
  // the infinite upload below.
  timed_out.ping_idle = std::numeric_limits<double>::quiet_NaN();
  timed_out.failure = "down:timeout";

  TestRecord unknown_failure = check_at(now_s - 30);
  unknown_failure.ok = false;
  unknown_failure.up_mbps = std::numeric_limits<double>::infinity();
  // A failure word without a known reason is passed on as it is, and the `why` member is left out.
  unknown_failure.failure = "sideways";

  const std::pair<TestRecord, std::string> cases[] = {
      {full, R"({"at":"2026-09-21T14:50:00+01:00","ok":true,"down_mbps":94.2,"up_mbps":31.0,)"
             R"("idle_latency_ms":12.3,"loaded_latency_ms":48.0,"network":"n4","through_vpn":true,)"
             R"("asked_by_person":true})"},
      {timed_out, R"({"at":"2026-09-21T14:59:00+01:00","ok":false,"failure":"down:timeout","why":"timed out"})"},
      {unknown_failure, R"({"at":"2026-09-21T14:59:30+01:00","ok":false,"down_mbps":250.5,"network":"n4",)"
                        R"("failure":"sideways"})"},
  };
  for (const auto& [check, golden] : cases) {
    // Compared through the Writer, which keeps the members in the order they were built. That
    // order is part of what is tested.
    json::Writer w;
    w.put(check_answer(check, known, cx));
    EXPECT_EQ(w.take(), golden);
  }
}

TEST_F(SpeedChecksTool, WithoutAHistoryOrChecksTheCountsAreNaught) {
  // No database has been created at this point, and a missing history still gives the full period
  // with zero counts.
  EXPECT_EQ(json::to_string(call()),
            R"({"from":"2026-09-14T14:00:00+00:00","to":"2026-09-21T14:00:00+00:00","total":0,"passed":0,)"
            R"("failed":0,"checks":[]})");

  TestRecord other = check_at(now_s - 60);
  // Stored and inside the period, but of another kind, so it must not raise the total.
  other.kind = wire::OpenTestKind("http");
  put(other);
  EXPECT_EQ(call().find("total")->as_u64(), 0u);
}

TEST_F(SpeedChecksTool, TypicalIsTheLowerMiddleOfThePassedChecksOutsideAnyVpn) {
  // The speed doubles as the age in hours, 80 to 120, well inside the 168 of seven days. Sorted
  // they are 80, 95, 110, 120; of the two middle values the lower is taken, 95.
  for (const double down : {120.0, 80.0, 110.0, 95.0}) passed(now_s - 3600 * static_cast<std::int64_t>(down), "home", down);
  // None of these count: a failed check, one through a VPN, one without a download.
  TestRecord failed = check_at(now_s - 100, "home");
  failed.ok = false;
  put(failed);
  TestRecord tunnel = check_at(now_s - 200, "home");
  // If this one counted, the middle of five values would be 95 as well; it is the `checks` figure
  // of 4 that shows it was left out.
  tunnel.down_mbps = 5.0;
  tunnel.vpn = "wg0";
  put(tunnel);
  TestRecord no_down = check_at(now_s - 300, "home");
  no_down.down_mbps.reset();
  put(no_down);

  const json::Value a = call();
  EXPECT_EQ(json::to_string(*a.find("typical")), R"({"network":"n1","checks":4,"down_mbps":95.0})");
  EXPECT_EQ(a.find("total")->as_u64(), 7u);
  // Passed counts are wider than the typical speed: the four plain checks, the tunnel and the one
  // without a download make 6.
  EXPECT_EQ(a.find("passed")->as_u64(), 6u);
  EXPECT_EQ(a.find("failed")->as_u64(), 1u);
  EXPECT_EQ(texts(*a.find("networks"), "checks"), (std::vector<std::string>{"7"}));
  // Only the check through the tunnel is marked.
  EXPECT_EQ(texts(*a.find("checks"), "through_vpn"), (std::vector<std::string>{"-", "true", "-", "-", "-", "-", "-"}));
}

TEST_F(SpeedChecksTool, OfTwoNetworksWithAsManyChecksTheRecentOneComesFirst) {
  for (int i = 0; i < 6; ++i) passed(now_s - 9000 + 60 * i, "home", 300.0 + i);
  for (int i = 0; i < 6; ++i) passed(now_s - 7200 + 60 * i, "cafe", 20.0 + i);
  // Stored at 6899 s before now, later than the home network's newest at 8000 s, which decides the
  // tie of seven to seven.
  TestRecord up = check_at(now_s - 7200 + 60 * 5 + 1, "cafe");  // the cafe's newest, with an upload
  up.down_mbps = 22.0;
  up.up_mbps = 7.5;
  put(up);
  passed(now_s - 8000, "home", 300.0);  // seven each

  const json::Value a = call();
  // "home" was numbered first (its checks were stored first), "cafe" second.
  EXPECT_EQ(texts(*a.find("networks"), "id"), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(texts(*a.find("networks"), "checks"), (std::vector<std::string>{"7", "7"}));
  // The cafe's downloads sorted are 20, 21, 22, 22, 23, 24, 25, and the fourth of seven is 22. One
  // check alone has an upload, so 7.5 is its own middle value.
  EXPECT_EQ(json::to_string(*a.find("typical")), R"({"network":"n2","checks":7,"down_mbps":22.0,"up_mbps":7.5})");
}

TEST_F(SpeedChecksTool, ATopNetworkMeasuredOnlyThroughAVpnHasNoTypicalSpeed) {
  for (int i = 0; i < 3; ++i) {
    TestRecord t = check_at(now_s - 600 * (i + 1), "office");
    t.vpn = "tun0";
    put(t);
  }
  passed(now_s - 5000, "home", 100.0);

  const json::Value a = call();
  // The office leads by count, and checks through a VPN do count there. It has no usable speed,
  // and the tool gives none instead of falling back to the home network.
  EXPECT_EQ(a.find("typical"), nullptr);
  EXPECT_EQ(texts(*a.find("networks"), "checks"), (std::vector<std::string>{"3", "1"}));
}

TEST_F(SpeedChecksTool, ACheckOnANetworkTheHistoryDoesNotNumberHasNoNetworkId) {
  passed(now_s - 60, "", 50.0);
  const json::Value a = call();
  // An empty fingerprint is grouped as "n?" in the totals, while the single check below simply has
  // no network member.
  EXPECT_EQ(json::to_string(*a.find("typical")), R"({"network":"n?","checks":1,"down_mbps":50.0})");
  EXPECT_EQ(texts(*a.find("checks"), "network"), (std::vector<std::string>{"-"}));
  EXPECT_EQ(texts(*a.find("networks"), "id"), (std::vector<std::string>{"n?"}));
}

TEST_F(SpeedChecksTool, ListsTheNewest100AndCountsThemAll) {
  // 130 checks over two days, alternating between two networks; 13 of the second failed.
  for (int i = 0; i < 130; ++i) {
    // Even steps go to home and odd ones to the cafe. The last, i = 129, lies 43 hours after the
    // start, at 09:00 on the 21st, and belongs to the cafe.
    TestRecord t = check_at(now_s - 172800 + 1200 * i, i % 2 == 0 ? "home" : "cafe");
    // Fails for i = 3, 13, 23 up to 123: 13 checks, all odd and so all at the cafe.
    t.ok = i % 10 != 3;
    put(t);
  }
  // Eight days is more than the history covers, which gives the first of the two notes.
  const json::Value a = call(R"({"span":"8d"})");
  ASSERT_EQ(a.find("notes")->items().size(), 2u);
  EXPECT_EQ(a.find("notes")->items()[0].as_string(),
            "The agent keeps seven days, so the period starts at 2026-09-14T14:00:00+00:00.");
  EXPECT_EQ(a.find("notes")->items()[1].as_string(),
            "The newest 100 of 130 checks are listed; ask for a shorter period for the rest.");
  EXPECT_EQ(a.find("total")->as_u64(), 130u);
  EXPECT_EQ(a.find("passed")->as_u64(), 117u);
  EXPECT_EQ(a.find("failed")->as_u64(), 13u);
  EXPECT_EQ(texts(*a.find("networks"), "checks"), (std::vector<std::string>{"65", "65"}));
  // 65 checks less the 13 failed ones. Both networks have 65, and the cafe comes first because it
  // has the newest check.
  EXPECT_EQ(a.find("typical")->find("checks")->as_u64(), 52u);  // the newer network's passed checks
  const auto& listed = a.find("checks")->items();
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front().find("at")->as_string(), "2026-09-21T09:00:00+00:00");
  // The hundredth newest is i = 30, ten hours after the start.
  EXPECT_EQ(listed.back().find("at")->as_string(), "2026-09-20T00:00:00+00:00");
  // `left_out` is about the length of the answer. The limit of 100 is told in the notes, so the
  // two don't mix.
  EXPECT_EQ(a.find("left_out"), nullptr);
}

TEST_F(SpeedChecksTool, DropsTheOldestListedChecksToFitTheCap) {
  for (int i = 0; i < 40; ++i) passed(now_s - 36000 + 600 * i, "home", 100.0 + i);
  const std::string whole = *raw_call("{}");
  // One byte less than the full answer needs, the smallest shortage that forces checks out.
  const json::Value a = call("{}", whole.size() - 1);
  const auto& listed = a.find("checks")->items();
  ASSERT_LT(listed.size(), 40u);
  // The sentence about what was left out takes room too, so more than one check may go. The bounds
  // allow for that without fixing the number.
  ASSERT_GT(listed.size(), 30u);
  // Entry i = 39, at 12600 s before now. The newest stays first because the dropping starts at the
  // old end.
  EXPECT_EQ(listed.front().find("at")->as_string(), "2026-09-21T10:30:00+00:00");
  EXPECT_EQ(a.find("left_out")->as_string(),
            fmt::format("The {} oldest of 40 checks are left out to keep this answer under {} characters; ask for a "
                        "shorter period.",
                        40 - listed.size(), whole.size() - 1));
  EXPECT_EQ(a.find("total")->as_u64(), 40u);
  // No number of dropped checks makes the answer fit into 100 characters, so the call fails
  // instead of returning cut JSON.
  EXPECT_EQ(raw_call("{}", 100), ToolResult(std::unexpected(too_long_error(100))));
}

}  // namespace
}  // namespace tolvaran::mcp::tools
