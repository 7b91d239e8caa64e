/*
 * Turns the tray's view into the status item's menu and keeps that menu current. A plan holds the
 * rows as parallel lists, from which the host's entries are made with their icons drawn. The
 * caller keeps the plan together with the menu built from it, and each refresh compares a new plan
 * with the kept one. Changed texts, states and icons are set in place; a different sequence of
 * rows, or a missing menu, leads to a rebuild.
 */
#include "tolvaran/agent/tray/menu.hpp"

#include <algorithm>
#include <cmath>

namespace tolvaran::tray {
namespace {

// Each cast keeps the low eight bits, so 0xB1433B splits into 0xB1, 0x43 and 0x3B.
constexpr icon::Rgb rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex)};
}

// The dots' colours: the near leg green, the edge leg orange, the internet leg blue, a required
// update red; the darker set for a light bar.
struct DotColours {
  icon::Rgb red, green, orange, blue;
};
constexpr DotColours light_dots{rgb(0xB1433B), rgb(0x3D8B55), rgb(0xD37406), rgb(0x2465AD)};
constexpr DotColours dark_dots{rgb(0xF7768E), rgb(0x9ECE6A), rgb(0xE0AF68), rgb(0x7AA2F7)};

RowIcon icon_of(RowKind kind, const TrayView& view, bool light) {
  const DotColours& dots = light ? light_dots : dark_dots;
  switch (kind) {
    case RowKind::score:
      return MarkIcon{view.score ? TrayMark::scored(*view.score) : TrayMark::of(MarkKind::no_data), light};
    case RowKind::compatibility: return DotIcon{dots.red};
    case RowKind::hop_near: return DotIcon{dots.green};
    case RowKind::hop_isp: return DotIcon{dots.orange};
    case RowKind::hop_internet: return DotIcon{dots.blue};
    case RowKind::update:
      if (view.update_required) return DotIcon{dots.red};
      if (view.update_available) return DotIcon{dots.orange};
      return NoIcon{};
    default: return NoIcon{};
  }
}

constexpr std::uint32_t row_icon_px = 32;

bool opens_actions(RowKind kind) {
  // A range test, so it depends on the order in which RowKind declares its values: a kind added
  // between enrol and allow_router would count as an action.
  return kind >= RowKind::enrol && kind <= RowKind::allow_router && kind != RowKind::update;
}

std::vector<MenuEntry> entries_of(const MenuPlan& plan) {
  std::vector<MenuEntry> out;
  bool actions_opened = false;
  for (std::size_t i = 0; i < plan.kinds.size(); ++i) {
    MenuEntry e;
    e.id = std::string(row_id(plan.kinds[i]));
    e.title = plan.texts[i];
    e.enabled = plan.enabled[i];
    e.icon = row_icon(plan.icons[i]);
    if (plan.kinds[i] == RowKind::hop_near) e.separator_before = true;
    // Only the first action row gets the separator, whichever kind that is, since the view decides
    // which rows are present.
    if (!actions_opened && opens_actions(plan.kinds[i])) {
      e.separator_before = true;
      actions_opened = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

MenuPlan menu_plan(const TrayView& view, bool light) {
  MenuPlan plan;
  for (const TrayRow& row : view.rows) {
    plan.kinds.push_back(row.kind);
    plan.texts.push_back(row.text);
    plan.enabled.push_back(row.kind == RowKind::about || row.enabled);
    plan.icons.push_back(icon_of(row.kind, view, light));
  }
  return plan;
}

std::vector<std::uint8_t> row_icon(const RowIcon& icon) {
  if (const auto* dot = std::get_if<DotIcon>(&icon)) {
    std::vector<std::uint8_t> out(std::size_t{row_icon_px} * row_icon_px * 4);
    for (std::uint32_t y = 0; y < row_icon_px; ++y) {
      for (std::uint32_t x = 0; x < row_icon_px; ++x) {
        // The centre of pixels 0 to 31 is 15.5, between the two middle ones.
        const double distance = std::hypot(x - 15.5, y - 15.5);
        // Opaque up to 9.5 pixels from the centre and clear from 10.5, with a soft edge between:
        // at distance 10 the alpha is 0.5 * 255 = 127.5, rounded to 128.
        const double alpha = std::clamp(10.5 - distance, 0.0, 1.0) * 255.0;
        std::uint8_t* px = &out[(std::size_t{y} * row_icon_px + x) * 4];
        px[0] = dot->colour.r;
        px[1] = dot->colour.g;
        px[2] = dot->colour.b;
        px[3] = static_cast<std::uint8_t>(std::round(alpha));
      }
    }
    return out;
  }
  if (const auto* mark = std::get_if<MarkIcon>(&icon)) return icon::draw_mark(mark->mark, row_icon_px, mark->light);
  return {};
}

std::string_view row_id(RowKind kind) { return row_kind_words.word(kind); }

// The inverse of row_id through the same word table; an id the table lacks gives no_action.
std::uint8_t action_code(std::string_view id) {
  const auto kind = row_kind_words.from_word(id);
  return kind ? static_cast<std::uint8_t>(*kind) : no_action;
}

std::vector<MenuEntry> menu_entries(const MenuPlan& plan) { return entries_of(plan); }

// Builds without installing: the caller has to pass the menu to set_menu, as refresh_menu does.
TrayMenu build_menu(StatusHost& host, const TrayView& view, bool light) {
  TrayMenu out;
  out.plan = menu_plan(view, light);
  const auto entries = menu_entries(out.plan);
  out.menu = host.new_menu(entries);
  return out;
}

bool refresh_menu(TrayMenu& kept, StatusHost& host, const TrayView& view, bool light) {
  MenuPlan plan = menu_plan(view, light);
  // Past this check both plans have the same kinds in the same order, so one index addresses the
  // same row in both plans and in the menu.
  if (plan.kinds != kept.plan.kinds || !kept.menu) {
    TrayMenu rebuilt = build_menu(host, view, light);
    // The host gets the new menu before the assignment below releases the kept one.
    host.set_menu(*rebuilt.menu);
    kept = std::move(rebuilt);
    return true;
  }
  for (std::size_t i = 0; i < plan.kinds.size(); ++i) {
    if (plan.texts[i] != kept.plan.texts[i]) {
      kept.menu->set_title(i, plan.texts[i]);
      kept.plan.texts[i] = plan.texts[i];
    }
    if (plan.enabled[i] != kept.plan.enabled[i]) {
      kept.menu->set_enabled(i, plan.enabled[i]);
      kept.plan.enabled[i] = plan.enabled[i];
    }
    // Compares the icons' descriptions, so pixels are drawn only for a row whose icon changed.
    if (!(plan.icons[i] == kept.plan.icons[i])) {
      kept.menu->set_icon(i, row_icon(plan.icons[i]));
      kept.plan.icons[i] = plan.icons[i];
    }
  }
  return false;
}

// An absent scheme compares unequal to the text and so counts as light.
bool light_from_color_scheme(const std::optional<std::string>& scheme) { return scheme != "prefer-dark"; }

}  // namespace tolvaran::tray
