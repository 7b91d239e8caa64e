// `tolvaran-agent mcp`: the assistant protocol server. JSON-RPC 2.0 over standard input and
// output, one message a line, with the Model Context Protocol's methods (ping, initialize,
// tools/list, tools/call) over the tool table of tools.hpp.
//
// One thread and no timers: a line is read (never more than 1 MiB of it held), handled to the end
// (a tool call included) and answered with at most one line before the next is read. The server
// never sends a request or a notification of its own. Every object it builds is written compact
// with its members in ascending byte order of their names; a tool's answer is its own text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::mcp {

// The protocol versions this server speaks, newest first; the first is chosen when the client
// asks for none of them.
inline constexpr std::string_view supported_versions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The longest line read, the line feed not counted.
inline constexpr std::size_t line_cap = 1048576;
// The longest answer a tool gives, in Unicode characters.
inline constexpr std::size_t answer_cap = 30000;
// How long the acting tool waits for the agent's speed check.
inline constexpr std::chrono::nanoseconds check_wait = std::chrono::seconds(45);

// The `instructions` member of the initialize result.
extern const std::string_view instructions;

// What one tools/call hands its tool: the time read once at the start of the call and the
// offset of that same reading, the state directory and the limits.
struct ToolContext {
  std::chrono::nanoseconds wait = check_wait;
  StateDir state_dir;
  double now = 0.0;  // Unix seconds
  std::size_t answer_cap = mcp::answer_cap;
  std::int32_t tz_offset_s = 0;  // seconds east of UTC
  // Where a tool that waits reads the monotonic time and sleeps: the session's clocks.
  const tolvaran::clock::Source& clock = tolvaran::clock::system();
};

// A tool's answer text, or its failure words (answered with isError true).
using ToolResult = std::expected<std::string, std::string>;

// One entry of the tool table.
struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  json::Value (*input_schema)() = nullptr;
  // The arguments are a JSON object, empty when the call gave none.
  ToolResult (*call)(const ToolContext&, const json::Value& arguments) = nullptr;
  bool read_only = true;
};

// The server's run: one for the life of the process.
struct ServerSession {
  StateDir state_dir;
  const tolvaran::clock::Source& clock;
  platform::Host& host;  // the local UTC offset (0 when it cannot tell)
  std::span<const Tool> tools;
  std::string title;  // serverInfo.title: the brand's name
  std::string protocol_version = std::string(supported_versions[0]);
};

// The two answer shapes.
json::Value error_response(const json::Value& id, std::int64_t code, std::string_view message);
json::Value result_response(const json::Value& id, json::Value result);

// One parsed message (not an array) to its answer, if it gets one.
std::optional<json::Value> handle_message(ServerSession& session, const json::Value& message);
// One request with a valid id to its answer; `params` is null when the request had none.
json::Value dispatch(ServerSession& session, const json::Value& id, std::string_view method,
                     const json::Value* params);
// One line of input (without its line feed) to the answer to write, if any: a batch gives one
// array of answers.
std::optional<json::Value> handle_line(ServerSession& session, std::string_view line);

// The first 100 characters of a text from the client, then "…" when it had more.
std::string clip(std::string_view text);

// The "{tool} takes no argument …" text for the first argument name (in byte order) that the
// schema does not list; nothing when all are listed.
std::optional<std::string> refused_argument(std::string_view tool, const json::Value& schema,
                                            const json::Value& arguments);

// Compact JSON with members sorted, then a line feed, written and flushed.
using Sink = std::function<std::expected<void, std::string>(std::string_view)>;
std::expected<void, std::string> write_answer(const Sink& out, const json::Value& answer);

// Cuts the input into lines as it arrives and holds at most `line_cap` bytes of the current one:
// a line that grows past the cap is dropped at once and its rest skipped up to its line feed.
class LineFramer {
 public:
  // Called for each finished line (without its line feed); `over` for a line that went past the
  // cap (its text then empty). Returning false stops the feeding.
  using OnLine = std::function<bool(std::string_view text, bool over)>;
  // Takes the next bytes of the input; false when `on_line` stopped it.
  bool feed(std::string_view bytes, const OnLine& on_line);
  // The end of input: a last line without a line feed is finished like any other.
  bool finish(const OnLine& on_line);
  // How many bytes of the current line are held.
  std::size_t held() const { return line_.size(); }

 private:
  std::string line_;
  bool over_ = false;
};

// Reads up to the span's size, gives the count (0 at the end of input) or an error sentence.
// An interrupted read is retried by the reader itself.
using Source = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

// The read loop over any input and output: 0 at the end of input, 1 when a read or a write
// failed.
int serve_streams(ServerSession& session, const Source& in, const Sink& out);

// The server on standard input and output, logging to standard error at `log_level` (else
// "warn"). Gives the process's exit status.
int serve(const StateDir& state_dir, const std::optional<std::string>& log_level);

}  // namespace tolvaran::mcp
