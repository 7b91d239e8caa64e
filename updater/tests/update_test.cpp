#include "tolvaran/updater/update.hpp"

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/updater/update.hpp"
#include "update_fixture.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using test_support::TempDir;

using Update = testing::UpdateTest;

// Where the routine goes for an offer, by the installed and the offered version: "current", or
// on to the download (the archive answering 204 ends it there).
TEST_F(Update, OnlyAStrictlyNewerOfferIsDownloaded) {
  struct Case {
    std::string installed, offered;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", false}, {"1.2.3", "1.2.2", false},       {"1.2.3", "1.10.0", true},
      {"1.2.3-beta.1", "1.2.3", true}, {"1.2.3+7", "1.2.3", false}, {"2.0.0", "1.99.99", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed + " -> " + c.offered);
    inv.info.CFBundleShortVersionString = c.installed;
    sink.offer(c.offered, std::string(64, 'a'), std::nullopt, "unused");
    auto got = headless();
    if (c.newer) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().full_text(), "The update is no longer available.");
      EXPECT_EQ(slot.get(), c.offered);
    } else {
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_EQ(*got, UpdateOutcome::current());
    }
    EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  }
  EXPECT_EQ(err.text().find("You\u2019re up to date. Your provider has no newer Linux update available.\n"), 0u);
}

TEST_F(Update, AnInstalledVersionThatDoesNotReadEndsTheRunAlsoWithNothingOffered) {
  inv.info.CFBundleShortVersionString = "one";
  sink.offer_nothing();
  auto got = headless();
  ASSERT_FALSE(got);
  EXPECT_EQ(err.text(), "");
}

