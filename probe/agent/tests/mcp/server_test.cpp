// The protocol server: framing, the message checks in their order, the four methods and the
// tool table as the client sees it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "tolvaran/model/sorted_json.hpp"
#include "tolvaran/agent/mcp/server.hpp"
#include "tolvaran/agent/mcp/tools.hpp"
#include "tolvaran/core/testing/fake_host.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::mcp {
namespace {

using ::testing::HasSubstr;

// The last call of the test tool, so that a test can see what the server handed it.
struct Seen {
  // Goes up once per run of `echo`, so a count that stays the same across a request shows that the
  // server answered without reaching the tool.
  int calls = 0;
  double now = 0;
  std::int32_t tz = 0;
  std::string arguments;
  std::string state_dir;
};
// `echo` is a free function in a static table and can't capture a fixture, so it reports through
// this one object. SetUp clears it; otherwise counts from an earlier test in the same process
// would leak into the next one.
Seen seen;

// `say` is optional, as the schema has no `required` list, and other names are ruled out. In the
// table row below, this is the only place that holds the name `say`, so the refusal text "it takes
// say" has to be built from it.
json::Value echo_schema() {
  auto parsed = json::parse(R"({"additionalProperties":false,"properties":{"say":{"type":"string"}},"type":"object"})");
  // The literal is valid JSON, so the result is dereferenced without a check. The local is about
  // to end, and the move takes the tree out of it.
  return std::move(*parsed);
}

ToolResult echo(const ToolContext& cx, const json::Value& arguments) {
  ++seen.calls;
  seen.now = cx.now;
  seen.tz = cx.tz_offset_s;
  // Kept as sorted compact text, so a test can compare it with a plain string whatever order the
  // members arrived in.
  seen.arguments = json::compact_sorted(arguments);
  seen.state_dir = cx.state_dir.folder().string();
  const json::Value* say = arguments.find("say");
  // One agreed value makes the tool fail, which lets a test see how the error side of a ToolResult
  // becomes an answer with isError true.
  if (say != nullptr && say->is_string() && say->as_string() == "fail") return std::unexpected(std::string("it failed"));
  // The added quotes have to come back escaped inside the JSON text, so a wrong escape shows up in
  // the expected line. Without a string in `say` the text is said "" with nothing between the
  // quotes.
  return std::string("said \"") + (say != nullptr && say->is_string() ? say->as_string() : "") + "\"";
}

// A table of one row that stands in for the real tools, so that calls can be followed without a
// history or a live file on disk.
const Tool test_tools[] = {{"echo", "Echo", "Says it back.", echo_schema, echo, true}};

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test of this fixture; the exact call counts checked later depend on
    // starting from 0.
    seen = {};
    // Minus three and a half hours: negative and not a whole number of hours, so a lost sign or a
    // rounding to hours would show in `seen.tz`.
    host.set_tz_offset(-12600);
  }
  // The line written for one input line, or "" when none is.
  std::string answer(std::string_view line) {
    auto a = handle_line(session, line);
    // Sorted member order makes the text the same on every run, which is what allows whole answers
    // to be compared as strings in these tests.
    return a ? json::compact_sorted(*a) : std::string();
  }
  json::Value parsed(std::string_view line) {
    auto a = handle_line(session, line);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. A missing answer is reported here and the caller gets a default Value.
    EXPECT_TRUE(a.has_value()) << line;
    return a ? std::move(*a) : json::Value();
  }

  // The fraction .75 has an exact binary form, so the tool's clock value can be compared with ==
  // later.
  clock::ManualSource clocks{1'700'000'000.75, 0.0};
  platform::FakeHost host;
  // Stands after `clocks` and `host` because members are built in the order of declaration and
  // this initialiser uses both.
  ServerSession session{StateDir("/state"), clocks, host, tools::table(), "Tolvaran"};
};

// The id is null because a line that can't be parsed has no id to give back.
constexpr std::string_view parse_not_json =
    R"({"error":{"code":-32700,"message":"Parse error: the line is not JSON."},"id":null,"jsonrpc":"2.0"})";

