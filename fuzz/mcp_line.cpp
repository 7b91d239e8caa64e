// The assistant server's line handler: any line gets no answer or exactly one, and that answer
// is JSON-RPC the client can take: an object with "jsonrpc" "2.0", an id that is null, a string
// or a number, and exactly one of "result" and "error" (an error with an integer code of the
// protocol's table and a message in UTF-8); or, for a batch, a non-empty array of such objects.
// The written answer reads back and writes the same bytes again.
//
// The tools run on a state folder that does not exist, so a call reads nothing from this machine.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "support.hpp"
#include "tolvaran/model/sorted_json.hpp"
#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/tools.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
namespace mcp = tolvaran::mcp;

namespace {

class FixedClock final : public tolvaran::clock::Source {
 public:
  double wall() const override { return 1'790'000'000.5; }
  double awake() const override { return 10.0; }
  tolvaran::clock::Instant mono() const override { return tolvaran::clock::Instant(std::chrono::seconds(10)); }
};

class FixedHost final : public tolvaran::platform::Host {
 public:
  std::string os_version() override { return "12"; }
  std::optional<std::int32_t> tz_offset_s() override { return 19800; }
  std::string computer_name() override { return "fuzz"; }
  std::expected<std::filesystem::path, tolvaran::platform::StateDirError> default_state_dir(std::string_view) override {
    return std::filesystem::path("/nonexistent/tolvaran-fuzz-state");
  }
};

constexpr std::array<std::int64_t, 4> codes{-32700, -32600, -32601, -32602};

void check_answer(const json::Value& a) {
  if (!a.is_object()) fuzz::fail("an answer is not an object");
  const json::Value* version = a.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") fuzz::fail("an answer without jsonrpc 2.0");
  const json::Value* id = a.find("id");
  if (id == nullptr || !(id->is_null() || id->is_string() || id->is_number())) fuzz::fail("an answer with a bad id");
  const json::Value* result = a.find("result");
  const json::Value* error = a.find("error");
  if ((result == nullptr) == (error == nullptr)) fuzz::fail("an answer needs exactly one of result and error");
  if (a.members().size() != 3) fuzz::fail("an answer has other members");
  if (error != nullptr) {
    const json::Value* code = error->find("code");
    const json::Value* message = error->find("message");
    if (code == nullptr || !code->fits_i64() || std::ranges::find(codes, code->as_i64()) == codes.end()) {
      fuzz::fail("an error code outside the table");
    }
    if (message == nullptr || !message->is_string() || !tolvaran::utf8::valid(message->as_string())) {
      fuzz::fail("an error without a message in UTF-8");
    }
    if (!id->is_null() && code->as_i64() == -32700) fuzz::fail("a parse error with an id");
  }
}

}  // namespace

TOLVARAN_FUZZ_START(mcp_line) {
  fuzz::silence_log();
  return 0;
}

TOLVARAN_FUZZ_TARGET(mcp_line) {
  static FixedClock clock;
  static FixedHost host;
  mcp::ServerSession session{tolvaran::StateDir("/nonexistent/tolvaran-fuzz-state"), clock, host, mcp::tools::table(), "Tolvaran"};
  const std::string_view line = fuzz::text_of(data, size);
  if (line.find('\n') != std::string_view::npos) return 0;  // the framer never hands over a line feed
  const auto answer = mcp::handle_line(session, line);
  if (!answer) return 0;
  if (answer->is_array()) {
    if (answer->items().empty()) fuzz::fail("an empty batch answer is written");
    for (const json::Value& a : answer->items()) check_answer(a);
  } else {
    check_answer(*answer);
  }
  const std::string once = tolvaran::json::compact_sorted(*answer);
  if (once.find('\n') != std::string::npos) fuzz::fail("an answer spans lines", once);
  auto again = json::parse(once);
  if (!again) fuzz::fail("a written answer does not read back", once);
  if (tolvaran::json::compact_sorted(*again) != once) fuzz::fail("an answer read back writes other bytes", once);
  return 0;
}
