// The update window apart from the desktop: its first words, its commands, its guard, and the
// routine's task with the record it leaves, against the loopback sink.
#include "tolvaran/updater/window.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/model/update_result.hpp"
#include "update_fixture.hpp"

namespace tolvaran::updater::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;

std::optional<std::string> record_in(const fs::path& state) {
  if (!fs::exists(state / "update-result.json")) return std::nullopt;
  return slurp(state / "update-result.json");
}

Progress copy(SharedProgress& p) {
  std::lock_guard hold(p.lock);
  return p.value;
}

// An offer as the routine makes it: the sender in the slot, `can_install` set.
std::future<void> offer(Shared& shared, const std::string& version) {
  std::promise<void> sender;
  auto signal = sender.get_future();
  shared.approval.put(std::move(sender));
  std::lock_guard hold(shared.progress.lock);
  shared.progress.value.can_install = true;
  shared.progress.value.version = version;
  return signal;
}

TEST(UpdateWindowStatus, IsOneCompactObjectInItsOrder) {
  BundleInfo info;
  info.CFBundleName = "Acme \"Net\"";
  Invocation inv;
  inv.info = info;
  Shared shared;
  shared.progress.value = initial_progress(inv);
  EXPECT_EQ(status_text(shared.progress),
            "{\"title\":\"Update Acme \\\"Net\\\"\",\"message\":\"Checking for an update\u2026\",\"done\":false,"
            "\"can_install\":false}");
  shared.progress.value = initial_progress(std::unexpected(Failure(std::string(tray_menu_text))));
  shared.progress.value.done = true;
  shared.progress.value.version = "1.2.4";  // never shown to the page
  EXPECT_EQ(status_text(shared.progress),
            "{\"title\":\"Software update\",\"message\":\"Checking for an update\u2026\",\"done\":true,"
            "\"can_install\":false}");
}

// Which commands act in which phase: the close guard and close_update agree, and an approval
// acts once per offer.
TEST(UpdateWindowCommands, CloseOnlyWhenFinishedOrOfferedAndApproveOnce) {
  Shared shared;
  std::vector<int> exits;
  auto exit = [&](int status) { exits.push_back(status); };
  auto command = [&](std::string_view name) { return answer(name, shared, exit); };

  // Working: nothing closes, and an approval without an offer changes nothing.
  EXPECT_FALSE(may_close(shared.progress));
  EXPECT_EQ(command("close_update"), "null");
  EXPECT_EQ(command("install_update"), "null");
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(copy(shared.progress).can_install);

  // The offer: the window may close; the first approval clears it and releases the routine.
  auto signal = offer(shared, "1.2.4");
  EXPECT_TRUE(may_close(shared.progress));
  EXPECT_EQ(command("install_update"), "null");
  EXPECT_EQ(signal.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(copy(shared.progress).can_install);
  EXPECT_FALSE(shared.approval.take());
  EXPECT_EQ(command("install_update"), "null");
  EXPECT_FALSE(may_close(shared.progress));
  EXPECT_EQ(command("close_update"), "null");
  EXPECT_TRUE(exits.empty());

  // Finished: close_update asks for the exit with status 0.
  shared.progress.value.done = true;
  EXPECT_EQ(command("close_update"), "null");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(command("update"), std::unexpected(std::string("the command `update` was not found")));
}

using WindowTask = testing::UpdateTest;

TEST_F(WindowTask, ALaunchFailureIsShownFinishedAndRecordsNothing) {
  Shared shared;
  std::atomic<bool> closing{false};
  run_task(std::unexpected(Failure(std::string(tray_menu_text))), shared, system, closing);
  const Progress p = copy(shared.progress);
  EXPECT_EQ(p.message, "Start updates from the agent's tray menu.");
  EXPECT_TRUE(p.done);
  EXPECT_EQ(record_in(state), std::nullopt);
  EXPECT_TRUE(sink.seen().empty());
}

TEST_F(WindowTask, AnUpToDateCheckRecordsNothing) {
  sink.offer_nothing();
  Shared shared;
  std::atomic<bool> closing{false};
  run_task(inv, shared, system, closing);
  const Progress p = copy(shared.progress);
  EXPECT_EQ(p.message, up_to_date_text);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(record_in(state), std::nullopt);
}

// Failures are recorded as attended, with the offered version once there was an offer.
TEST_F(WindowTask, AFailureIsRecordedWithTheOfferedVersionOrUnknown) {
  clock::ManualSource clock(1700000123.0, 1.0);
  {
    auto held = open_lock(state / "update.lock");
    ASSERT_TRUE(held);
    ASSERT_EQ(try_lock_exclusive(held->get()), 0);
    Shared shared;
    std::atomic<bool> closing{false};
    run_task(inv, shared, system, closing, clock);
    const Progress p = copy(shared.progress);
    EXPECT_EQ(p.message, "Another update is already running.");
    EXPECT_TRUE(p.done);
    EXPECT_FALSE(p.can_install);
    EXPECT_EQ(record_in(state), R"({"message":"Another update is already running.","mode":"attended",)"
                                R"("outcome":"failed","ts":1700000123,"version":"unknown"})");
  }

  // Approved, the archive is gone: the record names the offer.
  sink.offer("1.2.4", std::string(64, 'c'), std::nullopt, "unused");
  Shared shared;
  std::atomic<bool> closing{false};
  std::jthread approver([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (shared.approval.approve([] {})) return;
      std::this_thread::sleep_for(10ms);
    }
  });
  run_task(inv, shared, system, closing, clock);
  const Progress p = copy(shared.progress);
  EXPECT_EQ(p.message, "The update is no longer available.");
  EXPECT_TRUE(p.done);
  EXPECT_EQ(record_in(state), R"({"message":"The update is no longer available.","mode":"attended",)"
                              R"("outcome":"failed","ts":1700000123,"version":"1.2.4"})");
}

// A window closed during the offer ends the routine without an install and without a record.
TEST_F(WindowTask, ClosingDuringTheOfferRecordsNothing) {
  sink.offer("1.2.4", std::string(64, 'd'), std::nullopt, "unused");
  Shared shared;
  std::atomic<bool> closing{false};
  std::jthread task([&] { run_task(inv, shared, system, closing); });
  for (int i = 0; i < 1000 && !copy(shared.progress).can_install; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(copy(shared.progress).can_install);
  closing.store(true);
  { auto declined = shared.approval.take(); }
  task.join();
  EXPECT_EQ(record_in(state), std::nullopt);
  EXPECT_EQ(beside_app(), std::set<std::string>{"Acme.app"});
  for (const auto& seen : sink.seen()) EXPECT_EQ(seen.path, testing::UpdateSink::feed_path());
}

}  // namespace
}  // namespace tolvaran::updater::window