TEST_F(Server, AnswersEachMessageAfterItsChecksInOrder) {
  // The over-long method name in the table has 150 characters; the error repeats the first 100 of
  // them and then an ellipsis.
  const std::string clipped(100, 'm');
  struct Case {
    std::string line;
    // An empty string means that no answer at all is written, as for blank lines, notifications
    // and messages that carry a result or an error.
    std::string written;
  };
  // Rows that break two rules pin the order of the checks. Method "nope" with params [1] gives
  // -32602 and not -32601, so params are checked before the method is looked up. A message without
  // jsonrpc still gets its id 5 back, so the id is read before the version is judged. With jsonrpc
  // "1.0" and no id there is an error with a null id: silence is kept for well-formed
  // notifications.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":null})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"", ""},
      {" \t \r\f", ""},
      {"{", std::string(parse_not_json)},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", std::string(parse_not_json)},
      {"[]", R"({"error":{"code":-32600,"message":"Invalid Request: an empty batch."},"id":null,"jsonrpc":"2.0"})"},
      {"[1]",
       R"([{"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC object."},"id":null,"jsonrpc":"2.0"}])"},
      {"[[]]",
       R"([{"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC object."},"id":null,"jsonrpc":"2.0"}])"},
      {R"([{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])", ""},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"x"}})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: an id must be a string or a number."},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: an id must be a string or a number."},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\"."},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\"."},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":3})",
       R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string."},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"nope","params":[1]})",
       R"({"error":{"code":-32602,"message":"Invalid params: params must be an object."},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":"x"})",
       R"({"error":{"code":-32602,"message":"Invalid params: params must be an object."},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":2.5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":")" + std::string(150, 'm') + R"("})",
       R"({"error":{"code":-32601,"message":"Method not found: )" + clipped +
           "\u2026\"},\"id\":3,\"jsonrpc\":\"2.0\"}"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs the tool's name."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":1}})",
       R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs the tool's name."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"status","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Status"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: Status. The tools are status, history, events, speed_checks, report, run_speed_check."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"status","arguments":{"x":null}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"status takes no arguments, and was given \"x\".","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"history","arguments":{"zz":1,"aa":2}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"history takes no argument \"aa\"; it takes bucket, from, span, to.","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"report","arguments":{"a\"b\\c\n":1}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"report takes no argument \"a\\\"b\\\\c\\n\"; it takes hours, include_figures.","type":"text"}],"isError":true}})"},
  };
  // In the tool rows, bad arguments give a result with isError true, while an unknown tool or
  // arguments that aren't an object give a protocol error. When several arguments are unknown one
  // is named, the first in sorted order: for zz and aa it is aa.
  for (const Case& c : cases) {
    // Cut to 120 bytes so that the row with the 150-letter method doesn't flood a failure message.
    SCOPED_TRACE(c.line.substr(0, 120));
    EXPECT_EQ(answer(c.line), c.written);
  }
}

TEST_F(Server, ABatchGivesOneArrayOfItsAnswersInOrder) {
  // The middle message is a notification, and it leaves no gap or null in the array. The failing
  // third message becomes an error object in its own place and doesn't affect the first.
  EXPECT_EQ(answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},)"
                   R"({"jsonrpc":"2.0","id":"two","method":"nope"}])"),
            R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
            R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":"two","jsonrpc":"2.0"}])");
}

TEST_F(Server, InitializeNegotiatesTheVersionThatGovernsTheToolList) {
  struct Case {
    std::string asked;  // the params member as JSON text, "" for none
    std::string chosen;
    // `title` stands for both the server's and the tools' title member; `annotations` is for the
    // tools only.
    bool title, annotations;
  };
  // A known version is taken as asked. A later one, a number instead of a string, or none at all
  // falls back to 2025-11-25. Annotations come in with 2025-03-26 and titles with 2025-06-18.
  const Case cases[] = {
      {R"("2025-03-26")", "2025-03-26", false, true},
      {R"("2024-11-05")", "2024-11-05", false, false},
      {R"("2025-06-18")", "2025-06-18", true, true},
      {R"("2099-01-01")", "2025-11-25", true, true},
      {R"(20250326)", "2025-11-25", true, true},
      {"", "2025-11-25", true, true},
  };
  // One session serves all rows, so each initialize has to replace the choice of the one before.
  // The third row gets titles and annotations back right after the second row had neither.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string params =
        c.asked.empty() ? "{}" : R"({"protocolVersion":)" + c.asked + R"(,"clientInfo":{"name":"t"}})";
    const json::Value init = parsed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}");
    const json::Value* result = init.find("result");
    // ASSERT here, since the lines below dereference the pointer.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->find("protocolVersion")->as_string(), c.chosen);
    const json::Value* info = result->find("serverInfo");
    EXPECT_EQ(info->find("name")->as_string(), "tolvaran");
    EXPECT_EQ(info->find("version")->as_string(), "0.1.81");
    EXPECT_EQ(info->find("title") != nullptr, c.title);
    if (c.title) {
      EXPECT_EQ(info->find("title")->as_string(), "Tolvaran");
    }
    EXPECT_EQ(json::compact_sorted(*result->find("capabilities")), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(result->find("instructions")->as_string(), instructions);

    // This request names no version, so the shape of the list can only follow from what the
    // session kept at initialize.
    const json::Value list = parsed(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    for (const json::Value& tool : list.find("result")->find("tools")->items()) {
      EXPECT_EQ(tool.find("title") != nullptr, c.title);
      const json::Value* hints = tool.find("annotations");
      // The comparison works both ways: hints must be there for the versions that have them and
      // absent for the one that doesn't.
      ASSERT_EQ(hints != nullptr, c.annotations);
      if (hints != nullptr) {
        // The hints carry their own title even under 2025-03-26, where the tool itself has no
        // title member.
        EXPECT_NE(hints->find("title"), nullptr);
      }
    }
  }
}

