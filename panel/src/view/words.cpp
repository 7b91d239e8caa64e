/*
 * Keeps one table of wording for each part of the view and hands out references to the parsed
 * words. The tables share a file name, a message prefix and a log target, so they report under the
 * same labels. The accessors and the parse counts go through these tables, while
 * read_words_or_stop and the read functions parse text given by the caller and leave the tables
 * alone.
 */
#include "tolvaran/panel/view/words.hpp"

#include "tolvaran/model/builtin.hpp"

namespace tolvaran::panel::view {
namespace {

constexpr std::string_view file = "verdict.json";
constexpr std::string_view prefix = "spec/verdict.json parses: ";
constexpr std::string_view log_target = "tolvaran_panel";

// With constinit the build fails if a table would need code to run at start-up, so there is no
// initialisation order to mind between these and other statics.
constinit builtin::Table<RouteWords> route_table{file, prefix, log_target};
constinit builtin::Table<LocalLossWords> local_loss_table{file, prefix, log_target};
constinit builtin::Table<LookupWords> lookup_table{file, prefix, log_target};
constinit builtin::Table<CaptiveWords> captive_table{file, prefix, log_target};
constinit builtin::Table<OwnTrafficWords> own_traffic_table{file, prefix, log_target};
constinit builtin::Table<PartWords> part_table{file, prefix, log_target};

}  // namespace

const RouteWords& route_words() { return route_table.get(); }
const LocalLossWords& local_loss_words() { return local_loss_table.get(); }
const LookupWords& lookup_words() { return lookup_table.get(); }
const CaptiveWords& captive_words() { return captive_table.get(); }
const OwnTrafficWords& own_traffic_words() { return own_traffic_table.get(); }
const PartWords& part_words() { return part_table.get(); }

// The counts are matched by position, so their order here has to follow that of WordsParses; a
// swap would still compile and report a count under the wrong table.
WordsParses words_parses() {
  return {route_table.parse_count(),   local_loss_table.parse_count(), lookup_table.parse_count(),
          captive_table.parse_count(), own_traffic_table.parse_count(), part_table.parse_count()};
}

// The body is visible only in this source file, so other files can link only against the types
// instantiated below; a further words type needs its own line there.
template <class T>
T read_words_or_stop(std::string_view text) {
  return builtin::read_or_stop<T>(text, prefix, log_target);
}

template RouteWords read_words_or_stop<RouteWords>(std::string_view);
template LocalLossWords read_words_or_stop<LocalLossWords>(std::string_view);
template LookupWords read_words_or_stop<LookupWords>(std::string_view);
template CaptiveWords read_words_or_stop<CaptiveWords>(std::string_view);
template OwnTrafficWords read_words_or_stop<OwnTrafficWords>(std::string_view);
template PartWords read_words_or_stop<PartWords>(std::string_view);

// Unlike read_words_or_stop, these hand a parse error back to the caller as a result.
json::Result<RouteWords> RouteWords::read(std::string_view text) { return json::read<RouteWords>(text); }
json::Result<LocalLossWords> LocalLossWords::read(std::string_view text) { return json::read<LocalLossWords>(text); }
json::Result<LookupWords> LookupWords::read(std::string_view text) { return json::read<LookupWords>(text); }
json::Result<CaptiveWords> CaptiveWords::read(std::string_view text) { return json::read<CaptiveWords>(text); }
json::Result<OwnTrafficWords> OwnTrafficWords::read(std::string_view text) { return json::read<OwnTrafficWords>(text); }
json::Result<PartWords> PartWords::read(std::string_view text) { return json::read<PartWords>(text); }

}  // namespace tolvaran::panel::view
