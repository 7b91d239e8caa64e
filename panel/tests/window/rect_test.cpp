// The readers of the status item's rectangle and the remembered window position, and what their
// writers leave.
#include "tolvaran/panel/window/rect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolvaran::panel {
namespace {

using anchor::Anchor;
using anchor::Saved;

// Each row is read on its own: a row with a wanted rectangle must parse to exactly that, and a row
// without one must be refused with the given start of the message. Absent values become zero, but
// a value that is present with the wrong type is refused, so null does not count as absent.
TEST(RectReader, ObjectOrArrayWithMissingValuesZero) {
  struct Case {
    std::string text;
    std::optional<Rect> want;  // none: refused
    // Matched as a prefix, so the rest of the message may change freely; accepted rows leave it
    // empty and it is not looked at.
    std::string error = {};    // the start of the refusal
  };
  // Objects go by name and arrays by position: `{"x":1.5,"y":2,"h":4}` leaves w at 0, and `[1,2]`
  // fills x and y only. An unknown member such as "label" is skipped, while a repeated one is
  // refused.
  const std::vector<Case> cases{
      {R"({"x":1,"y":2,"w":3,"h":4})", Rect{1, 2, 3, 4}},
      {R"({"y":2,"x":1,"h":4,"w":3})", Rect{1, 2, 3, 4}},
      {R"({"x":1.5,"y":2,"h":4})", Rect{1.5, 2, 0, 4}},
      {R"({"x":1,"label":"tray","y":2})", Rect{1, 2, 0, 0}},
      {R"({})", Rect{}},
      {"[10,20,30,40]", Rect{10, 20, 30, 40}},
      {"[1,2]", Rect{1, 2, 0, 0}},
      {"[]", Rect{}},
      {R"({"x":1,"x":2})", std::nullopt, "duplicate field `x`"},
      {"[1,2,3,4,5]", std::nullopt, "invalid length 5"},
      {R"({"x":"1"})", std::nullopt, "invalid type: string"},
      {R"({"w":null})", std::nullopt, "invalid type: null"},
      {"[1,null]", std::nullopt, "invalid type: null"},
      {"\"1,2,3,4\"", std::nullopt, "invalid type: string"},
      {"null", std::nullopt, "invalid type: null"},
      {"7", std::nullopt, "invalid type: integer"},
      {"[1,2] x", std::nullopt, "trailing characters"},
  };
  for (const Case& c : cases) {
    const auto got = Rect::read(c.text);
    if (c.want) {
      // ASSERT leaves the test here, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.text << ": " << got.error().text();
    }
  }
}

TEST(RectReader, WritesTheObjectFormAndShowsItsLogForm) {
  const Rect r{1160, 0.5, 24, 0};
  EXPECT_EQ(r.to_json(), R"({"x":1160.0,"y":0.5,"w":24.0,"h":0.0})");
  EXPECT_EQ(Rect::read(r.to_json()), r);
  EXPECT_EQ(r.text(), "Rect { x: 1160.0, y: 0.5, w: 24.0, h: 0.0 }");
  // JSON has no number for NaN or infinity, but the log form still shows them. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Rect{std::nan(""), -std::numeric_limits<double>::infinity(), 1, 2}).text(),
            "Rect { x: NaN, y: -inf, w: 1.0, h: 2.0 }");
}

// Unlike a rectangle's array, which may be short, the outer array needs both elements:
// `[[1,2,3,4]]` is refused, though the object `{"item":{"x":1}}` reads with t as 0. A duplicate
// inside the nested item refuses the whole text.
TEST(AnchorReader, MissingMembersReadAsZeroAndTheArrayHoldsTwo) {
  struct Case {
    std::string text;
    std::optional<Anchor> want;
  };
  const std::vector<Case> cases{
      {R"({"item":{"x":1200.0,"y":0.0,"w":30.0,"h":24.0},"t":1700000000.125})", Anchor{{1200, 0, 30, 24}, 1700000000.125}},
      {R"({"t":5,"item":[1,2,3,4],"extra":true})", Anchor{{1, 2, 3, 4}, 5}},
      {R"({"item":{"x":1}})", Anchor{{1, 0, 0, 0}, 0}},
      {R"({})", Anchor{}},
      {R"([[1,2,3,4],9])", Anchor{{1, 2, 3, 4}, 9}},
      {R"([[1,2,3,4]])", std::nullopt},
      {R"([[1,2,3,4],9,0])", std::nullopt},
      {R"({"t":1,"t":2})", std::nullopt},
      {R"({"item":{"w":1,"w":2},"t":1})", std::nullopt},
      {R"({"t":null})", std::nullopt},
      {R"({"t":"now"})", std::nullopt},
      {R"({"t":1} {})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = Anchor::read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
      // Whichever form a row came in, writing and rereading it must give an equal value,
      // fractional time included.
      EXPECT_EQ(Anchor::read(got->to_json()), *got) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// Nothing defaults to zero here: `{"x":1}` is refused, where the rectangle reader would fill in y.
TEST(SavedReader, BothCoordinatesAreRequiredNumbers) {
  struct Case {
    std::string text;
    std::optional<Saved> want;
  };
  const std::vector<Case> cases{
      {R"({"x":512.0,"y":-3.5})", Saved{512, -3.5}},
      {R"({"y":2,"x":1,"screen":"left"})", Saved{1, 2}},
      {"[1,2]", Saved{1, 2}},
      {R"({"x":null,"y":1})", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"({"x":1,"y":2,"x":3})", std::nullopt},
      {R"({"x":"1","y":2})", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"x":1,"y":2}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = Saved::read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(SavedReader, WritesFloatsAndNullForWhatIsNotFinite) {
  EXPECT_EQ((Saved{512, 40}).to_json(), R"({"x":512.0,"y":40.0})");
  EXPECT_EQ(Saved::read((Saved{512, 40}).to_json()), (Saved{512, 40}));
  // One coordinate that is not finite costs the whole position: y is still written as 40.0, but
  // the null x makes the reader refuse the text.
  const std::string lost = Saved{std::nan(""), 40}.to_json();
  EXPECT_EQ(lost, R"({"x":null,"y":40.0})");
  // Such a file is never taken for a place.
  EXPECT_FALSE(Saved::read(lost));
}

}  // namespace
}  // namespace tolvaran::panel
