#include "tolvaran/model/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 = tolvaran::utf8;

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A continuation byte without a lead.
      {"\x80", "\xEF\xBF\xBD"},
      // A sequence cut short is one replacement, not one per byte, at the end or before more text.
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
      // Overlong forms, surrogates and values past U+10FFFF are refused at their first byte.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82" "\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out);
    EXPECT_TRUE(utf8::valid(utf8::lossy(c.in)));
  }
}

TEST(Utf8, DecodesAndCutsAtCharacterBoundaries) {
  std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  std::size_t at = 0;
  EXPECT_EQ(utf8::next(s, at), U'a');
  EXPECT_EQ(utf8::next(s, at), U'\u00E9');
  EXPECT_EQ(utf8::next(s, at), U'\u20AC');
  EXPECT_EQ(utf8::next(s, at), U'\U0001F600');
  EXPECT_EQ(at, s.size());
  std::string back;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8::append(back, c);
  EXPECT_EQ(back, s);

  EXPECT_EQ(utf8::cut_bytes(s, 2), "a");
  EXPECT_EQ(utf8::cut_bytes(s, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8::cut_bytes(s, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8::cut_bytes(s, 100), s);
  EXPECT_EQ(utf8::first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::first_chars(s, 9), s);
}
