/*
 * Holds the support report to its exact JSON text, to strict reading, to the limits of its values
 * and to its behaviour as a file on disk. Most tests start from the same complete report, change
 * one thing and compare the outcome, including the full error text, because that text tells which
 * stage refused: reading the JSON, checking the values, or opening and creating the file. The
 * current time is passed in as a fixed number, so the age checks do not depend on the clock.
 * Writing with bytes() and saving run the value check first, while to_json() writes without it,
 * and the tests use that to feed bad values back to the parser.
 */
#include "tolvaran/core/support/report.hpp"

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/report_fixture.hpp"
#include "support/test_files.hpp"
#include "tolvaran/build_constants.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using support::Report;
using test_support::AsWord;
using test_support::full_support_report;
using test_support::put_file;
using test_support::slurp;
using test_support::support_now;
using test_support::TempDir;

namespace {

// The messages are compared in full, so a change of wording in the library has to be made here
// too. This one stands for a document that was read but whose values, times or list sizes fail the
// check.
constexpr std::string_view invalid = "The report is invalid, too old or contains unsupported fields.";
// Refusal while reading: broken JSON, unknown or repeated keys, wrong types, or numbers the field
// cannot take.
constexpr std::string_view unsupported = "This is not a supported JSON report.";
constexpr std::string_view too_large = "Reports are limited to 256 KiB.";
// Given by load_report for a link, a folder, a missing file and a file over the size limit, before
// its content counts.
constexpr std::string_view unreadable = "Cannot read this report file.";
constexpr std::string_view unsaved = "Cannot save the report here; choose a new file name.";

// Compared byte for byte, so key order, the two-space indent and the missing final line feed all
// matter. In a raw string \t stays a backslash and a letter, which is the JSON escape expected for
// the tab, while the dash and the ü are expected as plain UTF-8. Fields the fixture leaves alone
// show their defaults, such as "paused": false; the unset internet_p50 and the empty request_id of
// the second error have no key at all.
constexpr std::string_view full_pretty = R"({
  "version": 1,
  "id": "sr_0123456789abcdef0123456789abcdef",
  "created_at": 1772870400,
  "from": 1772866800,
  "to": 1772870400,
  "category": "connection",
  "description": "Wi-Fi drops\tevery evening — ünd",
  "device_id": "d_ABC123",
  "agent": {
    "version": "0.1.81",
    "spec_version": "1.3.5",
    "os": "linux",
    "arch": "x86_64",
    "live": {
      "ts": 1772870390,
      "state": "ok",
      "fresh": true,
      "paused": false,
      "queue_len": 3,
      "last_upload": 1772870340,
      "upload_failures": 0,
      "revoked": false,
      "too_old": false,
      "local_p50": 1.5,
      "local_p95": 12.0,
      "internet_p95": 40.25
    },
    "events": [
      {
        "ts": 1772866805,
        "level": "warn",
        "component": "upload",
        "kind": "upload_failed"
      }
    ],
    "files": [
      {
        "name": "live",
        "status": "included"
      },
      {
        "name": "logs",
        "status": "truncated"
      }
    ],
    "panic": {
      "ts": 1772866900,
      "component": "agent",
      "source": "daemon",
      "line": 42
    }
  },
  "browser": {
    "build": "web-2026.03.1",
    "page": "support",
    "errors": [
      {
        "ts": 1772866807,
        "kind": "request",
        "status": 502,
        "request_id": "00112233445566778899aabbccddeeff"
      },
      {
        "ts": 1772866808,
        "kind": "javascript",
        "status": 0
      }
    ]
  }
})";

// The least a report can be: the agent part with empty lists, not enrolled.
Report lean_report() {
  // Starting from the full report keeps the id, times and description valid, so what differs in
  // the output comes from the parts removed here.
  Report r = full_support_report();
  r.device_id.clear();
  r.browser.reset();
  r.agent->live.reset();
  r.agent->panic.reset();
  r.agent->events.clear();
  r.agent->files.clear();
  return r;
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A pattern that is not found fails the test. Otherwise the unchanged, valid text would go on as
  // if it had been altered, and the case would no longer test what it says.
  EXPECT_NE(at, std::string::npos) << from;
  // Only the first match is replaced. For "version":1, that is the report's own version, since the
  // agent's version is a quoted string and does not match.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Every time stamp of the report moved by `delta` seconds.
void shift(Report& r, std::int64_t delta) {
  // Moving all stamps together keeps their distances, so the rules between them still hold and
  // only the age against the current time changes. A new time field in the report has to be added
  // here as well.
  r.created_at += delta;
  r.from += delta;
  r.to += delta;
  if (r.agent) {
    if (r.agent->live) {
      r.agent->live->ts += delta;
      // The stamp is optional; an absent one stays absent.
      if (r.agent->live->last_upload) *r.agent->live->last_upload += delta;
    }
    for (auto& e : r.agent->events) e.ts += delta;
    if (r.agent->panic) r.agent->panic->ts += delta;
  }
  if (r.browser) {
    for (auto& e : r.browser->errors) e.ts += delta;
  }
}

}  // namespace