TEST_F(Server, ListsTheSixToolsInOrderWithTheirHintsAndSchemas) {
  // Before any initialize every member is there.
  const std::string list = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  // Copies the array, because the parsed document is a temporary that ends with this statement and
  // a pointer into it would dangle.
  const json::Value tools = *json::parse(list)->find("result")->find("tools");
  // The loop and the lambda below index 0 to 5, so a wrong size has to stop the test here.
  ASSERT_EQ(tools.items().size(), 6u);
  const std::vector<std::string> names = {"status", "history", "events", "speed_checks", "report", "run_speed_check"};
  const std::vector<std::string> titles = {"Connection now", "Latency and loss over time", "What happened",
                                           "Speed checks",    "Support report summary",     "Run a speed check"};
  // Exact byte lengths of the descriptions. A change of wording, even by one letter, needs a new
  // number here.
  const std::vector<std::size_t> lengths = {1135, 1144, 1631, 640, 501, 702};
  for (std::size_t i = 0; i < 6; ++i) {
    const json::Value& tool = tools.items()[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tool.find("name")->as_string(), names[i]);
    EXPECT_EQ(tool.find("title")->as_string(), titles[i]);
    const std::string& description = tool.find("description")->as_string();
    EXPECT_EQ(description.size(), lengths[i]);
    // Plain ASCII only, so bytes and characters are the same count. Where char is signed, bytes
    // from 128 up are negative and fail the first half; where it isn't, they fail the second.
    EXPECT_TRUE(std::all_of(description.begin(), description.end(), [](char c) { return c > 0 && c < 127; }));
    const bool reads = names[i] != "run_speed_check";
    // Doubled braces are literal ones for fmt, and {0} is used twice. For run_speed_check `reads`
    // is false, which gives idempotent false, open world true and read-only false; for the other
    // five it is the reverse.
    EXPECT_EQ(json::compact_sorted(*tool.find("annotations")),
              fmt::format(R"({{"destructiveHint":false,"idempotentHint":{0},"openWorldHint":{1},"readOnlyHint":{0},"title":"{2}"}})",
                          reads, !reads, titles[i]));
  }
  const auto schema = [&](std::size_t i) { return json::compact_sorted(*tools.items()[i].find("inputSchema")); };
  EXPECT_EQ(schema(0), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  // run_speed_check takes no arguments either, so the two schemas must be the same text.
  EXPECT_EQ(schema(5), schema(0));
  EXPECT_THAT(list, HasSubstr(R"("inputSchema":{"additionalProperties":false,"properties":{"bucket":{"description":)"
                              R"("How long each row is; chosen from the period when left out.","enum":["1m","5m","10m",)"
                              R"("15m","30m","1h","3h","6h","1d"],"type":"string"},"from":)"));
  // Compared with the function that builds it, so this checks that the right schema sits in the
  // right row and not its wording.
  EXPECT_EQ(schema(3), json::compact_sorted(tools::speed_checks_schema()));
  EXPECT_EQ(schema(4),
            R"({"additionalProperties":false,"properties":{"hours":{"default":1,"description":"How many hours back )"
            R"(from now: 1, 6 or 24.","enum":[1,6,24],"type":"integer"},"include_figures":{"default":false,)"
            R"("description":"Add the figures behind the sentences.","type":"boolean"}},"type":"object"})");
  // The long list of kinds is pinned by its two ends, here and in the next check; kinds added in
  // the middle don't break the test.
  EXPECT_THAT(schema(2), HasSubstr(R"("kinds":{"description":"Only these kinds; every kind when left out.","items":)"
                                   R"({"enum":["outage","disruption",)"));
  EXPECT_THAT(schema(2), HasSubstr(R"("away","agent-update"],"type":"string"},"type":"array"})"));
  EXPECT_THAT(schema(1), HasSubstr(R"("span":{"description":"How long a period: back from now, or on from `from`. )"
                                   R"(A number and a unit, m, h or d, such as \"90m\", \"24h\" or \"7d\".","type":"string"})"));
}

