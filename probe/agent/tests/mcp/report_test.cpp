// The report tool: its two arguments, the answer's members and the figures behind the summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvaran/agent/mcp/report.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"

#include "store/history_rows.hpp"
#include "support/test_files.hpp"

namespace tolvaran::mcp::tools {
namespace {

using test_support::minute_at;
using test_support::TempDir;

// The tool is called 0.7 s after this whole second, so times in the answers show whether the
// fraction is dropped.
constexpr std::int64_t now_s = 1'789'999'200;  // 2026-09-21T14:00:00Z

class ReportTool : public ::testing::Test {
 protected:
  TempDir dir{"mcp-report-tool"};
  // `arguments` must be valid JSON, because the parse result is dereferenced unchecked. The calls
  // of one test share `dir`, so whatever a test stores there is what its later calls read.
  ToolResult call(std::string_view arguments, std::size_t cap = answer_cap) {
    const ToolContext cx{check_wait, StateDir(dir.path()), now_s + 0.7, cap, 0};
    return report(cx, *json::parse(arguments));
  }
};

// Keeps the order in which the members stand, so comparing the result checks the order as well as
// the names.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.push_back(m.key);
  return out;
}

TEST_F(ReportTool, ReadsHoursAndIncludeFiguresOrRefusesThem) {
  // A missing or null `hours` means 1. Text counts as its number once spaces, a plus sign and
  // leading zeros are set aside: " 6 ", "+6" and "006" all give 6.
  const std::pair<std::string, std::uint64_t> taken[] = {
      {"{}", 1}, {R"({"hours":null})", 1}, {R"({"hours":"24"})", 24}, {R"({"hours":" 6 "})", 6},
      {R"({"hours":"+6"})", 6}, {R"({"hours":"006"})", 6}, {R"({"hours":1})", 1},
  };
  for (const auto& [arguments, hours] : taken) {
    auto answer = call(arguments);
    ASSERT_TRUE(answer) << arguments << ": " << answer.error();
    EXPECT_EQ(json::parse(*answer)->find("hours")->as_u64(), hours) << arguments;
  }
  const std::string hours_error = "`hours` must be 1, 6 or 24.";
  const std::string figures_error = "`include_figures` must be true or false.";
  // 6.0 is refused although it equals 6. 4294967302 is 2^32 + 6, so a parser that kept just the
  // low 32 bits would take it for 6.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"hours":12})", hours_error},
      {R"({"hours":0})", hours_error},
      {R"({"hours":-6})", hours_error},
      {R"({"hours":6.0})", hours_error},
      {R"({"hours":"6h"})", hours_error},
      {R"({"hours":""})", hours_error},
      {R"({"hours":"-6"})", hours_error},
      {R"({"hours":"4294967302"})", hours_error},
      {R"({"hours":true})", hours_error},
      {R"({"hours":[6]})", hours_error},
      {R"({"include_figures":"true"})", figures_error},
      {R"({"include_figures":1})", figures_error},
      // A bad `hours` is told before a bad `include_figures`.
      {R"({"hours":2,"include_figures":1})", hours_error},
  };
  for (const auto& [arguments, error] : refused) EXPECT_EQ(call(arguments), std::unexpected(error)) << arguments;
}

TEST_F(ReportTool, AnswersTheSummaryWithTheFiguresWhenAsked) {
  // Null counts as not asked for, so neither `figures` nor `networks` is among the keys below.
  auto plain = call(R"({"include_figures":null})");
  ASSERT_TRUE(plain) << plain.error();
  const json::Value a = *json::parse(*plain);
  EXPECT_EQ(keys(a), (std::vector<std::string>{"from", "to", "hours", "fault", "customer", "headline", "evidence",
                                               "check", "ask", "caveats", "now", "about"}));
  // 14:00:00 less the default one hour; the 0.7 s of the call does not show.
  EXPECT_EQ(a.find("from")->as_string(), "2026-09-21T13:00:00+00:00");
  EXPECT_EQ(a.find("about")->as_string(),
            "The summary of the report file `tolvaran-agent report` saves for a provider's support desk. Nothing was "
            "saved or sent.");

  auto full = call(R"({"include_figures":true,"hours":"24"})");
  ASSERT_TRUE(full) << full.error();
  const json::Value f = *json::parse(*full);
  EXPECT_EQ(keys(*f.find("figures")),
            (std::vector<std::string>{"apps", "latency", "loss_pct", "minutes", "outages", "speed", "wifi"}));
  // Sorted at every depth, absent values null.
  EXPECT_EQ(json::to_string(*f.find("figures")->find("latency")), R"({"beyond":null,"isp":null,"local":null,"wan":null})");
  EXPECT_EQ(json::to_string(*f.find("figures")->find("speed")), "null");
  // With nothing measured the list is still there, but empty.
  EXPECT_EQ(json::to_string(*f.find("networks")), "[]");
  // `about` keeps the last place after the extra members are added.
  EXPECT_EQ(keys(f).back(), "about");

  // Nothing is left out to fit: an answer over the cap is refused whole.
  const std::size_t length = full->size();
  // A cap equal to the length passes and one less is refused, with the error naming the cap in
  // force.
  EXPECT_TRUE(call(R"({"include_figures":true,"hours":"24"})", length));
  EXPECT_EQ(call(R"({"include_figures":true,"hours":"24"})", length - 1),
            std::unexpected(mcp::too_long_error(length - 1)));
}

TEST_F(ReportTool, NamesTheNetworkTheSummaryReadsByItsHistoryId) {
  {
    // The inner scope closes the store before the tool opens the same folder.
    auto s = Store::open(dir.path() / "history.db");
    ASSERT_TRUE(s);
    // An older network takes n1 in the history; the hour's only network is n2 there and n1 in
    // the report's own list.
    ASSERT_TRUE(s->put_minute(minute_at(now_s - 20000, "fp-old")));
    // Fifty minutes from 60 to 3000 s back all lie inside the default hour of 3600 s, while the
    // older network's row, 20000 s back, lies outside it.
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(s->put_minute(minute_at(now_s - 60 * i, "fp-now")));
  }
  auto answer = call(R"({"include_figures":true})");
  ASSERT_TRUE(answer) << answer.error();
  const json::Value a = *json::parse(*answer);
  ASSERT_NE(a.find("reads_network"), nullptr) << *answer;
  // A report that numbered networks by its own list would say n1 here, which in the history is the
  // other network.
  EXPECT_EQ(a.find("reads_network")->as_string(), "n2");
  EXPECT_EQ(a.find("networks")->items().at(0).find("id")->as_string(), "n2");
}

}  // namespace
}  // namespace tolvaran::mcp::tools
