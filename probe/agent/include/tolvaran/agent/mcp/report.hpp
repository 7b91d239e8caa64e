// The `report` tool: the summary of the report file a provider's support desk reads, built in
// memory for the last 1, 6 or 24 hours; nothing is saved or sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::mcp::tools {

ToolResult report(const ToolContext& context, const json::Value& arguments);

// The report document of the `hours` hours up to the call's time, built in memory from the history
// (none: an empty one) with this program's version and the brand's name; gathering's sentence
// when it fails.
std::expected<reportfile::Report, std::string> report_of(store::Store* history, const ToolContext& context,
                                                         std::uint32_t hours);

// The summary's figures as a JSON value: every object's members in ascending byte order, absent
// values as null, a verdict's absent `blame` left out.
json::Value figures_value(const reportfile::Figures& figures);

}  // namespace tolvaran::mcp::tools
