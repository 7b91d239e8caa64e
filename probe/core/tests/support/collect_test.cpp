/*
 * Runs the support report collection against temporary state and log folders and checks what each
 * file contributes. The fixture passes a fixed time, so window edges can be tested to the second.
 * A test writes its files first, then collects, then reads the events, digests and the status word
 * listed for each file. A file that is refused still leaves a report, with the reason in its
 * status; only bad arguments make the collection itself fail. Two tests skip the fixture and call
 * the line and platform word rules directly.
 */
#include "tolvaran/core/support/collect.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/report_fixture.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using support::Event;
using test_support::AsWord;
using test_support::put_file;
using test_support::support_now;

namespace {

constexpr std::int64_t now = support_now;
constexpr std::int64_t hour_ago = now - 3600;  // `from` of a one-hour report

// One line as the agent's log writes it: seconds, the level padded to five, target, message.
std::string log_line(std::int64_t ts, std::string_view level, std::string_view target, std::string_view message) {
  // The padding adds a second blank after a four-letter level, as in \"100 WARN  target:
  // message\", so the parser has to accept a run of blanks there.
  return fmt::format("{} {:5} {}: {}\n", ts, level, target, message);
}

class SupportCollect : public testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so both folders start empty and no file
  // carries over from one test to the next.
  test_support::TempDir state{"tolvaran-state"};
  test_support::TempDir logs{"tolvaran-logs"};

  // The defaults form a valid request, so a test that changes one argument sees the effect of that
  // argument alone.
  support::Result<support::Report> collect(std::uint32_t hours = 1, std::string_view category = "connection",
                                           std::string_view description = "It drops every evening.") {
    return support::collect(StateDir(state.path()), logs.path(), "0.1.81", category, description, hours, now);
  }
  // The report, which must collect.
  support::Report collected(std::uint32_t hours = 1) {
    // A refusal marks the test as failed and hands back a default report, so this is only for
    // requests that should succeed; tests of refusals call collect() directly.
    auto r = collect(hours);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : support::Report{};
  }
  // The report must hold its agent part. The fallback text is no status word, so a file absent
  // from the list fails the comparison with a readable message.
  static std::string status(const support::Report& r, std::string_view name) {
    for (const auto& f : r.agent->files) {
      if (f.name == name) return std::string(f.status.word());
    }
    return "(not listed)";
  }
};

}  // namespace