TEST(SupportReport, PrettyAndCompactFormsAreExact) {
  const Report full = full_support_report();
  // The time is needed because bytes() checks the report, age included, before writing it. The
  // fixture was created at exactly support_now.
  auto pretty = full.bytes(support_now);
  ASSERT_TRUE(pretty) << pretty.error().text();
  EXPECT_EQ(*pretty, full_pretty);

  // Same keys in the same order as the pretty form, without white space. Here to_json() takes no
  // time, as it does not check the report.
  EXPECT_EQ(full.to_json(),
            R"({"version":1,"id":"sr_0123456789abcdef0123456789abcdef","created_at":1772870400,"from":1772866800,)"
            R"("to":1772870400,"category":"connection","description":"Wi-Fi drops\tevery evening — ünd",)"
            R"("device_id":"d_ABC123","agent":{"version":"0.1.81","spec_version":"1.3.5","os":"linux",)"
            R"("arch":"x86_64","live":{"ts":1772870390,"state":"ok","fresh":true,"paused":false,"queue_len":3,)"
            R"("last_upload":1772870340,"upload_failures":0,"revoked":false,"too_old":false,"local_p50":1.5,)"
            R"("local_p95":12.0,"internet_p95":40.25},"events":[{"ts":1772866805,"level":"warn",)"
            R"("component":"upload","kind":"upload_failed"}],"files":[{"name":"live","status":"included"},)"
            R"({"name":"logs","status":"truncated"}],"panic":{"ts":1772866900,"component":"agent",)"
            R"("source":"daemon","line":42}},"browser":{"build":"web-2026.03.1","page":"support",)"
            R"("errors":[{"ts":1772866807,"kind":"request","status":502,)"
            R"("request_id":"00112233445566778899aabbccddeeff"},{"ts":1772866808,"kind":"javascript","status":0}]}})");

  // The cleared device id and the reset parts vanish from the text, but the empty lists stay as
  // []. They have to: the reader refuses an agent without "events".
  auto lean = lean_report().bytes(support_now);
  ASSERT_TRUE(lean) << lean.error().text();
  EXPECT_EQ(*lean, R"({
  "version": 1,
  "id": "sr_0123456789abcdef0123456789abcdef",
  "created_at": 1772870400,
  "from": 1772866800,
  "to": 1772870400,
  "category": "connection",
  "description": "Wi-Fi drops\tevery evening — ünd",
  "agent": {
    "version": "0.1.81",
    "spec_version": "1.3.5",
    "os": "linux",
    "arch": "x86_64",
    "events": [],
    "files": []
  }
})");
}

TEST(SupportReport, BothFormsReadBackToTheSameReport) {
  Report browser_only = full_support_report();
  browser_only.agent.reset();
  // The three allowed shapes: both parts, agent only and browser only. A report with neither part
  // fails the check.
  for (const Report& r : {full_support_report(), lean_report(), browser_only}) {
    auto pretty = r.bytes(support_now);
    ASSERT_TRUE(pretty) << pretty.error().text();
    auto from_pretty = Report::parse(*pretty, support_now);
    ASSERT_TRUE(from_pretty) << from_pretty.error().text();
    EXPECT_EQ(*from_pretty, r);
    // Writing the parsed report again must give the same bytes, which also covers anything the
    // comparison of two reports might not look at.
    EXPECT_EQ(from_pretty->bytes(support_now).value(), *pretty);
    auto from_compact = Report::parse(r.to_json(), support_now);
    ASSERT_TRUE(from_compact) << from_compact.error().text();
    EXPECT_EQ(*from_compact, r);
  }

  // The panic record alone is the compact text of support-panic.json.
  const support::Panic panic = *full_support_report().agent->panic;
  EXPECT_EQ(panic.to_json(), R"({"ts":1772866900,"component":"agent","source":"daemon","line":42})");
  EXPECT_EQ(support::Panic::read(panic.to_json()).value(), panic);
}

