// Where the panel's window goes: under the status item, at the tray's corner, or where the person
// left it, on a fake window over a real state folder.
#include "tolvaran/panel/window/placement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_window.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::panel::anchor {
namespace {

namespace fs = std::filesystem;
using fakes::FakeWindow;

// Places a fake window from the files in a temporary state folder and checks the resulting
// position, size, log lines and files. Placing reads the tray anchor for the spot under or over
// the status item, falls back to the platform's corner, and lets a remembered position win if it
// is far enough from that spot. Window coordinates are physical pixels, while heights go in and
// come back in logical ones. The last two tests check the display choice and the clamping on plain
// rectangles. This value is the wall time the clock starts at, against which anchor ages are set.
constexpr double now = 1.7e9;
// The tests look for this line to tell a corner that was fallen back to from a spot found through
// the anchor.
constexpr std::string_view no_anchor = "panel: no fresh tray anchor; using the platform's tray corner";
constexpr std::string_view forgotten = "panel: back under the tray icon; the remembered position is forgotten";

// A display with no bar or dock: the work area is the whole of it.
Display screen(Rect r) { return Display{r, r}; }

// The doubled braces come out as single ones, giving an object with the item's rectangle and the
// time it was written.
std::string anchor_text(Rect item, double t) {
  return fmt::format(R"({{"item":{},"t":{}}})", item.to_json(), json::format_f64(t));
}

// One window, placement and log serve all placings in a test, so marks and recorded calls carry
// over from one to the next. Tests that need a clean slate clear the log or use a placement of
// their own.
class PlacementTest : public ::testing::Test {
 protected:
  // Sets the clock's zero before the first placing.
  PlacementTest() { (void)clock.since_start(); }

  fs::path file(const StateFile& f) const { return StateDir(dir.path()) / f; }
  void put_anchor(Rect item, double t) { test_support::put_file(file(StateDir::tray_anchor), anchor_text(item, t)); }
  void put_position(std::string_view text) { test_support::put_file(file(StateDir::panel_position), text); }

  // Uses the fixture's own placement, so a window marked as the person's stays marked in later
  // calls.
  std::expected<double, std::string> place(double height = initial_height) {
    return place_window(window, StateDir(dir.path()), placement, height, clock);
  }
  // The answer (-1, -1) stands for no move yet; it is none of the positions the tests expect, so a
  // missing move fails instead of crashing on an empty list.
  WindowPosition last_position() const {
    return window.positions_set.empty() ? WindowPosition{-1, -1} : window.positions_set.back();
  }