TEST_F(Server, AToolCallHandsTheToolOneClockReadingAndAnswersItsText) {
  // Replaces the table for this test alone: the fixture, and the session in it, is built anew for
  // every test.
  session.tools = test_tools;
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"say":"hi"}}})"),
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"said \"hi\"","type":"text"}],"isError":false}})");
  // Equal to the clock's start value with its fraction, so the reading reaches the tool without
  // being rounded to seconds.
  EXPECT_EQ(seen.now, 1'700'000'000.75);
  EXPECT_EQ(seen.tz, -12600);
  EXPECT_EQ(seen.state_dir, "/state");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"say":"fail"}}})"),
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"it failed","type":"text"}],"isError":true}})");
  // Arguments left out or null are an empty object.
  answer(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":null}})");
  EXPECT_EQ(seen.arguments, "{}");
  // Three runs so far: "hi", "fail" and the one with null arguments.
  EXPECT_EQ(seen.calls, 3);
  // A call sent as a notification runs nothing; neither does a refused argument.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})"), "");
  // The C++ escapes leave a backslash before each quote, because the search runs over the JSON
  // text, where the quotes inside the message are escaped.
  EXPECT_THAT(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"sa":1}}})"),
              HasSubstr("echo takes no argument \\\"sa\\\"; it takes say."));
  EXPECT_EQ(seen.calls, 3);
  // With no host offset the tools get 0.
  host.set_tz_offset(std::nullopt);
  answer(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo"}})");
  // The previous run left -12600 here, so the 0 must come from this call.
  EXPECT_EQ(seen.tz, 0);
}

