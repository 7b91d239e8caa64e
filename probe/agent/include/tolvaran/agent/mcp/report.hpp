// The `report` tool: the summary of the report file a provider's support desk reads, built in
// memory for the last 1, 6 or 24 hours; nothing is saved or sent.
#pragma once

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/core/report/file.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::mcp::tools {

ToolResult report(const ToolContext& context, const json::Value& arguments);

// The summary's figures as a JSON value: every object's members in ascending byte order, absent
// values as null, a verdict's absent `blame` left out.
json::Value figures_value(const reportfile::Figures& figures);

}  // namespace tolvaran::mcp::tools
