// The status item as the tray's loop drives it: one item in the desktop's tray with an icon, a
// title beside it, a tooltip and a menu of rows, each row an id, a title, an enabled state and an
// optional small icon. The Linux implementation is an Ayatana AppIndicator with a GTK 3 menu
// (tray/platform/linux/indicator_host.hpp); tests use a fake that records every call, so the
// loop's turns run without a desktop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/tray/platform/status_icon.hpp"

namespace tolvaran::tray {

// One row of a menu as the desktop gets it.
struct MenuEntry {
  std::string id;                  // what a choice of the row reports
  std::string title;
  bool enabled = true;
  std::vector<std::uint8_t> icon;  // 32 × 32 straight RGBA, empty for none
  bool separator_before = false;

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// One built menu with its items in row order (separators are not among them). Changes go to the
// existing items.
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
  virtual void set_title(std::size_t row, std::string_view title) = 0;
  virtual void set_enabled(std::size_t row, bool enabled) = 0;
  // An empty `rgba` removes the row's icon.
  virtual void set_icon(std::size_t row, std::span<const std::uint8_t> rgba) = 0;
};

// The item's place on the screen in physical pixels, origin at the top left.
struct ItemRect {
  double x = 0, y = 0, w = 0, h = 0;
};

class StatusHost {
 public:
  virtual ~StatusHost() = default;

  // Where the icons of the item are made.
  virtual StatusIcons& icons() = 0;
  // A new menu of `entries`, not yet attached to the item.
  virtual std::unique_ptr<NativeMenu> new_menu(std::span<const MenuEntry> entries) = 0;

  // Creates the item with `menu` attached (a left click opens it), the tooltip and the icon when
  // there is one; the facility's error otherwise.
  virtual std::expected<void, std::string> create(NativeMenu& menu, std::string_view tooltip,
                                                  const std::optional<StatusIcon>& icon) = 0;
  // The item's identifier as the facility knows it.
  virtual std::string item_id() const = 0;

  // Replaces the item's menu whole; the old one goes with its owner.
  virtual void set_menu(NativeMenu& menu) = 0;
  virtual void set_icon(const StatusIcon& icon) = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual void set_tooltip(std::string_view tooltip) = 0;

  // The item's rectangle, when the facility tells it.
  virtual std::optional<ItemRect> rect() const = 0;
  // The ids of the rows chosen since the last call, in order.
  virtual std::vector<std::string> take_chosen() = 0;
  // The display's scale factor (2.0 on a doubled-density screen).
  virtual double scale() const = 0;
  // Whether the desktop's bars are light (the dark set of colours is for a dark one).
  virtual bool light_bar() const = 0;
  // What the log says about the item beyond its rectangle.
  virtual std::string describe() const = 0;
};

}  // namespace tolvaran::tray