  test_support::TempDir dir{"panel-placement"};
  clock::ManualSource source{now, 0};
  PanelClock clock{source};
  FakeWindow window;
  Placement placement;
  log::Capture capture;
};

TEST_F(PlacementTest, NoDisplayHangsUnderTheFallbackItemAtTheTop) {
  // At scale 1 the width is 520, so x = 1172 - 260 = 912 is pulled back to 1272 - 520 = 752. At
  // scale 2 it is 1040 and the limit is 232; the height of 1040 is cut to 784, which is 392
  // logical. At scale 0.3 it is 156, and x = 1172 - 78 = 1094 fits as it is.
  struct Case {
    double scale;
    WindowPosition at;
    WindowSize size;
    double logical;
  };
  // x = 1172 - W/2 kept in [8, 1272 - W]; the height is cut to the 784 px below the item.
  const std::vector<Case> cases{
      {1.0, {752, 8}, {520, 520}, 520},
      {2.0, {232, 8}, {1040, 784}, 392},
      {0.3, {1094, 8}, {156, 156}, 520},
  };
  for (const Case& c : cases) {
    window.scale = c.scale;
    window.display_list = std::vector<Display>{};
    const auto applied = place();
    ASSERT_TRUE(applied) << applied.error();
    // The answer is the height really applied, divided by the scale, so a caller learns of a cut.
    EXPECT_NEAR(*applied, c.logical, 1e-9) << c.scale;
    EXPECT_EQ(window.sizes_set.back(), c.size) << c.scale;
    EXPECT_EQ(last_position(), c.at) << c.scale;
    // The spot is noted in physical pixels, as later moves are compared with it to find the
    // panel's own.
    EXPECT_EQ(placement.placed(), (Placement::Point{double(c.at.x), double(c.at.y)}));
  }
  EXPECT_TRUE(capture.sink().contains(no_anchor, "tolvaran_panel::anchor"));

  // A display list the window cannot give is no display; so is an unknown scale 1.
  window.display_list.reset();
  // With neither displays nor scale known, the result is the same as in the first case.
  window.scale.reset();
  ASSERT_TRUE(place());
  EXPECT_EQ(last_position(), (WindowPosition{752, 8}));
}

TEST_F(PlacementTest, AFreshAnchorIsAtMostFiveMinutesOldWithAWidth) {
  window.display_list = std::vector<Display>{screen({0, 0, 1280, 800})};
  const Rect item{500, 0, 24, 24};
  // The item's centre is at x = 512, less half of 520 gives 252; its bottom at 24 plus a gap of 6
  // gives 30.
  const WindowPosition under_item{252, 30};
  // The window's right edge stands 8 px from the display's: 1280 - 8 - 520 = 752.
  const WindowPosition corner{752, 8};
  struct Case {
    std::string name;
    // Each case writes the anchor in its own way, because some need something other than a plain
    // file at that path.
    std::function<void()> put;
    WindowPosition want;
  };
  const fs::path target = file(StateDir::tray_anchor);
  // Padding it with spaces leaves it valid JSON, so the 16384 and 16385 byte cases differ only in
  // size, and the limit itself is allowed.
  const std::string good = anchor_text(item, now);
  const std::vector<Case> cases{
      {"exactly 300 s old", [&] { put_anchor(item, now - 300); }, under_item},
      {"written ahead of our clock", [&] { put_anchor(item, now + 50); }, under_item},
      {"older than 300 s", [&] { put_anchor(item, now - 300.5); }, corner},
      {"t zero", [&] { put_anchor(item, 0); }, corner},
      {"t negative", [&] { put_anchor(item, -1); }, corner},
      {"no t", [&] { test_support::put_file(target, R"({"item":[500,0,24,24]})"); }, corner},
      {"zero width", [&] { put_anchor({500, 0, 0, 24}, now); }, corner},
      {"not JSON", [&] { test_support::put_file(target, "{\"item\":"); }, corner},
      {"missing", [] {}, corner},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, corner},
      {"a link to a good file",
       [&] {
         // The link leads to an anchor that would be accepted as a plain file, so the corner shows
         // that the link itself is refused.
         test_support::put_file(dir.path() / "elsewhere.json", good);
         fs::create_symlink(dir.path() / "elsewhere.json", target);
       },
       corner},
      {"16384 bytes", [&] { test_support::put_file(target, good + std::string(16384 - good.size(), ' ')); },
       under_item},
      {"16385 bytes", [&] { test_support::put_file(target, good + std::string(16385 - good.size(), ' ')); }, corner},
  };
  for (const Case& c : cases) {
    // The last case may have left a FIFO or a link; writing to the path with that still there
    // would block or land in the link's target.
    fs::remove(target);
    capture.sink().clear();
    c.put();
    ASSERT_TRUE(place()) << c.name;
    EXPECT_EQ(last_position(), c.want) << c.name;
    // Checked both ways: the fallback is logged when the corner is used and stays silent when the
    // anchor counts.
    EXPECT_EQ(capture.sink().contains(no_anchor), c.want == corner) << c.name;
  }
}

TEST_F(PlacementTest, AnItemOffEveryDisplayGivesTheCorner) {
  window.display_list = std::vector<Display>{screen({0, 0, 1280, 800})};
  // The centre, at about x = 2002, is past the display's 1280. The fraction shows that the log
  // gives the item's corner rounded, 1990.4 as 1990 and 0.6 as 1.
  put_anchor({1990.4, 0.6, 24, 24}, now);
  ASSERT_TRUE(place());
  EXPECT_EQ(last_position(), (WindowPosition{752, 8}));
  EXPECT_TRUE(capture.sink().contains(
      "panel: the tray item is off every display (1990, 1); using the platform's tray corner"));
  // A centre on the display's edge is on it.
  put_anchor({1268, 788, 24, 24}, now);
  // The centre is exactly (1280, 800). Below the item there is no room, so the window goes above:
  // 788 - 6 - 520 = 262, with x held back to 752.
  ASSERT_TRUE(place());
  // Above the item: its top 6 px over the item's, less the height.
  EXPECT_EQ(last_position(), (WindowPosition{752, 262}));
}

