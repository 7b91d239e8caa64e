// Speed figures and the words for a speed check that gave none.
//
// The speed check turns its streams into rates here; the tray, the verdict sentences and the
// panel quote a rate with `quote` and, under a speed without a figure, say why the newest check
// failed with `failure_words` (the built-in table spec/check-failures.json, parsed once per
// process).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::figures {

// One download or upload stream of a speed check.
struct StreamResult {
  std::uint64_t bytes = 0;  // bytes the stream moved
  double started = 0.0;     // seconds on the check's own clock, the same origin for all its streams
  double ended = 0.0;

  friend bool operator==(const StreamResult&, const StreamResult&) = default;
};

// The rate of parallel streams together, Mbit/s, not rounded: all their bytes over the span
// from the first start to the last end (so streams that overlap only partly count as parallel
// for the whole span). Empty without streams, without bytes, or without a span above 0.
std::optional<double> aggregate_mbps(std::span<const StreamResult> streams);

// The median of some rates (the middle value, or the mean of the two middle ones), not rounded;
// empty for an empty list.
std::optional<double> median_of(std::span<const double> values);

// A rate as short text: 1 decimal below 10, none from 10, rounded half to even on the exact
// value (9.96 gives "10.0", 12.5 gives "12", 250.49 gives "250").
std::string quote(double x);

// The sentence that says why the speed check with this failure text ("down:timeout",
// "up:http-429") has no figure: the word's own sentence, the `http` one for an HTTP status
// without its own, else the `other` one. Empty when the text is not a direction ("down" or
// "up"), a colon and a word.
std::optional<std::string> failure_words(std::string_view failure);

// The table text: only "words" is read (required, once; an object of sentences by failure word);
// other top-level keys are the maintainers' and are skipped.
struct CheckFailures {
  std::map<std::string, std::string> words;

  static constexpr auto json_fields() {
    return json::fields<CheckFailures>("struct CheckFailures", json::field("words", &CheckFailures::words));
  }
  static json::Result<CheckFailures> read(std::string_view text);
  friend bool operator==(const CheckFailures&, const CheckFailures&) = default;
};

// Reads a built-in table text, or stops the program with "spec/check-failures.json: " and the
// reader's error: the table is part of the program, so a table that does not read is a fault of
// the build, with no fallback.
CheckFailures read_check_failures_or_stop(std::string_view text);

// The process-wide table, parsed from the built-in text at the first call (exactly once, even
// when several threads ask at once).
const CheckFailures& check_failures_spec();

// How many times this process has parsed the built-in table (0 or 1), for tests.
int check_failures_parse_count();

}  // namespace tolvaran::figures
