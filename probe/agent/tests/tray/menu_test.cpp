// The status menu's plan, its separators and row icons, and its in-place refresh against a
// recording host.
#include "tolvaran/agent/tray/menu.hpp"

#include <gtest/gtest.h>

#include "support/fake_status_host.hpp"

namespace tolvaran::tray {
namespace {

// Takes the kind first, while TrayRow is built from text, enabled and kind in that order.
TrayRow row(RowKind kind, std::string text, bool enabled = true) { return TrayRow{std::move(text), enabled, kind}; }

// A separator goes before the first hop and before the first action, not before each of them:
// "hop-internet", "pause" and "quit" get none. The update row is an action too, but at the top it
// has nothing above it to be separated from.
TEST(MenuEntries, SeparateTheHopsAndTheActionsButNotATopUpdateRow) {
  TrayView view;
  view.update_available = true;
  view.rows = {row(RowKind::update, "Update to 9.9.9"), row(RowKind::score, "87"),
               row(RowKind::experience, "All good"), row(RowKind::hop_near, "Router 4 ms"),
               row(RowKind::hop_internet, "Internet 20 ms"), row(RowKind::panel, "Show details"),
               row(RowKind::pause, "Pause 1 h"), row(RowKind::quit, "Quit")};
  const auto entries = menu_entries(menu_plan(view, true));
  std::vector<std::string> separated;
  for (const MenuEntry& e : entries) {
    if (e.separator_before) separated.push_back(e.id);
  }
  EXPECT_EQ(separated, (std::vector<std::string>{"hop-near", "panel"}));
  EXPECT_EQ(entries.front().id, "update");
}

TEST(MenuPlan, GivesEachKindItsIconAndKeepsTheAboutRowEnabled) {
  TrayView view;
  view.update_required = true;
  view.rows = {row(RowKind::score, "—"), row(RowKind::hop_near, "Router"), row(RowKind::hop_isp, "Provider"),
               row(RowKind::hop_internet, "Internet"), row(RowKind::compatibility, "Too old"),
               row(RowKind::update, "Update now"), row(RowKind::about, "About", false), row(RowKind::quit, "Quit")};
  const MenuPlan light = menu_plan(view, true);
  // The view has no score, so the mark is no_data. It carries no update dot even though
  // update_required is set; the update row's own icon shows that.
  EXPECT_EQ(light.icons[0], RowIcon(MarkIcon{TrayMark::of(MarkKind::no_data), true}));
  EXPECT_EQ(light.icons[1], RowIcon(DotIcon{{0x3D, 0x8B, 0x55}}));
  EXPECT_EQ(light.icons[2], RowIcon(DotIcon{{0xD3, 0x74, 0x06}}));
  EXPECT_EQ(light.icons[3], RowIcon(DotIcon{{0x24, 0x65, 0xAD}}));
  EXPECT_EQ(light.icons[4], RowIcon(DotIcon{{0xB1, 0x43, 0x3B}}));
  EXPECT_EQ(light.icons[5], RowIcon(DotIcon{{0xB1, 0x43, 0x3B}}));
  EXPECT_EQ(light.icons[7], RowIcon(NoIcon{}));
  // The row was passed in as disabled, and the plan overrides that for the about row.
  EXPECT_TRUE(light.enabled[6]);
  const MenuPlan dark = menu_plan(view, false);
  EXPECT_EQ(dark.icons[1], RowIcon(DotIcon{{0x9E, 0xCE, 0x6A}}));
  EXPECT_EQ(dark.icons[5], RowIcon(DotIcon{{0xF7, 0x76, 0x8E}}));

  // The update row's colour depends on the view, not on the row: one for a required update,
  // another for an available one, and no icon when neither flag is set.
  view.update_required = false;
  view.update_available = true;
  EXPECT_EQ(menu_plan(view, false).icons[5], RowIcon(DotIcon{{0xE0, 0xAF, 0x68}}));
  view.update_available = false;
  EXPECT_EQ(menu_plan(view, false).icons[5], RowIcon(NoIcon{}));
}

TEST(RowIcon, IsADiscOfRadiusTenAndAHalf) {
  const auto rgba = row_icon(DotIcon{{1, 2, 3}});
  ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
  // Pixels are stored row by row with four bytes each, and alpha is the fourth. Alpha is 10.5
  // minus the distance from the centre at (15.5, 15.5), held between 0 and 1, which gives a soft
  // edge one pixel wide.
  auto alpha = [&](int x, int y) { return rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(15, 15), 255);
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 15), 0);  // 15.5 from the centre
  // (5, 15) lies 10.51 from the centre, just outside; (6, 15) 9.51, alpha round(0.987 × 255).
  EXPECT_EQ(alpha(5, 15), 0);
  EXPECT_EQ(alpha(6, 15), 252);
  // (8, 8): 10.61 from the centre, outside by 0.11.
  EXPECT_EQ(alpha(8, 8), 0);
  // (9, 8): sqrt(6.5² + 7.5²) = 9.925, alpha round(0.5753 × 255) = 147.
  EXPECT_EQ(alpha(9, 8), 147);
  // The colour is written even into the fully transparent corner pixel.
  EXPECT_EQ(rgba[0], 1);
  EXPECT_TRUE(row_icon(NoIcon{}).empty());
  EXPECT_EQ(row_icon(MarkIcon{TrayMark::scored(90), true}).size(), 32u * 32u * 4u);
}

