// The tray's turns against a recording status item on fake clocks: what a turn touches when
// nothing changed and when something did, open-request.json, the anchor file, the title, the
// headless start and the exit status.
#include "tolvaran/agent/tray/loop.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tray_harness.hpp"
#include "support/tray_snapshots.hpp"
#include "tolvaran/agent/tray/open_request.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::tray {
namespace {

using test_support::TrayHarness;

// A fresh, scored, enrolled reading at the harness's time.
void publish_reading(TrayHarness& h, double near_ms = 4.0) {
  // Stamped with the harness's wall clock at the moment of the call. Tests that must not see the
  // reading grow old publish it again after each h.advance.
  TraySnapshot s = test_support::degraded_snapshot(h.clocks.wall(), 10.0);
  // near_ms is the one figure callers can vary, to make a single menu label change.
  s.near_ms = near_ms;
  s.sink_url = "https://sink.test";
  s.device_id = "dev-123456789";
  h.shared->publish(s);
}

void put_open_request(TrayHarness& h, std::string_view text) {
  // Puts the file straight into the state folder, where a second copy of the tray would leave its
  // request.
  test_support::put_file(StateDir(h.dir.path()) / StateDir::open_request, text);
}

bool open_request_there(TrayHarness& h) {
  // The loop deletes a request once it has looked at it, accepted or not, so a file still there
  // after a turn means it was not handled.
  return std::filesystem::exists(StateDir(h.dir.path()) / StateDir::open_request);
}

TEST(TrayLoop, UnchangedTurnsDrawOnceAndRebuildNothing) {
  TrayHarness h;
  publish_reading(h);
  auto loop = h.loop();
  // An empty result means keep running; a number is the exit status. The first turn also creates
  // the item with its icon, title and menu.
  ASSERT_EQ(loop->first_turn(), std::nullopt);
  ASSERT_NE(loop->app(), nullptr);
  EXPECT_TRUE(h.host.created_with_icon);
  for (int i = 0; i < 10; ++i) {
    h.advance(1.0);
    // The time of the reading changes on each turn while its figures stay the same, so a loop that
    // compared timestamps would redraw here.
    publish_reading(h);
    EXPECT_EQ(loop->turn(), std::nullopt);
  }
  EXPECT_EQ(h.host.made.handed.size(), 1u);  // the icon drawn at creation, never again
  // icons_set counts later changes only; the icon drawn at creation shows up in made.handed
  // instead.
  EXPECT_TRUE(h.host.icons_set.empty());
  EXPECT_EQ(h.host.menus_built, 1);
  EXPECT_EQ(h.host.attached->edits, 0);
  EXPECT_EQ(h.host.tooltips_set, 0);
  EXPECT_EQ(h.host.titles, std::vector<std::string>{"60"});
}

TEST(TrayLoop, AChangedFigureChangesItsLabelInPlaceAndANewRowRebuilds) {
  TrayHarness h;
  publish_reading(h, 4.0);
  auto loop = h.loop();
  loop->first_turn();
  // A copy, because the attached menu is edited in place and a reference would show the new titles
  // on both sides.
  const std::vector<MenuEntry> before = h.host.attached->entries;

  h.advance(1.0);
  publish_reading(h, 7.0);
  loop->turn();
  EXPECT_EQ(h.host.menus_built, 1);
  const std::vector<MenuEntry>& after = h.host.attached->entries;
  ASSERT_EQ(after.size(), before.size());
  int changed = 0;
  // Each comparison adds 0 or 1, which counts the titles that differ.
  for (std::size_t i = 0; i < after.size(); ++i) changed += after[i].title != before[i].title;
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(h.host.attached->edits, 1);

  h.advance(1.0);
  // Starts from what is published now, so near_ms stays at 7.0 and the new row is the only thing
  // that can call for a rebuild.
  TraySnapshot s = h.shared->snapshot();
  s.at = h.clocks.wall();
  s.update_notice = update::UpdateNotice{};
  s.update_notice->latest = "99.0.0";
  h.shared->publish(s);
  loop->turn();
  // A new row cannot be made by editing a label, so a second menu is built. The count includes the
  // one from the first turn.
  EXPECT_EQ(h.host.menus_built, 2);
  EXPECT_EQ(h.host.menus_attached, 1);
  bool update_row = false;
  for (const MenuEntry& e : h.host.attached->entries) update_row |= e.id == "update";
  EXPECT_TRUE(update_row);
  // The mark took its update dot: drawn again.
  EXPECT_EQ(h.host.icons_set.size(), 1u);
}

TEST(TrayLoop, APanelChosenWhileOneRunsStartsNoSecond) {
  TrayHarness h;
  publish_reading(h);
  auto loop = h.loop(/*panel=*/true);
  loop->first_turn();
  log::Capture capture;
  h.host.chosen = {"panel"};
  loop->turn();
  // The "score" row leads to the panel as well, so it has to respect the one already running.
  h.host.chosen = {"score"};
  loop->turn();
  EXPECT_EQ(h.panel_starts.size(), 1u);
  EXPECT_TRUE(capture.sink().contains("panel: one is already open", "tolvaran_agent::tray::panel"));

  h.panel_running = false;  // it ended on its own
  // The loop notices the end of the panel during a turn. This turn lets it do so before the panel
  // is chosen again.
  loop->turn();
  EXPECT_TRUE(capture.sink().contains("panel: closed", "tolvaran_agent::tray::panel"));
  h.host.chosen = {"panel"};
  loop->turn();
  EXPECT_EQ(h.panel_starts.size(), 2u);
}

TEST(TrayLoop, AnOpenRequestWhileNotEnrolledOpensTheEnrolmentDialog) {
  TrayHarness h;
  auto loop = h.loop(/*panel=*/true);
  loop->first_turn();
  // No reading has been published, so the tray counts as not enrolled. Thirty seconds old is
  // within the minute allowed.
  put_open_request(h, fmt::format(R"({{"t":{}}})", h.clocks.wall() - 30));
  // Queued before the turn, since the dialog is answered while the turn runs.
  h.dialogs.fields.push_back(std::nullopt);  // the person cancels
  log::Capture capture;
  loop->turn();
  EXPECT_EQ(h.dialogs.of(test_support::FakeDialogs::Shown::Kind::field).size(), 1u);
  EXPECT_FALSE(open_request_there(h));
  EXPECT_TRUE(capture.sink().contains("opened again, as another copy; showing the enrolment dialog"));
  EXPECT_TRUE(h.panel_starts.empty());
}

TEST(TrayLoop, AnOpenRequestWhileEnrolledOpensThePanelOnceThreeSecondsHavePassed) {
  TrayHarness h;
  publish_reading(h);
  auto loop = h.loop(/*panel=*/true);
  loop->first_turn();
  // The extra key "from" does no harm; only "t" decides.
  put_open_request(h, fmt::format(R"({{"t":{},"from":"second copy"}})", h.clocks.wall()));
  loop->turn();
  // The file goes at once, though the panel opens later, so the loop itself has to remember the
  // request.
  EXPECT_FALSE(open_request_there(h));
  // Nothing opens one and two seconds after the request; the third second, reached after the loop,
  // is the first that counts.
  for (int i = 0; i < 2; ++i) {
    h.advance(1.0);
    publish_reading(h);
    loop->turn();
    EXPECT_TRUE(h.panel_starts.empty()) << i;
  }
  h.advance(1.0);
  publish_reading(h);
  loop->turn();
  EXPECT_EQ(h.panel_starts, std::vector<std::string>{""});
}

// The requests that are dropped, as written at `now`.
std::vector<std::string> bad_requests(double now) {
  // In order: a second too old, a second too far ahead, a time that is not a number, the same key
  // twice, no time at all, and text that is not JSON.
  return {
      fmt::format(R"({{"t":{}}})", now - 61),
      fmt::format(R"({{"t":{}}})", now + 61),
      R"({"t":"now"})",
      fmt::format(R"({{"t":{},"t":{}}})", now, now),
      "{}",
      "not json",
  };
}

TEST(OpenRequest, IsAcceptedWithinAMinuteOfTheReadersClock) {
  const double now = 1'800'000'000.0;
  for (const std::string& text : bad_requests(now)) EXPECT_FALSE(open_request_accepted(text, now)) << text;
  // The limit holds in both directions and includes its ends: 60 seconds off is accepted, 61 is
  // not.
  EXPECT_TRUE(open_request_accepted(fmt::format(R"({{"t":{},"by":"a second copy"}})", now + 60), now));
  EXPECT_TRUE(open_request_accepted(fmt::format(R"({{"t":{}}})", now - 60.0), now));
}

TEST(TrayAnchor, HoldsTheRectangleWithOneDecimalAndTheTimeWithThree) {
  // 1.26 rounds to 1.3 and −0.04 to −0.0, whose sign is kept; a whole 2 still gets its decimal.
  // The time loses its fourth digit.
  EXPECT_EQ(anchor_text(AnchorRecord{1.26, 2.0, 24.0, -0.04, 1700000000.1234}),
            R"({"item":{"x":1.3,"y":2.0,"w":24.0,"h":-0.0},"t":1700000000.123})");
}

TEST(TrayLoop, ABadOrStaleOpenRequestIsDeletedAndDoesNothing) {
  TrayHarness h;
  publish_reading(h);
  auto loop = h.loop(/*panel=*/true);
  loop->first_turn();
  // Each written at the time of its turn; the last of 257 bytes, which the tray reads no further
  // than 256 of, though they would read well.
  auto texts_at = [](double now) {
    auto texts = bad_requests(now);
    // Trailing spaces leave the JSON valid, so the length of 257 is the only reason to drop it.
    texts.push_back((fmt::format(R"({{"t":{}}})", now) + std::string(256, ' ')).substr(0, 257));
    return texts;
  };
  // Only the number of texts is wanted here, so any time will do.
  const std::size_t count = texts_at(0).size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = texts_at(h.clocks.wall())[i];
    put_open_request(h, text);
    loop->turn();
    EXPECT_FALSE(open_request_there(h)) << text;
    // Four seconds is past the three-second wait, so a request taken by mistake would have opened
    // the panel by the next turn.
    h.advance(4.0);
    publish_reading(h);
    loop->turn();
    EXPECT_TRUE(h.panel_starts.empty()) << text;
  }
  EXPECT_TRUE(h.dialogs.shown.empty());

