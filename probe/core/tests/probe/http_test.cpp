/*
 * Checks how an HTTP probe turns one fetch into a stored result, without a network. A scripted
 * session moves a manual clock forward at each step, and http::sample reads the phase times off
 * that same clock. http::record then turns the phases and a history into a verdict, and
 * http::add_verdict writes that to the series. Status line parsing and path rules are checked
 * separately with tables of cases.
 */
#include "tolvaran/core/probe/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/base/testing/manual_source.hpp"

namespace http = tolvaran::probe::http;
using tolvaran::clock::ManualSource;
using tolvaran::probe::Retransmits;
using namespace std::chrono_literals;

namespace {

// A session whose steps take scripted times on a ManualSource; the step named in `fail_at`
// fails, and `status` is the bytes the status line gives.
class ScriptedSession final : public http::Session {
 public:
  ScriptedSession(ManualSource& clocks, std::string status) : clocks_(clocks), status_(std::move(status)) {}
  // Indexed by the number each override passes to step(). Values such as 35.0061 ms have more than
  // two decimals, so that rounding shows in the results.
  std::vector<std::chrono::nanoseconds> takes{20'004'000ns, 35'006'100ns, 3'000'000ns, 41'003'000ns, 1'000'000ns};
  // -1 matches no step, so a session succeeds unless a test sets this.
  int fail_at = -1;

  std::expected<void, http::SessionError> connect() override { return step(0); }
  std::expected<void, http::SessionError> tls() override { return step(1); }
  std::expected<void, http::SessionError> send() override { return step(2); }
  std::expected<void, http::SessionError> first_byte() override { return step(3); }
  std::expected<std::string, http::SessionError> status_line() override {
    if (auto done = step(4); !done) return std::unexpected(done.error());
    return status_;
  }

 private:
  std::expected<void, http::SessionError> step(int n) {
    // Time passes before the failure check, so a failing step uses up its time too.
    clocks_.advance(takes[static_cast<std::size_t>(n)]);
    if (n == fail_at) return std::unexpected(http::SessionError{"closed"});
    return {};
  }
  // Held by reference: the clock must outlive the session, and http::sample must be given the same
  // one or it would see no time pass.
  ManualSource& clocks_;
  std::string status_;
};

}  // namespace

TEST(HttpStatus, StatusLines) {
  struct Case {
    std::string bytes;
    std::optional<int> status;
  };
  // The last case sits exactly on the limit: 13 bytes of prefix, 1009 letters and 2 for the line
  // end make 1024.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n", 204},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n", 301},
      {"HTTP/1.0 200\r\n", 200},
      {"HTTP/1.1 200 OK with spaces\r\n", 200},
      {"HTTP/2 200\r\n", std::nullopt},
      {"HTTP/1.1 200 OK", std::nullopt},            // no line end
      {"HTTP/1.1  200 OK\r\n", std::nullopt},     // a double space
      {"HTTP/1.1 20 OK\r\n", std::nullopt},
      {"HTTP/1.1 600 OK\r\n", std::nullopt},
      {"HTTP/1.1 099 OK\r\n", std::nullopt},
      {"HTTP/1.1 2x0 OK\r\n", std::nullopt},
      {"HTTP/1.1 200 \xFF\r\n", std::nullopt},     // not UTF-8
      {std::string(1023, 'a') + "\r\n", std::nullopt},  // line end past 1024 bytes
      {"HTTP/1.1 200 " + std::string(1009, 'a') + "\r\n", 200},  // line end ends at byte 1024
  };
  for (const Case& c : cases) EXPECT_EQ(http::parse_status(c.bytes), c.status) << c.bytes.substr(0, 40);
}

