#include "tolvaran/agent/mcp/server.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "tolvaran/model/sorted_json.hpp"
#include "tolvaran/model/record_value.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::mcp {
namespace {

constexpr std::string_view log_target = "tolvaran_agent::mcp";

constexpr std::int64_t parse_error = -32700;
constexpr std::int64_t invalid_request = -32600;
constexpr std::int64_t method_not_found = -32601;
constexpr std::int64_t invalid_params = -32602;

// ---- the shapes of the protocol's answers ----

struct ToolsCapability {
  bool list_changed = false;

  static constexpr auto json_fields() {
    using T = ToolsCapability;
    return json::fields<T>("struct ToolsCapability", json::field("listChanged", &T::list_changed));
  }
};

struct Capabilities {
  ToolsCapability tools;

  static constexpr auto json_fields() {
    using T = Capabilities;
    return json::fields<T>("struct Capabilities", json::field("tools", &T::tools));
  }
};

struct ServerInfo {
  std::string_view name;
  std::string_view version;
  std::optional<std::string> title;  // from protocol 2025-06-18 on

  static constexpr auto json_fields() {
    using T = ServerInfo;
    return json::fields<T>("struct ServerInfo", json::field("name", &T::name), json::field("version", &T::version),
                           json::omit_if_none("title", &T::title));
  }
};

struct InitializeResult {
  std::string protocol_version;
  Capabilities capabilities;
  ServerInfo server_info;
  std::string_view instructions;

  static constexpr auto json_fields() {
    using T = InitializeResult;
    return json::fields<T>("struct InitializeResult", json::field("protocolVersion", &T::protocol_version),
                           json::field("capabilities", &T::capabilities), json::field("serverInfo", &T::server_info),
                           json::field("instructions", &T::instructions));
  }
};

struct ToolHints {
  std::string_view title;
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;

  static constexpr auto json_fields() {
    using T = ToolHints;
    return json::fields<T>("struct ToolHints", json::field("title", &T::title),
                           json::field("readOnlyHint", &T::read_only), json::field("destructiveHint", &T::destructive),
                           json::field("idempotentHint", &T::idempotent), json::field("openWorldHint", &T::open_world));
  }
  friend bool operator==(const ToolHints&, const ToolHints&) = default;
};

struct ToolEntry {
  std::string_view name;
  std::string_view description;
  std::string input_schema;  // the schema's own JSON text
  std::optional<std::string_view> title;  // from protocol 2025-06-18 on
  std::optional<ToolHints> annotations;   // from protocol 2025-03-26 on

  static constexpr auto json_fields() {
    using T = ToolEntry;
    return json::fields<T>("struct ToolEntry", json::field("name", &T::name),
                           json::field("description", &T::description),
                           json::field("inputSchema", &T::input_schema).write_with(&write_schema),
                           json::omit_if_none("title", &T::title), json::omit_if_none("annotations", &T::annotations));
  }
  static void write_schema(json::Writer& w, const std::string& text) { w.raw(text); }
  friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
};

struct ToolsList {
  std::vector<ToolEntry> tools;

  static constexpr auto json_fields() {
    using T = ToolsList;
    return json::fields<T>("struct ToolsList", json::field("tools", &T::tools));
  }
};

struct TextContent {
  std::string_view type = "text";
  std::string_view text;

  static constexpr auto json_fields() {
    using T = TextContent;
    return json::fields<T>("struct TextContent", json::field("type", &T::type), json::field("text", &T::text));
  }
  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct CallResult {
  std::vector<TextContent> content;
  bool is_error = false;

  static constexpr auto json_fields() {
    using T = CallResult;
    return json::fields<T>("struct CallResult", json::field("content", &T::content),
                           json::field("isError", &T::is_error));
  }
};

// An object with no members: the answer to a ping, and the arguments of a call that gives none.
struct NoMembers {
  static constexpr auto json_fields() { return json::fields<NoMembers>("struct NoMembers"); }
};

struct RpcError {
  std::int64_t code = 0;
  std::string_view message;