TEST(SupportReport, ReadingIsStrict) {
  const std::string text = full_support_report().to_json();
  const std::string base = lean_report().to_json();
  // Cuts the text just before the agent key and puts a string in its place. The agent is the last
  // key of the lean report, so a single brace closes the document.
  const std::string agent_as_text = base.substr(0, base.find(R"("agent":)")) + R"("agent":"linux"})";
  // Each text but the empty one differs from an accepted report in one place. First come unknown
  // keys at every level, then repeated keys, then numbers: 1.0 and 1e0 are refused for the version
  // although they equal 1, and 4294967296, 65536 and 9223372036854775808 are 2^32, 2^16 and 2^63,
  // too large for their fields. After that come null or a missing key where neither is allowed,
  // wrong types, extra text around the document and bad encoding.
  const std::string refused[] = {
      replace_once(text, "{", R"({"extra":1,)"),
      replace_once(text, R"("os":)", R"("extra":1,"os":)"),
      replace_once(text, R"("fresh":)", R"("extra":1,"fresh":)"),
      replace_once(text, R"("level":)", R"("extra":1,"level":)"),
      replace_once(text, R"("status":"included")", R"("status":"included","extra":1)"),
      replace_once(text, R"("line":42)", R"("line":42,"extra":1)"),
      replace_once(text, R"("page":)", R"("extra":1,"page":)"),
      replace_once(text, R"("status":502)", R"("status":502,"extra":1)"),
      replace_once(text, R"("category":)", R"("category":"app","category":)"),
      replace_once(text, R"("ts":1772866805)", R"("ts":1772866805,"ts":1772866805)"),
      replace_once(base, R"("version":1,)", R"("version":1.0,)"),
      replace_once(base, R"("version":1,)", R"("version":1e0,)"),
      replace_once(base, R"("version":1,)", R"("version":-1,)"),
      replace_once(base, R"("version":1,)", R"("version":4294967296,)"),
      replace_once(base, R"("version":1,)", R"("version":"1",)"),
      replace_once(base, R"("version":1,)", R"("version":null,)"),
      replace_once(base, R"("version":1,)", ""),
      replace_once(base, R"("from":1772866800,)", R"("from":1772866800.5,)"),
      replace_once(text, R"("status":502)", R"("status":65536)"),
      replace_once(text, R"("line":42)", R"("line":4294967296)"),
      replace_once(text, R"("queue_len":3)", R"("queue_len":9223372036854775808)"),
      replace_once(base, R"("agent":{)", R"("device_id":null,"agent":{)"),
      replace_once(text, R"("request_id":"00112233445566778899aabbccddeeff")", R"("request_id":null)"),
      replace_once(base, R"("events":[])", R"("events":null)"),
      replace_once(base, R"("events":[],)", ""),
      replace_once(text, R"("fresh":true)", R"("fresh":1)"),
      replace_once(text, R"("local_p50":1.5)", R"("local_p50":"1.5")"),
      agent_as_text,
      base + "x",
      base + "}",
      base + "{}",
      "[" + base + "]",
      replace_once(base, "Wi-Fi", "\\ud800Wi-Fi"),        // a lone surrogate
      replace_once(base, "Wi-Fi", "\xFFWi-Fi"),           // not UTF-8
      replace_once(base, "Wi-Fi", "\x01Wi-Fi"),           // an unescaped control character
      "\xEF\xBB\xBF" + base,                               // a byte-order mark
      "",
  };
  for (const std::string& t : refused) {
    auto r = Report::parse(t, support_now);
    ASSERT_FALSE(r) << t;
    // The message must be the one for reading, not the one for failed values: these texts have to
    // be stopped before a report exists to check.
    EXPECT_EQ(r.error().text(), unsupported) << t;
  }

  // Null stands for absent where a key is optional; white space around the document is allowed;
  // a whole latency figure given as an integer is a number like any other.
  Report browser_only = full_support_report();
  browser_only.agent.reset();
  // An optional part may be null, unlike the device id, the request id and the event list in the
  // refused texts above.
  const std::string null_agent = replace_once(browser_only.to_json(), R"("browser":)", R"("agent":null,"browser":)");
  auto read_null = Report::parse(" \n" + null_agent + "\n\t ", support_now);
  ASSERT_TRUE(read_null) << read_null.error().text();
  EXPECT_EQ(*read_null, browser_only);

  // 12 reads as 12.0, and writing the report again gives "12.0", so the spelling of the input is
  // not kept. The version, by contrast, must be written as an integer.
  auto whole = Report::parse(replace_once(text, R"("local_p95":12.0)", R"("local_p95":12)"), support_now);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->agent->live->local_p95, 12.0);
  EXPECT_NE(whole->bytes(support_now).value().find(R"("local_p95": 12.0)"), std::string::npos);
}