TEST_F(SupportCollect, AnEmptyComputerGivesACheckedReportWithEveryFileMissing) {
  const support::Report r = collected(6);
  EXPECT_EQ(r.version, 1u);
  EXPECT_THAT(r.id, testing::MatchesRegex("sr_[0-9a-f]{32}"));
  EXPECT_EQ(r.created_at, now);
  EXPECT_EQ(r.to, now);
  EXPECT_EQ(r.from, now - 6 * 3600);
  EXPECT_EQ(r.category, "connection");
  EXPECT_EQ(r.description, "It drops every evening.");
  EXPECT_EQ(r.device_id, "");
  EXPECT_FALSE(r.browser);
  ASSERT_TRUE(r.agent);
  EXPECT_EQ(r.agent->version, "0.1.81");
  EXPECT_EQ(r.agent->spec_version, "1.3.5");
  EXPECT_EQ(r.agent->os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(r.agent->arch, "x86_64");
#endif
  EXPECT_FALSE(r.agent->live);
  EXPECT_FALSE(r.agent->panic);
  EXPECT_TRUE(r.agent->events.empty());
  // The whole list is compared, so the order of the entries counts too, and a file that does not
  // exist must still be listed.
  const std::vector<support::FileStatus> files{
      {AsWord{"identity"}, AsWord{"missing"}},
      {AsWord{"live"}, AsWord{"missing"}},
      {AsWord{"logs"}, AsWord{"missing"}},
      {AsWord{"panic"}, AsWord{"missing"}}};
  EXPECT_EQ(r.agent->files, files);
  EXPECT_TRUE(r.validate(now));
  // Every collection has an id of its own.
  EXPECT_NE(collected().id, r.id);
}

TEST_F(SupportCollect, RefusalsAreSentencesAndTheWindowIsOneSixOrTwentyFourHours) {
  for (std::uint32_t hours : {0u, 2u, 12u, 48u}) {
    auto r = collect(hours);
    ASSERT_FALSE(r) << hours;
    EXPECT_EQ(r.error().text(), "Choose 1, 6 or 24 hours.");
  }
  const std::string invalid = "The report is invalid, too old or contains unsupported fields.";
  EXPECT_EQ(collect(1, "network").error().text(), invalid);
  // Eight bytes as written but only four without the surrounding white space, so padding does not
  // rescue a description that is too short.
  EXPECT_EQ(collect(1, "other", "  abcd \n").error().text(), invalid);
  EXPECT_EQ(collect(1, "other", std::string(4001, 'x')).error().text(), invalid);
  EXPECT_EQ(collected(24).from, now - 86400);
}

TEST_F(SupportCollect, LogLinesInsideTheWindowBecomeEventsAndNothingElseDoes) {
  const std::string d = "tolvaran_agent::daemon";
  std::string text;
  // One second outside the window, while the next line sits exactly on its start. With the pair at
  // now and now + 1 further down, this shows that both ends belong to the window.
  text += log_line(hour_ago - 1, "ERROR", d, "before the window");
  text += log_line(hour_ago, "ERROR", d, "at the start");
  text += log_line(hour_ago + 5, "DEBUG", d, "a debug line");
  text += log_line(hour_ago + 6, "TRACE", d, "a trace line");
  text += fmt::format("{} WARN  {}  without the separator\n", hour_ago + 7, d);
  text += fmt::format("1.7728e9 ERROR {}: exponent\n", d);
  text += fmt::format("+ ERROR {}: lone plus\n", d);
  text += fmt::format("+-{} ERROR {}: plus minus\n", hour_ago + 8, d);
  text += fmt::format(" {} ERROR {}: led by a blank\n", hour_ago + 8, d);
  text += fmt::format("{}\n", hour_ago + 8);  // nothing after the time
  text += fmt::format("{} ERROR\n", hour_ago + 8);  // nothing after the level
  // Twenty digits do not fit a signed 64-bit integer, whose largest value has nineteen, so the
  // line is dropped rather than wrapped or clamped to another time.
  text += fmt::format("99999999999999999999 ERROR {}: past the range\n", d);
  text += log_line(hour_ago + 9, "INFO", d, std::string(8200, 'x'));  // over 8192 bytes
  // A single leading plus is accepted, unlike the lone plus and the plus-minus above, and the
  // carriage return before the line feed does no harm.
  text += fmt::format("+{} INFO {}: led by a plus, CRLF\r\n", hour_ago + 10, d);
  // Here a blank follows the level directly and the tab comes after it, so the line counts; two
  // lines below, the tab touches the level and the line is dropped. The stray byte does not cost
  // the event either.
  text += fmt::format("{} \t ERROR \t {}: white space around the level, a byte that is not UTF-8 \xFF\n",
                      hour_ago + 11, d);
  text += fmt::format("{} ERROR\t{}: a tab is no blank after the level\n", hour_ago + 12, d);
  text += log_line(now, "WARN", "tolvaran_core::wire", "at the end");
  text += log_line(now + 1, "ERROR", d, "after the window");
  // The line feed is cut off, so the file ends in the middle of a line as far as a reader can
  // tell, and the event must still be taken.
  const std::string last = log_line(now, "INFO", "x", "no line feed at the end");
  text += last.substr(0, last.size() - 1);
  put_file(logs.path() / "agent.log", text);

  const support::Report r = collected();
  const std::vector<Event> want{
      {hour_ago, AsWord{"error"}, AsWord{"agent"}, AsWord{"error"}},
      {hour_ago + 10, AsWord{"info"}, AsWord{"agent"}, AsWord{"notice"}},
      {hour_ago + 11, AsWord{"error"}, AsWord{"agent"}, AsWord{"error"}},
      {now, AsWord{"warn"}, AsWord{"upload"}, AsWord{"warning"}},
      {now, AsWord{"info"}, AsWord{"other"}, AsWord{"notice"}},
  };
  // An exact comparison: a dropped line that slipped through would fail here just as a lost event
  // would.
  EXPECT_EQ(r.agent->events, want);
  // Lines that are skipped do not turn the status into truncated.
  EXPECT_EQ(status(r, "logs"), "included");
}

TEST(SupportLogLine, ComponentAndKindFollowTheTargetLevelAndMessage) {
  struct Case {
    std::string level, target, message, component, kind;
  };
  // The pairs show which rule wins. At WARN the autostart target gives startup_failed although the
  // message says permission denied; at INFO the same message gives permission_denied. Likewise
  // \"upload failed\" is upload_failed at ERROR but a plain notice at INFO, while \"stopped\"
  // counts even at WARN. Letter case matters: \"Starting\" is only a notice, and the target ending
  // in Daemon falls to other.
  const std::vector<Case> cases{
      {"WARN", "tolvaran_agent::autostart", "cannot write: Permission denied", "startup", "startup_failed"},
      {"INFO", "tolvaran_agent::autostart", "cannot write: Permission denied", "startup", "permission_denied"},
      {"ERROR", "tolvaran_agent::daemon", "upload failed: 503", "agent", "upload_failed"},
      {"INFO", "tolvaran_agent::daemon", "upload failed: 503", "agent", "notice"},
      {"WARN", "tolvaran_agent::enrol", "the code was refused", "enrolment", "enrolment_failed"},
      {"ERROR", "tolvaran_agent::enroldialog", "uploading nothing", "enrolment", "upload_failed"},
      {"INFO", "tolvaran_agent::probe", "route changed to eth0", "network", "network_change"},
      {"INFO", "tolvaran_core::power", "network changed", "network", "network_change"},
      {"INFO", "linkwatch", "Access is denied", "network", "permission_denied"},
      {"INFO", "tolvaran_agent::daemon", "stopping", "agent", "stopped"},
      {"WARN", "tolvaran_agent::daemon", "stopped the probes", "agent", "stopped"},
      {"INFO", "tolvaran_agent::daemon", "shutting down", "agent", "stopped"},
      {"INFO", "tolvaran_agent::daemon", "starting", "agent", "started"},
      {"INFO", "tolvaran_agent::daemon", "Starting", "agent", "notice"},
      {"ERROR", "tolvaran_agent::tray::panel", "window lost", "panel", "error"},
      {"WARN", "tolvaran_agent::autostart::platform", "odd", "other", "warning"},
      {"WARN", "tolvaran_agent::Daemon", "upload", "other", "upload_failed"},
      {"INFO", "tolvaran_core::wire", "upl", "upload", "notice"},
      {"ERROR", "", "empty target", "other", "error"},
  };
  for (const Case& c : cases) {
    const std::string line = log_line(100, c.level, c.target, c.message);
    // The parser takes one line without its line feed. The window from 1 to 200 lies around the
    // time 100, so no case is lost to its time.
    auto e = support::log_event(std::string_view(line).substr(0, line.size() - 1), 1, 200);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->ts, 100);
    EXPECT_EQ(e->component, c.component) << line;
    EXPECT_EQ(e->kind, c.kind) << line;
    // The component depends on the target alone; level and message only affect the kind.
    EXPECT_EQ(e->component, support::classify_line(c.target));
  }
}

