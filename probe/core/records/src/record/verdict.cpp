/*
 * Reads the verdict rules from JSON into typed sections and gives the program one shared copy of
 * the built-in ones. The section types go through `read_section`, which makes sure an error
 * carries a position. `read` hands a failure back to its caller, while `rules` serves the copy
 * held by `table`. `TitleBody` stands apart, as it is a two-element array in JSON and not an
 * object with keys.
 */
#include "tolvaran/core/record/verdict.hpp"

#include <array>
#include <utility>

#include "tolvaran/model/builtin.hpp"
#include "tolvaran/base/expected.hpp"

namespace tolvaran::verdict {

namespace {

// Shared by `table` and `read_builtin_or_stop`, so a change here reaches both.
constexpr std::string_view prefix = "spec/verdict.json is valid: ";
constexpr std::string_view log_target = "tolvaran_core::verdict";

// `constinit` has the compiler prove that this needs no run-time initialisation, so `rules` can be
// called from another file's static initialiser without depending on link order.
constinit builtin::Table<VerdictSpec> table{"verdict.json", prefix, log_target};

// Reads one section; a key it misses is placed at the section's opening brace, so the error
// names the key, the line and the column.
template <class T>
json::Result<T> read_section(const json::Value& v) {
  auto r = json::read_record<T>(v);
  // Only an unknown position is filled in, so an error already placed deeper in the text keeps its
  // more exact place.
  if (!r && !r.error().pos.known()) r.error().pos = v.pos();
  return r;
}

}  // namespace

json::Result<Dominance> Dominance::from_json(const json::Value& v) { return read_section<Dominance>(v); }
json::Result<MenuBudget> MenuBudget::from_json(const json::Value& v) { return read_section<MenuBudget>(v); }
json::Result<Sentences> Sentences::from_json(const json::Value& v) { return read_section<Sentences>(v); }
json::Result<ShortSentences> ShortSentences::from_json(const json::Value& v) {
  return read_section<ShortSentences>(v);
}
json::Result<RouteTemplates> RouteTemplates::from_json(const json::Value& v) {
  return read_section<RouteTemplates>(v);
}
json::Result<EventWords> EventWords::from_json(const json::Value& v) { return read_section<EventWords>(v); }
json::Result<SparkSpec> SparkSpec::from_json(const json::Value& v) { return read_section<SparkSpec>(v); }
json::Result<ChecksPaused> ChecksPaused::from_json(const json::Value& v) { return read_section<ChecksPaused>(v); }
json::Result<EventDetail> EventDetail::from_json(const json::Value& v) { return read_section<EventDetail>(v); }
json::Result<NoticeForm> NoticeForm::from_json(const json::Value& v) { return read_section<NoticeForm>(v); }
json::Result<NoticeWords> NoticeWords::from_json(const json::Value& v) { return read_section<NoticeWords>(v); }
json::Result<OwnTrafficWords> OwnTrafficWords::from_json(const json::Value& v) {
  return read_section<OwnTrafficWords>(v);
}
json::Result<VerdictSpec> VerdictSpec::from_json(const json::Value& v) { return read_section<VerdictSpec>(v); }

// Takes any text and leaves `table` untouched, so a caller can try a rules file without changing
// what `rules` gives.
json::Result<VerdictSpec> VerdictSpec::read(std::string_view text) {
  const json::Value v = TOLVARAN_TRY(json::parse(text));
  return from_json(v);
}

json::Result<TitleBody> TitleBody::from_json(const json::Value& v) {
  constexpr std::string_view expected = "a title and a body";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, expected));
  // The length is checked before the two elements are indexed below; an array of one or three is
  // refused, not padded or cut.
  if (v.items().size() != 2) return std::unexpected(json::invalid_length(v.items().size(), expected, v.pos()));
  TitleBody out;
  // `decode` gives back an error, or nothing on success, so a value here means failure.
  if (auto e = json::decode(v.items()[0], out.title)) return std::unexpected(std::move(*e));
  if (auto e = json::decode(v.items()[1], out.body)) return std::unexpected(std::move(*e));
  return out;
}

// Title first, then body: the order `from_json` reads, so written text can be read back.
void TitleBody::write_json(json::Writer& w) const { w.begin_array().string(title).string(body).end_array(); }

// `kind` is a position in this list: 0 gives `wifi`, 10 gives `part_wired`, and 11 or more gives
// null. Moving an entry changes what a caller's number selects. The pointer refers into this
// object and must not outlive it.
const NoticeForm* NoticeWords::form(std::size_t kind) const {
  const std::array<const NoticeForm*, 11> forms{&wifi,           &wifi_wired,      &wifi_tether, &internet,
                                                &internet_wired, &internet_tether, &internet_vpn, &speed,
                                                &websites,       &part,            &part_wired};
  return kind < forms.size() ? forms[kind] : nullptr;
}

VerdictSpec read_builtin_or_stop(std::string_view text) {
  return builtin::read_or_stop<VerdictSpec>(text, prefix, log_target);
}

const VerdictSpec& rules() { return table.get(); }

int rules_parse_count() { return table.parse_count(); }

}  // namespace tolvaran::verdict
