// What the tools share: periods, time texts, the history opening, the networks and the fitting
// of an answer under the cap.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvaran/agent/mcp/clock.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/core/store/history_open.hpp"

#include "store/history_rows.hpp"
#include "support/test_files.hpp"

namespace tolvaran::mcp {
namespace {

namespace fs = std::filesystem;
using test_support::minute_at;
using test_support::put_file;
using test_support::TempDir;

// A namespace-scope object, so the default argument below can bind its reference to something that
// outlives every call.
const fs::path no_dir;

// Builds a context whose clock and zone the test fixes, which keeps expected texts independent of
// the machine. The initialiser is positional, so its order must follow the fields of ToolContext.
// `tz` is in seconds east of UTC: 19800 is +05:30.
ToolContext at(double now, std::int32_t tz = 0, const fs::path& dir = no_dir) {
  return ToolContext{check_wait, StateDir(dir), now, answer_cap, tz};
}

// The parse result is dereferenced unchecked, so `text` must be valid JSON; wrong types and values
// inside it are fine, and the refusal cases rely on that.
json::Value args(std::string_view text) { return std::move(*json::parse(text)); }

TEST(TimeText, WritesLocalTimeWithTheCallsOffset) {
  EXPECT_EQ(time_text(at(0), 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(time_text(at(0, -12600), 0), "1969-12-31T20:30:00-03:30");
  EXPECT_EQ(time_text(at(0, 19800), 1'790'000'000), "2026-09-21T19:43:20+05:30");
  // Seconds of an offset are dropped from its text, not from the time.
  EXPECT_EQ(time_text(at(0, 3661), 0), "1970-01-01T01:01:01+01:01");
  // An offset of one second moves the time back to 23:59:59 while its hours and minutes are both
  // zero; the sign still comes from the offset, hence -00:00.
  EXPECT_EQ(time_text(at(0, -1), 0), "1969-12-31T23:59:59-00:00");
}

TEST(Period, ReadsSpanFromAndToIntoAWindowOfTheKeptWeek) {
  const std::int64_t now = 1'790'000'000;  // 2026-09-21T14:13:20Z
  // The extra 0.9 s shows that the clock is cut to whole seconds: rounding would make each period
  // that ends now end one second later than expected.
  const ToolContext cx = at(now + 0.9);
  const std::string floor_text = time_text(cx, now - 604800);
  struct Case {
    std::string arguments;
    std::int64_t from, to;
    std::vector<std::string> notes;
  };
  // The bounds are written as distances from now, 14:13:20Z: 10:00Z lies 4 h 13 min 20 s earlier,
  // so it is now - 4 * 3600 - 800. With only `to` at 10:00Z the default day is counted back from
  // it, giving 24 + 4 = 28 hours and 800 s. Where both ends are cut, the note on the end comes
  // before the note on the start.
  const Case cases[] = {
      {"{}", now - 86400, now, {}},
      {R"({"span":"90m"})", now - 5400, now, {}},
      {R"({"span":null,"from":null})", now - 86400, now, {}},
      {R"({"from":"2026-09-21T10:00Z"})", now - 4 * 3600 - 800, now, {}},
      {R"({"from":"2026-09-21T10:00Z","span":"1h"})", now - 4 * 3600 - 800, now - 3 * 3600 - 800, {}},
      {R"({"to":"2026-09-21T10:00Z","span":"1h"})", now - 5 * 3600 - 800, now - 4 * 3600 - 800, {}},
      {R"({"to":"2026-09-21T10:00Z"})", now - 28 * 3600 - 800, now - 4 * 3600 - 800, {}},
      {R"({"from":"2026-09-21T10:00Z","to":"2026-09-21T11:00Z"})", now - 4 * 3600 - 800, now - 3 * 3600 - 800, {}},
      {R"({"from":"2026-09-21T14:00Z","span":"1h"})", now - 800, now,
       {"The period ends now: nothing is measured ahead of time."}},
      {R"({"span":"8d"})", now - 604800, now, {"The agent keeps seven days, so the period starts at " + floor_text + "."}},
      {R"({"from":"2026-09-09T00:00Z","span":"30d"})", now - 604800, now,
       {"The period ends now: nothing is measured ahead of time.",
        "The agent keeps seven days, so the period starts at " + floor_text + "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The last argument is the span used when the call gives too few bounds; the first case, with
    // no arguments, gets a day through it.
    auto p = parse_period(args(c.arguments), cx, day_seconds);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, (Period{c.from, c.to, c.notes}));
  }
}

TEST(Period, RefusesWithTheFirstErrorMet) {
  const std::int64_t now = 1'790'000'000;
  const ToolContext cx = at(now, 0);
  // Cases with several mistakes fix the order of the checks: a bad `span` is reported before a bad
  // `from`. The last case ends exactly at now - 604800, which shows that a period touching the
  // seven-day floor only with its end is refused and not cut to an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"span":"x","from":"y"})", clock::parse_span("x").error()},
      {R"({"from":5})", "`from` must be a string."},
      {R"({"span":"1h","to":true})", "`to` must be a string."},
      {R"({"from":"nope"})", clock::parse_time("nope", 0).error()},
      {R"({"span":"1h","from":"2026-09-21T10:00Z","to":"2026-09-21T11:00Z"})",
       "Give `span` with `from` or with `to`, not with both."},
      {R"({"from":"2026-09-21T11:00Z","to":"2026-09-21T10:00Z"})",
       "The period's start, 2026-09-21T11:00:00+00:00, must come before its end, 2026-09-21T10:00:00+00:00."},
      // A start ahead of now without an end ends now, before it.
      {R"({"from":"2026-09-22T00:00Z"})",
       "The period's start, 2026-09-22T00:00:00+00:00, must come before its end, 2026-09-21T14:13:20+00:00."},
      {R"({"from":"2026-09-22T00:00Z","span":"1h"})",
       "The period starts at 2026-09-22T00:00:00+00:00, which is ahead of now: nothing is measured ahead of time."},
      {R"({"to":"2026-09-14T14:13:20Z"})",
       "The agent keeps seven days, back to 2026-09-14T14:13:20+00:00, and that period is older."},
  };
  for (const auto& [arguments, error] : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(parse_period(args(arguments), cx, week_seconds), std::unexpected(error));
  }
}

TEST(Toolbox, CleansTextsAndShortensAddresses) {
  EXPECT_EQ(one_line(" \ta\tb\nc\u0085 "), "a b c");
  EXPECT_EQ(one_line(std::string(300, 'y')), std::string(300, 'y'));
  // The ellipsis comes on top of the 300 kept characters, so a shortened text is 301 characters
  // long.
  EXPECT_EQ(one_line(std::string(400, 'y')), std::string(300, 'y') + "\u2026");
  // A byte that is not valid UTF-8 becomes the replacement character, so the result can still go
  // into a JSON answer.
  EXPECT_EQ(one_line("\xff"), "\ufffd");

  // Two leading groups stay, after blanks are trimmed and letters lowered. An IPv4-mapped address
  // is shown by its IPv4 part, as its first IPv6 groups would say nothing. Text that is no full
  // address, such as 203.0.113, gives the bare ellipsis, so none of it is echoed.
  const std::pair<std::string, std::string> addresses[] = {
      {"203.0.113.7", "203.0.\u2026"},     {" 2001:db8::1 ", "2001:db8:\u2026"}, {"::ffff:198.51.100.4", "198.51.\u2026"},
      {"fe80::1", "fe80::\u2026"},         {"2001:DB8:0:0:1::1", "2001:db8:\u2026"}, {"not an address", "\u2026"},
      {"", "\u2026"},                      {"203.0.113", "\u2026"},
  };
  for (const auto& [text, shown] : addresses) EXPECT_EQ(short_address(text), shown) << text;

  EXPECT_EQ(left_out_note(3, 3, "rows", 30000), std::nullopt);
  EXPECT_EQ(left_out_note(1, 3, "rows", 30000),
            "The 2 oldest of 3 rows are left out to keep this answer under 30000 characters; ask for a shorter period.");
}

TEST(Toolbox, FitsAnAnswerByLeavingOutItsOldestItems) {
  // Each item is ten characters (one of them two bytes); the note costs one more character.
  const auto render = [](std::size_t kept, const std::optional<std::string>& note) -> std::optional<std::string> {
    std::string out;
    // An item is ten characters but eleven bytes, so five items meet a cap of 50 only if
    // characters are counted; in bytes they would be 55.
    for (std::size_t i = 0; i < kept; ++i) out += "\u00e9123456789";
    if (note) out += "!";
    return out;
  };
  EXPECT_EQ(fit_answer(5, "rows", 50, render), std::string(render(5, std::nullopt).value()));
  // Nine items are 90 characters. Five with the note would be 51, one over the cap, so four
  // remain, at 41. The renderer ignores the note's wording, so any text stands in for it here.
  EXPECT_EQ(fit_answer(9, "rows", 50, render), render(4, std::string("x")).value());
  EXPECT_EQ(fit_answer(0, "rows", 50, render), "");
  // One item and the note need 11 characters against a cap of 10, so the answer shrinks to the
  // note alone, which is still a valid answer.
  EXPECT_EQ(fit_answer(100, "rows", 10, render), render(0, std::string("x")).value());
  // With a cap of 0 even the lone note is too long, and the result turns into an error.
  EXPECT_EQ(fit_answer(3, "rows", 0, render), std::unexpected(too_long_error(0)));
  const auto big = [](std::size_t, const std::optional<std::string>&) -> std::optional<std::string> {
    return std::string(20, 'z');
  };
  EXPECT_EQ(fit_answer(0, "rows", 10, big), std::unexpected(std::string(
      "The answer would be longer than the 10 characters this server returns; ask for a shorter period.")));
  // The braces return an empty optional, not an empty string: the renderer reports failure, which
  // must give its own error and not the one about length.
  const auto broken = [](std::size_t, const std::optional<std::string>&) -> std::optional<std::string> { return {}; };
  EXPECT_EQ(fit_answer(2, "rows", 10, broken), std::unexpected(std::string("The answer could not be written.")));
}

// GoogleTest builds the fixture anew for each test, so every test starts with an empty folder.
// `dir` must be declared before `db`, whose initialiser reads it.
class History : public ::testing::Test {
 protected:
  TempDir dir{"mcp-history"};
  fs::path db = dir.path() / "history.db";
};

TEST_F(History, AMissingHistoryIsNoneAndNoError) {
  auto h = tools::open_history(StateDir(dir.path()));
  ASSERT_TRUE(h);
  // Two layers are checked: the opening succeeded, yet it holds no store. Callers pass that on as
  // a null pointer, as the next two checks do.
  EXPECT_FALSE(*h);
  EXPECT_EQ(tools::newest_network(nullptr), std::nullopt);
  EXPECT_EQ(tools::known_networks(nullptr), KnownNetworks{});
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(History, ALinkAFifoOrAFolderIsRefusedAtOnce) {
  {
    // The link's target is a real store, closed at the end of this block, so the refusal below can
    // only come from the link itself and not from bad content.
    auto real = Store::open(dir.path() / "real.db");
    ASSERT_TRUE(real);
  }
  const std::string refused = "The history is not a regular file, so it was not read.";
  fs::create_symlink(dir.path() / "real.db", db);
  EXPECT_EQ(tools::open_history(StateDir(dir.path())), std::unexpected(refused));
  fs::remove(db);
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  // No writer ever opens the FIFO: a blocking open would hang here.
  EXPECT_EQ(tools::open_history(StateDir(dir.path())), std::unexpected(refused));
  fs::remove(db);
  fs::create_directory(db);
  EXPECT_EQ(tools::open_history(StateDir(dir.path())), std::unexpected(refused));
  // The folder is still in place here; the lower-level opening gives the reason as an enum value,
  // which the tools turn into the sentence above.
  EXPECT_EQ(store::open_history_read_only(db).error().refusal, store::HistoryRefusal::not_regular);
}

TEST_F(History, AFileThatIsNoDatabaseCannotBeRead) {
  put_file(db, std::string(4096, 'x'));
  auto h = tools::open_history(StateDir(dir.path()));
  // Bad content may show at the opening or only at the first read, and the test accepts either. In
  // the second case `known_networks` reports the error while `newest_network` just answers none.
  if (!h) {
    EXPECT_EQ(h.error(), "This computer's Tolvaran history cannot be read.");
    return;
  }
  ASSERT_TRUE(*h);
  EXPECT_EQ(tools::known_networks(&**h), std::unexpected(std::string("This computer's Tolvaran history cannot be read.")));
  EXPECT_EQ(tools::newest_network(&**h), std::nullopt);
}

TEST_F(History, NumbersTheKeptNetworksAndShowsThemAsAnswers) {
  {
    auto s = Store::open(db);
    ASSERT_TRUE(s);
    MinuteRow a = minute_at(1'790'000'000, "fp-a");
    // Only the first of the two fp-a minutes gets an address and country, so finding them later
    // shows that a newer minute without them does not erase them.
    a.network->public_addr = wire::PublicAddr{.ip = "203.0.113.7", .country = "NZ", .colo = {}};
    ASSERT_TRUE(s->put_minute(a));
    ASSERT_TRUE(s->put_minute(minute_at(1'790'000'060, "fp-b")));
    ASSERT_TRUE(s->put_minute(minute_at(1'790'000'120, "fp-a")));
    ASSERT_TRUE(s->put_minute(minute_at(1'790'000'180, "")));
  }
  auto h = tools::open_history(StateDir(dir.path()));
  ASSERT_TRUE(h && *h);
  store::Store* history = &**h;
  // The newest minute has no network: none is current.
  EXPECT_EQ(tools::newest_network(history), std::nullopt);
  auto known = tools::known_networks(history);
  ASSERT_TRUE(known) << known.error();
  ASSERT_EQ(known->size(), 2u);
  // The map keeps the full address; it is shortened only when an answer is written. The times span
  // the first and third minutes, 120 s apart, with fp-b in between.
  EXPECT_EQ(known->at("fp-a"), (KnownNetwork{"n1", "203.0.113.7", "NZ", 1'790'000'000, 1'790'000'120}));
  EXPECT_EQ(known->at("fp-b"), (KnownNetwork{"n2", std::nullopt, std::nullopt, 1'790'000'060, 1'790'000'060}));

  const ToolContext cx = at(1'790'000'200, 3600);
  // Comparing the written JSON also checks the order of the keys and that absent values leave no
  // key behind.
  const auto written = [](const NetworkAnswer& a) {
    json::Writer w;
    w.put(a);
    return w.take();
  };
  EXPECT_EQ(written(network_answer(*known, "fp-a", wire::NetworkKind::public_, std::string("fp-a"), cx)),
            R"({"id":"n1","kind":"a router with a public address","first_seen":"2026-09-21T15:13:20+01:00",)"
            R"("last_seen":"2026-09-21T15:15:20+01:00","public_address":"203.0.…","country":"NZ","current":true})");
  // A fingerprint that is not in the map gets the id n? and its kind, without times or address;
  // not being the current network is shown by leaving `current` out, not by false.
  EXPECT_EQ(written(network_answer(*known, "fp-z", wire::NetworkKind::tether, std::string("fp-a"), cx)),
            R"({"id":"n?","kind":"a phone's hotspot"})");
  reportfile::NetworkEntry entry;
  // The entry's own id differs on purpose: the answer must look up the fingerprint in the known
  // networks and show n2, so that ids agree between tools.
  entry.id = "n9";
  entry.fingerprint = "fp-b";
  entry.link = platform::IfaceKind::wifi;
  entry.minutes = 1;
  EXPECT_EQ(written(network_answer_of_entry(entry, *known, std::nullopt, cx)),
            R"({"id":"n2","kind":"a router","link":"wifi","minutes":1,"first_seen":"2026-09-21T15:14:20+01:00",)"
            R"("last_seen":"2026-09-21T15:14:20+01:00"})");

  // With a network on the newest minute, that one is current (read through a fresh opening, as
  // each call opens the history anew).
  {
    // The writing store closes at the end of this block, before the history is opened again.
    auto s = Store::open(db);
    ASSERT_TRUE(s && s->put_minute(minute_at(1'790'000'240, "fp-b")));
  }
  auto again = tools::open_history(StateDir(dir.path()));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(tools::newest_network(&**again), "fp-b");
}

}  // namespace
}  // namespace tolvaran::mcp
