// The checks of the web addresses the sink hands the agent: kept only on the enrolled sink.
#include "tolvaran/agent/tray/weblaunch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/core/platform/linux/opener.hpp"
#include "tolvaran/core/testing/fake_opener.hpp"

namespace tolvaran::weblaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sends addresses through the checks at two moments: when the sink delivers them and they may be
// kept, and again when a kept one is about to be opened. The keeping tests compare the returned
// optional with the input and look where the refusal is reported, which is the log for a dashboard
// address and the caller's vector for an update link. The opening tests pass in a fake or a
// scripted launcher, so no browser starts, and judge by the return value, the launcher's list and
// the captured log.
constexpr std::string_view sink = "https://sink.example";

TEST(WebLaunch, ADashboardAddressIsKeptOnlyOnTheSinksOrigin) {
  log::Capture capture;
  EXPECT_EQ(keep_dashboard_url("https://sink.example/d/abc", sink), "https://sink.example/d/abc");
  EXPECT_EQ(keep_dashboard_url(std::nullopt, sink), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty()) << "nothing logged for a kept or an absent address";

  // Each address differs from the sink in one part of its origin: the port, then the scheme, then
  // the host. The path is the one kept above, so it cannot be the cause of the refusal.
  for (std::string refused : {"https://sink.example:8443/d/abc", "http://sink.example/d/abc",
                              "https://elsewhere.example/d/abc"}) {
    // One capture serves the whole loop. Without clearing it, the second address would find two
    // records and fail the count.
    capture.sink().clear();
    EXPECT_EQ(keep_dashboard_url(refused, sink), std::nullopt) << refused;
    // Runs before the records are read, so the count of one below also covers this call.
    EXPECT_EQ(checked_dashboard_url(refused, sink), std::nullopt) << refused;
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u) << "one warning from keeping, none from the plain check";
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "tolvaran_agent::weblaunch");
    EXPECT_THAT(records[0].message, HasSubstr("the sink's dashboard address was refused and not kept: "));
  }
  // Not enrolled: every address is refused.
  EXPECT_EQ(checked_dashboard_url("https://sink.example/d/abc", std::nullopt), std::nullopt);
  // The same address passes once a sink is given, so the missing enrolment alone caused the
  // refusal above.
  EXPECT_EQ(checked_dashboard_url("https://sink.example/d/abc", sink), "https://sink.example/d/abc");
}

TEST(WebLaunch, ARefusedUpdateLinkKeepsThePreviousOneWhileItStillPasses) {
  // Collects the refusal sentences of all four calls, so their order at the end is the order of
  // the calls.
  std::vector<std::string> refusals;
  // With no new address the old one is dropped although it would pass; falling back to it is kept
  // for a refused new address.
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
  // Two sentences, although three addresses failed: in the last call the old link failed as well,
  // and only the new one is reported.
  EXPECT_THAT(refusals, ElementsAre("the sink's download address was refused and not kept: the address is on "
                                    "evil.example, not on the enrolled sink",
                                    "the sink's release notes address was refused and not kept: the address is on "
                                    "evil.example, not on the enrolled sink"));
}

// The target also picks the words of the warning: this kind gives "open dashboard", the update
// kind below gives "open download".
constexpr weburl::Target dashboard{weburl::Target::Kind::dashboard};
constexpr weburl::Target download{weburl::Target::Kind::update};

TEST(WebLaunch, AnAddressIsOpenedOnlyWhenItStillLiesOnTheEnrolledSink) {
  struct Case {
    weburl::Target target;
    std::string url;
    // Set in every row of the table; the empty optional is tried after the loop.
    std::optional<std::string_view> sink;
    std::string warning;  // empty: opened, nothing logged
  };
  const Case cases[] = {
      {dashboard, "https://sink.example/d/abc", sink, ""},
      {download, "https://sink.example/dl/1.2.3", sink, ""},
      {dashboard, "https://sink.example:8443/d/abc", sink,
       "open dashboard: refused, nothing was opened: the address is on sink.example, not on the enrolled sink"},
      {download, "https://evil.example/dl", sink,
       "open download: refused, nothing was opened: the address is on evil.example, not on the enrolled sink"},
      // Kept while enrolled with another sink.
      {dashboard, "https://sink.example/d/abc", "https://moved.example",
       "open dashboard: refused, nothing was opened: the address is on sink.example, not on the enrolled sink"},
  };
  for (const Case& c : cases) {
    // Capture and opener are new for each case, so the counts below belong to one call.
    log::Capture capture;
    platform::FakeOpener opener;
    // An empty warning doubles as the expected success, so one field drives both outcomes.
    EXPECT_EQ(open_checked(c.target, c.url, c.sink, opener), c.warning.empty()) << c.url;
    const auto records = capture.sink().records();
    if (c.warning.empty()) {
      EXPECT_THAT(opener.opened(), ElementsAre(c.url));
      // The streamed text is evaluated only when the expectation fails, and then a first record
      // exists to index.
      EXPECT_TRUE(records.empty()) << records[0].message;
      continue;
    }
    EXPECT_TRUE(opener.opened().empty()) << "a refused address starts nothing: " << c.url;
    ASSERT_EQ(records.size(), 1u) << c.url;
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "tolvaran_agent::weblaunch");
    EXPECT_EQ(records[0].message, c.warning);
  }
  // Not enrolled: refused with the not-enrolled sentence, nothing opened.
  log::Capture capture;
  platform::FakeOpener opener;
  EXPECT_FALSE(open_checked(dashboard, "https://sink.example/d/abc", std::nullopt, opener));
  EXPECT_TRUE(opener.opened().empty());
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_THAT(capture.sink().records()[0].message, HasSubstr("open dashboard: refused, nothing was opened: "));
}

TEST(WebLaunch, AFailingLauncherIsLoggedInShortWords) {
  test_support::TempDir dir;
  const auto script = dir.path() / "xdg-open";
  // A real script, so that a process starts and its exit code 1 becomes "exited with status 1"
  // below. It needs the execute bit set on the next line; without it there would be no exit status
  // to report.
  test_support::put_file(script, "#!/bin/sh\nexit 1\n");
  ::chmod(script.c_str(), 0700);
  auto launcher = platform::linux_impl::command_opener(script);
  log::Capture capture;
  EXPECT_FALSE(open_checked(dashboard, "https://sink.example/d/abc", sink, *launcher));
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].message, "open dashboard: the launcher failed (exited with status 1)");

  platform::FakeOpener overran;
  // The fake gives this error as its answer; the test itself does not wait 5 s. The error's text
  // goes into the parentheses unchanged.
  overran.answer(std::unexpected(platform::OpenError{platform::OpenError::Kind::overran, "still busy after 5 s"}));
  capture.sink().clear();
  EXPECT_FALSE(open_checked(download, "https://sink.example/dl", sink, overran));
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].message, "open download: the launcher failed (still busy after 5 s)");
}

}  // namespace
}  // namespace tolvaran::weblaunch
