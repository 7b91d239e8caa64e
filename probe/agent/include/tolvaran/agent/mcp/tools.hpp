// The assistant's six tools as the server lists and runs them: names, titles, descriptions and
// input schemas. The table is fixed when the program is built.
#pragma once

#include <span>
#include <string_view>

#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::mcp::tools {

// The six tools in the order tools/list gives them.
std::span<const Tool> table();

// The input schemas: an object with `type` "object", `properties` and `additionalProperties`
// false, each built fresh.
json::Value empty_schema();
json::Value history_schema();
json::Value events_schema();
json::Value speed_checks_schema();
json::Value report_schema();
// The `span`, `from` and `to` properties of the tools that take a period.
json::Value period_properties();

}  // namespace tolvaran::mcp::tools
