// Enrolment codes: the short code a provider gives a person to enrol this computer with its
// sink, or a link that carries it. People paste it from mails, chats and web pages with quotes,
// brackets, punctuation, blanks, dashes and lower case around it, or paste the whole link or
// sentence; this module finds the code in such a paste, puts it in its normal form, shows it in
// groups for reading, and words every way a paste can fail as a fragment that tells the person
// what to type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvaran::enrolcode {

// The characters a code is made of, in this order: the upper-case letters without B, G, I, O, S,
// V and Z, and the digits 2 to 9.
inline constexpr std::string_view ALPHABET = "ACDEFHJKLMNPQRTUWXY23456789";
// A code is exactly this many characters of the alphabet, kept in upper case without separators.
inline constexpr std::size_t LENGTH = 8;

// Why a text holds no code. `text()` is a fragment without a capital or a full stop; callers put
// it into their own sentences.
struct CodeError {
  enum class Kind : std::uint8_t { empty, too_short, too_long, bad_character, no_code };
  Kind kind = Kind::empty;
  std::size_t count = 0;   // code characters, for too_short and too_long
  char32_t character = 0;  // as written, for bad_character

  static CodeError empty() { return {Kind::empty}; }
  static CodeError too_short(std::size_t n) { return {Kind::too_short, n}; }
  static CodeError too_long(std::size_t n) { return {Kind::too_long, n}; }
  static CodeError bad_character(char32_t c) { return {Kind::bad_character, 0, c}; }
  static CodeError no_code() { return {Kind::no_code}; }

  // "enter the 8-character code, XXXX-XXXX", "that is 9 characters of 8: a code is XXXX-XXXX",
  // "'O' is not a code character; codes use only ACDEFHJKLMNPQRTUWXY23456789", …
  std::string text() const;

  friend bool operator==(const CodeError&, const CodeError&) = default;
};

// The paste without its wrapping: white space, then quotes and brackets at both ends, then
// sentence punctuation at the end, each followed by white space.
std::string_view unwrap_paste(std::string_view text);

// The code in `text` when the whole text, separators ("-" and the space) and lower case aside,
// is one: 8 characters of the alphabet.
std::expected<std::string, CodeError> normalise(std::string_view text);

// The code in a paste: the whole paste, else the segment after "/e/" of a link, else the first
// code standing as a word of its own.
std::expected<std::string, CodeError> extract(std::string_view pasted);

// The text with "-" after every fourth character: ACDE-FHJK.
std::string display(std::string_view code);

// How a code looks: XXXX-XXXX.
std::string shape();

}  // namespace tolvaran::enrolcode
