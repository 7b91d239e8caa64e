#include "tolvaran/base/utf8.hpp"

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

TEST(Utf8, LettersAndNumbersOfEveryScript) {
  // Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No), at the edges of their ranges too.
  for (char32_t c : {U'0', U'9', U'A', U'Z', U'a', U'z', U'\u00AA', U'\u00B2', U'\u00BD', U'\u00C0', U'\u00D6',
                     U'\u00D8', U'\u00E9', U'\u01C5', U'\u02B0', U'\u0416', U'\u05D0', U'\u0663', U'\u0966',
                     U'\u2167', U'\u3007', U'\u4E2D', U'\uFF21', U'\U00010400', U'\U0001D7CE', U'\U00020000'})
    EXPECT_TRUE(utf8::is_letter_or_number(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Punctuation, symbols, white space, marks, controls and what is not a character.
  for (char32_t c : {U' ', U'-', U'_', U'/', U'@', U'[', U'`', U'{', U'\u007F', U'\u00A0', U'\u00AB', U'\u00D7',
                     U'\u00F7', U'\u0301', U'\u200B', U'\u2014', U'\u3000', U'\U0001F600', char32_t{0xD800},
                     char32_t{0xFFFD}, char32_t{0x10FFFF}, char32_t{0x110000}})
    EXPECT_FALSE(utf8::is_letter_or_number(c)) << std::hex << static_cast<std::uint32_t>(c);
}