TEST(ActionCode, MapsEveryIdToItsKindAndAnyOtherToNothing) {
  // Relies on the kinds being numbered from 0 without gaps and on allow_router being the last; a
  // kind added after it would not be covered here.
  for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(RowKind::allow_router); ++code) {
    EXPECT_EQ(action_code(row_id(static_cast<RowKind>(code))), code);
  }
  // Pins the number itself, which the loop cannot do, as it would pass with the kinds in another
  // order.
  EXPECT_EQ(action_code("download-report"), 12);
  EXPECT_EQ(action_code("Quit"), no_action);
  EXPECT_EQ(action_code(""), no_action);
}

TEST(RefreshMenu, ChangesOnlyTheItemsThatChangedAndRebuildsWhenKindsMove) {
  test_support::FakeStatusHost host;
  TrayView view;
  view.score = 80;
  view.rows = {row(RowKind::score, "80"), row(RowKind::round_trip, "Round trip 24 ms"), row(RowKind::quit, "Quit")};
  TrayMenu menu = build_menu(host, view, true);
  // A plain pointer to the menu that `menu` holds. It serves to show that the same menu is edited
  // in place; once the menu is rebuilt, the checks go through host.attached instead.
  auto* first = static_cast<test_support::FakeMenu*>(menu.menu.get());

  TrayView figure = view;
  figure.rows[1].text = "Round trip 25 ms";
  EXPECT_FALSE(refresh_menu(menu, host, figure, true));
  EXPECT_EQ(menu.menu.get(), first);
  EXPECT_EQ(first->edits, 1);
  EXPECT_EQ(first->entries[1].title, "Round trip 25 ms");
  // The stored plan has to follow each refresh, because the next one is compared with it.
  EXPECT_EQ(menu.plan, menu_plan(figure, true));

  TrayView score = figure;
  score.score = 81;
  score.rows[0].text = "81";
  EXPECT_FALSE(refresh_menu(menu, host, score, true));
  // One edit from before plus two now.
  EXPECT_EQ(first->edits, 3);  // the title and the mark

  TrayView grown = score;
  // The new row shifts "quit" from index 2 to 3, so the kinds no longer line up and editing in
  // place is not enough. As the first action, the pause row gets the separator.
  grown.rows.insert(grown.rows.begin() + 2, row(RowKind::pause, "Pause 1 h"));
  EXPECT_TRUE(refresh_menu(menu, host, grown, true));
  EXPECT_EQ(host.menus_built, 2);
  EXPECT_EQ(host.attached, menu.menu.get());
  EXPECT_EQ(host.attached->entries.size(), 4u);
  EXPECT_TRUE(host.attached->entries[2].separator_before);
}

// A missing or neutral setting counts as light.
TEST(LightMenuBar, IsDarkOnlyForAPreferredDarkScheme) {
  EXPECT_FALSE(light_from_color_scheme("prefer-dark"));
  EXPECT_TRUE(light_from_color_scheme("prefer-light"));
  EXPECT_TRUE(light_from_color_scheme("default"));
  EXPECT_TRUE(light_from_color_scheme(std::nullopt));
}

}  // namespace
}  // namespace tolvaran::tray