  // The same file cut to 256 bytes is taken.
  put_open_request(h, (fmt::format(R"({{"t":{}}})", h.clocks.wall()) + std::string(256, ' ')).substr(0, 256));
  loop->turn();
  h.advance(4.0);
  publish_reading(h);
  loop->turn();
  EXPECT_EQ(h.panel_starts.size(), 1u);
}

TEST(TrayLoop, OpenedWithoutAPanelSaysThereIsNoWindow) {
  TrayHarness h;
  publish_reading(h);
  // opened marks a start by the person, who expects to see something. With no panel to show, the
  // log line is the only answer.
  auto loop = h.loop(/*panel=*/false, /*opened=*/true);
  log::Capture capture;
  loop->first_turn();
  loop->turn();
  EXPECT_TRUE(capture.sink().contains("opened; this install has no window to show"));
  EXPECT_TRUE(h.panel_starts.empty());
}

TEST(TrayLoop, QuitEndsWithZeroAndADaemonThatNeverStartedWithOne) {
  {
    TrayHarness h;
    publish_reading(h);
    auto loop = h.loop();
    loop->first_turn();
    h.host.chosen = {"quit"};
    EXPECT_EQ(loop->turn(), 0);
    // Quitting also clears the run flag and leaves a quit request in the shared state, so the
    // daemon's side can learn of it.
    EXPECT_FALSE(h.run->load());
    EXPECT_TRUE(h.shared->requests().quit);
  }
  {
    TrayHarness h;
    // The started flag decides the exit status once run clears: never started gives 1, started
    // gives 0. Until then the loop goes on waiting.
    h.started->store(false);
    auto loop = h.loop();
    loop->first_turn();
    EXPECT_EQ(loop->turn(), std::nullopt);
    h.run->store(false);  // the daemon could not be built
    EXPECT_EQ(loop->turn(), 1);
  }
  {
    TrayHarness h;
    auto loop = h.loop();
    loop->first_turn();
    h.run->store(false);  // a stop signal after the daemon ran
    EXPECT_EQ(loop->turn(), 0);
  }
}

