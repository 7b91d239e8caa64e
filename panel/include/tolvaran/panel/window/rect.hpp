// The geometry records of the panel's window placement, as the panel reads them from the state
// folder: the status item's rectangle in `tray-anchor.json`, which the agent's tray writes, and
// the window position the person chose, which the panel keeps in `panel-position.json`.
//
// Every coordinate is in physical pixels of the desktop, x growing to the right and y downward,
// (x, y) the top-left corner.
#pragma once

#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::panel {

// A rectangle: left, top, width, height.
struct Rect {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;

  // An object whose members "x", "y", "w", "h" are numbers (a missing one reads as 0, other
  // members are skipped, a repeated one is refused), or an array of at most four numbers in that
  // order, the missing ones 0.
  static json::Result<Rect> from_json(const json::Value& v);
  static json::Result<Rect> read(std::string_view text);
  // The object form, keys in the order x, y, w, h.
  std::string to_json() const;

  // The object form's keys, each 0 when missing.
  static constexpr auto json_fields() {
    return json::fields<Rect>("struct Rect", json::defaulted("x", &Rect::x), json::defaulted("y", &Rect::y),
                              json::defaulted("w", &Rect::w), json::defaulted("h", &Rect::h));
  }

  // "Rect { x: 1.0, y: 2.5, w: 24.0, h: 0.0 }", as the placement's log lines show it.
  std::string text() const;

  double centre_x() const { return x + w / 2; }
  double centre_y() const { return y + h / 2; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

namespace anchor {

// The content of `tray-anchor.json`: the status item's rectangle and the agent's Unix time when
// it was written. A missing member reads as 0; the array form holds exactly the two values.
struct Anchor {
  Rect item;
  double t = 0.0;

  static constexpr auto json_fields() {
    return json::fields<Anchor>("struct Anchor", json::defaulted("item", &Anchor::item),
                                json::defaulted("t", &Anchor::t))
        .or_array();
  }
  static json::Result<Anchor> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// A window position the person chose (the top-left corner of the window's frame): the content of
// `panel-position.json`, and what a move of the window sends to be remembered. Both members are
// required numbers (null included, anything else refuses the file); the array form holds exactly
// the two. A coordinate that is not finite is written as null, so it never reads back.
struct Saved {
  double x = 0.0;
  double y = 0.0;

  static constexpr auto json_fields() {
    return json::fields<Saved>("struct Saved", json::field("x", &Saved::x), json::field("y", &Saved::y))
        .or_array();
  }
  static json::Result<Saved> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const Saved&, const Saved&) = default;
};

}  // namespace anchor
}  // namespace tolvaran::panel