TEST_F(SupportCollect, TheNewest500EventsAreKept) {
  // 500 events just fit, and 501 is the first count that forces one out.
  for (int count : {500, 501}) {
    std::string text;
    // One event per second makes the time tell which events survived. With 501 lines the kept
    // times run from hour_ago + 1 to hour_ago + 500, so the oldest is the one dropped.
    for (int i = 0; i < count; ++i) text += log_line(hour_ago + i, "INFO", "tolvaran_agent::daemon", "tick");
    put_file(logs.path() / "agent.log", text);
    const support::Report r = collected();
    ASSERT_EQ(r.agent->events.size(), 500u) << count;
    EXPECT_EQ(r.agent->events.front().ts, hour_ago + count - 500) << count;
    EXPECT_EQ(r.agent->events.back().ts, hour_ago + count - 1) << count;
    // Dropping an event is reported as truncated, even though the log file is small.
    EXPECT_EQ(status(r, "logs"), count == 500 ? "included" : "truncated");
  }
}

TEST_F(SupportCollect, TheRotatedLogsAreReadOldestFirstAndSortedStably) {
  // A rotation can leave a newer line in an older file; equal times keep the reading order.
  put_file(logs.path() / "agent.log.3", log_line(hour_ago + 20, "INFO", "a", "starting") +
                                            log_line(hour_ago + 30, "INFO", "a", "three"));
  // There is no agent.log.2, and the gap must not spoil the status. The first line here is older
  // than both lines of agent.log.3, so reading order alone would put it in the wrong place.
  put_file(logs.path() / "agent.log.1", log_line(hour_ago + 10, "WARN", "b", "one") +
                                            log_line(hour_ago + 30, "ERROR", "b", "one"));
  put_file(logs.path() / "agent.log", log_line(hour_ago + 30, "INFO", "c::wire", "zero"));
  const support::Report r = collected();
  // Three events share hour_ago + 30 and stay in reading order: agent.log.3, agent.log.1, then
  // agent.log. An unstable sort could swap them.
  const std::vector<Event> want{
      {hour_ago + 10, AsWord{"warn"}, AsWord{"other"}, AsWord{"warning"}},
      {hour_ago + 20, AsWord{"info"}, AsWord{"other"}, AsWord{"started"}},
      {hour_ago + 30, AsWord{"info"}, AsWord{"other"}, AsWord{"notice"}},
      {hour_ago + 30, AsWord{"error"}, AsWord{"other"}, AsWord{"error"}},
      {hour_ago + 30, AsWord{"info"}, AsWord{"upload"}, AsWord{"notice"}},
  };
  EXPECT_EQ(r.agent->events, want);
  EXPECT_EQ(status(r, "logs"), "included");
}

