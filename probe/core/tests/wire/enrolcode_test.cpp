/*
 * Checks how an enrolment code is recognised in typed or pasted text, how it is shown in groups,
 * and what a user is told when it is wrong. The tests go from the error sentences and the small
 * text helpers up to normalise, which wants the whole text to be a code, and extract, which looks
 * for one inside a longer paste. Results and expectations are both turned into tagged strings
 * before they are compared, so a failure prints in readable form.
 */
#include "tolvaran/core/wire/enrolcode.hpp"

#include <gtest/gtest.h>

#include <variant>

using namespace tolvaran;
using enrolcode::CodeError;

namespace {

using Want = std::variant<std::string, CodeError>;

// The two prefixes keep a code from ever comparing equal to an error with the same words.
std::string show(const std::expected<std::string, CodeError>& r) { return r ? "code " + *r : "error: " + r.error().text(); }
std::string show(const Want& w) {
  return std::holds_alternative<std::string>(w) ? "code " + std::get<std::string>(w)
                                                : "error: " + std::get<CodeError>(w).text();
}

}  // namespace

TEST(EnrolCode, ErrorTexts) {
  EXPECT_EQ(CodeError::empty().text(), "enter the 8-character code, XXXX-XXXX");
  // A count of one takes the singular "character"; other counts take the plural.
  EXPECT_EQ(CodeError::too_short(1).text(), "that is 1 character of 8: a code is XXXX-XXXX");
  EXPECT_EQ(CodeError::too_short(7).text(), "that is 7 characters of 8: a code is XXXX-XXXX");
  EXPECT_EQ(CodeError::too_long(9).text(), "that is 9 characters of 8: a code is XXXX-XXXX");
  EXPECT_EQ(CodeError::bad_character(U'O').text(),
            "'O' is not a code character; codes use only ACDEFHJKLMNPQRTUWXY23456789");
  EXPECT_EQ(CodeError::no_code().text(), "no code in that: paste the whole link, or the 8 characters XXXX-XXXX");
  // The character as a character literal shows it: escapes for the quote, the backslash and
  // what cannot be seen.
  auto named = [](char32_t c) {
    const std::string t = CodeError::bad_character(c).text();
    // Keeps what stands before " is not", which is the quoted character alone.
    return t.substr(0, t.find(" is not"));
  };
  EXPECT_EQ(named(U'o'), "'o'");
  EXPECT_EQ(named(U'\''), "'\\''");
  EXPECT_EQ(named(U'"'), "'\"'");
  EXPECT_EQ(named(U'\\'), "'\\\\'");
  EXPECT_EQ(named(U'\n'), "'\\n'");
  // Unseen characters appear as lower-case hex without leading zeros, so U+0001 becomes 1 and
  // U+00A0 becomes a0.
  EXPECT_EQ(named(U'\x01'), "'\\u{1}'");
  EXPECT_EQ(named(U'\u00A0'), "'\\u{a0}'");
  EXPECT_EQ(named(U'\u202E'), "'\\u{202e}'");
  EXPECT_EQ(named(U'\u00E9'), "'\u00E9'");
  EXPECT_EQ(enrolcode::shape(), "XXXX-XXXX");
}

// Grouping is by four characters, with no hyphen after a last full group. Five two-byte letters
// split after the fourth letter, not after the fourth byte. The length is not checked.
TEST(EnrolCode, Display) {
  EXPECT_EQ(enrolcode::display("ACDEFHJK"), "ACDE-FHJK");
  EXPECT_EQ(enrolcode::display("ACDEFHJKLMNP"), "ACDE-FHJK-LMNP");
  EXPECT_EQ(enrolcode::display("ACD"), "ACD");
  EXPECT_EQ(enrolcode::display(""), "");
  EXPECT_EQ(enrolcode::display("\u00E9\u00E9\u00E9\u00E9\u00E9"), "\u00E9\u00E9\u00E9\u00E9-\u00E9");
}

TEST(EnrolCode, UnwrapPaste) {
  EXPECT_EQ(enrolcode::unwrap_paste("  (\"ACDE-FHJK\")  "), "ACDE-FHJK");
  // White space inside the text stays; removing it is left to normalise.
  EXPECT_EQ(enrolcode::unwrap_paste("\u00A0[acde fhjk]\u3000"), "acde fhjk");
  EXPECT_EQ(enrolcode::unwrap_paste("ACDE-FHJK!? "), "ACDE-FHJK");
  // Quotes and brackets go before the end's punctuation does: those behind it stay.
  EXPECT_EQ(enrolcode::unwrap_paste("\"(ACDE-FHJK)\"."), "ACDE-FHJK)\"");
  EXPECT_EQ(enrolcode::unwrap_paste("<https://sink.example/e/ACDEFHJK>."), "https://sink.example/e/ACDEFHJK>");
  // Punctuation goes from the end only.
  EXPECT_EQ(enrolcode::unwrap_paste(".ACDEFHJK."), ".ACDEFHJK");
  EXPECT_EQ(enrolcode::unwrap_paste(" \"()[]<>' "), "");
}

