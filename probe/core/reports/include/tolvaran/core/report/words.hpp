// The report's words: every sentence of a report file's summary comes from the built-in table
// spec/report-words.json (for each fault a line for the customer and a headline for the
// provider's support agent, evidence lines, what to check, what to ask, and the caveats), so no
// sentence lives in code. The code only picks lines and fills their placeholders with figures.
//
// Placeholders: "{name}" is replaced by the figure text `name`; "{noun:name}" by the singular of
// `noun` when the figure number `name` is exactly 1, else its plural. A placeholder without a
// value becomes an em dash and marks the line as missing a figure. Braces have no escape.
//
// Both built-in tables this file reads (the report words and the captive short sentence of
// spec/verdict.json) are parsed once per process, at first use, and are read-only afterwards; a
// built-in table that does not read stops the program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/model/json.hpp"

namespace tolvaran::reportfile {

// The thresholds of the fault reading.
struct Rules {
  std::uint32_t min_measured_minutes = 0;  // fewest read minutes for any fault but unknown
  double min_measured_share = 0.0;         // least share of the window that must be read
  double context_share = 0.0;              // share of read minutes that makes phone, tunnel or machine
  std::int64_t outage_min_s = 0;           // outage time from which an outage fault is read
  std::int32_t weak_dbm = 0;               // a Wi-Fi signal below this is weak
  std::int32_t fair_dbm = 0;               // below this, and not weak, fair
  std::uint64_t evidence_max = 0;          // most evidence lines in one summary

  static constexpr auto json_fields() {
    using T = Rules;
    return json::fields<T>("struct Rules", json::field("min_measured_minutes", &T::min_measured_minutes),
                           json::field("min_measured_share", &T::min_measured_share),
                           json::field("context_share", &T::context_share),
                           json::field("outage_min_s", &T::outage_min_s), json::field("weak_dbm", &T::weak_dbm),
                           json::field("fair_dbm", &T::fair_dbm), json::field("evidence_max", &T::evidence_max));
  }
  friend bool operator==(const Rules&, const Rules&) = default;
};

// One sentence with placeholders, used only while its condition holds (always without one).
struct Line {
  std::string text;
  std::optional<std::string> when;

  static constexpr auto json_fields() {
    return json::fields<Line>("struct Line", json::field("text", &Line::text), json::omit_if_none("when", &Line::when));
  }
  friend bool operator==(const Line&, const Line&) = default;
};

// The words of one fault.
struct FaultWords {
  std::string customer;
  std::string headline;
  std::optional<std::string> headline_slow;  // instead of `headline` when slowness decided
  std::vector<std::string> evidence;         // evidence keys, in the order their lines appear
  std::vector<Line> check;
  std::vector<Line> ask;

  static constexpr auto json_fields() {
    using T = FaultWords;
    return json::fields<T>("struct FaultWords", json::field("customer", &T::customer),
                           json::field("headline", &T::headline), json::omit_if_none("headline_slow", &T::headline_slow),
                           json::field("evidence", &T::evidence), json::field("check", &T::check),
                           json::field("ask", &T::ask));
  }
  friend bool operator==(const FaultWords&, const FaultWords&) = default;
};

// The caveats in the order the table lists them, every entry kept, a repeated key included.
struct CaveatEntries {
  std::vector<std::pair<std::string, Line>> entries;

  static json::Result<CaveatEntries> from_json(const json::Value& v);
  void write_json(json::Writer& w) const;
  friend bool operator==(const CaveatEntries&, const CaveatEntries&) = default;
};

// The whole table. Keys it does not list (the editors' notes) are skipped; a listed key given
// twice in one record makes the table unreadable. In `plurals`, `faults` and `evidence` a
// repeated key keeps its later entry.
struct Words {
  std::string version;
  Rules rules;
  std::map<std::string, std::vector<std::string>> plurals;  // singular, plural
  std::map<std::string, FaultWords> faults;  // by fault word
  std::map<std::string, Line> evidence;
  CaveatEntries caveats;

  static constexpr auto json_fields() {
    using T = Words;
    return json::fields<T>("struct Words", json::field("version", &T::version), json::field("rules", &T::rules),
                           json::field("plurals", &T::plurals), json::field("faults", &T::faults),
                           json::field("evidence", &T::evidence), json::field("caveats", &T::caveats));
  }
  static json::Result<Words> read(std::string_view text);
  static json::Result<Words> from_json(const json::Value& v);
  std::string to_json() const;
  friend bool operator==(const Words&, const Words&) = default;
};

// The one string the report takes from the verdict rulebook: the short sentence for a network
// behind a sign-in page. Every other key of the rulebook and of `sentences_short` is skipped.
struct CaptiveShort {
  struct SentencesShort {
    std::string captive;
    static constexpr auto json_fields() {
      return json::fields<SentencesShort>("struct SentencesShort", json::field("captive", &SentencesShort::captive));
    }
    friend bool operator==(const SentencesShort&, const SentencesShort&) = default;
  };
  SentencesShort sentences_short;

  static constexpr auto json_fields() {
    return json::fields<CaptiveShort>("struct CaptiveShort",
                                      json::field("sentences_short", &CaptiveShort::sentences_short));
  }
  static json::Result<CaptiveShort> read(std::string_view text);
  friend bool operator==(const CaptiveShort&, const CaptiveShort&) = default;
};

// The built-in report words, parsed at the first call (once, even when threads ask at once);
// stops the program with "spec/report-words.json is valid: " and the reader's error when the
// built-in text does not read.
const Words& words();
// The captive short sentence of the built-in verdict rulebook, parsed once likewise; stops the
// program with "spec/verdict.json parses: " and the reader's error.
const std::string& captive_short();
// How many times this process has parsed each table (0 or 1), for tests.
int words_parse_count();
int captive_short_parse_count();

// Reads a table text, or stops the program as `words` does.
Words read_words_or_stop(std::string_view text);

// Named truth values set once per report; a name that is not set counts as false.
using Conditions = std::map<std::string, bool, std::less<>>;

// What filling and selecting work on.
struct FillContext {
  const Words* words = nullptr;  // for `plurals`; none: every noun placeholder is missing
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, double, std::less<>> numbers;  // which the plural forms count
  // Some filled line spoke of the path past the router (used a figure named "wan_…"). Set by
  // the caller and by `say`; nothing clears it.
  bool past_router = false;
};

struct Filled {
  std::string text;
  bool missing = false;      // some placeholder had no value and shows an em dash
  bool past_router = false;  // some placeholder named a figure beginning with "wan_"
  friend bool operator==(const Filled&, const Filled&) = default;
};

// Fills one template; reads the context's texts, numbers and plurals and changes nothing.
Filled fill(std::string_view text, const FillContext& context);

// The lines whose condition holds (a line without `when` always), filled in list order; a line
// missing a figure is kept with its em dash. Ors each fill's past-the-router flag into the context.
std::vector<std::string> say(std::span<const Line> lines, const Conditions& conditions, FillContext& context);
// The same over the caveats: an entry's condition is its `when`, or its own key without one.
std::vector<std::string> say(const CaveatEntries& caveats, const Conditions& conditions, FillContext& context);

}  // namespace tolvaran::reportfile