  static constexpr auto json_fields() {
    using T = RpcError;
    return json::fields<T>("struct RpcError", json::field("code", &T::code), json::field("message", &T::message));
  }
};

struct ErrorResponse {
  RpcError error;
  json::Value id;
  std::string_view jsonrpc = "2.0";

  static constexpr auto json_fields() {
    using T = ErrorResponse;
    return json::fields<T>("struct ErrorResponse", json::field("error", &T::error), json::field("id", &T::id),
                           json::field("jsonrpc", &T::jsonrpc));
  }
};

struct ResultResponse {
  json::Value id;
  std::string_view jsonrpc = "2.0";
  json::Value result;

  static constexpr auto json_fields() {
    using T = ResultResponse;
    return json::fields<T>("struct ResultResponse", json::field("id", &T::id), json::field("jsonrpc", &T::jsonrpc),
                           json::field("result", &T::result));
  }
};

json::Value error_null(std::int64_t code, std::string_view message) {
  return error_response(json::Value::make_null(), code, message);
}

bool is_blank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

json::Value initialize(ServerSession& session, const json::Value* params) {
  std::optional<std::string> asked;
  std::string client = "a client";
  if (params != nullptr) {
    if (const json::Value* v = params->find("protocolVersion"); v != nullptr && v->is_string()) asked = v->as_string();
    if (const json::Value* info = params->find("clientInfo"); info != nullptr && info->is_object()) {
      if (const json::Value* name = info->find("name"); name != nullptr && name->is_string()) client = name->as_string();
    }
  }
  std::string chosen(supported_versions[0]);
  for (const std::string_view v : supported_versions) {
    if (asked && *asked == v) chosen = std::string(v);
  }
  session.protocol_version = chosen;
  log::get(log_target)->info("mcp: {} asked for protocol {} and gets {}", clip(client),
                             asked ? utf8::quoted(clip(*asked)) : std::string("(none given)"), chosen);

  InitializeResult result;
  result.protocol_version = chosen;
  result.server_info = ServerInfo{"tolvaran", build::agent_version, std::nullopt};
  if (chosen >= "2025-06-18") result.server_info.title = session.title;
  result.instructions = instructions;
  return json::to_value(result);
}

ToolEntry tool_entry(const ServerSession& session, const Tool& tool) {
  ToolEntry entry{tool.name, tool.description, json::to_string(tool.input_schema()), std::nullopt, std::nullopt};
  if (session.protocol_version >= "2025-06-18") entry.title = tool.title;
  if (session.protocol_version >= "2025-03-26") {
    entry.annotations = ToolHints{tool.title, tool.read_only, false, tool.read_only, !tool.read_only};
  }
  return entry;
}

json::Value tools_list(const ServerSession& session) {
  ToolsList result;
  for (const Tool& tool : session.tools) result.tools.push_back(tool_entry(session, tool));
  return json::to_value(result);
}

json::Value call_result(std::string_view answer, bool is_error) {
  return json::to_value(CallResult{{TextContent{"text", answer}}, is_error});
}

std::string tool_names(std::span<const Tool> tools) {
  std::string names;
  for (const Tool& tool : tools) {
    if (!names.empty()) names += ", ";
    names += tool.name;
  }
  return names;
}

json::Value tools_call(ServerSession& session, const json::Value& id, const json::Value* params) {
  const json::Value* name = params != nullptr ? params->find("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return error_response(id, invalid_params, "Invalid params: tools/call needs the tool's name.");
  }
  json::Value arguments = json::to_value(NoMembers{});
  if (const json::Value* given = params->find("arguments"); given != nullptr && !given->is_null()) {
    if (!given->is_object()) return error_response(id, invalid_params, "Invalid params: arguments must be an object.");
    arguments = *given;
  }
  const ToolContext context{check_wait, session.state_dir, session.clock.wall(), answer_cap,
                            session.host.tz_offset_s().value_or(0), session.clock};
  const tolvaran::clock::Instant started = session.clock.mono();
  const std::string shown = clip(name->as_string());
  const auto log_elapsed = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(session.clock.mono() - started).count();
    log::get(log_target)->debug("mcp: {} in {} ms", shown, ms);
  };