TEST(TrayLoop, WithoutADisplayItRunsHeadlessUntilTheRunFlagClears) {
  TrayHarness h;
  log::Capture capture;
  // Captured before the loop is made, so messages logged while it is set up are seen too.
  auto loop = h.loop(false, false, /*with_host=*/false);
  EXPECT_EQ(loop->first_turn(), std::nullopt);
  // Headless, app() is null, so code that reaches for the item has to check it first. A turn then
  // still watches the run flag.
  EXPECT_EQ(loop->app(), nullptr);
  EXPECT_TRUE(capture.sink().contains("tray: no display; running headless", "tolvaran_agent::tray::platform"));
  EXPECT_TRUE(capture.sink().contains("tray: no item; running headless"));
  EXPECT_EQ(loop->turn(), std::nullopt);
  h.run->store(false);
  EXPECT_EQ(loop->turn(), 0);
}

TEST(TrayLoop, TheAnchorIsWrittenOnAMoveOfMoreThanTwoPixelsOrAfterAMinute) {
  TrayHarness h;
  publish_reading(h);
  auto loop = h.loop();
  loop->first_turn();
  const auto file = StateDir(h.dir.path()) / StateDir::tray_anchor;
  loop->turn();
  EXPECT_FALSE(std::filesystem::exists(file));  // no rectangle, no file

  h.host.item_rect = ItemRect{1500, 0, 36, 24};
  loop->turn();
  EXPECT_EQ(test_support::slurp(file), fmt::format(R"({{"item":{{"x":1500.0,"y":0.0,"w":36.0,"h":24.0}},"t":{:.3f}}})",
                                                   h.clocks.wall()));
  const double first = h.clocks.wall();
  // Reads the record the loop keeps in memory, whose time changes only when the anchor is written.
  auto written_at = [&] { return loop->app()->anchor->t; };

  h.advance(1.0);
  // Exactly two pixels from 1500, which is not more than two, so nothing is written.
  h.host.item_rect->x = 1502;
  loop->turn();
  EXPECT_EQ(written_at(), first);
  // The distance is measured from the last written position, 1500, not from the 1502 seen a turn
  // ago.
  h.host.item_rect->x = 1497.5;  // 2.5 from what was written
  loop->turn();
  EXPECT_EQ(written_at(), h.clocks.wall());
  const double second = h.clocks.wall();
  // The minute runs from the second write: 59 seconds is too soon, and 60 is enough even though
  // the item has not moved.
  h.advance(59.0);
  loop->turn();
  EXPECT_EQ(written_at(), second);
  h.advance(1.0);
  loop->turn();
  EXPECT_EQ(written_at(), h.clocks.wall());
}

