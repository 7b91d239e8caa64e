/*
 * Reads and writes the daemon's small JSON records. Most pass straight through the shared record
 * reader and writer. `Departed` also checks its word against the gasp kinds, and `SameNetwork` is
 * decoded by hand because its JSON is a bare list of pairs.
 */
#include "tolvaran/core/record/daemon_meta.hpp"

namespace tolvaran::daemon_meta {

namespace {
// Serves only the error message; acceptance is decided by `away::gasp_kind_of`. A new kind needs
// its word in both places, or the message lists the wrong choices.
constexpr std::array<std::string_view, 3> why_words{"sleep", "shutdown", "agent-stop"};
}  // namespace

// An empty result means the word is accepted.
std::optional<json::Error> Departed::json_check(const Departed& d) {
  if (!away::gasp_kind_of(d.why)) return json::unknown_variant(d.why, std::span<const std::string_view>(why_words));
  return std::nullopt;
}

// A word that names no gasp kind counts as agent_stop, so callers get a kind even from a record
// that would not pass `json_check`.
away::GaspKind Departed::kind() const { return away::gasp_kind_of(why).value_or(away::GaspKind::agent_stop); }

json::Result<std::vector<Told>> Told::read_list(std::string_view text) { return json::read<std::vector<Told>>(text); }

std::string Told::list_to_json(const std::vector<Told>& list) { return json::to_string(list); }

// Accepts an array whose items are arrays of exactly two elements. The first item of another
// shape, such as one with three elements, ends the reading with an error, and no partial list is
// returned. An empty array gives no pairs.
json::Result<SameNetwork> SameNetwork::from_json(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  SameNetwork out;
  out.pairs.reserve(v.items().size());
  for (const json::Value& item : v.items()) {
    if (!item.is_array()) return std::unexpected(json::invalid_type(item, "a tuple of size 2"));
    if (item.items().size() != 2) {
      return std::unexpected(json::invalid_length(item.items().size(), "a tuple of size 2", item.pos()));
    }
    Pair pair;
    for (std::size_t i = 0; i < 2; ++i) {
      if (auto e = json::decode(item.items()[i], pair[i])) return std::unexpected(std::move(*e));
    }
    out.pairs.push_back(std::move(pair));
  }
  return out;
}

json::Result<SameNetwork> SameNetwork::read(std::string_view text) {
  const json::Value v = TOLVARAN_TRY(json::parse(text));
  return from_json(v);
}

// Writes the list itself with no object around it, the shape `from_json` expects.
std::string SameNetwork::to_json() const { return json::to_string(pairs); }

json::Result<Departed> Departed::from_json(const json::Value& v) { return json::read_record<Departed>(v); }
json::Result<Departed> Departed::read(std::string_view text) { return json::read<Departed>(text); }
std::string Departed::to_json() const { return json::to_string(*this); }
json::Result<NoticeSettings> NoticeSettings::from_json(const json::Value& v) { return json::read_record<NoticeSettings>(v); }
json::Result<NoticeSettings> NoticeSettings::read(std::string_view text) { return json::read<NoticeSettings>(text); }
std::string NoticeSettings::to_json() const { return json::to_string(*this); }
json::Result<Told> Told::from_json(const json::Value& v) { return json::read_record<Told>(v); }

}  // namespace tolvaran::daemon_meta