// The side is chosen by room: below if the height fits, else above if it fits there, else the
// larger of the two with the height cut to it.
TEST_F(PlacementTest, GeometryUnderOrOverTheItem) {
  struct Case {
    std::string name;
    std::vector<Display> displays;
    Rect item;
    double height;
    WindowPosition at;
    // The height after any cut. For an item at the top of the 1040 px work area, the room below
    // runs from 30 to 1032, so 2000 becomes 1002.
    std::uint32_t h;
  };
  // The bottom 40 px belong to the tray, outside the work area. That is why the window over an
  // item at y = 1050 ends at 1032, 8 px inside the work area, and its top is 1032 - 520 = 512
  // rather than 524.
  const Display bottom_tray{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  // Its x values are negative: a centre at -1000.5 less 260 is -1260.5, which must round to -1261,
  // away from zero.
  const Display left{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};
  const std::vector<Case> cases{
      {"below the item, centred", {bottom_tray}, {900, 0, 24, 24}, 520, {652, 30}, 520},
      {"too tall for below: above the item", {bottom_tray}, {900, 1050, 24, 30}, 520, {652, 512}, 520},
      {"taller than both rooms: the larger room above", {bottom_tray}, {900, 1050, 24, 30}, 2000, {652, 8}, 1024},
      {"taller than both rooms: the larger room below", {bottom_tray}, {900, 0, 24, 24}, 2000, {652, 30}, 1002},
      {"narrow work area: its left margin", {Display{{0, 0, 1280, 800}, {100, 0, 400, 800}}}, {200, 0, 24, 24}, 300,
       {108, 30}, 300},
      {"halves round away from zero (negative)", {left}, {-1012.5, 0, 24, 24}, 300, {-1261, 30}, 300},
      {"halves round away from zero (positive)", {screen({0, 0, 1280, 800})}, {488.5, 0, 24, 24}, 300, {241, 30},
       300},
      {"the item's display of two", {left, screen({0, 0, 1280, 800})}, {500, 0, 24, 24}, 300, {252, 30}, 300},
  };
  for (const Case& c : cases) {
    window.display_list = c.displays;
    put_anchor(c.item, now);
    const auto applied = place(c.height);
    ASSERT_TRUE(applied) << c.name;
    EXPECT_EQ(last_position(), c.at) << c.name;
    EXPECT_EQ(window.sizes_set.back(), (WindowSize{520, c.h})) << c.name;
    EXPECT_EQ(*applied, c.h) << c.name;
  }
}

// A saved point within 24 logical pixels of the spot in both axes counts as put back under the
// icon: it is dropped and its file removed. Beyond that in either axis the saved point wins.
TEST_F(PlacementTest, ARememberedPointNearTheSpotIsForgottenAFartherOneWins) {
  struct Case {
    std::string name;
    double scale;
    Rect display;
    Rect item;
    std::string saved;
    WindowPosition want;
    bool user_placed;
    // Tells two failures apart: a point that is forgotten loses its file, while a file that does
    // not read is left alone and only ignored.
    bool file_kept;
  };
  const Rect small{0, 0, 1280, 800};
  // A saved (276, 54) is 24 px off in both axes and is forgotten; (277, 54) is 25 px off in x and
  // is used.
  const Rect item{500, 0, 24, 24};  // the spot under it: (252, 30)
  const Rect large{0, 0, 2560, 1600};
  // The 24 px allowance grows with the scale to 48, while the 6 px gap under the item does not: 48
  // + 6 = 54.
  const Rect item2{1000, 0, 48, 48};  // at scale 2 the spot is (504, 54)
  const std::vector<Case> cases{
      {"24 px off in both axes", 1, small, item, R"({"x":276.0,"y":54.0})", {252, 30}, false, false},
      {"25 px off in x", 1, small, item, R"({"x":277.0,"y":54.0})", {277, 54}, true, true},
      {"25 px off in y", 1, small, item, "[228,55]", {228, 55}, true, true},
      {"48 px off at scale 2", 2, large, item2, R"({"x":552,"y":102})", {504, 54}, false, false},
      {"49 px off at scale 2", 2, large, item2, R"({"x":553,"y":102})", {553, 102}, true, true},
      {"kept inside the work area", 1, small, item, R"({"x":100,"y":700})", {100, 500}, true, true},
      {"on the right edge: on no display", 1, small, item, R"({"x":1280,"y":100})", {252, 30}, false, false},
      {"on the bottom edge: on no display", 1, small, item, R"({"x":100,"y":800})", {252, 30}, false, false},
      {"a null coordinate is ignored", 1, small, item, R"({"x":null,"y":1})", {252, 30}, false, true},
      {"three numbers are ignored", 1, small, item, "[1,2,3]", {252, 30}, false, true},
      {"a repeated key is ignored", 1, small, item, R"({"x":1,"y":2,"y":3})", {252, 30}, false, true},
  };
  for (const Case& c : cases) {
    // A new placement for each case, or the mark from a remembered point that won would keep the
    // next window where it is.
    Placement fresh;
    capture.sink().clear();
    window.scale = c.scale;
    window.display_list = std::vector<Display>{screen(c.display)};
    put_anchor(c.item, now);
    // Written again each time, since the case before may have removed it.
    put_position(c.saved);
    ASSERT_TRUE(place_window(window, StateDir(dir.path()), fresh, 300, clock)) << c.name;
    // The saved (100, 700) is kept but moved up to 800 - 300 = 500, flush with the edge: the 8 px
    // margin is for the tray spot only.
    EXPECT_EQ(last_position(), c.want) << c.name;
    EXPECT_EQ(fresh.user_placed(), c.user_placed) << c.name;
    EXPECT_EQ(fs::exists(file(StateDir::panel_position)), c.file_kept) << c.name;
    EXPECT_EQ(capture.sink().contains(forgotten), !c.file_kept) << c.name;
  }

  // With no display known, a remembered point is forgotten; one already gone says nothing.
  window.scale = 1;
  window.display_list = std::vector<Display>{};
  put_position(R"({"x":1,"y":2})");
  capture.sink().clear();
  ASSERT_TRUE(place());
  EXPECT_FALSE(fs::exists(file(StateDir::panel_position)));
  EXPECT_TRUE(capture.sink().contains(forgotten));
  capture.sink().clear();
  // The file is already gone, so there is nothing to forget and nothing to log.
  ASSERT_TRUE(place());
  EXPECT_FALSE(capture.sink().contains(forgotten));
}

// Once the person has placed the window, fitting changes its height and moves it only if it would
// leave the work area. The tray anchor and the remembered position are not consulted.
TEST_F(PlacementTest, AUserPlacedWindowStaysWhereItIs) {
  window.display_list = std::vector<Display>{screen({0, 0, 1280, 800})};
  put_position(R"({"x":760,"y":15})");  // back under the icon: forgotten once it is read
  placement.mark_user_placed();
  // The frame the window reports is what the fit starts from in this state, not the last place the
  // panel noted.
  window.position = WindowPosition{300, 200};
  window.size = WindowSize{520, 520};

  // Not moved, and the panel's own last place untouched.
  auto applied = fit_height(window, Paths{StateDir(dir.path()), "Tolvaran"}, placement, 300, clock);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 300);
  EXPECT_EQ(window.sizes_set.back(), (WindowSize{520, 300}));
  EXPECT_TRUE(window.positions_set.empty());
  // Noting a place the panel did not set would make later moves near it look like its own echo.
  EXPECT_FALSE(placement.placed());
  EXPECT_TRUE(fs::exists(file(StateDir::panel_position)));
  EXPECT_FALSE(capture.sink().contains(no_anchor));

  // Kept inside the work area when it stands partly off it.
  window.position = WindowPosition{1000, 700};
  ASSERT_TRUE(fit_height(window, Paths{StateDir(dir.path()), "Tolvaran"}, placement, 300, clock));
  // The 520 by 300 window is pushed back to 1280 - 520 = 760 and 800 - 300 = 500. This move is the
  // panel's, so it is noted as its place.
  EXPECT_EQ(last_position(), (WindowPosition{760, 500}));
  EXPECT_EQ(placement.placed(), (Placement::Point{760, 500}));

  // A frame the window cannot tell: placed as if the person had not.
  window.position.reset();
  // Placing now reads the saved (760, 15), which is 8 and 7 px from the corner spot, so it is
  // forgotten and the corner is used.
  ASSERT_TRUE(place());
  EXPECT_EQ(last_position(), (WindowPosition{752, 8}));
  EXPECT_FALSE(fs::exists(file(StateDir::panel_position)));
}