TEST_F(SupportCollect, TheLogsStatusIsTheFirstRefusalUntilAFileReads) {
  // The link points at a valid line inside the window, so following it would add an event and be
  // noticed.
  const auto unreadable = [&](std::string_view name) {
    put_file(logs.path() / "elsewhere", log_line(hour_ago, "INFO", "a", "b"));
    fs::create_symlink(logs.path() / "elsewhere", logs.path() / name);
  };
  unreadable("agent.log.3");
  EXPECT_EQ(status(collected(), "logs"), "unreadable");
  // A folder alone would count as invalid, but agent.log.3 is read earlier and its refusal stands.
  fs::create_directory(logs.path() / "agent.log.2");
  EXPECT_EQ(status(collected(), "logs"), "unreadable");
  // One log that reads is enough to replace the refusal, although two of the older files are still
  // refused.
  put_file(logs.path() / "agent.log", log_line(hour_ago, "INFO", "a", "b"));
  const support::Report r = collected();
  EXPECT_EQ(status(r, "logs"), "included");
  EXPECT_EQ(r.agent->events.size(), 1u);  // never the line behind the link

  // A log cut at its start is truncated, whatever the files after it are.
  std::string big;
  while (big.size() < 600 * 1024) big += log_line(hour_ago + 1, "INFO", "tolvaran_agent::daemon", "a filler line");
  // agent.log comes after this file and reads whole, yet it must not turn the status back to
  // included.
  put_file(logs.path() / "agent.log.1", big);
  EXPECT_EQ(status(collected(), "logs"), "truncated");
}

namespace {

// A live snapshot as the daemon writes it, with `change` applied to its text.
std::string live_json(std::string_view t = "1772870395.5") {
  // Doubled braces are literal ones for the formatter, which leaves a single slot for t. The time
  // is passed as text, so a test controls exactly how the number is written.
  return fmt::format(R"({{"t":{},"state":"wan-down","paused":false,
    "upload":{{"queue_len":3,"last_upload_ts":1772870000,"failures":2,"revoked":false,"too_old":true}},
    "local":{{"p50":1.5,"p95":12}},"internet":{{"p50":-0.0,"p95":40.25,"loss":0}}}})",
                     t);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is changed. A search text that is not found fails the test; otherwise the
  // case would run on the unchanged snapshot and test nothing.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST_F(SupportCollect, TheLiveSnapshotBecomesItsDigest) {
  put_file(state.path() / "live.json", live_json());
  const support::Report r = collected();
  EXPECT_EQ(status(r, "live"), "included");
  ASSERT_TRUE(r.agent->live);
  support::Live want;
  // The snapshot carries 1772870395.5, and the digest keeps a whole second.
  want.ts = now - 5;
  want.state = StateWord::wan_down;
  want.fresh = true;
  want.queue_len = 3;
  want.last_upload = 1772870000;
  want.upload_failures = 2;
  want.too_old = true;
  want.local_p50 = 1.5;
  want.local_p95 = 12.0;
  want.internet_p50 = 0.0;
  want.internet_p95 = 40.25;
  EXPECT_EQ(*r.agent->live, want);
  // Negative zero compares equal to zero, so the comparison above cannot see the sign that the
  // snapshot's -0.0 would leave behind.
  EXPECT_FALSE(std::signbit(*r.agent->live->internet_p50));
}

