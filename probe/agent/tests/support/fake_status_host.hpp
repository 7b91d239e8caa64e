// A status item for tests: keeps what each menu shows and counts every call, so a test can tell
// an in-place change from a rebuilt menu, and plays back the rows a person "chose".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvaran/agent/tray/platform/status_host.hpp"
#include "tray/fake_status_icons.hpp"

namespace tolvaran::test_support {

// Plays the desktop's side of the tray icon. new_menu copies the rows into a FakeMenu that the
// caller owns, and create or set_menu then points `attached` at it. Changing a row in place raises
// `edits` on that menu, while a rebuild raises `menus_built` and starts a menu whose `edits` is 0.
// `attached` and `last_built` own nothing, so they may be read only while the code under test
// keeps the menu alive.
class FakeMenu final : public tray::NativeMenu {
 public:
  explicit FakeMenu(std::vector<tray::MenuEntry> entries) : entries(std::move(entries)) {}
  void set_title(std::size_t row, std::string_view title) override {
    // at() throws std::out_of_range for a row the menu lacks, before the edit is counted.
    entries.at(row).title = std::string(title);
    ++edits;
  }
  void set_enabled(std::size_t row, bool enabled) override {
    entries.at(row).enabled = enabled;
    ++edits;
  }
  void set_icon(std::size_t row, std::span<const std::uint8_t> rgba) override {
    entries.at(row).icon.assign(rgba.begin(), rgba.end());
    ++edits;
  }

  std::vector<tray::MenuEntry> entries;
  int edits = 0;
};

class FakeStatusHost final : public tray::StatusHost {
 public:
  tray::StatusIcons& icons() override { return made; }
  std::unique_ptr<tray::NativeMenu> new_menu(std::span<const tray::MenuEntry> entries) override {
    ++menus_built;
    auto menu = std::make_unique<FakeMenu>(std::vector<tray::MenuEntry>(entries.begin(), entries.end()));
    last_built = menu.get();
    return menu;
  }
  std::expected<void, std::string> create(tray::NativeMenu& menu, std::string_view tip,
                                          const std::optional<tray::StatusIcon>& icon) override {
    // A refusal leaves `attached`, `tooltip` and `created_with_icon` as they were, and lasts until
    // the test clears it.
    if (refuse) return std::unexpected(*refuse);
    // The cast is unchecked: the menu must be one that new_menu built.
    attached = static_cast<FakeMenu*>(&menu);
    tooltip = std::string(tip);
    created_with_icon = icon.has_value();
    return {};
  }
  std::string item_id() const override { return "fake-item"; }
  void set_menu(tray::NativeMenu& menu) override {
    attached = static_cast<FakeMenu*>(&menu);
    ++menus_attached;
  }
  // Keeps just the size of each icon, in call order.
  void set_icon(const tray::StatusIcon& icon) override { icons_set.push_back(icon.size); }
  void set_title(std::string_view t) override { titles.emplace_back(t); }
  void set_tooltip(std::string_view t) override {
    tooltip = std::string(t);
    ++tooltips_set;
  }
  std::optional<tray::ItemRect> rect() const override { return item_rect; }
  // Hands the rows over once: the list is left empty, so a second call gets nothing until the test
  // adds more.
  std::vector<std::string> take_chosen() override { return std::exchange(chosen, {}); }
  double scale() const override { return display_scale; }
  bool light_bar() const override { return light; }
  std::string describe() const override { return "fake item"; }

  tray::FakeStatusIcons made;
  std::optional<std::string> refuse;  // the error `create` gives
  std::optional<tray::ItemRect> item_rect;
  std::vector<std::string> chosen;
  double display_scale = 2.0;
  bool light = false;

  FakeMenu* attached = nullptr;
  FakeMenu* last_built = nullptr;
  int menus_built = 0;
  int menus_attached = 0;  // after creation
  int tooltips_set = 0;
  bool created_with_icon = false;
  std::string tooltip;
  std::vector<std::uint32_t> icons_set;
  std::vector<std::string> titles;
};

}  // namespace tolvaran::test_support