TEST(SupportReport, CheckEdges) {
  // One change to a fresh full report, and whether the result must still pass. Names are printed
  // on failure, so they should tell the cases apart.
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    bool passes;
  };
  // Some cases capture these helpers by reference; both live in the test body and outlast the
  // table.
  const auto chars = [](std::size_t n, char c) { return std::string(n, c); };
  const auto repeat = [](std::size_t n, std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Limits are tested in pairs, the last value allowed and the first one refused. The description
  // limit counts bytes: 2000 two-byte characters make 4000 and pass, 2001 make 4002 and fail. Its
  // minimum of five letters leaves out surrounding blanks, a no-break space among them. AsWord
  // puts in words that the enums do not have. A change to one time may need others: "from = to"
  // drops events, errors and panic, since they must lie between the two, while the live stamp may
  // lie before from.
  const Case cases[] = {
      {"unchanged", [](Report&) {}, true},
      {"neither agent nor browser", [](Report& r) { r.agent.reset(), r.browser.reset(); }, false},
      {"browser only", [](Report& r) { r.agent.reset(); }, true},
      {"browser only, invalid", [](Report& r) { r.agent.reset(), r.browser->page = AsWord{"x"}; }, false},
      {"version 2", [](Report& r) { r.version = 2; }, false},
      {"id upper-case", [](Report& r) { r.id = "sr_0123456789ABCDEF0123456789abcdef"; }, false},
      {"id 34 bytes", [](Report& r) { r.id.pop_back(); }, false},
      {"id 36 bytes", [](Report& r) { r.id += "0"; }, false},
      {"id other prefix", [](Report& r) { r.id[0] = 'r'; }, false},
      {"created seven days ago", [](Report& r) { shift(r, -604800); }, true},
      {"created one second more", [](Report& r) { shift(r, -604801); }, false},
      {"created five minutes ahead", [](Report& r) { shift(r, 300); }, true},
      {"created 301 s ahead", [](Report& r) { shift(r, 301); }, false},
      {"from 0", [](Report& r) { r.from = 0; }, false},
      {"from = to", [](Report& r) { r.browser.reset(), r.agent->events.clear(), r.agent->panic.reset(), r.from = r.to; },
       true},
      {"one day", [](Report& r) { r.from = r.to - 86400; }, true},
      {"one day and a second", [](Report& r) { r.from = r.to - 86401; }, false},
      {"from after to", [](Report& r) { r.from = r.to + 1; }, false},
      {"to after created_at", [](Report& r) { r.to = r.created_at + 1; }, false},
      {"from seven days before created_at",
       [](Report& r) {
         // The report starts an hour before support_now, so moving it by -604800 + 3600 puts from
         // at support_now - 604800, seven days back to the second.
         shift(r, -604800 + 3600);
         // Brings created_at back to support_now. The report itself is then new, and only the
         // distance between from and created_at is at its limit; the period from from to to is
         // still one hour.
         r.created_at += 604800 - 3600;
       },
       true},
      {"from seven days and a second before created_at",
       [](Report& r) {
         // The same steps with one second more: from lands on support_now - 604801 and created_at
         // again on support_now.
         shift(r, -604801 + 3600);
         r.created_at += 604801 - 3600;
       },
       false},
      {"event at from", [](Report& r) { r.agent->events[0].ts = r.from; }, true},
      {"event at to", [](Report& r) { r.agent->events[0].ts = r.to; }, true},
      {"event before from", [](Report& r) { r.agent->events[0].ts = r.from - 1; }, false},
      {"event after to", [](Report& r) { r.agent->events[0].ts = r.to + 1; }, false},
      {"panic at from", [](Report& r) { r.agent->panic->ts = r.from; }, true},
      {"panic after to", [](Report& r) { r.agent->panic->ts = r.to + 1; }, false},
      {"browser error at to", [](Report& r) { r.browser->errors[0].ts = r.to; }, true},
      {"browser error before from", [](Report& r) { r.browser->errors[0].ts = r.from - 1; }, false},
      {"description four letters in blanks", [](Report& r) { r.description = " \t abcd \n\xC2\xA0"; }, false},
      {"description five letters", [](Report& r) { r.description = "abcde"; }, true},
      {"description 4000 bytes", [&](Report& r) { r.description = chars(4000, 'a'); }, true},
      {"description 4001 bytes", [&](Report& r) { r.description = chars(4001, 'a'); }, false},
      {"description 2000 two-byte characters", [&](Report& r) { r.description = repeat(2000, "\xC3\xA9"); }, true},
      {"description 2001 two-byte characters", [&](Report& r) { r.description = repeat(2001, "\xC3\xA9"); }, false},
      {"description with tab, line feed, return", [](Report& r) { r.description = "a\tb\nc\r\nd"; }, true},
      {"description with NUL", [](Report& r) { r.description = std::string("hello\0world", 11); }, false},
      {"description with escape", [](Report& r) { r.description = "hello\x1bworld"; }, false},
      {"description with DEL", [](Report& r) { r.description = "hello\x7fworld"; }, false},
      {"description with U+0085", [](Report& r) { r.description = "hello\xC2\x85world"; }, false},
      {"device id empty", [](Report& r) { r.device_id.clear(); }, true},
      {"device id prefix only", [](Report& r) { r.device_id = "d_"; }, false},
      {"device id of 1 byte", [](Report& r) { r.device_id = "d"; }, false},
      {"device id 64 after prefix", [&](Report& r) { r.device_id = "d_" + chars(64, 'Z'); }, true},
      {"device id 65 after prefix", [&](Report& r) { r.device_id = "d_" + chars(65, 'Z'); }, false},
      {"device id upper-case prefix", [](Report& r) { r.device_id = "D_abc"; }, false},
      {"device id with hyphen", [](Report& r) { r.device_id = "d_ab-c"; }, false},
      {"category upper-case", [](Report& r) { r.category = AsWord{"Connection"}; }, false},
      {"category with blank", [](Report& r) { r.category = AsWord{" other"}; }, false},
      {"version empty", [](Report& r) { r.agent->version = ""; }, false},
      {"version with blank", [](Report& r) { r.agent->version = "0.1 81"; }, false},
      {"version 64 bytes", [&](Report& r) { r.agent->version = chars(64, '1'); }, true},
      {"version 65 bytes", [&](Report& r) { r.agent->version = chars(65, '1'); }, false},
      {"spec version with slash", [](Report& r) { r.agent->spec_version = "1/3"; }, false},
      {"os macos", [](Report& r) { r.agent->os = AsWord{"macos"}; }, true},
      {"os darwin", [](Report& r) { r.agent->os = AsWord{"darwin"}; }, false},
      {"arch riscv64", [](Report& r) { r.agent->arch = AsWord{"riscv64"}; }, false},
      {"500 events", [](Report& r) { r.agent->events.resize(500, r.agent->events[0]); }, true},
      {"501 events", [](Report& r) { r.agent->events.resize(501, r.agent->events[0]); }, false},
      {"8 files", [](Report& r) { r.agent->files.resize(8, r.agent->files[0]); }, true},
      {"9 files", [](Report& r) { r.agent->files.resize(9, r.agent->files[0]); }, false},
      {"file name unknown", [](Report& r) { r.agent->files[0].name = AsWord{"config"}; }, false},
      {"file status unknown", [](Report& r) { r.agent->files[0].status = AsWord{"ok"}; }, false},
      {"event level unknown", [](Report& r) { r.agent->events[0].level = AsWord{"debug"}; }, false},
      {"event component unknown", [](Report& r) { r.agent->events[0].component = AsWord{"tray"}; }, false},
      {"event kind unknown", [](Report& r) { r.agent->events[0].kind = AsWord{"upload-failed"}; }, false},
      {"live ts 0", [](Report& r) { r.agent->live->ts = 0; }, false},
      {"live ts created_at + 300", [](Report& r) { r.agent->live->ts = r.created_at + 300; }, true},
      {"live ts created_at + 301", [](Report& r) { r.agent->live->ts = r.created_at + 301; }, false},
      {"live state captive", [](Report& r) { r.agent->live->state = StateWord::captive; }, false},
      {"queue -1", [](Report& r) { r.agent->live->queue_len = -1; }, false},
      {"queue 1000000000", [](Report& r) { r.agent->live->queue_len = 1000000000; }, true},
      {"queue 1000000001", [](Report& r) { r.agent->live->queue_len = 1000000001; }, false},
      {"last upload 0", [](Report& r) { r.agent->live->last_upload = 0; }, true},
      {"last upload -1", [](Report& r) { r.agent->live->last_upload = -1; }, false},
      {"last upload created_at + 301", [](Report& r) { r.agent->live->last_upload = r.created_at + 301; }, false},
      {"latency 0", [](Report& r) { r.agent->live->local_p50 = 0.0; }, true},
      {"latency 1000000", [](Report& r) { r.agent->live->internet_p50 = 1000000.0; }, true},
      {"latency -0", [](Report& r) { r.agent->live->local_p95 = -0.0; }, true},
      {"latency -0.5", [](Report& r) { r.agent->live->local_p95 = -0.5; }, false},
      {"latency 1000000.5", [](Report& r) { r.agent->live->internet_p95 = 1000000.5; }, false},
      {"latency NaN", [](Report& r) { r.agent->live->internet_p95 = std::nan(""); }, false},
      {"latency infinite", [](Report& r) { r.agent->live->local_p50 = INFINITY; }, false},
      {"panic component updater", [](Report& r) { r.agent->panic->component = AsWord{"updater"}; }, false},
      {"panic source tray", [](Report& r) { r.agent->panic->source = AsWord{"tray"}; }, false},
      {"build empty", [](Report& r) { r.browser->build = ""; }, false},
      {"30 browser errors", [](Report& r) { r.browser->errors.resize(30, r.browser->errors[0]); }, true},
      {"31 browser errors", [](Report& r) { r.browser->errors.resize(31, r.browser->errors[0]); }, false},
      {"error kind network", [](Report& r) { r.browser->errors[0].kind = AsWord{"network"}; }, false},
      {"status 599", [](Report& r) { r.browser->errors[0].status = 599; }, true},
      {"status 600", [](Report& r) { r.browser->errors[0].status = 600; }, false},
      {"request id upper-case", [](Report& r) { r.browser->errors[0].request_id = "00112233445566778899AABBCCDDEEFF"; },
       false},
      {"request id 31 digits", [](Report& r) { r.browser->errors[0].request_id.pop_back(); }, false},
      {"request id empty", [](Report& r) { r.browser->errors[0].request_id.clear(); }, true},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    Report r = full_support_report();
    c.change(r);
    auto checked = r.validate(support_now);
    // EXPECT rather than ASSERT, so that one wrong case does not hide the results of those after
    // it.
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), invalid) << c.name;
    }
    // Every way in runs the same check.
    auto written = r.bytes(support_now);
    EXPECT_EQ(written.has_value(), c.passes) << c.name;
    if (c.passes) {
      EXPECT_TRUE(Report::parse(*written, support_now)) << c.name;
    } else {
      // A figure that is not finite is written as null and reads back as absent; anything else
      // that fails the check reads back to the same failure.
      auto read = Report::parse(r.to_json(), support_now);
      if (!read) {
        // The text is well formed, so the refusal must come from the value check. A status of 600
        // can be read and then fails here, whereas 65536 in the strict reading test is refused as
        // unsupported.
        EXPECT_EQ(read.error().text(), invalid) << c.name;
      }
    }
  }
}

