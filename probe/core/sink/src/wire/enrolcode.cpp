/*
 * Turns what a person typed or pasted into a bare enrolment code, and codes back into dashed
 * groups for display. extract strips the wrapping, then tries the whole text as a code, the part
 * after "/e/" in a link, and last a code standing among other words. All of these end in walk,
 * which drops separators, raises letters to upper case and checks alphabet and length. Failures
 * come back as a CodeError, whose text() gives the sentence to show.
 */
#include "tolvaran/core/wire/enrolcode.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::enrolcode {

namespace {

char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// The range test must come before the cast, which would fold a higher code point onto an ASCII
// one: U+0141 would turn into 'A'.
bool in_alphabet(char32_t c) { return c < 0x80 && ALPHABET.find(static_cast<char>(c)) != std::string_view::npos; }

bool separator(char32_t c) { return c == '-' || c == ' '; }

// Characters a person would not see for what they are: shown as escapes.
bool invisible(char32_t c) {
  return utf8::is_control(c) || (c != ' ' && utf8::is_space(c)) || (c >= 0x0300 && c <= 0x036F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// The character between single quotes with the escapes of a character literal.
std::string char_literal(char32_t c) {
  std::string out = "'";
  std::string raw;
  utf8::append(raw, c);
  utf8::append_escaped(out, c, U'\'', invisible, raw);
  out += '\'';
  return out;
}

// The characters of a text (an invalid sequence is one U+FFFD).
std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) out.push_back(utf8::next(s, at));
  return out;
}

bool has_space(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (utf8::is_space(utf8::next(s, at))) return true;
  }
  return false;
}

// The end is trimmed in either case; `front` only adds the start. A text made wholly of characters
// from the set becomes empty.
std::string_view trim_any(std::string_view s, std::string_view set, bool front) {
  if (front) {
    const std::size_t from = s.find_first_not_of(set);
    s.remove_prefix(from == std::string_view::npos ? s.size() : from);
  }
  const std::size_t last = s.find_last_not_of(set);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// The code made of the given characters, as `normalise` takes them after trimming.
std::expected<std::string, CodeError> walk(const std::vector<char32_t>& chars) {
  std::string code;
  std::size_t kept = 0;
  for (char32_t c : chars) {
    if (separator(c)) continue;
    const char32_t up = ascii_upper(c);
    // The error holds the character as it was typed, not its upper-case form, so the message shows
    // what the person entered.
    if (!in_alphabet(up)) return std::unexpected(CodeError::bad_character(c));
    // Only the first few are kept: the count is what matters past the code's length.
    if (++kept <= LENGTH + 1) code.push_back(static_cast<char>(up));
  }
  if (kept == 0) return std::unexpected(CodeError::empty());
  if (kept < LENGTH) return std::unexpected(CodeError::too_short(kept));
  if (kept > LENGTH) return std::unexpected(CodeError::too_long(kept));
  return code;
}

// The first code in the text standing as a word of its own.
std::optional<std::string> search(const std::vector<char32_t>& chars) {
  const std::size_t n = chars.size();
  std::size_t i = 0;
  while (i < n) {
    if (!in_alphabet(ascii_upper(chars[i]))) {
      ++i;
      continue;
    }
    // Any letter or digit before the start counts, even one outside the alphabet, so the tail of a
    // longer word is not taken for a code.
    if (i > 0 && utf8::is_letter_or_number(chars[i - 1])) {
      // The start is inside a word: go on after that word.
      while (i < n && utf8::is_letter_or_number(chars[i])) ++i;
      continue;
    }
    std::size_t j = i;
    std::size_t counted = 0;
    while (j < n && counted < LENGTH) {
      if (in_alphabet(ascii_upper(chars[j]))) ++counted;
      else if (!separator(chars[j])) break;
      ++j;
    }
    // LENGTH characters followed by another letter or digit are the start of something longer, not
    // a code.
    if (counted == LENGTH && (j == n || !utf8::is_letter_or_number(chars[j]))) {
      // The slice holds exactly LENGTH code characters and otherwise separators, so walk only has
      // to fold the case and drop the separators.
      if (auto code = walk(std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(i),
                                                 chars.begin() + static_cast<std::ptrdiff_t>(j))))
        return std::move(*code);
    }
    // Going on from j is enough: if the run was cut off inside a word, the test on the preceding
    // character skips the rest of that word.
    i = std::max(i + 1, j);
  }
  return std::nullopt;
}

}  // namespace

std::string CodeError::text() const {
  switch (kind) {
    case Kind::empty:
      return fmt::format("enter the {}-character code, {}", LENGTH, shape());
    case Kind::too_short:
      return fmt::format("that is {} character{} of {}: a code is {}", count, count == 1 ? "" : "s", LENGTH, shape());
    case Kind::too_long:
      return fmt::format("that is {} characters of {}: a code is {}", count, LENGTH, shape());
    case Kind::bad_character:
      return fmt::format("{} is not a code character; codes use only {}", char_literal(character), ALPHABET);
    case Kind::no_code:
      return fmt::format("no code in that: paste the whole link, or the {} characters {}", LENGTH, shape());
  }
  return {};
}

std::string_view unwrap_paste(std::string_view text) {
  std::string_view s = utf8::trim(text);
  // Brackets and quotes go from both ends before sentence marks go from the end, so "(CODE.)"
  // becomes "CODE." and then "CODE".
  s = trim_any(s, "'\"<>()[]", true);
  s = utf8::trim(s);
  s = trim_any(s, ".,;:!?", false);
  return utf8::trim(s);
}

std::expected<std::string, CodeError> normalise(std::string_view text) {
  const std::string_view s = utf8::trim(text);
  if (s.empty()) return std::unexpected(CodeError::empty());
  return walk(chars_of(s));
}

std::expected<std::string, CodeError> extract(std::string_view pasted) {
  const std::string_view text = unwrap_paste(pasted);
  if (text.empty()) return std::unexpected(CodeError::empty());
  if (auto code = normalise(text)) return code;

  if (const std::size_t link = text.find("/e/"); link != std::string_view::npos) {
    std::string_view segment = text.substr(link + 3);
    segment = segment.substr(0, std::min(segment.find_first_of("/?# '\""), segment.size()));
    return normalise(segment);
  }

  if (auto code = search(chars_of(text))) return std::move(*code);

  auto whole = normalise(text);
  if (whole) return whole;
  // Several words, or separators alone such as "---", get the general advice. A single word keeps
  // its exact error, for example that it is too short.
  if (whole.error().kind == CodeError::Kind::empty || has_space(text)) return std::unexpected(CodeError::no_code());
  return whole;
}

std::string display(std::string_view code) {
  std::string out;
  out.reserve(code.size() + code.size() / 4);
  std::size_t position = 0;
  // Counts characters, not bytes, and puts a dash before each fourth one after the first:
  // "ABCDEFGH" becomes "ABCD-EFGH". A dash already in the text would be counted as a character, so
  // pass a normalised code.
  for (std::size_t at = 0; at < code.size(); ++position) {
    const std::size_t from = at;
    utf8::next(code, at);
    if (position != 0 && position % 4 == 0) out += '-';
    out.append(code.substr(from, at - from));
  }
  return out;
}

std::string shape() { return display(std::string(LENGTH, 'X')); }

}  // namespace tolvaran::enrolcode