TEST_F(Server, ClipKeepsAHundredCharactersAndMarksTheCut) {
  EXPECT_EQ(clip(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_EQ(clip(std::string(101, 'x')), std::string(100, 'x') + "\u2026");
  std::string wide;
  // Each of these letters takes two bytes in UTF-8. A cut at 100 bytes would keep 50 of them; the
  // expected text has 100, so `clip` has to count characters.
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  std::string kept;
  for (int i = 0; i < 100; ++i) kept += "\u00e9";
  EXPECT_EQ(clip(wide), kept + "\u2026");
}

// ---- the read loop ----

struct Script {
  explicit Script(std::deque<std::string> p, bool fail = false) : pieces(std::move(p)), fail_at_end(fail) {}
  // What successive reads return, cut without regard to line ends. A piece must not be empty: it
  // would give a read of 0 bytes, which means the end of the input.
  std::deque<std::string> pieces;
  bool fail_at_end = false;
  std::string written;
  int write_fails_after = -1;  // writes that succeed before every later one fails
  // Counts successful writes; a refused one returns before the increment.
  int writes = 0;

  // The returned function captures `this` and uses up `pieces`, so the Script must stay alive and
  // in place while the server reads from it.
  Source source() {
    return [this](std::span<char> into) -> std::expected<std::size_t, std::string> {
      if (pieces.empty()) {
        if (fail_at_end) return std::unexpected(std::string("Input/output error (os error 5)"));
        // Zero bytes is the ordinary end of input, as opposed to the error above.
        return 0;
      }
      std::string& front = pieces.front();
      // A piece larger than the reader's buffer is given out over several reads; what didn't fit
      // stays at the front of the queue.
      const std::size_t n = std::min(front.size(), into.size());
      std::copy_n(front.data(), n, into.data());
      front.erase(0, n);
      // A used-up piece has to go at once, or the next read would find it empty, return 0 and end
      // the input early.
      if (front.empty()) pieces.pop_front();
      return n;
    };
  }
  Sink sink() {
    return [this](std::string_view bytes) -> std::expected<void, std::string> {
      // With 1, the first write passes and every later one fails; with 0, even the first fails;
      // with -1, the test is skipped and nothing fails.
      if (write_fails_after >= 0 && writes >= write_fails_after) return std::unexpected(std::string("Broken pipe"));
      ++writes;
      written.append(bytes);
      return {};
    };
  }
};

constexpr std::string_view ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
constexpr std::string_view too_long =
    R"({"error":{"code":-32700,"message":"Parse error: the line is longer than this server reads."},"id":null,"jsonrpc":"2.0"})";

// A ping padded with spaces to exactly `size` bytes.
std::string ping_of_size(std::size_t size) { return std::string(ping) + std::string(size - ping.size(), ' '); }

TEST_F(Server, ReadsLinesUpToTheCapAndSkipsLongerOnesWithOneError) {
  struct Case {
    std::vector<std::string> pieces;
    std::string written;
  };
  // Sized from `line_cap`, so it stays over the limit if the cap changes.
  const std::string two_mib(2 * line_cap, 'x');
  // The cap counts the line without its line feed: a line of exactly `line_cap` bytes plus the
  // line feed is answered, and one byte more gives the error. After an over-long line the next one
  // is read normally, so the framing finds its place again.
  const Case cases[] = {
      {{two_mib + "\n", std::string(ping) + "\n"}, std::string(too_long) + "\n" + std::string(pong) + "\n"},
      {{ping_of_size(line_cap) + "\n"}, std::string(pong) + "\n"},
      {{ping_of_size(line_cap + 1) + "\n", std::string(ping)}, std::string(too_long) + "\n" + std::string(pong) + "\n"},
      // A last line without a line feed, an over-long one too.
      {{std::string(ping)}, std::string(pong) + "\n"},
      {{two_mib}, std::string(too_long) + "\n"},
      // Lines split anywhere, and several in one read.
      {{R"({"jsonrpc":"2.0",)", R"("id":1,"method":"ping"})" "\n\n" + std::string(ping) + "\n"},
       std::string(pong) + "\n" + std::string(pong) + "\n"},
  };
  for (const Case& c : cases) {
    Script script(std::deque<std::string>(c.pieces.begin(), c.pieces.end()));
    // Status 0 goes with a clean end of input. A refused line is an answer like any other and
    // doesn't change it.
    EXPECT_EQ(serve_streams(session, script.source(), script.sink()), 0);
    EXPECT_EQ(script.written, c.written);
  }
}

TEST_F(Server, AnOverLongLineIsNeverHeldPastTheCap) {
  LineFramer framer;
  // Length of the text handed over, and whether the line was over the cap.
  std::vector<std::pair<std::size_t, bool>> lines;
  const LineFramer::OnLine keep = [&](std::string_view text, bool over) {
    lines.emplace_back(text.size(), over);
    return true;
  };
  const std::string piece(65536, 'x');
  std::size_t most = 0;
  // 32 pieces of 65536 bytes make 2,097,152 bytes without a single line feed.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(framer.feed(piece, keep));
    // Looks at what is held after every piece, so a buffer that grew and was then emptied between
    // two looks still counts with its largest seen size.
    most = std::max(most, framer.held());
  }
  EXPECT_LE(most, line_cap);
  EXPECT_EQ(framer.held(), 0u);  // dropped at the moment it went over
  ASSERT_TRUE(framer.feed("tail\nnext\n", keep));
  // One report for the whole over-long line, with no text, although 32 pieces and "tail" belonged
  // to it. "tail" is swallowed as its end; "next" then comes through as a normal line of 4.
  EXPECT_EQ(lines, (std::vector<std::pair<std::size_t, bool>>{{0, true}, {4, false}}));
  EXPECT_TRUE(framer.finish(keep));
  // The input ended with a line feed, so `finish` has no unfinished line to report.
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Server, AFailedReadOrWriteEndsWithStatusOne) {
  // The read error comes after the ping has been handed over, so the answer must already be out
  // when the loop ends with 1.
  Script unreadable({std::string(ping) + "\n"}, true);
  EXPECT_EQ(serve_streams(session, unreadable.source(), unreadable.sink()), 1);
  EXPECT_EQ(unreadable.written, std::string(pong) + "\n");

  Script closed({std::string(ping) + "\n" + std::string(ping) + "\n" + std::string(ping) + "\n"});
  // The first of three answers gets through and the second meets the broken pipe.
  closed.write_fails_after = 1;
  EXPECT_EQ(serve_streams(session, closed.source(), closed.sink()), 1);
  EXPECT_EQ(closed.writes, 1);

  // Lines that need no answer never write, so a closed output is not noticed.
  Script quiet({"\n{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"});
  // Every write would fail, so status 0 shows that none was tried.
  quiet.write_fails_after = 0;
  EXPECT_EQ(serve_streams(session, quiet.source(), quiet.sink()), 0);
}

}  // namespace
}  // namespace tolvaran::mcp
