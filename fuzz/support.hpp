// What every fuzz target shares: the input as text, a stop that names the broken promise, and
// the two oracles of a strict reader.
//
// A reader either refuses with one of the shared sentences or gives a record; a record it gives
// is written, read back to an equal record and written again to the very same bytes.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/utf8.hpp"

namespace tolvaran::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run, so libFuzzer keeps the input as a finding.
[[noreturn]] inline void fail(std::string_view promise, std::string_view detail = {}) {
  std::fprintf(stderr, "oracle: %.*s\n", static_cast<int>(promise.size()), promise.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Every sentence the reader gives for text that is not one JSON document.
inline constexpr std::array<std::string_view, 18> syntax_sentences{
    "a byte-order mark is not allowed",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "EOF while parsing an object",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected `:`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "invalid unicode code point",
    "key must be a string",
    "number out of range",
    "recursion limit exceeded",
    "trailing characters",
};

// How every refusal of a record reader that is not a syntax error begins.
inline constexpr std::array<std::string_view, 7> record_sentence_starts{
    "invalid type: ",    "invalid value: ", "invalid length ", "duplicate field `",
    "missing field `",   "unknown field `", "unknown variant `",
};

// A syntax error is one of the reader's own sentences (never the JSON library's, which echo the
// text they read) at a known place.
inline void check_syntax_error(const json::Error& e) {
  if (std::ranges::find(syntax_sentences, e.message) == syntax_sentences.end()) {
    fail("a syntax error outside the reader's sentences", e.message);
  }
  if (!e.pos.known()) fail("a syntax error without its place", e.message);
}

// A record reader's refusal of `text`: the syntax error of the text when it is not JSON, else a
// sentence of the shared kinds, in valid UTF-8.
inline void check_refusal(std::string_view text, const json::Error& e) {
  if (!utf8::valid(e.message)) fail("a refusal is not valid UTF-8", e.message);
  if (auto parsed = json::parse(text); !parsed) {
    if (parsed.error().message != e.message) fail("a record reader words a syntax error its own way", e.message);
    check_syntax_error(e);
    return;
  }
  if (std::ranges::none_of(record_sentence_starts, [&](std::string_view s) { return e.message.starts_with(s); })) {
    fail("a record refusal outside the shared sentences", e.message);
  }
}

// An accepted record, written by `write`, reads back through `read` to an equal record (when
// the record can be compared) that writes the same bytes.
template <class T, class Read, class Write>
void check_round_trip(const T& record, Read read, Write write) {
  const std::string once = write(record);
  auto again = read(once);
  if (!again) fail("a written record does not read back", again.error().text() + "\n  " + once);
  if constexpr (std::equality_comparable<T>) {
    if (!(*again == record)) fail("a written record reads back as another record", once);
  }
  const std::string twice = write(*again);
  if (twice != once) fail("a record read back writes other bytes", once + "\n  " + twice);
}

// The compact writer every stored or sent record uses.
inline constexpr auto compact = [](const auto& record) { return json::to_string(record); };

}  // namespace tolvaran::fuzz