TEST_F(Update, TheWindowDownloadsNothingBeforeTheApprovalAndADroppedSenderCancels) {
  SharedProgress progress;
  ApprovalSlot approval;
  sink.offer("1.2.4", std::string(64, 'b'), std::nullopt, "unused");
  std::promise<Outcome<UpdateOutcome>> ended;
  std::thread routine([&] { ended.set_value(run_update(inv, WindowMode{progress, approval}, system)); });
  // Wait for the offer to be published.
  for (int i = 0; i < 500; ++i) {
    std::lock_guard hold(progress.lock);
    if (progress.value.can_install) break;
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard hold(progress.lock);
    EXPECT_TRUE(progress.value.can_install);
    EXPECT_EQ(progress.value.version, "1.2.4");
    EXPECT_EQ(progress.value.message, "Version 1.2.4 is available. Measurement will pause briefly while the app restarts.");
  }
  for (const auto& seen : sink.seen()) EXPECT_EQ(seen.path, testing::UpdateSink::feed_path());
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  // The window closes: its sender goes without a signal.
  { auto dropped = approval.take(); }
  routine.join();
  auto got = ended.get_future().get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), "Update cancelled.");

  // Approved, the routine goes on to the download and reports it in the window, not on standard error.
  std::thread approver([&] {
    for (int i = 0; i < 500; ++i) {
      if (auto sender = approval.take()) {
        sender->set_value();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto approved = run_update(inv, WindowMode{progress, approval}, system);
  approver.join();
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().full_text(), "The update is no longer available.");
  std::lock_guard hold(progress.lock);
  EXPECT_EQ(progress.value.message, "Downloading version 1.2.4\u2026");
  EXPECT_FALSE(progress.value.can_install);
  EXPECT_EQ(err.text(), "");
}

TEST_F(Update, AnEnrolmentThatChangesFailsAtTheApprovalAndAfterTheAssessment) {
  SharedProgress progress;
  ApprovalSlot approval;
  offer("1.2.4", testing::fake_agent_bundle("1.2.4"));
  std::thread approver([&] {
    for (int i = 0; i < 500; ++i) {
      if (auto sender = approval.take()) {
        testing::enrol(state, "https://elsewhere.example");
        sender->set_value();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto at_approval = run_update(inv, WindowMode{progress, approval}, system);
  approver.join();
  ASSERT_FALSE(at_approval);
  EXPECT_EQ(at_approval.error().full_text(), "Enrolment changed; check for updates again.");
  EXPECT_TRUE(signing.assessed.empty());

  testing::enrol(state, sink.url());
  signing.on_assess = [&] { testing::enrol(state, sink.url() + "/other"); };
  auto after_assessment = headless();
  ASSERT_FALSE(after_assessment);
  EXPECT_EQ(after_assessment.error().full_text(), "Enrolment changed; check for updates again.");
  EXPECT_EQ(signing.assessed.size(), 1u);
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
}

TEST_F(Update, ANewAppOfAnotherTeamIsRefusedBeforeItsAssessment) {
  offer("1.2.4", testing::fake_agent_bundle("1.2.4"));
  signing.new_team = "OTHER00001";
  auto got = headless();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), "The update was signed by a different developer.");
  EXPECT_TRUE(signing.assessed.empty());
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
}

TEST_F(Update, TheStagingFolderTakesAFreshNameAndGoesWhenTheRunFails) {
  fs::create_directory(apps / ".tolvaran-update-aaaaaa");
  std::vector<std::string> names{"aaaaaa", "b1C2d3"};
  system.staging_suffix = [&] {
    std::string next = names.front();
    names.erase(names.begin());
    return next;
  };
  offer("1.2.4", testing::fake_agent_bundle("1.2.4"));
  signing.new_team = "OTHER00001";
  ASSERT_FALSE(headless());
  // The new app was unpacked into the second name; the first, taken, is left as it was.
  EXPECT_EQ(beside_app(), (std::set<std::string>{"Acme.app", ".tolvaran-update-aaaaaa"}));
  EXPECT_TRUE(names.empty());
}

// A signed archive whose entry name holds a NUL byte is refused before anything of it is
// written: the file system would read "Acme.app/../../outside/f", beside the installed app.
TEST_F(Update, AnEntryNameWithANulByteIsRefusedAndNothingIsWrittenOutsideTheStagingFolder) {
  using namespace std::string_literals;
  testing::TarBuilder t = testing::bundle_archive(testing::fake_agent_bundle("1.2.4"));
  t.pax("path", "Acme.app/..\0x/..\0y/outside/f"s).file("Acme.app/harmless", "escaped");
  sink.offer_signed("1.2.4", t.gzip(), key, dir.path());
  auto got = headless();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().full_text().ends_with("archive contains an unsafe path")) << got.error().full_text();
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  EXPECT_EQ(slurp(app / "Contents/Resources/fake-version"), "1.2.3");
}

// A staging folder that cannot be made beside the app ends the run before the download, with the
// words that tell the person where to put the app, and the system's error.
TEST_F(Update, AStagingFolderThatCannotBeMadeEndsTheRunBeforeTheDownload) {
  offer("1.2.4", testing::fake_agent_bundle("1.2.4"));
  // A name under a folder that does not exist: the make fails with ENOENT.
  system.staging_suffix = [] { return std::string("none/x"); };
  auto got = headless();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), "The application folder cannot be written to; install the app in your own "
                                     "Applications folder to update it: " + os_error(ENOENT));
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  // Nothing was downloaded: the sink saw the feed only.
  for (const auto& seen : sink.seen()) EXPECT_EQ(seen.path.find("/updates/assets/"), std::string::npos) << seen.path;
  EXPECT_EQ(err.text(), "");
}

TEST_F(Update, ASwapThatFailsKeepsTheStagingFolderAndNamesIt) {
  start_agent();
  offer("1.2.4", testing::fake_agent_bundle("1.2.4"));
  system.swap.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  auto got = headless();
  ASSERT_FALSE(got);
  std::set<std::string> left = beside_app();
  ASSERT_EQ(left.size(), 2u);
  left.erase("Acme.app");
  const std::string staging = *left.begin();
  EXPECT_TRUE(got.error().full_text().starts_with("Recovery files: " + (apps / staging).string() +
                                                  ": The update could not be installed. The previous app was restored"))
      << got.error().full_text();
  EXPECT_EQ(slurp(app / "Contents/Resources/fake-version"), "1.2.3");
}

TEST_F(Update, ANewAgentStillStartingCountsAsInstalledAndKeepsTheStagingFolder) {
  start_agent();
  // The new agent takes the lock but goes on reporting the old version: seen, never healthy.
  offer("1.2.4", testing::fake_agent_bundle("1.2.4", "1.2.3"));
  clock::ManualSource clock(1e9, 1e9);
  clock.jump_on_wait(true);
  system.swap.clock = &clock;
  // Each probe takes real time as well, so that the agents keep pace with the moved clock: until
  // the lock names a new agent a wait for it takes 2 ms, so that on busy cores it gets up to
  // 18 s to start before the 900 moved seconds run out; after that a probe takes 200 us.
  const fs::path lock = state / "agent.lock";
  const std::string old_lock = std::to_string(old_pid) + "\n";
  system.swap.at = [lock, old_lock](SwapPoint p) {
    bool waiting = p == SwapPoint::lock_wait;
    if (p == SwapPoint::health_wait) {
      const std::string named = slurp(lock);
      waiting = named.empty() || named == old_lock;
    }
    std::this_thread::sleep_for(waiting ? 2ms : 200us);
  };
  auto got = headless();
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(*got, UpdateOutcome::installed("1.2.4", std::string(still_starting_text)));
  EXPECT_EQ(beside_app().size(), 2u);
  EXPECT_TRUE(err.text().ends_with(
      "Version 1.2.4 is installed. Measurement is still starting; the tray icon appears when it is ready.\n"))
      << err.text();
}

TEST_F(Update, ASuccessfulSwapLeavesOnlyTheNewApp) {
  start_agent();
  offer("1.2.4", testing::fake_agent_bundle("1.2.4"));
  auto got = headless();
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(*got, UpdateOutcome::installed("1.2.4"));
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  EXPECT_EQ(slurp(app / "Contents/Resources/fake-version"), "1.2.4");
  ASSERT_EQ(signing.assessed.size(), 1u);
  // The new app was checked inside a staging folder of the prefix and six letters or digits.
  const std::string name = signing.assessed[0].parent_path().filename().string();
  ASSERT_EQ(name.size(), staging_prefix.size() + 6) << name;
  EXPECT_TRUE(name.starts_with(staging_prefix));
  for (char c : name.substr(staging_prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(err.text(),
            "Downloading version 1.2.4\u2026\n"
            "Installing the verified update. Measurement will restart shortly\u2026\n"
            "Version 1.2.4 is installed. Measurement is running again.\n");
}

}  // namespace
}  // namespace tolvaran::updater