TEST_F(PlacementTest, FitHeightTakesFiniteHeightsOfAtLeast180) {
  const Paths paths{StateDir(dir.path()), "Tolvaran"};
  // These are refused before the window or the placement is touched, as the checks after the loop
  // show.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const auto refused = fit_height(window, paths, placement, bad, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid panel height");
  }
  EXPECT_TRUE(window.sizes_set.empty());
  EXPECT_TRUE(window.positions_set.empty());
  EXPECT_FALSE(placement.placed());

  // A finite height that is too small, even a negative one, is raised to 180 rather than refused.
  for (double small : {100.0, -5.0, 180.0}) {
    const auto applied = fit_height(window, paths, placement, small, clock);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, 180);
    EXPECT_EQ(window.sizes_set.back(), (WindowSize{520, 180}));
  }
}

TEST_F(PlacementTest, TheWindowsRefusalIsTheAnswer) {
  window.refuse_size = "no size for you";
  EXPECT_EQ(place().error(), "no size for you");
  // The size is set before the position, so after a refused size no place is noted and later moves
  // are not compared with one.
  EXPECT_FALSE(placement.placed());
  window.refuse_size.reset();
  window.refuse_position = "no move";
  EXPECT_EQ(place().error(), "no move");
}

// The centre decides, not the corner. Off every display, one whose horizontal range holds the
// centre is taken, and failing that the first.
TEST(MonitorIndex, TheCentresDisplayElseItsColumnElseTheFirst) {
  // The third display lies under the first, so the two share a column and the height has to tell
  // them apart.
  const std::vector<Rect> monitors{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}, {0, 800, 1280, 800}};
  struct Case {
    Rect rect;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases{
      {{100, 100, 10, 10}, 0},
      {{1268, 788, 24, 24}, 0},  // centre on the shared edge: the first that holds it
      {{2000, 1000, 10, 10}, 1},
      {{100, 900, 10, 10}, 2},
      {{2000, 2000, 10, 10}, 1},  // below every display, in the second's column
      {{-500, -500, 10, 10}, 0},  // in no column
  };
  for (const Case& c : cases) EXPECT_EQ(monitor_index_for(c.rect, monitors), c.want) << c.rect.text();
  // Without displays there is no index, and the rectangle falls back to the default area.
  EXPECT_EQ(monitor_index_for({0, 0, 1, 1}, {}), std::nullopt);
  EXPECT_EQ(monitor_rect_for({0, 0, 1, 1}, {}), default_area);
  EXPECT_EQ(monitor_rect_for({2000, 1000, 10, 10}, monitors), monitors[1]);
}