TEST(SupportReport, AgeBoundsStopAtTheEndsOfTheRangeInsteadOfWrapping) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  Report r = full_support_report();
  // Puts created_at at max - 1000 and moves the other stamps with it, close to the largest time
  // the type can hold.
  shift(r, max - 1000 - r.created_at);
  // Five minutes past this current time would be beyond the largest value. If that sum wrapped to
  // a negative number, created_at would seem to lie far in the future and a report 1000 seconds
  // old would be refused.
  EXPECT_TRUE(r.validate(max));
  // created_at is exactly 300 seconds ahead, the most allowed; with max - 1301 on the next line it
  // is 301 ahead and fails.
  EXPECT_TRUE(r.validate(max - 1300));
  EXPECT_FALSE(r.validate(max - 1301));
}

TEST(SupportReport, SizeLimitsOfParseAndLoad) {
  TempDir dir;
  const std::string pretty = full_support_report().bytes(support_now).value();
  // Padded with white space after the document: still a valid report, of exactly the limit.
  const std::string at_limit = pretty + std::string(support::max_report_bytes - pretty.size(), ' ');
  // One byte over. The extra byte is a blank after the document, so size alone is the reason for
  // the refusal.
  const std::string past_limit = at_limit + " ";

  EXPECT_TRUE(Report::parse(at_limit, support_now));
  // Too long a text gets the message about the size, not the one for an unsupported document.
  EXPECT_EQ(Report::parse(past_limit, support_now).error().text(), too_large);

  put_file(dir.path() / "at-limit.json", at_limit);
  put_file(dir.path() / "past-limit.json", past_limit);
  auto loaded = support::load_report(dir.path() / "at-limit.json", support_now);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, full_support_report());
  // For a file of the same content the answer is different: load_report calls it unreadable, where
  // parse names the limit.
  EXPECT_EQ(support::load_report(dir.path() / "past-limit.json", support_now).error().text(), unreadable);
}

