// The menu's actions on a tray without a desktop: the report without a panel, the panel's
// report view, about, pause, update, leave, quit and the router's permission.
#include "tolvaran/agent/tray/actions.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tray_harness.hpp"
#include "tolvaran/agent/tray/loop.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/build_constants.hpp"

namespace tolvaran::tray {
namespace {

using test_support::TrayHarness;
using ::testing::ElementsAre;
using ::testing::Pair;

// Feeds menu rows to handle_action as the byte codes made here, then checks what reached the
// harness: notices, dialogs, opened addresses, detached starts, requests in the shared state and
// captured log lines. The return value tells whether the tray is to end, which is true here for
// quit and for a reopen that started. State carries over between the calls of one test, so their
// order matters. The text helpers are also called directly, and the reopen script is really run.
constexpr auto code = [](RowKind kind) { return static_cast<std::uint8_t>(kind); };

// Hides the namespace's own tray_options, so the call must be qualified: unqualified, it would
// find just this one-argument function and not compile.
ViewOptions tray_options(bool panel) { return tray::tray_options(false, panel); }

// Each failure must reach the user as a notice, and the log carries the same sentence after
// "report: not saved: ". The action returns false, so the tray stays.
TEST(DownloadReport, WithoutAPanelOrADownloadsFolderPostsReportNotSaved) {
  TrayHarness h;
  auto deps = h.deps();
  log::Capture capture;
  EXPECT_FALSE(handle_action(code(RowKind::download_report), h.context(tray_options(false)), deps));
  EXPECT_THAT(h.notices, ElementsAre(Pair("Report not saved", "There is no Downloads folder to save it in.")));
  EXPECT_TRUE(capture.sink().contains("report: not saved: There is no Downloads folder to save it in."));

  // A Downloads "folder" that is a file is none either; a folder that is there gets the build's error.
  test_support::put_file(h.dir.path() / "Downloads", "");
  // The same deps serve on, as their callback reads h.downloads at each call.
  h.downloads = h.dir.path() / "Downloads";
  handle_action(code(RowKind::download_report), h.context(tray_options(false)), deps);
  EXPECT_EQ(h.notices.back().second, "There is no Downloads folder to save it in.");
  // An existing folder passes the check, so the action goes on to the harness's report builder,
  // whose error text becomes the notice's body unchanged.
  h.downloads = h.dir.path();
  handle_action(code(RowKind::download_report), h.context(tray_options(false)), deps);
  EXPECT_THAT(h.notices.back(), Pair("Report not saved", "no history here"));
}

// The first action opens the panel with no extra argument. The second finds it open, closes it and
// opens it again with "--download", which gives the two starts in this order. The capture begins
// between them, so the closing line can come from the second action alone.
TEST(DownloadReport, WithAPanelRestartsItOnItsDownloadView) {
  TrayHarness h;
  auto deps = h.deps();
  handle_action(code(RowKind::panel), h.context(tray_options(true)), deps);
  ASSERT_TRUE(h.panel_running);
  log::Capture capture;
  handle_action(code(RowKind::download_report), h.context(tray_options(true)), deps);
  EXPECT_EQ(h.panel_starts, (std::vector<std::string>{"", "--download"}));
  EXPECT_TRUE(capture.sink().contains("panel: closed from the tray", "tolvaran_agent::tray::panel"));
  EXPECT_TRUE(h.notices.empty());
}

TEST(ReportSavedBody, NamesTheReportPageOnlyWhenTheBrandHasAWebsite) {
  EXPECT_EQ(report_saved_body("/home/a/Downloads/r.json.gz", "https://www.example.test/about"),
            "/home/a/Downloads/r.json.gz\nYour provider can open it at www.example.test/report.");
  EXPECT_EQ(report_saved_body("/d/r.json.gz", "example.test"), "/d/r.json.gz\nYour provider can open it at example.test/report.");
  EXPECT_EQ(report_saved_body("/d/r.json.gz", "  "), "/d/r.json.gz");
}

TEST(About, LogsOneLineWithNotEnrolledAndNone) {
  TrayHarness h;
  auto deps = h.deps();
  log::Capture capture;
  handle_action(code(RowKind::about), h.context(tray_options(false)), deps);
  // Nothing was published, so provider, sink and device show their fallbacks. The log has " | "
  // where about_text has line breaks, which keeps it to one line; the doubled bar stands for an
  // empty line.
  const std::string line = fmt::format("about: {} {} | protocol {}, spec {} |  | Provider: not enrolled | Sink: not "
                                       "enrolled | Device: none",
                                       h.brand.name, build::agent_version, build::protocol, build::spec_version);
  EXPECT_TRUE(capture.sink().contains(line, "tolvaran_agent::tray::platform")) << line;

  // The sink keeps its port but loses scheme, path and query, and the device id is cut to its last
  // six characters after an ellipsis.
  TraySnapshot s;
  s.tenant = "Fibre Co";
  s.sink_url = "https://sink.test:8443/api?x";
  s.device_id = "0123456789abcdef";
  EXPECT_THAT(about_text("B", s), ::testing::EndsWith("Provider: Fibre Co\nSink: sink.test:8443\nDevice: …abcdef"));
}

// The second pause replaces the first end and adds nothing to it. From a wall clock of
// 1'800'000'000 the first end is 1'800'003'600; 600 seconds later the second is 1'800'004'200.
TEST(Pause, TwiceMovesTheEndToAnHourAfterTheSecondAndResumeClearsIt) {
  TrayHarness h;
  auto deps = h.deps();
  handle_action(code(RowKind::pause), h.context(tray_options(false)), deps);
  h.advance(600);
  handle_action(code(RowKind::pause), h.context(tray_options(false)), deps);
  EXPECT_EQ(h.shared->requests().paused_until, h.clocks.wall() + 3600.0);
  handle_action(code(RowKind::resume), h.context(tray_options(false)), deps);
  EXPECT_EQ(h.shared->requests().paused_until, std::nullopt);
}

TEST(Update, AsksTheDaemonOnlyWithAnUpdaterAndAnHttpsSinkElseOpensTheDownload) {
  TrayHarness h;
  auto deps = h.deps();
  TraySnapshot s;
  s.enrolled = true;
  s.sink_url = "http://sink.lan:8080";
  s.update_notice = update::UpdateNotice{};
  s.update_notice->latest = "9.0.0";
  s.update_notice->download_url = "http://sink.lan:8080/download";
  h.shared->publish(s);
  // The updater is there in both halves, so the sink's scheme alone decides: over http the action
  // opens the notice's download address and asks nothing of the daemon.
  ViewOptions with_updater = tray_options(false);
  with_updater.updater = true;
  handle_action(code(RowKind::update), h.context(with_updater), deps);
  EXPECT_FALSE(h.shared->requests().update_now);
  EXPECT_EQ(h.opener.opened(), std::vector<std::string>{"http://sink.lan:8080/download"});

  s.sink_url = "https://sink.test";
  h.shared->publish(s);
  handle_action(code(RowKind::update), h.context(with_updater), deps);
  EXPECT_TRUE(h.shared->requests().update_now);
  // Still the one address from the first half, so asking the daemon opens no page as well.
  EXPECT_EQ(h.opener.opened().size(), 1u);
}

TEST(Leave, AsksFirstAndNamesTheServiceByTenantHostOrNeither) {
  struct Case {
    std::optional<std::string> tenant, sink;
    std::string title;
  };
  // The tenant is trimmed first; one of blanks counts as missing, and the sink's host with its
  // port takes its place.
  const Case cases[] = {
      {" Fibre Co ", "https://sink.test", "Leave Fibre Co?"},
      {"  ", "https://sink.test:8443/path", "Leave sink.test:8443?"},
  };
  for (const Case& c : cases) {
    TrayHarness h;
    auto deps = h.deps();
    TraySnapshot s;
    s.enrolled = true;
    s.tenant = c.tenant;
    s.sink_url = c.sink;
    h.shared->publish(s);
    // The answer is queued before the action that asks for it. Here it stands for Cancel, which
    // must leave the snapshot's leaving mark unset.
    h.dialogs.answers.push_back(mac_dialog::Answer::other);
    log::Capture capture;
    handle_action(code(RowKind::leave), h.context(tray_options(false)), deps);
    ASSERT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_EQ(h.dialogs.shown[0].title, c.title);
    EXPECT_EQ(h.dialogs.shown[0].buttons, (std::vector<std::string>{"Leave", "Cancel"}));
    EXPECT_TRUE(capture.sink().contains("leave: cancelled"));
    EXPECT_FALSE(h.shared->snapshot().leaving);

    h.dialogs.answers.push_back(mac_dialog::Answer::first);
    handle_action(code(RowKind::leave), h.context(tray_options(false)), deps);
    EXPECT_TRUE(h.shared->requests().leave);
    // The mark is set by the action itself, without waiting for a daemon, and it is what stops the
    // next click from asking again.
    EXPECT_TRUE(h.shared->snapshot().leaving);
    // A leave under way, or no enrolment, asks nothing.
    handle_action(code(RowKind::leave), h.context(tray_options(false)), deps);
    EXPECT_EQ(h.dialogs.shown.size(), 2u);
  }
  // A new harness has published no snapshot, so there is no enrolment to leave.
  TrayHarness h;
  auto deps = h.deps();
  handle_action(code(RowKind::leave), h.context(tray_options(false)), deps);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST(Quit, ReturnsTrueWithTheRunFlagDown) {
  TrayHarness h;
  auto deps = h.deps();
  EXPECT_TRUE(handle_action(code(RowKind::quit), h.context(tray_options(false)), deps));
  EXPECT_FALSE(h.run->load());
  EXPECT_TRUE(h.shared->requests().quit);
  // The run flag is already down here, yet both calls return false: the result speaks for the
  // action at hand, not for the flag.
  EXPECT_FALSE(handle_action(no_action, h.context(tray_options(false)), deps));
  EXPECT_FALSE(handle_action(code(RowKind::spark), h.context(tray_options(false)), deps));
}

TEST(AllowRouter, ReopensTheBundleOnceThisProcessHasEnded) {
  TrayHarness h;
  auto deps = h.deps();
  // One answer for each of the three calls below, in order: reopen, reopen, cancel.
  h.dialogs.answers = {mac_dialog::Answer::first, mac_dialog::Answer::first, mac_dialog::Answer::other};
  log::Capture capture;
  // Outside a bundle nothing starts and the tray stays.
  h.executable = h.dir.path() / "tolvaran-agent";
  EXPECT_FALSE(handle_action(code(RowKind::allow_router), h.context(tray_options(false)), deps));
  EXPECT_TRUE(capture.sink().contains("allow-router: reopen: not running from an app bundle"));
  EXPECT_EQ(h.dialogs.shown[0].title, "Allow router access");
  EXPECT_EQ(h.dialogs.shown[0].buttons, (std::vector<std::string>{fmt::format("Reopen {}", h.brand.name), "Cancel"}));
  // The Linux kernel setting that says which groups may open ping sockets without extra rights.
  EXPECT_THAT(h.dialogs.shown[0].text, ::testing::HasSubstr("net.ipv4.ping_group_range"));

  const auto bundle = h.dir.path() / "T.app";
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  test_support::put_file(bundle / "Contents/Info.plist",
                         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n  <dict>\n    <key>CFBundleIdentifier</key>\n"
                         "    <string>works.test.t</string>\n  </dict>\n</plist>\n");
  h.executable = bundle / "Contents/MacOS/tolvaran-agent";
  EXPECT_TRUE(handle_action(code(RowKind::allow_router), h.context(tray_options(false)), deps));
  ASSERT_EQ(h.detached.size(), 1u);
  EXPECT_EQ(h.detached[0], reopen_command(bundle, 777));
  // The harness's process number, handed to the script as the process to wait for. The run flag
  // must fall as well, so that this process ends and the wait is over.
  EXPECT_EQ(h.detached[0][4], "777");
  EXPECT_FALSE(h.run->load());

  // Cancel starts nothing.
  EXPECT_FALSE(handle_action(code(RowKind::allow_router), h.context(tray_options(false)), deps));
  // The executable still lies in the bundle, so the unchanged count is due to the cancel alone.
  EXPECT_EQ(h.detached.size(), 1u);
}

TEST(ReopenScript, WaitsForTheProcessThenStartsTheBundlesAgent) {
  TrayHarness h;
  const auto bundle = h.dir.path() / "T.app";
  const auto marker = h.dir.path() / "started";
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  // A shell script plays the agent and writes its arguments to the marker. It needs the execute
  // permission set below, or it could not be started.
  test_support::put_file(bundle / "Contents/MacOS/tolvaran-agent", fmt::format("#!/bin/sh\necho \"$@\" > {}\n", marker.string()));
  std::filesystem::permissions(bundle / "Contents/MacOS/tolvaran-agent", std::filesystem::perms::owner_all);
  // A process that has already ended: the script goes on at once.
  auto argv = reopen_command(bundle, 999999);
  // The command is run for real. The number in it must belong to no live process, or the script
  // would wait for that one.
  auto ran = run_text(argv);
  ASSERT_TRUE(ran);
  // Shows both that the bundle's agent was started and that "run" was its one argument.
  EXPECT_EQ(test_support::slurp(marker), "run\n");
}

}  // namespace
}  // namespace tolvaran::tray
