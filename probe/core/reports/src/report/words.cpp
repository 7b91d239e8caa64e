/*
 * Turns sentence templates into the lines a report says. say() keeps the lines whose condition
 * holds and passes each to fill(), which replaces the placeholders in braces with texts or noun
 * forms from the context. The templates and plural forms come from two built-in JSON tables
 * reached through words() and captive_short(). While saying lines, the context also gathers
 * whether one of them spoke of the path past the router, so the same context should be passed to
 * every say() call that makes up one reading.
 */
#include "tolvaran/core/report/words.hpp"

#include "tolvaran/model/builtin.hpp"

namespace tolvaran::reportfile {

namespace {

constexpr std::string_view log_target = "tolvaran_core::reportfile";
constexpr std::string_view words_prefix = "spec/report-words.json is valid: ";

// constinit demands constant initialisation, so static initialisers in other files cannot find
// these tables unconstructed.
constinit builtin::Table<Words> words_table{"report-words.json", words_prefix, log_target};
constinit builtin::Table<CaptiveShort> captive_table{"verdict.json", "spec/verdict.json parses: ", log_target};

constexpr std::string_view em_dash = "\u2014";

// A condition nobody set counts as false.
bool holds(const Conditions& conditions, std::string_view name) {
  const auto it = conditions.find(name);
  return it != conditions.end() && it->second;
}

}  // namespace

// Entries go into a list in member order, and that is the order in which the caveats are later
// said. One line that fails to decode fails the whole read.
json::Result<CaveatEntries> CaveatEntries::from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  CaveatEntries out;
  out.entries.reserve(v.members().size());
  for (const json::Member& m : v.members()) {
    Line line;
    if (auto e = json::decode(*m.value, line)) return std::unexpected(std::move(*e));
    out.entries.emplace_back(m.key, std::move(line));
  }
  return out;
}

void CaveatEntries::write_json(json::Writer& w) const {
  w.begin_object();
  for (const auto& [key, line] : entries) w.field(key, line);
  w.end_object();
}

const Words& words() { return words_table.get(); }

const std::string& captive_short() { return captive_table.get().sentences_short.captive; }

int words_parse_count() { return words_table.parse_count(); }

int captive_short_parse_count() { return captive_table.parse_count(); }

Words read_words_or_stop(std::string_view text) {
  return builtin::read_or_stop<Words>(text, words_prefix, log_target);
}

// "{name}" takes a ready text; "{noun:name}" takes the number `name` and picks the noun's form by
// it. With the number 1 the first form is used, with 0, 1.5 or 2 the second. What cannot be filled
// becomes a dash and sets `missing`.
Filled fill(std::string_view text, const FillContext& context) {
  Filled out;
  out.text.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) {
      out.text.append(text.substr(at));
      return out;
    }
    out.text.append(text.substr(at, open - at));
    const std::size_t close = text.find('}', open + 1);
    // An opening brace that is never closed is kept as plain text, together with all that follows
    // it, and does not set `missing`.
    if (close == std::string_view::npos) {
      out.text.append(text.substr(open));
      return out;
    }
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    const std::size_t colon = inside.find(':');
    const bool noun_form = colon != std::string_view::npos;
    const std::string_view name = noun_form ? inside.substr(colon + 1) : inside;
    // Said whether or not the figure has a value: the line speaks of the path past the router.
    if (name.starts_with("wan_")) out.past_router = true;

    bool placed = false;
    if (!noun_form) {
      if (const auto it = context.texts.find(name); it != context.texts.end()) {
        out.text.append(it->second);
        placed = true;
      }
    } else if (const auto n = context.numbers.find(name); n != context.numbers.end() && context.words != nullptr) {
      const auto forms = context.words->plurals.find(std::string(inside.substr(0, colon)));
      // Exactly two forms are required before indexing; any other count leaves the placeholder
      // unfilled.
      if (forms != context.words->plurals.end() && forms->second.size() == 2) {
        out.text.append(n->second == 1.0 ? forms->second[0] : forms->second[1]);
        placed = true;
      }
    }
    if (!placed) {
      out.text.append(em_dash);
      out.missing = true;
    }
    // Scanning resumes after the closing brace, so inserted text is never searched for
    // placeholders.
    at = close + 1;
  }
}

std::vector<std::string> say(std::span<const Line> lines, const Conditions& conditions, FillContext& context) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    // A line with no condition is always said.
    if (line.when.has_value() && !holds(conditions, *line.when)) continue;
    Filled filled = fill(line.text, context);
    context.past_router = context.past_router || filled.past_router;
    out.push_back(std::move(filled.text));
  }
  return out;
}

std::vector<std::string> say(const CaveatEntries& caveats, const Conditions& conditions, FillContext& context) {
  std::vector<std::string> out;
  for (const auto& [key, line] : caveats.entries) {
    // A caveat without its own condition uses its key as the condition name, so here every entry
    // depends on one.
    if (!holds(conditions, line.when.value_or(key))) continue;
    Filled filled = fill(line.text, context);
    context.past_router = context.past_router || filled.past_router;
    out.push_back(std::move(filled.text));
  }
  return out;
}

json::Result<Words> Words::read(std::string_view text) { return json::read<Words>(text); }
json::Result<Words> Words::from_json(const json::Value& v) { return json::read_record<Words>(v); }
std::string Words::to_json() const { return json::to_string(*this); }
json::Result<CaptiveShort> CaptiveShort::read(std::string_view text) { return json::read<CaptiveShort>(text); }

}  // namespace tolvaran::reportfile