TEST(HttpSample, PhasesAreRoundedEachByItself) {
  ManualSource clocks(1'700'000'000.0, 0.0);
  ScriptedSession session(clocks, "HTTP/1.1 204 No Content\r\n");
  const std::optional<http::Phases> fetched = http::sample(session, clocks);
  ASSERT_TRUE(fetched);
  // 20.004 + 35.0061 + 41.003 = 96.0131: the 3 ms send and the 1 ms status line are not in the
  // total.
  EXPECT_NEAR(fetched->total, 96.0131, 1e-9);

  Retransmits history;
  const auto verdict = http::record(history, fetched, 1'700'000'000.0);
  ASSERT_TRUE(verdict && verdict->reply);
  EXPECT_EQ(*verdict->reply, (http::Phases{20.0, 35.01, 41.0, 96.01}));

  auto phases = http::PhaseSeries::make();
  auto phase = tolvaran::probe::make_phase();
  phase->store(2);
  const auto control = tolvaran::probe::ProbeControl::make(nullptr, phase, 60.0, clocks);
  http::add_verdict(control, phases, *verdict, 1'700'000'000.0);
  using tolvaran::Sample;
  EXPECT_EQ(control.series()->samples(), std::vector<Sample>({Sample{96.01, 1'700'000'000.0, true}}));
  EXPECT_EQ(phases.connect->samples(), std::vector<Sample>({Sample{20.0, 1'700'000'000.0, true}}));
  EXPECT_EQ(phases.tls->samples(), std::vector<Sample>({Sample{35.01, 1'700'000'000.0, true}}));
  EXPECT_EQ(phases.first_byte->samples(), std::vector<Sample>({Sample{41.0, 1'700'000'000.0, true}}));

  // An empty verdict is a loss: it adds an entry to the control's series but none to the phases,
  // which have no times to store.
  http::add_verdict(control, phases, http::Verdict{}, 1'700'000'060.0);
  EXPECT_EQ(control.series()->size(), 2u);
  EXPECT_EQ(phases.connect->size(), 1u);
  phases.clear();
  EXPECT_EQ(phases.connect->size() + phases.tls->size() + phases.first_byte->size(), 0u);
}

TEST(HttpSample, AnyFailedStepOrStatusIsALoss) {
  ManualSource clocks(1'700'000'000.0, 0.0);
  for (int step = 0; step < 5; ++step) {
    ScriptedSession session(clocks, "HTTP/1.1 200 OK\r\n");
    session.fail_at = step;
    EXPECT_FALSE(http::sample(session, clocks)) << step;
  }
  // 301 and 199 parse as valid codes yet still fail the sample; the HTTP/2 line does not parse at
  // all.
  for (const char* line : {"HTTP/1.1 301 Moved\r\n", "HTTP/1.1 199 Early\r\n", "HTTP/2 200\r\n"}) {
    ScriptedSession session(clocks, line);
    EXPECT_FALSE(http::sample(session, clocks)) << line;
  }
  Retransmits history;
  // No phases gives an empty Verdict, which counts as a loss. That differs from an empty optional,
  // which means nothing is to be added.
  EXPECT_EQ(http::record(history, std::nullopt, 1'700'000'000.0), http::Verdict{});
}

TEST(HttpRecord, SlowConnectWithoutBaselineAddsNothingAndWithOneIsALoss) {
  Retransmits history;
  const http::Phases slow{1500.0, 10.0, 10.0, 1520.0};
  EXPECT_EQ(http::record(history, slow, 1000.0), std::nullopt);
  // Eight ordinary 20 ms connects give the history a baseline, so the same 1500 ms connect that
  // had no verdict before is now judged a loss.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(http::record(history, http::Phases{20, 10, 10, 40}, 1001.0 + i));
  EXPECT_EQ(http::record(history, slow, 1010.0), http::Verdict{});
}

TEST(HttpPath, RulesInTheirOrder) {
  // 256 bytes holding non-ASCII letters ("é" is two bytes).
  std::string letters = "/";
  while (letters.size() < 255) letters += "\xC3\xA9";
  // The loop stops at 1 + 127 × 2 = 255 bytes, so one more byte reaches 256.
  letters += "x";
  ASSERT_EQ(letters.size(), 256u);
  // The table's string_views point into this string, so it has to outlive them.
  const std::string controls = "a path has no whitespace or control characters";
  struct Case {
    std::string path;
    std::optional<std::string_view> why;
  };
  // " /x" breaks both the first-character and the whitespace rule, and must report the former. The
  // NUL case passes its length, since the string would otherwise end at the NUL.
  const Case cases[] = {
      {"/", std::nullopt},
      {"/cdn-cgi/trace?x=1#y", std::nullopt},
      {letters, std::nullopt},
      {"/" + std::string(255, 'a'), std::nullopt},
      {"", "a path starts with /"},
      {"index.html", "a path starts with /"},
      {" /x", "a path starts with /"},
      {"/" + std::string(256, 'a'), "a path is at most 256 characters"},
      {"/a b", controls},
      {"/a\tb", controls},
      {"/a\xC2\xA0" "b", controls},       // no-break space
      {"/a\xE3\x80\x80" "b", controls},   // ideographic space
      {std::string("/a\0b", 4), controls},
      {"/a\x7F", controls},
      {"/a\xC2\x85", controls},           // next line, a C1 control and white space
      {"/a\xC2\x9F", controls},
  };
  for (const Case& c : cases) EXPECT_EQ(http::valid_path(c.path), c.why) << c.path;
}
