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
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "tolvaran/model/json.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::fuzz {

// The targets are compiled together into a few fuzz programs (their sources in batches, which
// costs a fraction of one program per target); each target is reached through a link named
// fuzz_NAME, and the program runs the target its name gives (main.cpp).
using Entry = int (*)(const std::uint8_t* data, std::size_t size);
using Start = int (*)();
struct Target {
  Entry entry = nullptr;
  Start start = nullptr;  // once, before the first input (optional)
};
inline std::map<std::string_view, Target>& targets() {
  static std::map<std::string_view, Target> all;
  return all;
}
struct Registration {
  Registration(std::string_view name, Entry entry) { targets()[name].entry = entry; }
  Registration(std::string_view name, Start start) { targets()[name].start = start; }
};

// A target's entry, given each input as `data` and `size`:
//   TOLVARAN_FUZZ_TARGET(json) { ...; return 0; }
#define TOLVARAN_FUZZ_TARGET(name)                                                                 \
  static int tolvaran_fuzz_entry_##name(const std::uint8_t* data, std::size_t size);               \
  static const ::tolvaran::fuzz::Registration tolvaran_fuzz_entry_registered_##name{               \
      #name, ::tolvaran::fuzz::Entry{&tolvaran_fuzz_entry_##name}};                                \
  static int tolvaran_fuzz_entry_##name(const std::uint8_t* data, std::size_t size)

// What a target does once before its first input: TOLVARAN_FUZZ_START(json) { ...; return 0; }
#define TOLVARAN_FUZZ_START(name)                                                                  \
  static int tolvaran_fuzz_start_##name();                                                         \
  static const ::tolvaran::fuzz::Registration tolvaran_fuzz_start_registered_##name{               \
      #name, ::tolvaran::fuzz::Start{&tolvaran_fuzz_start_##name}};                                \
  static int tolvaran_fuzz_start_##name()

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A target of several readers: the input's first byte picks one (byte % N), which is handed the
// rest of the input, as text or as the bytes it takes.
template <class Input, std::size_t N>
void pick_reader(const std::array<void (*)(Input), N>& readers, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  if constexpr (std::same_as<Input, std::string_view>) readers[data[0] % N](text_of(data + 1, size - 1));
  else readers[data[0] % N](Input(data + 1, size - 1));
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
// sentence of the shared kinds (or of `own`, the starts of a reader's own sentences), in valid
// UTF-8.
inline void check_refusal(std::string_view text, const json::Error& e, std::span<const std::string_view> own = {}) {
  if (!utf8::valid(e.message)) fail("a refusal is not valid UTF-8", e.message);
  if (auto parsed = json::parse(text); !parsed) {
    if (parsed.error().message != e.message) fail("a record reader words a syntax error its own way", e.message);
    check_syntax_error(e);
    return;
  }
  auto starts = [&](std::string_view s) { return e.message.starts_with(s); };
  if (std::ranges::none_of(record_sentence_starts, starts) && std::ranges::none_of(own, starts)) {
    fail("a record refusal outside the shared sentences", e.message);
  }
}

// The probe plan's own refusals of an instrument list (wire/plan.cpp), which every answer that
// carries a plan shares.
inline constexpr std::array<std::string_view, 2> plan_sentence_starts{
    "data did not match any variant of untagged enum WireInstrument",
    "instrument entry of kind ",
};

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

// A record's own writer, for records that have one.
inline constexpr auto own_writer = [](const auto& record) { return record.to_json(); };

// A record judged by its rules (such as a plan's `validate`): it passes, or is refused with a
// sentence in valid UTF-8.
inline void check_judged(const std::expected<void, std::string>& judged) {
  if (!judged && (judged.error().empty() || !utf8::valid(judged.error()))) {
    fail("a rule refuses without a sentence in UTF-8", judged.error());
  }
}

// Sends every log line nowhere (each is still formatted): for readers that warn about what they
// skip. Called from a target's TOLVARAN_FUZZ_START.
inline void silence_log() { log::set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}); }

// Both oracles over one reader: `read` refuses `text` with a sentence of the shared kinds (or of
// `own`), or gives a record that round-trips through `write`. The reader's result, for further
// checks.
template <class Read, class Write>
auto check_reader(std::string_view text, Read read, Write write, std::span<const std::string_view> own = {}) {
  auto record = read(text);
  if (!record) {
    check_refusal(text, record.error(), own);
  } else {
    check_round_trip(*record, read, write);
  }
  return record;
}

// `json::read<T>`, as a value that can be passed.
template <class T>
inline constexpr auto read_as = [](std::string_view text) { return json::read<T>(text); };

}  // namespace tolvaran::fuzz
