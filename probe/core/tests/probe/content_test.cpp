/*
 * Exercises the content speed test without a network: how much each stream asks for, how parallel
 * transfers and their failures are summed up, how one upload is timed, and how trace pages are
 * read and turned into a reachability verdict. FakeTransfer replaces the whole transfer engine and
 * hands out scripted answers, while ScriptedUpload replaces a single upload connection and moves a
 * manual clock at each step. Both replay results set by the test before the call, and the recorded
 * calls are read after it returns.
 */
#include "tolvaran/core/probe/content.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <variant>
#include <vector>

#include "tolvaran/core/probe/reach.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::probe::content {
namespace {

using namespace std::chrono_literals;

// A scripted transfer: each download and upload takes the next scripted answer (the last one
// repeats); every call records the load phase it ran under.
class FakeTransfer final : public Transfer {
 public:
  // The phase counter is borrowed, not owned, and must outlive the transfer. Without one,
  // phases_seen stays empty and only the URLs are recorded.
  explicit FakeTransfer(std::atomic<std::uint8_t>* phase = nullptr) : phase_(phase) {}
  // A script must hold at least one answer, because next() indexes up to size() - 1.
  std::vector<std::expected<Downloaded, TransferError>> downloads{Downloaded{1'000'000, 1s}};
  std::vector<std::expected<Uploaded, TransferError>> uploads{Uploaded{500'000, 10ms, 1s}};
  std::expected<std::string, TransferError> trace = std::string("ip=192.0.2.7\nloc=DE\ncolo=FRA\n");
  // Both lists are filled under m_ but read by tests without it, so they may be read only when no
  // transfer is still running.
  std::vector<std::uint8_t> phases_seen;
  std::vector<std::string> urls;

  void warm_up(const std::string& url) override { note(url); }
  // The time limit is ignored: the duration in the scripted answer is what the caller sees, so a
  // 30 s limit costs the test nothing.
  std::expected<Downloaded, TransferError> download(const std::string& url, Duration) override {
    return next(downloads, down_at_, url);
  }
  // The requested byte count is ignored too, so totals in the tests follow from the scripted
  // answers and not from the sizing.
  std::expected<Uploaded, TransferError> upload(const std::string& url, std::uint64_t, Duration) override {
    return next(uploads, up_at_, url);
  }
  std::expected<std::string, TransferError> fetch_text(const std::string& url, Duration, std::size_t) override {
    note(url);
    return trace;
  }
  // The "first " prefix sets this request apart from a warm-up or download of the same address in
  // the recorded URLs.
  std::optional<RequestPhases> first_request(const std::string& host, const std::string& path) override {
    note("first " + host + path);
    return RequestPhases{20, 30, 40, 90, 5};
  }
  clock::Instant now() override { return clock::Instant{}; }

 private:
  template <class T>
  T next(const std::vector<T>& script, std::size_t& at, const std::string& url) {
    // note() takes and releases m_ itself, so it has to run before the lock below; the mutex is
    // not recursive and calling it under the lock would deadlock.
    note(url);
    std::lock_guard lock(m_);
    // The index moves on under the lock, so parallel streams take different answers until the
    // script runs out. With three answers, five calls get numbers 0, 1, 2, 2, 2.
    return script[std::min(at++, script.size() - 1)];
  }
  void note(const std::string& url) {
    std::lock_guard lock(m_);
    urls.push_back(url);
    // The phase is loaded while the lock is held, so the order of the list agrees with the order
    // in which the phases were seen, even with several streams running.
    if (phase_) phases_seen.push_back(phase_->load());
  }
  std::atomic<std::uint8_t>* phase_;
  std::mutex m_;
  std::size_t down_at_ = 0, up_at_ = 0;
};

TEST(ContentSizing, StreamBytes) {
  // 100 Mbit/s for 1.5 s is 150,000,000 bits or 18,750,000 bytes, and a quarter of that for each
  // of 4 streams is 4,687,500. At 400 the share would be 18,750,000 and is cut to the 8,000,000
  // cap; at 1 it would be 46,875 and is raised to 500,000.
  EXPECT_EQ(content_stream_bytes(100.0, 4, 8'000'000, 1.5), 4'687'500u);
  EXPECT_EQ(content_stream_bytes(400.0, 4, 8'000'000, 1.5), 8'000'000u);
  EXPECT_EQ(content_stream_bytes(1.0, 4, 8'000'000, 1.5), 500'000u);
  // A hint that is absent, zero, negative or NaN says nothing about the line, so the full cap is
  // used.
  for (const std::optional<double> hint : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-5.0},
                                           std::optional<double>{std::nan("")}}) {
    EXPECT_EQ(content_stream_bytes(hint, 4, 8'000'000, 1.5), 8'000'000u);
  }
  // An enormous hint with zero streams must still end at the cap, with no division by zero or
  // overflow reaching the integer result.
  EXPECT_EQ(content_stream_bytes(1e300, 0, 8'000'000, 1.5), 8'000'000u);

  // The hint is 80, the largest of the three download speeds, though it is neither the first nor
  // the last in the list. With no upload measured in them, the upload hint stays empty.
  const score::SpeedCheck checks[] = {{50.0, std::nullopt, {}, 3.0}, {80.0, std::nullopt, {}, 2.0}, {20.0, std::nullopt, {}, 1.0}};
  EXPECT_EQ(sizing_hint(checks), std::make_pair(std::optional<double>(80.0), std::optional<double>()));
  const score::SpeedCheck one[] = {{30.0, 12.0, {}, 1.0}};
  EXPECT_EQ(sizing_hint(one), std::make_pair(std::optional<double>(30.0), std::optional<double>(12.0)));
}

TEST(ContentFailure, Words) {
  // Both errors have the kind "other", so their words can come only from the attached curl
  // failure: its cause in the first, its errno in the second.
  TransferError curl_lookup{TransferError::Kind::other, 0, "x", {}, wire::CurlFailure{wire::CurlCause::lookup, 0, false}};
  TransferError curl_reset_errno{TransferError::Kind::other, 0, "x", {}, wire::CurlFailure{wire::CurlCause::os, ECONNRESET, false}};
  struct Case {
    TransferError error;
    std::string word;
  };
  // The word names what happened, not which layer noticed it: a broken pipe, a connection closed
  // before an answer and a curl errno of ECONNRESET all become "reset". An errno without a word of
  // its own, such as ENOENT, becomes "other".
  const Case cases[] = {
      {TransferError::answered(429), "http-429"},
      {TransferError::os(ETIMEDOUT), "timeout"},
      {TransferError::os(ECONNREFUSED), "connect"},
      {TransferError::os(EPIPE), "reset"},
      {TransferError::os(ENOENT), "other"},
      {TransferError{TransferError::Kind::not_found, 0, "no address", {}, {}}, "lookup"},
      {TransferError{TransferError::Kind::unexpected_eof, 0, "closed before an answer", {}, {}}, "reset"},
      {TransferError{TransferError::Kind::invalid_data, 0, "not a status line", {}, {}}, "other"},
      {curl_lookup, "lookup"},
      {curl_reset_errno, "reset"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure::of(c.error).word(), c.word) << c.error.text;
  EXPECT_EQ(TransferError::answered(429).text, "answered 429");
}

TEST(ContentCheck, OneStreamAnswering429StillGivesASpeed) {
  auto t = std::make_shared<FakeTransfer>();
  // Four streams draw on three answers, so the last one serves twice: three streams succeed and
  // one is refused. Which stream meets the 429 is not fixed, hence the checks on the count and on
  // the failure alone.
  t->downloads = {Downloaded{1'000'000, 1s}, std::unexpected(TransferError::answered(429)), Downloaded{1'000'000, 1s}};
  const DownloadPhase d = parallel_download(t, "https://h/__down?bytes=1", 4, 30s);
  EXPECT_EQ(d.streams.size(), 3u);
  EXPECT_TRUE(d.mbps);
  ASSERT_TRUE(d.failure);
  EXPECT_EQ(d.failure->word(), "http-429");

  // The transfer's position in the script is already past the end, and next() clamps it to the
  // single new answer. A download that ends well but carries no bytes counts as the failure
  // "empty".
  t->downloads = {Downloaded{0, 1s}};
  EXPECT_EQ(parallel_download(t, "https://h/", 1, 30s).failure, Failure(Failure::Kind::empty));
}

TEST(ContentCheck, AFailedSecondUploadRoundLeavesNoUploadSpeed) {
  // Starting at 9, a value that the run does not use, shows that the run itself sets the phase to
  // 0 before its first request.
  std::atomic<std::uint8_t> phase{9};
  auto t = std::make_shared<FakeTransfer>(&phase);
  // Two streams a round: the third upload is the second round's first stream.
  t->uploads = {Uploaded{500'000, 10ms, 1s}, Uploaded{500'000, 10ms, 1s}, std::unexpected(TransferError::answered(429)),
                Uploaded{500'000, 10ms, 1s}};
  Sizing sizing;
  sizing.down_hint = 100.0;
  const ContentTest r = content_test_with(t, "speed.example", sizing, [] { return 1000.0; }, phase);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.down_mbps);
  // The first upload round was good and one stream of the second was too, yet no upload speed is
  // reported; the download speed and the overall ok stand. The failure is prefixed with the
  // direction it belongs to.
  EXPECT_FALSE(r.up_mbps);
  EXPECT_EQ(r.failure, "up:http-429");
  EXPECT_EQ(r.engine, "cloudflare");
  EXPECT_EQ(r.phases, (RequestPhases{20, 30, 40, 90, 5}));
  EXPECT_EQ(r.trace, (wire::PublicAddr{"192.0.2.7", "DE", "FRA"}));
  // Bytes of the failed round still count: four downloads and the three uploads that succeeded
  // make 5,500,000.
  EXPECT_EQ(r.bytes, 4u * 1'000'000u + 3u * 500'000u);
  EXPECT_EQ(phase.load(), 3);
  // first request and warm-up at 0, downloads at 1, uploads at 2, the trace at 3, in that order.
  EXPECT_TRUE(std::is_sorted(t->phases_seen.begin(), t->phases_seen.end()));
  EXPECT_EQ(t->phases_seen.front(), 0);
  EXPECT_EQ(t->phases_seen.back(), 3);
  EXPECT_EQ(t->urls[0], "first speed.example/__down?bytes=1024");
  // Entry 1 is the warm-up, so entry 2 is the first download. Its size is the share worked out
  // from the hint of 100 over four streams.
  EXPECT_EQ(t->urls[2], "https://speed.example/__down?bytes=4687500");
}

TEST(ContentUpload, UrlParts) {
  const std::string wrong_form = "an upload URL is https://host/path";
  struct Case {
    std::string url;
    std::variant<HttpsParts, std::string> out;
  };
  // A missing path becomes "/", and a query stays with the path. The scheme is matched in lower
  // case only. A port, a user name, an empty host or a space is refused as the wrong form, so none
  // of them can slip into the host or the request line.
  const Case cases[] = {
      {"https://speed.example/__up", HttpsParts{"speed.example", "/__up"}},
      {"https://speed.example", HttpsParts{"speed.example", "/"}},
      {"https://192.0.2.1/__up?x=1", HttpsParts{"192.0.2.1", "/__up?x=1"}},
      {"http://speed.example/__up", std::string("an upload goes to an https URL")},
      {"HTTPS://speed.example/__up", std::string("an upload goes to an https URL")},
      {"https://speed.example:8443/__up", wrong_form},
      {"https://user@speed.example/__up", wrong_form},
      {"https:///__up", wrong_form},
      {"https://speed.example/a b", wrong_form},
  };
  for (const Case& c : cases) {
    const auto got = https_parts(c.url);
    // The alternative held by the variant tells which outcome is expected: the parts, or the text
    // of the error.
    if (const auto* parts = std::get_if<HttpsParts>(&c.out)) {
      EXPECT_EQ(got, *parts) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text, std::get<std::string>(c.out)) << c.url;
      EXPECT_EQ(Failure::of(got.error()).word(), "other");
    }
  }
}

// An upload session whose steps take scripted times on a ManualSource and give scripted results.
class ScriptedUpload final : public UploadSession {
 public:
  explicit ScriptedUpload(clock::ManualSource& clocks) : clocks_(clocks) {}
  // Default construction means success, so a session opens unless a test sets an error here.
  std::expected<void, TransferError> open_result;
  std::expected<std::string, TransferError> answer = std::string("HTTP/1.1 200 OK\r\n");
  std::uint64_t sent = 0;

  std::expected<void, TransferError> open() override {
    // The clock moves before the result is returned, so a failed opening takes its 40 ms as well.
    clocks_.advance(40ms);
    return open_result;
  }
  std::expected<void, TransferError> send(std::uint64_t bytes) override {
    clocks_.advance(900ms);
    sent = bytes;
    return {};
  }
  std::expected<std::string, TransferError> status_line() override {
    clocks_.advance(100ms);
    return answer;
  }

 private:
  clock::ManualSource& clocks_;
};

TEST(ContentUpload, TimedUploadTimesOpeningApartFromSendingAndJudgesTheStatus) {
  clock::ManualSource clocks(1000.0, 1000.0);
  ScriptedUpload session(clocks);
  const auto done = timed_upload(session, 2'000'000, clocks);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->bytes, 2'000'000u);
  EXPECT_EQ(session.sent, 2'000'000u);
  EXPECT_EQ(done->to_open, 40ms);
  // Sending runs until the status line has arrived: 900 ms for the bytes plus 100 ms for the
  // answer. The 40 ms of opening are kept out of it.
  EXPECT_EQ(done->to_send, 1000ms);

  session.answer = std::string("HTTP/1.1 429 Too Many Requests\r\n");
  auto refused = timed_upload(session, 1, clocks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, HttpStatus{429});
  EXPECT_EQ(refused.error().text, "answered 429");
  EXPECT_EQ(Failure::of(refused.error()).word(), "http-429");

  // The number is 200, but the line has no HTTP/1.1 form, so the upload is refused rather than
  // counted.
  session.answer = std::string("HTTP/2 200\r\n");
  refused = timed_upload(session, 1, clocks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "not a status line");
  EXPECT_EQ(refused.error().kind, TransferError::Kind::invalid_data);

  session.answer = std::unexpected(TransferError{TransferError::Kind::unexpected_eof, 0, "closed before an answer", {}, {}});
  refused = timed_upload(session, 1, clocks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Failure::of(refused.error()).word(), "reset");

  // The answer still holds the error from the step above, so the word "connect" shows that the
  // failed opening ends the upload first. The sent count is cleared because earlier uploads left a
  // 1 in it.
  session.open_result = std::unexpected(TransferError::os(ECONNREFUSED));
  session.sent = 0;
  EXPECT_EQ(Failure::of(timed_upload(session, 5, clocks).error()).word(), "connect");
  EXPECT_EQ(session.sent, 0u);  // nothing is sent over a connection that did not open
}

TEST(ContentRecord, PhasesAndWindows) {
  const RequestPhases slow{950.0, 30.04, 40.05, 1020.09, 12.34};
  // Values are rounded to one decimal; 40.05 gives 40.0 because its nearest double lies just below
  // 40.05. The fifth phase of the request comes first in the record, and it is the one value kept
  // when the second argument is absent.
  EXPECT_EQ(phases_for_record(slow, 60.0), (RecordPhases{12.3, 950.0, 30.0, 40.0, 1020.1}));
  EXPECT_EQ(phases_for_record(slow, std::nullopt), (RecordPhases{12.3, {}, {}, {}, {}}));

  const std::vector<std::vector<Sample>> lists{{Sample{10.0, 939.0}, Sample{50.0, 1000.0}, Sample{30.0, 999.0}}};
  // The idle window reaches back 60 s from the start, to 940, so of the two earlier samples just
  // the one at 999 counts.
  const WindowPings w = window_pings(lists, 1000.0, 1010.0);
  EXPECT_EQ(w.idle_rtt, 30.0);   // 939 is more than a minute before
  EXPECT_EQ(w.loaded_rtt, 50.0);  // a sample exactly at the start is loaded
}

TEST(Trace, Pages) {
  struct Case {
    std::string page;
    std::optional<wire::PublicAddr> addr;
  };
  // These 64 lines put the address too deep in the page for the parser to take it.
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "k=v\n";
  // The first ip line decides: a bad one ends the search even when a good one follows. A bad
  // country or site code is merely left out and the address is kept. A carriage return is trimmed
  // and a last line needs no newline, but a leading space spoils the key. IPv6 addresses come out
  // in their short form.
  const Case cases[] = {
      {"fl=1\nh=x\nip=192.0.2.1\r\nts=1\nloc=DE\ncolo=FRA\nhttp=http/2\n", wire::PublicAddr{"192.0.2.1", "DE", "FRA"}},
      {"ip=256.1.1.1\nip=192.0.2.1\n", std::nullopt},
      {deep + "ip=192.0.2.1\n", std::nullopt},
      {"ip=192.0.2.1\nloc=XX\ncolo=ABCDEF\n", wire::PublicAddr{"192.0.2.1", {}, {}}},
      {"ip=192.0.2.1\nloc=de\ncolo=AMS\n", wire::PublicAddr{"192.0.2.1", {}, "AMS"}},
      {" ip=192.0.2.1\n", std::nullopt},
      {"ip=2001:0DB8:0:0:0:0:0:1", wire::PublicAddr{"2001:db8::1", {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(trace::parse_trace(c.page), c.addr) << c.page.substr(0, 40);
}

TEST(Reach, Verdicts) {
  FakeTransfer t;
  EXPECT_EQ(reach::check(t, "h").second, reach::Verdict::open);
  // A page that arrives but is no trace means something else answered in the host's place; an
  // empty one, below, counts as silence instead.
  t.trace = std::string("<html><body>Sign in</body></html>");
  EXPECT_EQ(reach::check(t, "h"), std::make_pair(std::optional<wire::PublicAddr>(), reach::Verdict::intercepted));
  t.trace = std::string();
  EXPECT_EQ(reach::check(t, "h").second, reach::Verdict::silent);
  t.trace = std::unexpected(TransferError{TransferError::Kind::other, 0, "Could not resolve host: x", {},
                                          wire::CurlFailure{wire::CurlCause::lookup, 0, false}});
  EXPECT_EQ(reach::check(t, "h").second, reach::Verdict::unresolved);
  // With no curl failure attached, the verdict has to come from the message text, and it must
  // match the one given for the classified lookup failure above.
  t.trace = std::unexpected(TransferError{TransferError::Kind::other, 0, "Could not resolve host: x", {}, {}});
  EXPECT_EQ(reach::check(t, "h").second, reach::Verdict::unresolved);
  t.trace = std::unexpected(TransferError{TransferError::Kind::other, 0, "Operation timed out", {},
                                          wire::CurlFailure{wire::CurlCause::timeout, 0, false}});
  EXPECT_EQ(reach::check(t, "h").second, reach::Verdict::silent);
  EXPECT_EQ(reach::verdict_words.word(reach::Verdict::intercepted), "intercepted");
}

}  // namespace
}  // namespace tolvaran::probe::content