TEST_F(SupportCollect, ALiveSnapshotThatBreaksARuleIsInvalidOrLosesOneFigure) {
  struct Case {
    std::string name, text, status;
    std::function<void(const support::Live&)> expect;  // when a digest is kept
  };
  const std::string base = live_json();
  // Two kinds of fault are told apart. A bad time, queue length, failure count or flag voids the
  // whole snapshot; a bad last upload or latency figure only empties that field, and a bad state
  // becomes unknown. Age matters as well: 30 s old is fresh, 31 s is kept but stale, 300 s ahead
  // is kept but not fresh, and 310 s ahead is refused.
  const std::vector<Case> cases{
      {"queue_len written 3.0", replaced(base, "\"queue_len\":3", "\"queue_len\":3.0"), "invalid", {}},
      {"queue_len past the bound", replaced(base, "\"queue_len\":3", "\"queue_len\":1000000001"), "invalid", {}},
      {"paused missing", replaced(base, "\"paused\":false,", ""), "invalid", {}},
      {"upload missing", replaced(base, "\"upload\"", "\"uploads\""), "invalid", {}},
      {"failures negative", replaced(base, "\"failures\":2", "\"failures\":-1"), "invalid", {}},
      {"revoked as text", replaced(base, "\"revoked\":false", "\"revoked\":\"no\""), "invalid", {}},
      {"310 s in the future", live_json(std::to_string(now + 310)), "invalid", {}},
      {"t missing", replaced(base, "\"t\":1772870395.5,", ""), "invalid", {}},
      {"t zero", live_json("0"), "invalid", {}},
      // A time below one second has no whole second a report may carry.
      {"t half a second", live_json("0.5"), "invalid", {}},
      {"not JSON", base.substr(0, 40), "invalid", {}},
      {"an array", "[1,2]", "invalid", {}},
      {"31 s old", live_json(std::to_string(now - 31)), "included",
       [](const support::Live& l) {
         EXPECT_FALSE(l.fresh);
         EXPECT_EQ(l.ts, now - 31);
       }},
      {"300 s in the future", live_json(std::to_string(now + 300)), "included",
       [](const support::Live& l) { EXPECT_FALSE(l.fresh); }},
      {"30 s old", live_json(std::to_string(now - 30)), "included", [](const support::Live& l) { EXPECT_TRUE(l.fresh); }},
      {"local p50 −1", replaced(base, "\"p50\":1.5", "\"p50\":-1"), "included",
       [](const support::Live& l) {
         // The negative figure is dropped alone; its neighbour in the same object stays.
         EXPECT_FALSE(l.local_p50);
         EXPECT_EQ(l.local_p95, 12.0);
       }},
      {"last upload a float", replaced(base, "1772870000", "1772870000.0"), "included",
       [](const support::Live& l) { EXPECT_FALSE(l.last_upload); }},
      {"an unknown state", replaced(base, "wan-down", "Ok"), "included",
       [](const support::Live& l) { EXPECT_EQ(l.state, StateWord::unknown); }},
      {"state missing", replaced(base, "\"state\":\"wan-down\",", ""), "included",
       [](const support::Live& l) { EXPECT_EQ(l.state, StateWord::unknown); }},
      {"local not an object", replaced(base, "\"local\":{\"p50\":1.5,\"p95\":12}", "\"local\":7"), "included",
       [](const support::Live& l) { EXPECT_FALSE(l.local_p50 || l.local_p95); }},
  };
  for (const Case& c : cases) {
    put_file(state.path() / "live.json", c.text);
    const support::Report r = collected();
    EXPECT_EQ(status(r, "live"), c.status) << c.name;
    // A digest is present exactly when the status is included, so a refused snapshot leaves no
    // half-filled one.
    EXPECT_EQ(r.agent->live.has_value(), c.status == "included") << c.name;
    if (r.agent->live && c.expect) c.expect(*r.agent->live);
  }

  // The name has to be free before the link is made, since creating a link over an existing file
  // fails.
  fs::remove(state.path() / "live.json");
  put_file(state.path() / "elsewhere.json", base);
  fs::create_symlink(state.path() / "elsewhere.json", state.path() / "live.json");
  const support::Report linked = collected();
  EXPECT_EQ(status(linked, "live"), "unreadable");
  EXPECT_FALSE(linked.agent->live);
}

