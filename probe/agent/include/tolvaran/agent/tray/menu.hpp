// The status item's menu: the rows of a `TrayView` as menu items with their small icons, kept up
// to date in place while the rows keep their kinds and rebuilt whole when they do not, and the way
// back from a chosen item's id to its action.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvaran/agent/tray/icon.hpp"
#include "tolvaran/agent/tray/mark.hpp"
#include "tolvaran/agent/tray/platform/status_host.hpp"
#include "tolvaran/agent/tray/view.hpp"

namespace tolvaran::tray {

// A row's icon: none, a coloured dot, or a small mark drawn for a light or a dark bar.
struct NoIcon {
  friend bool operator==(const NoIcon&, const NoIcon&) = default;
};
struct DotIcon {
  icon::Rgb colour;
  friend bool operator==(const DotIcon&, const DotIcon&) = default;
};
struct MarkIcon {
  TrayMark mark;  // never with the update dot
  bool light = true;
  friend bool operator==(const MarkIcon&, const MarkIcon&) = default;
};
using RowIcon = std::variant<NoIcon, DotIcon, MarkIcon>;

// What the menu's items show, one entry per row in row order.
//
// Titles are plain text, word for word the rows' texts: the indicator's menu cannot carry a bold
// or coloured title. A StatusNotifier host draws the menu itself from what the indicator exports
// over D-Bus (per item a label, an icon, whether it can be chosen, a separator), with no font,
// weight or colour for the label; the XEmbed tray's fallback shows the same menu. So the score
// row's title is not set in bold 16 points in its band's colour, nor the update row's in bold 13
// points red (required) or orange (available): the colour is carried by the score row's small
// mark and the update row's dot, which both kinds of host show, and the words stay unchanged
// (no capitals, marks or prefixes standing in for the style).
struct MenuPlan {
  std::vector<RowKind> kinds;
  std::vector<std::string> texts;
  std::vector<bool> enabled;  // an about row is always enabled
  std::vector<RowIcon> icons;

  friend bool operator==(const MenuPlan&, const MenuPlan&) = default;
};

// The plan of `view` for a light or a dark bar.
MenuPlan menu_plan(const TrayView& view, bool light);

// The 32 × 32 RGBA picture of a row icon; empty for none.
std::vector<std::uint8_t> row_icon(const RowIcon& icon);

// A row kind's id ("hop-near") and back to its action code: the kind's place in `RowKind`, 255
// for an id that names no kind.
std::string_view row_id(RowKind kind);
inline constexpr std::uint8_t no_action = 255;
std::uint8_t action_code(std::string_view id);

// The entries of a plan: a separator before the first hop row and before the first action row
// other than an update row (an update row moved to the top stays among the information rows).
std::vector<MenuEntry> menu_entries(const MenuPlan& plan);

// The menu the tray keeps: the desktop's menu with its items, and the plan they show.
struct TrayMenu {
  std::unique_ptr<NativeMenu> menu;
  MenuPlan plan;
};

// A new menu of `view`, not attached to the item.
TrayMenu build_menu(StatusHost& host, const TrayView& view, bool light);

// Brings `kept` up to date with a changed `view`: in place, item by item, when the rows keep their
// kinds; otherwise a new menu replaces it on the item. True when the menu was rebuilt.
bool refresh_menu(TrayMenu& kept, StatusHost& host, const TrayView& view, bool light);

// Whether the desktop's colour scheme (the GNOME interface setting "color-scheme") asks for a
// light bar: everything but "prefer-dark" does, and so does no setting at all.
bool light_from_color_scheme(const std::optional<std::string>& scheme);

}  // namespace tolvaran::tray
