// The `report` tool: the summary of the report file a provider's support desk reads, built in
// memory for the last 1, 6 or 24 hours; nothing is saved or sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::mcp::tools {

ToolResult report(const ToolContext& context, const json::Value& arguments);

// The reading now as the report has it.
struct ReportNowAnswer {
  std::string headline;  // on one line
  std::optional<std::int64_t> index;
  score::Band band = score::Band::unknown;

  static constexpr auto json_fields() {
    using T = ReportNowAnswer;
    return json::fields<T>("struct ReportNowAnswer", json::field("headline", &T::headline),
                           json::omit_if_none("index", &T::index), json::field("band", &T::band));
  }
};

// The answer, its members in this order; the figures and the networks only when asked for.
struct ReportAnswer {
  std::string from;
  std::string to;
  std::uint32_t hours = 1;
  reportfile::Fault fault = reportfile::Fault::unknown;
  std::string customer;
  std::string headline;
  std::vector<std::string> evidence;
  std::vector<std::string> check;
  std::vector<std::string> ask;
  std::vector<std::string> caveats;
  std::optional<std::string> reads_network;
  ReportNowAnswer now;
  std::optional<json::Value> figures;  // as `figures_value` gives them
  std::optional<std::vector<NetworkAnswer>> networks;
  std::string_view about;

  static constexpr auto json_fields() {
    using T = ReportAnswer;
    return json::fields<T>(
        "struct ReportAnswer", json::field("from", &T::from), json::field("to", &T::to),
        json::field("hours", &T::hours), json::field("fault", &T::fault), json::field("customer", &T::customer),
        json::field("headline", &T::headline), json::field("evidence", &T::evidence), json::field("check", &T::check),
        json::field("ask", &T::ask), json::field("caveats", &T::caveats),
        json::omit_if_none("reads_network", &T::reads_network), json::field("now", &T::now),
        json::omit_if_none("figures", &T::figures), json::omit_if_none("networks", &T::networks),
        json::field("about", &T::about));
  }
};

// The report document of the `hours` hours up to the call's time, built in memory from the history
// (none: an empty one) with this program's version and the brand's name; gathering's sentence
// when it fails.
std::expected<reportfile::Report, std::string> report_of(store::Store* history, const ToolContext& context,
                                                         std::uint32_t hours);

// The summary's figures as a JSON value: every object's members in ascending byte order, absent
// values as null, a verdict's absent `blame` left out.
json::Value figures_value(const reportfile::Figures& figures);

}  // namespace tolvaran::mcp::tools