TEST(TrayTitle, IsTheIndexOrTheBrandsFirstLetterOrDigit) {
  TraySnapshot s;
  s.index = 87;
  EXPECT_EQ(title_of(s, "tolvaran"), "87");
  // A paused tray shows no index, though the snapshot still holds one.
  s.paused = true;
  EXPECT_EQ(title_of(s, "tolvaran"), "T");
  s = {};
  // Leading spaces are skipped, and the capital of ß is two letters, so the title may be longer
  // than one character.
  EXPECT_EQ(title_of(s, "  ßeta"), "SS");
  EXPECT_EQ(title_of(s, "--9lives"), "9");
  // With no letter or digit to take, a filled circle keeps the title from being empty.
  EXPECT_EQ(title_of(s, "***"), "\u25CF");
  EXPECT_EQ(title_of(s, ""), "\u25CF");
}

TEST(TrayMarkSize, IsEighteenPointsAtTheDisplaysScale) {
  EXPECT_EQ(mark_px_for(2.0), 36u);
  EXPECT_EQ(mark_px_for(1.0), 18u);
  EXPECT_EQ(mark_px_for(1.25), 23u);  // 22.5 rounds away from zero
  // 18 × 20 = 360 is held at 256, and 18 × 0.1 = 1.8 is raised to 8, the smallest size draw_mark
  // draws.
  EXPECT_EQ(mark_px_for(20.0), 256u);
  EXPECT_EQ(mark_px_for(0.1), 8u);
}

TEST(EnrolmentFromDisk, FillsTheEnrolmentOfASnapshotThatSaysNotEnrolled) {
  // Has to succeed before an identity is loaded or created.
  ASSERT_TRUE(crypto::init());
  TrayHarness h;
  const auto id = identity::Identity::load_or_create(StateDir(h.dir.path()));
  ASSERT_TRUE(id);
  // The identity exists on disk but has no enrolment yet, so the snapshot comes back still not
  // enrolled.
  TraySnapshot s = enrolment_from_disk(TraySnapshot{}, StateDir(h.dir.path()));
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(s.tenant, std::nullopt);

  auto enrolled = identity::Identity::load_or_create(StateDir(h.dir.path()));
  // Stores the enrolment on disk; the next call gets only the folder, so it can know the device id
  // from nowhere else.
  ASSERT_TRUE(enrolled->set_enrolment("dev-abcdef", "https://sink.test"));
  s = enrolment_from_disk(TraySnapshot{}, StateDir(h.dir.path()));
  EXPECT_TRUE(s.enrolled);
  EXPECT_EQ(s.device_id, "dev-abcdef");
  EXPECT_EQ(s.sink_url, "https://sink.test");

  TraySnapshot already;
  already.enrolled = true;
  // A snapshot that already says enrolled comes back unchanged. Its device id is not filled in,
  // although the disk holds one.
  EXPECT_EQ(enrolment_from_disk(already, StateDir(h.dir.path())), already);
}

}  // namespace
}  // namespace tolvaran::tray
