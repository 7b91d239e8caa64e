/*
 * Answers a call for the support report by gathering and building it in memory, then copying its
 * summary into the answer. The arguments are checked before the history is opened. Networks are
 * looked up by fingerprint so that they carry the ids from `known_networks` instead of the
 * report's own. Figures and the list of networks are added only on request.
 */
#include "tolvaran/agent/mcp/report.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/report/build.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/model/sorted_json.hpp"

namespace tolvaran::mcp::tools {
namespace {

constexpr std::string_view hours_error = "`hours` must be 1, 6 or 24.";
constexpr std::string_view figures_error = "`include_figures` must be true or false.";
constexpr std::string_view about =
    "The summary of the report file `tolvaran-agent report` saves for a provider's support desk. Nothing was saved "
    "or sent.";

// A whole number of at most 64 bits: a non-negative JSON integer, or a text of digits with an
// optional "+" and white space around it.
std::optional<std::uint64_t> whole_number(const json::Value& v) {
  // `is_big` is asked first, so `as_i64` is used only on integers that are not big.
  if (v.is_integer()) {
    if (!v.is_big() && v.as_i64() < 0) return std::nullopt;
    return v.as_u64();
  }
  if (!v.is_string()) return std::nullopt;
  // White space goes first and then a single plus sign, so " +24 " gives 24 while "+" alone and
  // "++6" are refused.
  std::string_view digits = utf8::trim(v.as_string());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Missing or null means 1 hour. The value is compared at full 64 bits before it is narrowed, so a
// huge number can't wrap round to an accepted one.
std::expected<std::uint32_t, std::string> hours_of(const json::Value& arguments) {
  const json::Value* v = arguments.find("hours");
  if (v == nullptr || v->is_null()) return 1u;
  const std::optional<std::uint64_t> n = whole_number(*v);
  if (!n || (*n != 1 && *n != 6 && *n != 24)) return std::unexpected(std::string(hours_error));
  return static_cast<std::uint32_t>(*n);
}

// Only a real JSON boolean is taken. The text "true" is an error, although `hours` does accept its
// number as text.
std::expected<bool, std::string> figures_asked(const json::Value& arguments) {
  const json::Value* v = arguments.find("include_figures");
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return std::unexpected(std::string(figures_error));
  return v->as_bool();
}

}  // namespace

std::expected<reportfile::Report, std::string> report_of(store::Store* history, const ToolContext& context,
                                                         std::uint32_t hours) {
  reportfile::GatherArgs args;
  args.hours = hours;
  args.now = whole_now(context.now);
  args.tz_offset_s = context.tz_offset_s;
  args.agent_version = std::string(build::agent_version);
  args.brand = config::brand_pack().name;
  auto gathered = reportfile::gather_from(history, context.state_dir, std::move(args));
  if (!gathered) return std::unexpected(gathered.error().text());
  return reportfile::build(*gathered);
}

// Goes through text, written and parsed again, to turn the typed figures into a generic value that
// can be sorted. If the parse fails, the result is a default value.
json::Value figures_value(const reportfile::Figures& figures) {
  // The figures' own field list writes absent values as null and leaves an absent blame out.
  auto value = json::parse(json::to_string(figures));
  return value ? json::sorted(*value) : json::Value();
}

ToolResult report(const ToolContext& context, const json::Value& arguments) {
  auto hours = hours_of(arguments);
  if (!hours) return std::unexpected(hours.error());
  auto with_figures = figures_asked(arguments);
  if (!with_figures) return std::unexpected(with_figures.error());
  auto opened = open_history(context.state_dir);
  if (!opened) return std::unexpected(opened.error());
  // May be null when there is no store to read, and is handed on like that to the gathering and
  // the network lookups.
  store::Store* store = *opened ? &**opened : nullptr;

  auto built = report_of(store, context, *hours);
  if (!built) return std::unexpected(std::move(built.error()));
  const reportfile::Report& doc = *built;

  const std::optional<std::string> current = newest_network(store);
  auto known = known_networks(store);
  if (!known) return std::unexpected(known.error());

  std::optional<std::string> reads_network;
  if (doc.summary.network) {
    for (const reportfile::NetworkEntry& e : doc.networks) {
      // The summary names its network by the report's id. The entry with that id supplies the
      // fingerprint, which leads to the id in `known`. If the fingerprint is not there,
      // `reads_network` stays empty.
      if (e.id != *doc.summary.network) continue;
      const auto k = known->find(e.fingerprint);
      if (k != known->end()) reads_network = k->second.id;
      break;
    }
  }

  ReportAnswer a;
  a.from = time_text(context, doc.window.from);
  a.to = time_text(context, doc.window.to);
  a.hours = *hours;
  a.fault = doc.summary.fault;
  a.customer = doc.summary.customer;
  a.headline = doc.summary.headline;
  a.evidence = doc.summary.evidence;
  a.check = doc.summary.check;
  a.ask = doc.summary.ask;
  a.caveats = doc.summary.caveats;
  a.reads_network = std::move(reads_network);
  a.now = ReportNowAnswer{one_line(doc.now.headline), doc.now.index, doc.now.band};
  if (*with_figures) {
    a.figures = figures_value(doc.summary.figures);
    // Set only here, so without the request the list is absent, while a request with no networks
    // gives an empty list.
    a.networks.emplace();
    for (const reportfile::NetworkEntry& e : doc.networks) {
      a.networks->push_back(network_answer_of_entry(e, *known, current, context));
    }
  }
  a.about = about;
  std::string answer = json::to_string(a);
  // Nothing is shortened here, unlike in the events and history answers: a report over the cap is
  // refused with an error.
  if (char_count(answer) > context.answer_cap) return std::unexpected(too_long_error(context.answer_cap));
  return answer;
}

}  // namespace tolvaran::mcp::tools
