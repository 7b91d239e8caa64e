// UTF-8 helpers shared by every module that turns outside bytes into text.
//
// Invalid input is replaced the way the Unicode standard recommends (and most decoders do):
// each maximal part of a sequence that cannot be completed becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaran::utf8 {

inline constexpr char32_t replacement = 0xFFFD;
inline constexpr std::string_view replacement_text = "\xEF\xBF\xBD";

// Decodes the character at `at` and moves `at` past it; an invalid sequence gives U+FFFD and
// moves past its maximal invalid part (at least one byte). `at` must be below s.size().
char32_t next(std::string_view s, std::size_t& at);

// The length of the valid sequence at `at`, or 0 when the bytes there start none.
std::size_t valid_length(std::string_view s, std::size_t at);

// Appends the UTF-8 bytes of one code point.
void append(std::string& out, char32_t cp);

bool valid(std::string_view s);

// `s` as valid UTF-8, each maximal invalid part replaced by U+FFFD.
std::string lossy(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not split a character.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

// The first `count` characters of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t count);

// Unicode's White_Space property.
bool is_space(char32_t c);

// The text without Unicode white space at either end (invalid bytes are not white space).
std::string_view trim(std::string_view s);

}  // namespace tolvaran::utf8