TEST(ClampToArea, TheMostOverlappedAreaElseTheNearest) {
  const std::vector<Rect> areas{{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}};
  struct Case {
    std::string name;
    std::vector<Rect> areas;
    // Overlap is judged with this rectangle, not with the wanted size: at x = 500 and 100 wide it
    // lies on the first area, so the 1200 px wide case goes to that area's left edge although such
    // a window would mostly cover the second.
    Rect rect;
    double width;
    double height;
    // Holds x, y and the height, which is cut to the area and is at least 1. The width is not cut;
    // a window that is too wide starts at the area's left edge.
    Fit want;
  };
  // Worked rows: 200 px from x = 950 put 50 on the first area and 150 on the second, so x becomes
  // 1000. With 100 px the split is even and the later area wins, but with no overlap and equal
  // distance the earlier one does. With no areas the limits are 1280 - 100 and 800 - 100.
  const std::vector<Case> cases{
      {"inside the first", areas, {100, 100, 200, 200}, 200, 200, {100, 100, 200}},
      {"mostly on the second", areas, {950, 100, 200, 200}, 200, 200, {1000, 100, 200}},
      {"equal overlap: the later", areas, {950, 100, 100, 100}, 100, 100, {1000, 100, 100}},
      {"no overlap: the nearest centre", areas, {1900, 1500, 100, 100}, 100, 100, {1900, 900, 100}},
      {"no overlap, equal distance: the earlier", areas, {950, 1500, 100, 100}, 100, 100, {900, 900, 100}},
      {"no areas", {}, {1250, 790, 100, 100}, 100, 100, {1180, 700, 100}},
      {"wider than the area: its left edge", areas, {500, 0, 100, 100}, 1200, 100, {0, 0, 100}},
      {"taller than the area: cut", areas, {500, 300, 100, 100}, 100, 1500.5, {500, 0, 1000}},
      {"halves away from zero", areas, {100.5, 99.5, 10, 10}, 10, 10, {101, 100, 10}},
      {"at least 1 px", areas, {1, 1, 1, 1}, 10, -40, {1, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_to_area(c.rect, c.areas, c.width, c.height), c.want) << c.name;
}

}  // namespace
}  // namespace tolvaran::panel::anchor