TEST(EnrolCode, Normalise) {
  struct Case {
    std::string text;
    Want want;
  };
  // Blanks and hyphens are dropped before counting, so "a-c-d-e-f-h-j-k" counts as 8. Characters
  // are checked before length: the last row has nine, but reports the bad one, with the invalid
  // byte shown as U+FFFD. A bad letter is reported in the case it was typed. A no-break space is
  // trimmed at the ends elsewhere but is refused inside a code.
  const Case cases[] = {
      {"ACDEFHJK", std::string("ACDEFHJK")},
      {" acde fhjk\t", std::string("ACDEFHJK")},
      {"a-c-d-e-f-h-j-k", std::string("ACDEFHJK")},
      {"", CodeError::empty()},
      {" \u2003 ", CodeError::empty()},
      {"- -", CodeError::empty()},
      {"A", CodeError::too_short(1)},
      {"ACDEFHJ", CodeError::too_short(7)},
      {"ACDEFHJKL", CodeError::too_long(9)},
      {"ACDEFHJO", CodeError::bad_character(U'O')},
      {"ACDEFHJo", CodeError::bad_character(U'o')},
      {"ACDE_FHJK", CodeError::bad_character(U'_')},
      {"ACDE\u00A0FHJK", CodeError::bad_character(U'\u00A0')},
      {"ACDEFHJK\xFF", CodeError::bad_character(U'\uFFFD')},
  };
  for (const Case& c : cases) EXPECT_EQ(show(enrolcode::normalise(c.text)), show(c.want)) << c.text;
}

TEST(EnrolCode, ExtractFindsTheCodeInAPaste) {
  struct Case {
    std::string pasted;
    Want want;
  };
  // Words with a character outside the alphabet break a run, which is why "is" and "2024" can
  // stand before a code. In "take the" the seven letters all belong to the alphabet, so the eighth
  // is the A of the code itself. After "/e/" the link decides: "ACD" there is too short even
  // though a full code follows. "ACDE-FHJK-L" gives its first two groups, while the unbroken
  // "ACDEFHJKL" is too long.
  const Case cases[] = {
      {"acde fhjk", std::string("ACDEFHJK")},
      {"Your code is ACDE-FHJK.", std::string("ACDEFHJK")},
      {"\u00BBACDE-FHJK\u00AB, valid for a day", std::string("ACDEFHJK")},
      {"code:ACDEFHJK", std::string("ACDEFHJK")},
      // Only alphabet letters before it: the run reaches 8 inside the code and is not taken.
      {"take the ACDEFHJK", CodeError::no_code()},
      {"https://sink.example/e/acde-fhjk?x=1", std::string("ACDEFHJK")},
      {"open https://sink.example/e/ACDE-FHJK/ now", std::string("ACDEFHJK")},
      {"https://sink.example/e/ACD#x ACDEFHJK", CodeError::too_short(3)},
      {"see /e/ACDE-FHJO", CodeError::bad_character(U'O')},
      {"ACDEFHJKL", CodeError::too_long(9)},
      {"ACDE-FHJK-L", std::string("ACDEFHJK")},
      {"ACDEFHJO", CodeError::bad_character(U'O')},
      {"acdefhjo", CodeError::bad_character(U'o')},
      {"hello world", CodeError::no_code()},
      {"", CodeError::empty()},
      {"\"'()[]", CodeError::empty()},
      {"A", CodeError::too_short(1)},
      {"code \u00E9ACDEFHJK", CodeError::no_code()},   // a letter of another script joins the word
      {"code \u0663ACDEFHJK", CodeError::no_code()},   // as does a digit of another script
      {"code ACDEFHJK\u00E9", CodeError::no_code()},
      {"code ACDEFHJK\u2014ok", std::string("ACDEFHJK")},
      {"2024 ACDE FHJK", std::string("ACDEFHJK")},
  };
  for (const Case& c : cases) EXPECT_EQ(show(enrolcode::extract(c.pasted)), show(c.want)) << c.pasted;
}