  const Tool* tool = nullptr;
  for (const Tool& t : session.tools) {
    if (t.name == name->as_string()) tool = &t;
  }
  if (tool == nullptr) {
    log_elapsed();
    return error_response(id, invalid_params,
                          fmt::format("Unknown tool: {}. The tools are {}.", shown, tool_names(session.tools)));
  }
  ToolResult answer = [&]() -> ToolResult {
    if (auto refused = refused_argument(tool->name, tool->input_schema(), arguments)) {
      return std::unexpected(std::move(*refused));
    }
    return tool->call(context, arguments);
  }();
  log_elapsed();
  return result_response(id, answer ? call_result(*answer, false) : call_result(answer.error(), true));
}

}  // namespace

const std::string_view instructions =
    "Tolvaran measures this computer's internet connection continuously, from this computer, and keeps seven days "
    "of it here. The tools read that history and the agent's live reading, and they send nothing anywhere, except "
    "`run_speed_check`, which asks the agent to run one speed check now. The agent itself, apart from these tools, "
    "uploads a summary of each minute to the Tolvaran service this computer is enrolled with, when it is enrolled: "
    "`status` says which service, or that it measures on its own. That service is where the computer is enrolled, "
    "not necessarily the provider of the network it is on; no tool names a network or its provider. Start with "
    "`status`. The path is split into legs: this computer to its router (the Wi-Fi or the cable), past the router "
    "(the provider's network and the internet beyond it), split at the provider's edge when the provider measures "
    "one, and the whole trip to the internet. Networks are `n1`, `n2`, \u2026 numbered as the agent first measured "
    "each, and a network keeps its number in every answer for as long as the history holds it. Times are ISO 8601 "
    "on this computer's clock. A stretch nobody measured is said as a gap and never filled in, and a figure that "
    "could not be measured is left out rather than given as zero.";

std::string clip(std::string_view text) {
  const std::string valid = utf8::lossy(text);
  const std::string_view first = utf8::first_chars(valid, 100);
  if (first.size() == valid.size()) return valid;
  return std::string(first) + "\u2026";
}

json::Value error_response(const json::Value& id, std::int64_t code, std::string_view message) {
  return json::to_value(ErrorResponse{RpcError{code, message}, id, "2.0"});
}

json::Value result_response(const json::Value& id, json::Value result) {
  return json::to_value(ResultResponse{id, "2.0", std::move(result)});
}

std::optional<std::string> refused_argument(std::string_view tool, const json::Value& schema,
                                            const json::Value& arguments) {
  std::set<std::string> allowed;
  if (const json::Value* properties = schema.find("properties"); properties != nullptr && properties->is_object()) {
    for (const json::Member& m : properties->members()) allowed.insert(m.key);
  }
  std::set<std::string> given;
  for (const json::Member& m : arguments.members()) given.insert(m.key);
  for (const std::string& name : given) {
    if (allowed.contains(name)) continue;
    const std::string quoted = utf8::quoted(utf8::lossy(name));
    if (allowed.empty()) return fmt::format("{} takes no arguments, and was given {}.", tool, quoted);
    std::string names;
    for (const std::string& a : allowed) {
      if (!names.empty()) names += ", ";
      names += a;
    }
    return fmt::format("{} takes no argument {}; it takes {}.", tool, quoted, names);
  }
  return std::nullopt;
}

json::Value dispatch(ServerSession& session, const json::Value& id, std::string_view method,
                     const json::Value* params) {
  if (params != nullptr && params->is_null()) params = nullptr;
  if (params != nullptr && !params->is_object()) {
    return error_response(id, invalid_params, "Invalid params: params must be an object.");
  }
  if (method == "ping") return result_response(id, json::to_value(NoMembers{}));
  if (method == "initialize") return result_response(id, initialize(session, params));
  if (method == "tools/list") return result_response(id, tools_list(session));
  if (method == "tools/call") return tools_call(session, id, params);
  return error_response(id, method_not_found, fmt::format("Method not found: {}", clip(method)));
}