TEST(SupportReport, LoadRefusesWhatItCannotReadAndChecksAge) {
  TempDir dir;
  put_file(dir.path() / "report.json", full_support_report().bytes(support_now).value());
  // The link points to a report that loads when named directly, so its refusal is due to the link
  // and not to the content.
  fs::create_symlink(dir.path() / "report.json", dir.path() / "link.json");
  fs::create_directory(dir.path() / "folder");
  // A regular file holding JSON that breaks off: it can be opened and read, and fails only in the
  // parser, hence the other message below.
  put_file(dir.path() / "broken.json", "{\"version\":1");

  EXPECT_TRUE(support::load_report(dir.path() / "report.json", support_now));
  // All three give the same message, so a caller cannot tell from it which of them it met.
  for (const char* name : {"link.json", "folder", "missing.json"}) {
    auto r = support::load_report(dir.path() / name, support_now);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), unreadable) << name;
  }
  EXPECT_EQ(support::load_report(dir.path() / "broken.json", support_now).error().text(), unsupported);
  // Eight days on, the saved report no longer passes the check.
  EXPECT_EQ(support::load_report(dir.path() / "report.json", support_now + 8 * 86400).error().text(), invalid);
}

TEST(SupportReport, SaveCreatesANewPrivateFileOnly) {
  TempDir dir;
  const Report r = full_support_report();
  const fs::path path = dir.path() / "support.json";
  ASSERT_TRUE(support::save(r, path, support_now));
  // The file holds exactly the pretty text, with nothing added at the end.
  EXPECT_EQ(slurp(path), r.bytes(support_now).value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be read
  // and write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  put_file(dir.path() / "existing.json", "keep me");
  EXPECT_EQ(support::save(r, dir.path() / "existing.json", support_now).error().text(), unsaved);
  // The old content must survive the refused save; opening the file in a way that empties it first
  // would show up here.
  EXPECT_EQ(slurp(dir.path() / "existing.json"), "keep me");
  // A second save to the same path is refused too, even though it would write the same text.
  EXPECT_EQ(support::save(r, path, support_now).error().text(), unsaved);
  // save() does not create missing folders; the listing at the end confirms that none appeared.
  EXPECT_EQ(support::save(r, dir.path() / "no-folder" / "support.json", support_now).error().text(), unsaved);

  // A report that fails the check gives the check's message and writes nothing.
  Report stale = r;
  // Far shorter than the 35 bytes an id has, so the check refuses the report before a file is
  // made.
  stale.id = "sr_x";
  EXPECT_EQ(support::save(stale, dir.path() / "stale.json", support_now).error().text(), invalid);

  // The full listing shows that the refused saves left nothing behind, neither stale.json nor a
  // temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // The directory gives its entries in no set order, so they are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"existing.json", "support.json"}));
}

TEST(SupportReport, TheWordsThisBuildWritesAreListed) {
  // A report with a system or architecture outside these lists fails the check, as "darwin" and
  // "riscv64" do in the table above. The test covers just the platform it is built for, so a new
  // one shows a missing word when the tests are built and run there.
  EXPECT_TRUE(support::is_word(support::os_words, build::os)) << build::os;
  EXPECT_TRUE(support::is_word(support::arch_words, build::arch)) << build::arch;
}
