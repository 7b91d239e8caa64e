/*
 * Turns rectangles, the tray anchor and the saved position into JSON and back, and writes a
 * rectangle as text for the log. A rectangle may arrive as an array or as an object, while the
 * other types go straight through the generic reader.
 */
#include "tolvaran/panel/window/rect.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tolvaran::panel {

namespace {

constexpr std::string_view rect_name = "struct Rect";

// A coordinate as the log lines show it: whole numbers with ".0", NaN and infinities by name.
std::string coordinate(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return json::format_f64(v);
}

}  // namespace

// The array form is positional, in the order x, y, w, h. A shorter one is accepted and leaves the
// rest at their defaults: [10, 20] sets only x and y.
json::Result<Rect> Rect::from_json(const json::Value& v) {
  Rect r;
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() > 4) return std::unexpected(json::invalid_length(items.size(), "at most 4 numbers", v.pos()));
    double* slots[4] = {&r.x, &r.y, &r.w, &r.h};
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A decode returns a value only on failure, and the first one ends the reading.
      if (auto e = json::decode(items[i], *slots[i])) return std::unexpected(std::move(*e));
    }
    return r;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, rect_name));
  return json::read_record<Rect>(v);
}

// Doubled braces print as single ones, as in "Rect { x: 1.0, y: 2.0, w: 3.0, h: 4.0 }".
std::string Rect::text() const {
  return fmt::format("Rect {{ x: {}, y: {}, w: {}, h: {} }}", coordinate(x), coordinate(y), coordinate(w),
                     coordinate(h));
}

json::Result<Rect> Rect::read(std::string_view text) { return json::read<Rect>(text); }
std::string Rect::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::panel

namespace tolvaran::panel::anchor {

json::Result<Anchor> Anchor::read(std::string_view text) { return json::read<Anchor>(text); }
std::string Anchor::to_json() const { return json::to_string(*this); }
// Parsing is not the last check: the placement code also refuses coordinates that are not finite.
json::Result<Saved> Saved::read(std::string_view text) { return json::read<Saved>(text); }
std::string Saved::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::panel::anchor
