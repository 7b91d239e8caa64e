// The checks of the web addresses the sink hands the agent: kept only on the enrolled sink.
#include "tolvaran/agent/tray/weblaunch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::weblaunch {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::string_view sink = "https://sink.example";

TEST(WebLaunch, ADashboardAddressIsKeptOnlyOnTheSinksOrigin) {
  log::Capture capture;
  EXPECT_EQ(keep_dashboard_url("https://sink.example/d/abc", sink), "https://sink.example/d/abc");
  EXPECT_EQ(keep_dashboard_url(std::nullopt, sink), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty()) << "nothing logged for a kept or an absent address";

  for (std::string refused : {"https://sink.example:8443/d/abc", "http://sink.example/d/abc",
                              "https://elsewhere.example/d/abc"}) {
    capture.sink().clear();
    EXPECT_EQ(keep_dashboard_url(refused, sink), std::nullopt) << refused;
    EXPECT_EQ(checked_dashboard_url(refused, sink), std::nullopt) << refused;
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u) << "one warning from keeping, none from the plain check";
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "tolvaran_agent::weblaunch");
    EXPECT_THAT(records[0].message, HasSubstr("the sink's dashboard address was refused and not kept: "));
  }
  // Not enrolled: every address is refused.
  EXPECT_EQ(checked_dashboard_url("https://sink.example/d/abc", std::nullopt), std::nullopt);
  EXPECT_EQ(checked_dashboard_url("https://sink.example/d/abc", sink), "https://sink.example/d/abc");
}

TEST(WebLaunch, ARefusedUpdateLinkKeepsThePreviousOneWhileItStillPasses) {
  std::vector<std::string> refusals;
  EXPECT_EQ(keep_sink_link(sink, refusals, "download", std::nullopt, "https://sink.example/old"), std::nullopt);
  EXPECT_EQ(keep_sink_link(sink, refusals, "download", "https://sink.example/new", "https://sink.example/old"),
            "https://sink.example/new");
  EXPECT_TRUE(refusals.empty());

  EXPECT_EQ(keep_sink_link(sink, refusals, "download", "https://evil.example/new", "https://sink.example/old"),
            "https://sink.example/old");
  // The device moved to another sink since the old link was kept: it fails the check now.
  EXPECT_EQ(keep_sink_link("https://moved.example", refusals, "release notes", "https://evil.example/notes",
                           "https://sink.example/old"),
            std::nullopt);
  EXPECT_THAT(refusals, ElementsAre("the sink's download address was refused and not kept: the address is on "
                                    "evil.example, not on the enrolled sink",
                                    "the sink's release notes address was refused and not kept: the address is on "
                                    "evil.example, not on the enrolled sink"));
}

}  // namespace
}  // namespace tolvaran::weblaunch