std::optional<json::Value> handle_message(ServerSession& session, const json::Value& message) {
  if (!message.is_object()) return error_null(invalid_request, "Invalid Request: not a JSON-RPC object.");
  const json::Value* method = message.find("method");
  if (method == nullptr && (message.find("result") != nullptr || message.find("error") != nullptr)) {
    return std::nullopt;
  }
  const json::Value* id = message.find("id");
  if (id != nullptr && !id->is_string() && !id->is_number()) {
    return error_null(invalid_request, "Invalid Request: an id must be a string or a number.");
  }
  const json::Value null_id = json::Value::make_null();
  const json::Value& answer_id = id != nullptr ? *id : null_id;
  const json::Value* version = message.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return error_response(answer_id, invalid_request, "Invalid Request: jsonrpc must be \"2.0\".");
  }
  if (method == nullptr || !method->is_string()) {
    return error_response(answer_id, invalid_request, "Invalid Request: method must be a string.");
  }
  if (id == nullptr) {
    if (method->as_string() == "notifications/initialized") log::get(log_target)->debug("mcp: the client is ready");
    return std::nullopt;
  }
  return dispatch(session, *id, method->as_string(), message.find("params"));
}

std::optional<json::Value> handle_line(ServerSession& session, std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  auto parsed = json::parse(line);
  if (!parsed) return error_null(parse_error, "Parse error: the line is not JSON.");
  if (!parsed->is_array()) return handle_message(session, *parsed);
  if (parsed->items().empty()) return error_null(invalid_request, "Invalid Request: an empty batch.");
  json::Value answers = json::Value::make_array();
  for (const json::Value& element : parsed->items()) {
    if (auto answer = handle_message(session, element)) answers.items().push_back(std::move(*answer));
  }
  if (answers.items().empty()) return std::nullopt;
  return answers;
}

std::expected<void, std::string> write_answer(const Sink& out, const json::Value& answer) {
  return out(json::compact_sorted(answer) + "\n");
}

bool LineFramer::feed(std::string_view bytes, const OnLine& on_line) {
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, feed);
    if (!over_) {
      if (line_.size() + piece.size() > line_cap) {
        over_ = true;
        std::string().swap(line_);
      } else {
        line_.append(piece);
      }
    }
    if (feed == std::string_view::npos) return true;
    bytes.remove_prefix(feed + 1);
    const bool over = std::exchange(over_, false);
    const bool go_on = on_line(line_, over);
    line_.clear();
    if (!go_on) return false;
  }
  return true;
}

bool LineFramer::finish(const OnLine& on_line) {
  if (line_.empty() && !over_) return true;
  const bool over = std::exchange(over_, false);
  const bool go_on = on_line(line_, over);
  line_.clear();
  return go_on;
}

int serve_streams(ServerSession& session, const Source& in, const Sink& out) {
  auto log = log::get(log_target);
  const LineFramer::OnLine answer_line = [&](std::string_view line, bool over) {
    const std::optional<json::Value> answer =
        over ? error_null(parse_error, "Parse error: the line is longer than this server reads.")
             : handle_line(session, line);
    if (!answer) return true;
    if (auto written = write_answer(out, *answer); !written) {
      log->info("mcp: {}", written.error());
      return false;
    }
    return true;
  };
  LineFramer framer;
  std::vector<char> chunk(65536);
  for (;;) {
    auto got = in(chunk);
    if (!got) {
      log->info("mcp: {}", got.error());
      return 1;
    }
    if (*got == 0) break;
    if (!framer.feed(std::string_view(chunk.data(), *got), answer_line)) return 1;
  }
  return framer.finish(answer_line) ? 0 : 1;
}

}  // namespace tolvaran::mcp
