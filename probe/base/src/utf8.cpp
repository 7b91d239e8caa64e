/*
 * Decodes, checks, repairs and reshapes UTF-8 text. `lead` and `scan` hold the rules for
 * well-formed sequences, and the rest builds on them: `next` decodes one character and moves the
 * caller's index, while `valid_length` only measures. A malformed part counts as one character and
 * decodes to the replacement character, so loops over damaged text still move forward. Functions
 * that return a string_view point into their input, which must outlive the result.
 */
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::utf8 {

namespace {

// For a lead byte: how many bytes its sequence has, and the range its second byte must lie in
// (which rules out overlong forms, surrogates and values past U+10FFFF). 0 for no lead byte.
struct Lead {
  std::size_t length;
  unsigned char lo;
  unsigned char hi;
};

Lead lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  // Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and everything from 0xF5 up cannot start a
  // sequence.
  return {0, 0, 0};
}

// How many bytes at `at` belong to the sequence: its full length when valid, else the length
// of its maximal invalid part (at least 1). `ok` tells which.
std::size_t scan(std::string_view s, std::size_t at, bool& ok) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  const Lead l = lead(b0);
  ok = false;
  if (l.length == 0) return 1;
  if (l.length == 1) {
    ok = true;
    return 1;
  }
  std::size_t i = 1;
  for (; i < l.length; ++i) {
    // Text that ends inside a sequence is one invalid part: a final E2 82 gives 2, so both bytes
    // share one replacement.
    if (at + i >= s.size()) return i;
    const auto b = static_cast<unsigned char>(s[at + i]);
    const unsigned char lo = i == 1 ? l.lo : 0x80;
    const unsigned char hi = i == 1 ? l.hi : 0xBF;
    // The offending byte is not counted, as it may start a character itself. For ED A0 80, A0 is
    // above the limit 0x9F, so the part is ED alone, and A0 and 80 then fail as lead bytes: three
    // parts in all.
    if (b < lo || b > hi) return i;
  }
  ok = true;
  return l.length;
}

}  // namespace

// `at` must be below `s.size()`, because `scan` reads that byte unchecked. It moves on by at least
// one.
char32_t next(std::string_view s, std::size_t& at) {
  bool ok = false;
  const std::size_t n = scan(s, at, ok);
  if (!ok) {
    at += n;
    return replacement;
  }
  const auto b0 = static_cast<unsigned char>(s[at]);
  // The mask strips the length bits from the lead byte, and each later byte adds six bits: E2 82
  // AC goes 0x2, 0x82, 0x20AC.
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  at += n;
  return cp;
}

// 0 means malformed, which no valid sequence can return. As with `next`, `at` must lie inside the
// text.
std::size_t valid_length(std::string_view s, std::size_t at) {
  bool ok = false;
  const std::size_t n = scan(s, at, ok);
  return ok ? n : 0;
}

// Encodes `cp` without checking it, so callers must pass a Unicode scalar value, as `next`
// returns. U+20AC takes the three-byte branch and gives E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = valid_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Copies valid sequences byte for byte and puts one replacement in place of each maximal invalid
// part, so valid input comes back unchanged.
std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool ok = false;
    const std::size_t n = scan(s, i, ok);
    if (ok) out.append(s.substr(i, n));
    else out.append(replacement_text);
    i += n;
  }
  return out;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  // Past this return `max_bytes` is below the size, so reading `s[end]` stays in range. With `a`
  // followed by E2 82 AC and a limit of 3, `end` steps from 3 to 1 and only `a` is left.
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Counts code points, not bytes or displayed characters; a malformed part counts as one. Shorter
// text comes back whole.
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < s.size(); ++n) next(s, at);
  return s.substr(0, at);
}

// The code points with Unicode's White_Space property, which leaves out the zero width space
// U+200B.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t at = start;
    const bool ok = valid_length(s, start) != 0;
    const char32_t c = next(s, at);
    if (!ok || !is_space(c)) break;
    start = at;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    const std::size_t n = valid_length(s, at);
    std::size_t after = at;
    const char32_t c = next(s, after);
    // `at + n != end` catches stray continuation bytes after a whole character: for `a`, a space
    // and 0x80, the step back lands on the space, whose length 1 does not reach `end`, so nothing
    // is trimmed.
    if (n == 0 || at + n != end || !is_space(c)) break;
    end = at;
  }
  return s.substr(start, end - start);
}

std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    const char32_t c = next(s, at);
    // Each control character becomes its own space, so CR LF gives two. Malformed parts come out
    // as the replacement character.
    append(out, is_control(c) ? U' ' : c);
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t at = 0; at < s.size();) {
    // `next` moves `at`, so the start is kept to hand the character's source bytes on with its
    // decoded value.
    const std::size_t from = at;
    const char32_t c = next(s, at);
    append_escaped(out, c, U'"', is_control, s.substr(from, at - from));
  }
  out += '"';
  return out;
}

std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder is found at every position without moving `at`, so the loop below would
  // never end.
  if (placeholder.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(placeholder); hit != std::string_view::npos; hit = text.find(placeholder, at)) {
    out.append(text.substr(at, hit - at));
    out.append(value);
    // The search goes on in `text` after the hit, so a placeholder inside `value` is not filled
    // again.
    at = hit + placeholder.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tolvaran::utf8