TEST_F(SupportCollect, ThePanicRecordIsTakenOnlyInsideTheWindow) {
  struct Case {
    std::string name, text, status;
  };
  // The extra text goes in just before the closing brace, so it has to bring its own leading
  // comma.
  const auto record = [](std::int64_t ts, std::string_view component = "agent", std::string_view extra = "") {
    return fmt::format(R"({{"ts":{},"component":"{}","source":"daemon","line":42{}}})", ts, component, extra);
  };
  // Both ends of the window are accepted and one second beyond either is not. The 5000-byte case
  // is a good record padded with blanks, which JSON allows at the end, so its size is the only
  // ground for refusing it.
  const std::vector<Case> cases{
      {"inside", record(hour_ago + 10), "included"},
      {"at the start", record(hour_ago), "included"},
      {"before the window", record(hour_ago - 1), "invalid"},
      {"after it", record(now + 1), "invalid"},
      {"another program", record(hour_ago + 10, "updater"), "invalid"},
      {"an extra key", record(hour_ago + 10, "agent", R"(,"message":"x")"), "invalid"},
      {"5000 bytes", record(hour_ago + 10) + std::string(5000 - record(hour_ago + 10).size(), ' '), "invalid"},
      {"not JSON", "{", "invalid"},
  };
  for (const Case& c : cases) {
    put_file(state.path() / "support-panic.json", c.text);
    const support::Report r = collected();
    EXPECT_EQ(status(r, "panic"), c.status) << c.name;
    EXPECT_EQ(r.agent->panic.has_value(), c.status == "included") << c.name;
    // The record stays where it is.
    EXPECT_TRUE(fs::exists(state.path() / "support-panic.json"));
  }
  // The loop ended on text that is not JSON, so a good record is written again to compare all its
  // fields.
  put_file(state.path() / "support-panic.json", record(hour_ago + 10));
  EXPECT_EQ(collected().agent->panic, (support::Panic{hour_ago + 10, support::PanicComponent::agent, support::PanicSource::daemon, 42}));
}

TEST_F(SupportCollect, OnlyTheDeviceIdOfTheIdentityIsTaken) {
  struct Case {
    std::string text, status, device_id;
  };
  // The text ends in a comma with the object still open, so each case must finish it. The last
  // case uses it as it is, which makes it broken JSON.
  const std::string meta = R"({"public_key":"ed25519:AAAA","salt":"c2FsdA==","sink_url":"https://sink.example",)";
  // Any text that parses gives included, even an array or an id that is not accepted; the device
  // id is then just empty. An id needs something after d_, and a hyphen there rules it out.
  const std::vector<Case> cases{
      {meta + R"("device_id":"d_ABC123"})", "included", "d_ABC123"},
      {meta + R"("device_id":"d_"})", "included", ""},
      {meta + R"("device_id":null})", "included", ""},
      {meta + R"("device_id":"d_a-b"})", "included", ""},
      {R"(["d_ABC123"])", "included", ""},
      {meta, "invalid", ""},
  };
  for (const Case& c : cases) {
    put_file(state.path() / "identity.json", c.text);
    const support::Report r = collected();
    EXPECT_EQ(status(r, "identity"), c.status) << c.text;
    EXPECT_EQ(r.device_id, c.device_id) << c.text;
    // Nothing else of the identity file reaches the report.
    EXPECT_THAT(r.bytes(now).value(), testing::Not(testing::HasSubstr("ed25519")));
  }
}

TEST(SupportPlatformWord, AWordOutsideTheListIsUnknown) {
  EXPECT_EQ(support::platform_word(support::os_words, "linux"), "linux");
  EXPECT_EQ(support::platform_word(support::arch_words, "aarch64"), "aarch64");
  // A word that is not listed is replaced, not passed through, and the match counts letter case,
  // as the capital in the next line shows.
  EXPECT_EQ(support::platform_word(support::arch_words, "riscv64"), "unknown");
  EXPECT_EQ(support::platform_word(support::os_words, "Linux"), "unknown");
}
