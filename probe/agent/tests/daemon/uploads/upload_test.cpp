// The upload passes of a daemon on fake dependencies, against a loopback sink.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include <fmt/format.h>

#include "support/fake_deps.hpp"
#include "support/loopback_sink.hpp"
#include "support/signed_requests.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/power/gasp_sender.hpp"
#include "tolvaran/agent/daemon/power/power_watch.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/dashlink.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
namespace key = store::meta_key;

constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";
constexpr double start = 1'700'000'000.0;

// The state kept between passes, tested without sending anything: these tests call the upload
// subsystem's methods through the test peer and hand it the daemon's store each time. The
// directory outlives the daemon because it is declared first.
class UploadStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    {
      auto id = identity::Identity::load_or_create(StateDir(dir.path()));
      ASSERT_TRUE(id);
      ASSERT_TRUE(id->set_enrolment(std::string(device), "https://sink.example"));
    }
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
  }
  // The time in the row and the time in the JSON are the same. A failed ASSERT in a helper leaves
  // only the helper, so the test itself would go on.
  void queue(std::int64_t ts) {
    ASSERT_TRUE(peer(d).store().queue_push(ts, fmt::format(R"({{"type":"minute","ts":{}}})", ts)));
  }

  TempDir dir;
  testing::FakeDeps fakes{start};
  std::unique_ptr<Daemon> d;
  log::Capture logs;
};

TEST_F(UploadStateTest, LinesMeasuredBeforeTheUploadStartAreDroppedAndCounted) {
  for (std::int64_t ts : {1000, 1100, 2000, 2100, 2200, 2300, 2400}) queue(ts);
  peer(d).uploads().drop_pre_enrolment_lines(peer(d).store());
  EXPECT_EQ(peer(d).store().queue_len().value(), 7) << "no upload start: nothing is dropped";

  // Sets the upload start and drops the older lines in the same call: of the seven, 1000 and 1100
  // lie before 1500, so five remain.
  peer(d).uploads().enrolled_from(peer(d).store(), 1500);
  EXPECT_EQ(peer(d).store().queue_len().value(), 5);
  EXPECT_TRUE(logs.sink().contains("upload: 2 queued record(s) measured before this computer was enrolled are not "
                                   "sent; they stay in the local history",
                                   "tolvaran_agent::daemon"));
  logs.sink().clear();
  peer(d).uploads().drop_pre_enrolment_lines(peer(d).store());
  EXPECT_TRUE(logs.sink().records().empty()) << "nothing left before the start: no line";
}

TEST_F(UploadStateTest, TheSinkSummaryIsCachedForAMinuteUnlessTheStoreChangesOrItIsDropped) {
  ASSERT_TRUE(peer(d).store().meta_set(key::last_upload_ts, "1699999990"));
  ASSERT_TRUE(peer(d).store().meta_set(key::tenant, "Net Co"));
  ASSERT_TRUE(peer(d).store().meta_set(key::dashboard_url, ""));
  const Uploads::SinkSummary first = peer(d).uploads().sink_summary(peer(d).store(), start);
  // The empty dashboard address is read as none, and so is the badge that no one has written yet.
  EXPECT_EQ(first, (Uploads::SinkSummary{1699999990, "Net Co", std::nullopt, std::nullopt}));

  // Written by another connection: this one's generation stays, so the cached facts hold.
  {
    auto other = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->meta_set(key::badge, "Gold"));
  }
  EXPECT_EQ(peer(d).uploads().sink_summary(peer(d).store(), start + 59.0), first);
  // A time before the cached reading makes the cache invalid, so the badge written by the other
  // connection appears. That reading is then dated one second before `start` and serves the next
  // call 31 seconds later.
  EXPECT_EQ(peer(d).uploads().sink_summary(peer(d).store(), start - 1.0).badge, "Gold")
      << "a time before the reading reads again";
  EXPECT_EQ(peer(d).uploads().sink_summary(peer(d).store(), start + 30.0).badge, "Gold");
  // A write through the daemon's own connection changes its generation, which ends the cache
  // before its minute is over. Text that is not a number gives no upload time rather than an
  // error.
  ASSERT_TRUE(peer(d).store().meta_set(key::last_upload_ts, "not a number"));
  EXPECT_EQ(peer(d).uploads().sink_summary(peer(d).store(), start + 31.0).last_upload_ts, std::nullopt)
      << "its own write is seen at once";

  {
    auto other = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(other->meta_set(key::tenant, "Other Co"));
  }
  peer(d).uploads().drop_sink_summary();
  EXPECT_EQ(peer(d).uploads().sink_summary(peer(d).store(), start + 32.0).tenant, "Other Co");
}

TEST_F(UploadStateTest, AMetaKeyIsWrittenOnlyWhenItsValueChanged) {
  // The value last written here is remembered, and later calls compare with that, not with the
  // store. This is why the change made behind its back survives the second "3".
  peer(d).uploads().meta_set_if_changed(peer(d).store(), key::upload_failures, "3");
  ASSERT_TRUE(peer(d).store().meta_set(key::upload_failures, "changed behind its back"));
  peer(d).uploads().meta_set_if_changed(peer(d).store(), key::upload_failures, "3");
  EXPECT_EQ(peer(d).store().meta_get(key::upload_failures).value(), "changed behind its back");
  peer(d).uploads().meta_set_if_changed(peer(d).store(), key::upload_failures, "4");
  EXPECT_EQ(peer(d).store().meta_get(key::upload_failures).value(), "4");
}

TEST_F(UploadStateTest, ResettingTheBackoffClearsTheHoldOffAndTheDelay) {
  // The six waits are 5, 10, 20, 40, 80 and 160 seconds. The hold-off is therefore 160, while the
  // delay prepared for a seventh failure would be 320 and is capped at 300.
  for (int i = 0; i < 6; ++i) peer(d).uploads().retry_after_error("network: refused", start);
  ASSERT_EQ(peer(peer(d).uploads()).retry_backoff_s(), 300.0) << "5 s doubled up to the most";
  ASSERT_EQ(peer(peer(d).uploads()).retry_not_before(), start + 160.0);
  peer(d).uploads().reset_backoff();
  EXPECT_EQ(peer(peer(d).uploads()).retry_not_before(), 0.0);
  EXPECT_EQ(peer(peer(d).uploads()).retry_backoff_s(), 5.0);
}

// ---- passes ----

using E = wire::WireError;

// A sink that answers from a script (every line accepted once the script is used up) and keeps
// each batch it was sent.
class ScriptedSink final : public Sink {
 public:
  explicit ScriptedSink(std::string base) : base_(std::move(base)) {}
  // Used from the front, one for each batch. A test that scripts fewer answers than passes gets
  // full acceptance for the rest.
  std::deque<UploadAnswer> answers;
  std::vector<std::vector<std::string>> batches;
  // Has one entry for each batch, at the same index, and an empty one when the upload carried no
  // dashboard hash.
  std::vector<std::optional<std::string>> hashes;

  // The batch is recorded before the answer is chosen, so refused batches are counted too. Lines
  // and hash are copied because the arguments are only views of the caller's data.
  UploadAnswer ingest(const identity::Identity&, std::string_view, std::string_view, std::uint64_t,
                      std::optional<wire::CanUpdate>, std::optional<std::string_view> hash,
                      std::span<const std::string> lines) override {
    batches.emplace_back(lines.begin(), lines.end());
    hashes.emplace_back(hash ? std::optional<std::string>(*hash) : std::nullopt);
    if (answers.empty()) {
      wire::IngestResponse r;
      r.accepted = lines.size();
      return r;
    }
    UploadAnswer a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  // Fails like an unreachable sink, so a tick that also checks for a version gets no notice from
  // it.
  std::expected<wire::AgentVersion, E> version(std::string_view, std::string_view) override {
    return std::unexpected(E::NetworkFailure("not in this test"));
  }
  std::expected<bool, E> leave(const identity::Identity&, std::string_view) override {
    return std::unexpected(E::NetworkFailure("not in this test"));
  }
  const std::string& base() const override { return base_; }

 private:
  std::string base_;
};

// Hands out prepared sinks by address, for a daemon that tries to move. The key must match the
// address text exactly, without a trailing slash, and an unknown address gives null. The
// transparent comparison lets a string view be looked up without making a string.
class MapConnector final : public SinkConnector {
 public:
  std::map<std::string, SinkRef, std::less<>> sinks;
  SinkRef connect(std::string_view url) override {
    auto it = sinks.find(url);
    return it == sinks.end() ? nullptr : it->second;
  }
};

wire::IngestResponse accepted(std::uint64_t n) {
  wire::IngestResponse r;
  r.accepted = n;
  return r;
}

// Builds a record of exactly `size` bytes by padding. With a ten-digit time the text before the
// padding is 40 bytes and the end is 2, so a size of 60 gets 18 letters. A size below 42 would
// make the unsigned subtraction wrap round to a huge count.
std::string minute_line(std::int64_t ts, std::size_t size) {
  std::string line = fmt::format(R"({{"type":"minute","ts":{},"pad":")", ts);
  line.append(size - line.size() - 2, 'x');
  return line + "\"}";
}

// Whole upload passes, from the queue to the handling of the answer. The worker runs on the test's
// own thread, so after `start_upload_pass` the answer has been dealt with and its effects can be
// checked at once.
class UploadPassTest : public test_support::LoopbackTest {
 protected:
  void SetUp() override {
    // This override replaces the base's set-up, which therefore has to be called by hand, and
    // first.
    LoopbackTest::SetUp();
    ASSERT_TRUE(crypto::init());
  }
  // A daemon enrolled with `sink_url`, its worker run at once on this thread, talking to `sink`.
  void enrol(const std::string& url, SinkRef sink = nullptr) {
    {
      auto id = identity::Identity::load_or_create(StateDir(dir->path()));
      ASSERT_TRUE(id);
      ASSERT_TRUE(id->set_enrolment(std::string(device), url));
    }
    Deps deps = fakes.deps();
    // Runs the job in place, which makes each pass complete before the call returns. Tests that
    // need an unanswered job replace `jobs` after enrolling.
    deps.jobs = std::make_shared<SinkJobs>([](std::string_view, ThreadBody body) -> std::expected<void, ThreadError> {
      body();
      return {};
    });
    deps.connector = connector;
    // The sink object is chosen apart from the enrolled address: the scripted sink keeps its own
    // base whatever `url` says.
    deps.sink = sink ? sink : scripted;
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir->path()), std::make_shared<std::atomic<bool>>(true),
                                std::move(deps), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
  }
  void queue(std::int64_t ts, std::size_t size = 60) {
    ASSERT_TRUE(peer(d).store().queue_push(ts, minute_line(ts, size)));
  }
  // The placeholder tells a key that was never written from one that was cleared, since clearing
  // writes an empty string.
  std::string meta(std::string_view name) { return peer(d).store().meta_get(name).value().value_or("<none>"); }
  // Counts the records that contain the text. A record counts once even if the text occurs in it
  // twice.
  std::size_t count(std::string_view part) {
    std::size_t n = 0;
    for (const auto& r : logs.sink().records()) n += r.message.find(part) != std::string::npos;
    return n;
  }

  // Held by pointer so that a table test can give each case a new directory. Such a test must
  // reset the daemon first, or the directory would be removed under an open store.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  testing::FakeDeps fakes{start};
  std::shared_ptr<ScriptedSink> scripted = std::make_shared<ScriptedSink>("https://sink.example");
  std::shared_ptr<MapConnector> connector = std::make_shared<MapConnector>();
  std::unique_ptr<Daemon> d;
  log::Capture logs;
};

TEST_F(UploadPassTest, TheBodyIsGzipWithTheEnvelopeFirstSignedWithTheEnrolledKey) {
  test_support::Sink sink;
  sink.server().Post("/v1/ingest", [&](const httplib::Request& req, httplib::Response& res) {
    sink.record(req);
    res.set_content(R"({"accepted":2})", "application/json");
  });
  sink.start();
  enrol(sink.url(), client_sink(sink.url()));
  queue(1'699'999'880);
  queue(1'699'999'940);
  peer(d).start_upload_pass(start);

  ASSERT_EQ(sink.seen().size(), 1u);
  const test_support::Seen s = sink.seen().at(0);
  EXPECT_EQ(s.header("Content-Encoding"), "gzip");
  // The same time has to appear in the header, in the envelope and in the signed message, so it is
  // taken from the request instead of being assumed.
  const std::int64_t ts = std::stoll(s.header("X-Timestamp"));
  // The text fixes the order of the fields as well as their values. The agent and spec versions
  // are written out, so they have to change here whenever the agent sends others.
  const std::string envelope = fmt::format(
      R"({{"type":"envelope","protocol_version":1,"device_id":"{}","agent_version":"0.1.81","spec_version":"1.3.5",)"
      R"("probe_config_version":0,"sent_at":{},"can_update":"notify"}})",
      device, ts);
  // The envelope comes first, then the lines in queue order, and each one ends in a newline, the
  // last included.
  EXPECT_EQ(s.body, envelope + "\n" + minute_line(1'699'999'880, 60) + "\n" + minute_line(1'699'999'940, 60) + "\n");
  auto enrolled_key = identity::Identity::load(StateDir(dir->path()));
  ASSERT_TRUE(enrolled_key && *enrolled_key);
  // The signature covers the compressed bytes. The test compresses the recorded plain text again,
  // which works only as long as `gzip` gives the same bytes for the same input.
  EXPECT_TRUE(test_support::verifies(**enrolled_key, s.header("X-Signature"),
                                     wire::signing_message("POST", "/v1/ingest", ts, *wire::gzip(s.body))));

  EXPECT_FALSE(peer(d).uploads().in_flight());
  EXPECT_EQ(peer(d).store().queue_len().value(), 0);
  EXPECT_EQ(meta(key::last_upload_ts), "1700000000");
  EXPECT_TRUE(logs.sink().contains("upload: 2 accepted, 0 duplicate, 0 rejected (0 queued lines left)"));
  EXPECT_EQ(peer(peer(d).uploads()).last_pass_at(), start) << "an empty queue waits a whole interval";
}

TEST_F(UploadPassTest, AnOverlongFirstLineIsDiscardedAndTheNextGoesInTheSamePass) {
  enrol("https://sink.example");
  queue(1'699'999'880, 70'000);
  queue(1'699'999'940, 100);
  peer(d).start_upload_pass(start);
  // The pass does not stop at the line it had to discard: the second line goes out alone in the
  // only batch, and the discarded one is counted in memory and in the store.
  ASSERT_EQ(scripted->batches.size(), 1u);
  EXPECT_EQ(scripted->batches[0], std::vector<std::string>{minute_line(1'699'999'940, 100)});
  EXPECT_TRUE(logs.sink().contains(
      "upload: discarding a minute record at ts 1699999880 (?): 70000 bytes, over the sink's 65535 per line"));
  EXPECT_EQ(peer(peer(d).uploads()).dropped_lines(), 1u);
  EXPECT_EQ(meta(key::upload_dropped_lines), "1");
  EXPECT_EQ(peer(d).store().queue_len().value(), 0);

  // Only over-long lines: all go, and the next pass starts at the next tick.
  queue(1'699'999'990, 65'536);
  // The line just queued has 65536 bytes, one over the limit. Nothing is left to send, so the sink
  // sees no new batch, and the pass time is set back to zero so that the interval does not delay
  // the next pass.
  peer(d).start_upload_pass(start + 60.0);
  EXPECT_EQ(scripted->batches.size(), 1u);
  EXPECT_EQ(peer(peer(d).uploads()).last_pass_at(), 0.0);
  EXPECT_EQ(meta(key::upload_dropped_lines), "2");
}

TEST_F(UploadPassTest, ABatchStopsAtFourTimesTheBodyLimit) {
  enrol("https://sink.example");
  peer(d).uploads().take_limits(wire::UploadLimits{60, 2000, 65536});
  // Four lines make 240000 bytes, within four times 65536, which is 262144. A fifth would bring
  // 300000, so the batch ends there, long before the limit of 2000 lines.
  for (int i = 0; i < 6; ++i) queue(1'699'999'000 + i, 60'000);
  peer(d).start_upload_pass(start);
  ASSERT_EQ(scripted->batches.size(), 1u);
  EXPECT_EQ(scripted->batches[0].size(), 4u);
  EXPECT_EQ(peer(d).store().queue_len().value(), 2);
  EXPECT_EQ(peer(peer(d).uploads()).last_pass_at(), 0.0) << "a backlog drains one batch a tick";
  EXPECT_TRUE(logs.sink().contains("upload: 4 accepted, 0 duplicate, 0 rejected (2 queued lines left)"));
}

TEST_F(UploadPassTest, FourNetworkFailuresWarnOnceAndASuccessSaysHowMany) {
  // Started only to get a free port and its address, then stopped.
  test_support::Sink closed;
  closed.start();
  const std::string url = closed.url();
  closed.stop();  // nothing listens there any more: every connection is refused
  enrol(url, client_sink(url));
  queue(1'699'999'940);
  double now = start;
  std::vector<double> waits;
  // Five failures are needed: the warning comes at the fourth, and the fifth shows that it is not
  // repeated.
  for (int i = 0; i < 5; ++i) {
    peer(d).start_upload_pass(now);
    ASSERT_FALSE(peer(d).uploads().in_flight());
    waits.push_back(peer(peer(d).uploads()).retry_not_before() - now);
    // The interval holds too.
    now = std::max(peer(peer(d).uploads()).retry_not_before(), peer(peer(d).uploads()).last_pass_at() + 60.0);
  }
  // Each wait is the double of the one before, measured from the pass that failed.
  EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 40, 80}));
  EXPECT_EQ(peer(peer(d).uploads()).failures(), 5u);
  EXPECT_EQ(count("upload: sink unreachable since 1700000000 (4 failed uploads)"), 1u);
  EXPECT_EQ(count("sink unreachable since"), 1u) << "none at the fifth";
  EXPECT_EQ(meta(key::upload_failures), "5");
  // The time of the first failure in the series, not of the latest.
  EXPECT_EQ(meta(key::upload_failing_since), "1700000000");
  EXPECT_TRUE(peer(peer(d).uploads()).error() && peer(peer(d).uploads()).error()->starts_with("network: "));
  EXPECT_EQ(meta(key::last_upload_error), *peer(peer(d).uploads()).error());
  EXPECT_EQ(peer(peer(d).path_watch()).part_watch().failed_uploads(), 5u)
      << "a refused connection counts as unreachable";

  // The sink is exchanged under the running daemon, and `now` already lies past the last hold-off,
  // so the next pass goes out and succeeds.
  peer(d).deps().sink = scripted;
  peer(d).start_upload_pass(now);
  EXPECT_TRUE(logs.sink().contains("upload: sink reachable again after 5 failure(s)"));
  // A success ends the series: the count goes back to zero, the texts are overwritten with empty
  // strings rather than removed, and the delay starts again at 5 seconds.
  EXPECT_EQ(meta(key::upload_failures), "0");
  EXPECT_EQ(meta(key::upload_failing_since), "");
  EXPECT_EQ(meta(key::last_upload_error), "");
  EXPECT_FALSE(peer(peer(d).uploads()).error());
  EXPECT_EQ(peer(peer(d).uploads()).retry_backoff_s(), 5.0);
}

TEST_F(UploadPassTest, EachRefusalWaitsItsOwnTime) {
  struct Case {
    std::string name;
    E error;
    double wait;
    std::string line;
    std::uint32_t failures;
  };
  // The sink's own wait is followed up to 300 seconds, so 900 becomes 300 while 20 stays. An
  // answer that names its wait is not counted as a failure. The others are counted: plain
  // unavailability takes the backoff, and refusals that a quick retry would not cure wait ten
  // minutes, an hour or a day.
  const std::vector<Case> cases = {
      {"rate limited", E::RateLimited{900}, 300, "upload: rate limited, retry after 900 s; retrying in 300 s", 0},
      {"unavailable, with Retry-After", E::SinkUnavailable{503, 20}, 20, "; retrying in 20 s", 0},
      {"unavailable, without", E::SinkUnavailable{503, std::nullopt}, 5, "; retrying in 5 s", 1},
      {"signature", E::SignatureRejected{}, 3600,
       "upload: signature rejected by the sink; not retrying unchanged, will try again in an hour", 1},
      {"revoked", E::DeviceRevoked{}, 86400, "upload: device revoked by the sink; measuring locally, retrying in a day",
       1},
      {"too old", E::UpdateRequired{std::nullopt, "0.2.0"}, 86400,
       "; measuring locally, uploads paused until compatible; retrying daily", 1},
      {"invalid", E::InvalidRequest{"bad_envelope"}, 600, "upload: invalid request: bad_envelope", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.sink().clear();
    // The daemon goes before its directory is replaced, and each case starts with a new script and
    // store, so neither failures nor flags carry over.
    d.reset();
    dir = std::make_unique<TempDir>();
    scripted = std::make_shared<ScriptedSink>("https://sink.example");
    enrol("https://sink.example");
    queue(1'699'999'940);
    scripted->answers.push_back(std::unexpected(c.error));
    peer(d).start_upload_pass(start);
    EXPECT_EQ(peer(peer(d).uploads()).retry_not_before() - start, c.wait);
    // True for one row only, the unavailable sink without a wait of its own: its delay goes from 5
    // to 10. The fixed waits leave it at 5.
    EXPECT_EQ(peer(peer(d).uploads()).retry_backoff_s(), c.failures && c.wait == 5 ? 10.0 : 5.0)
        << "only the backoff's own waits double it";
    EXPECT_TRUE(logs.sink().contains(c.line));
    EXPECT_EQ(peer(peer(d).uploads()).failures(), c.failures);
    EXPECT_EQ(peer(peer(d).uploads()).error(), c.error.text());
    EXPECT_EQ(peer(d).store().queue_len().value(), 1) << "the lines stay queued";
    EXPECT_EQ(peer(peer(d).uploads()).revoked(), c.name == "revoked");
    EXPECT_EQ(peer(d).uploads().incompatible(), c.name == "too old");
    // The agent keeps its own version as the incompatible one, not the version the sink asked for.
    // In the other cases the key is never written at all.
    EXPECT_EQ(meta(key::incompatible_agent_version), c.name == "too old" ? "0.1.81" : "<none>");
  }
  // The next accepted answer ends the pause.
  peer(d).start_upload_pass(peer(peer(d).uploads()).retry_not_before());
  EXPECT_FALSE(peer(d).uploads().incompatible());
  EXPECT_EQ(meta(key::incompatible_agent_version), "");
}

// A removal ends the enrolment instead of starting a series of failures, so neither the count nor
// the error text changes.
TEST_F(UploadPassTest, ARemovedDeviceFinishesAsALeaveWithoutCountingAFailure) {
  enrol("https://sink.example");
  queue(1'699'999'940);
  scripted->answers.push_back(std::unexpected(E::DeviceRemoved{"owner"}));
  peer(d).start_upload_pass(start);
  EXPECT_TRUE(logs.sink().contains("device removed by the sink (owner); leaving the way a completed leave does"));
  EXPECT_FALSE(peer(d).enrolled());
  EXPECT_EQ(peer(peer(d).uploads()).failures(), 0u);
  EXPECT_TRUE(peer(d).leaving().removal()) << "the sink's removal is kept as a leave keeps it";
  EXPECT_FALSE(peer(peer(d).uploads()).error());
  peer(d).start_upload_pass(start + 3600.0);
  // The refused batch was recorded too, so one is the count from the first pass, and the pass an
  // hour later adds none.
  EXPECT_EQ(scripted->batches.size(), 1u) << "no pass without an enrolment";
}

TEST_F(UploadPassTest, ABatchTooLargeIsHalvedAtTheNextTickAndGrowsBackAfterAnAcceptedOne) {
  enrol("https://sink.example");
  peer(d).uploads().take_limits(wire::UploadLimits{60, 100, 1048576});
  // 120 lines against a limit of 100: the first batch takes 100 and is refused, the second takes
  // 50 and is accepted, which leaves 70.
  for (int i = 0; i < 120; ++i) queue(1'699'990'000 + i);
  scripted->answers.push_back(std::unexpected(E::BatchTooLarge{}));
  peer(d).start_upload_pass(start);
  EXPECT_TRUE(logs.sink().contains("upload: batch too large; halving to 50 lines"));
  // Both times are zero, so neither the interval nor a hold-off stands in the way and the smaller
  // batch can go out half a second later.
  EXPECT_EQ(peer(peer(d).uploads()).last_pass_at(), 0.0);
  EXPECT_EQ(peer(peer(d).uploads()).retry_not_before(), 0.0);
  peer(d).start_upload_pass(start + 0.5);
  ASSERT_EQ(scripted->batches.size(), 2u);
  EXPECT_EQ(scripted->batches[0].size(), 100u);
  EXPECT_EQ(scripted->batches[1].size(), 50u);
  EXPECT_EQ(peer(peer(d).uploads()).batch_lines(), 100u);
  EXPECT_TRUE(logs.sink().contains("upload: accepted; batch back up to 100 lines"));

  // One line still refused: retried with the backoff, never dropped.
  peer(d).uploads().take_limits(wire::UploadLimits{60, 1, 1048576});
  scripted->answers.push_back(std::unexpected(E::BatchTooLarge{}));
  peer(d).start_upload_pass(start + 1.0);
  EXPECT_TRUE(logs.sink().contains("upload: a single line was refused as too large; retrying in 5 s"));
  // The batch cannot be halved below one line, so the line waits for the backoff. It is still
  // among the 70.
  EXPECT_EQ(peer(d).store().queue_len().value(), 70);
}

TEST_F(UploadPassTest, AJobWithoutAnAnswerIsGivenUpAfterTwoMinutes) {
  enrol("https://sink.example");
  std::vector<ThreadBody> held;  // started, never run
  // Replaced after `enrol`, which installs jobs that run at once. The bodies are kept in `held`,
  // so their channels stay open and no answer arrives.
  peer(d).deps().jobs = std::make_shared<SinkJobs>([&](std::string_view, ThreadBody body) -> std::expected<void, ThreadError> {
    held.push_back(std::move(body));
    return {};
  });
  queue(1'699'999'940);
  peer(d).start_upload_pass(start);
  ASSERT_TRUE(peer(d).uploads().in_flight());
  // At exactly 120 seconds the job is still waited for; the next look at 121 gives it up. The
  // lines stay queued and the loss counts as one failure.
  peer(d).upload_round(start + 120.0);
  ASSERT_TRUE(peer(d).uploads().in_flight());
  peer(d).upload_round(start + 121.0);
  EXPECT_FALSE(peer(d).uploads().in_flight());
  EXPECT_EQ(peer(peer(d).uploads()).error(), "no answer in 121 s; abandoned");
  EXPECT_EQ(peer(peer(d).uploads()).failures(), 1u);
  EXPECT_EQ(peer(d).store().queue_len().value(), 1);
}

TEST_F(UploadPassTest, TheSinkNamingItsAddressMovesOnlyWhereAnEnrolmentCouldGo) {
  struct Case {
    std::string current;
    std::string named;
    std::optional<std::string> pending;
    std::string line;
  };
  // A named address is taken only if it is no step down: https must stay https, and plain http on
  // a private network may move within it but not to a public address. Letter case and a trailing
  // slash make no difference, and a name without a scheme is not an address.
  const std::vector<Case> cases = {
      {"https://sink.example", "http://sink.example", std::nullopt,
       "sink: named http://sink.example as its address, a step down from https; ignored"},
      {"http://192.168.1.10:8080", "http://203.0.113.7", std::nullopt,
       "sink: named http://203.0.113.7 as its address; ignored: "},
      {"https://sink.example", "https://SINK.Example/", std::nullopt, ""},
      {"https://sink.example", "sink.example", std::nullopt,
       R"(sink: named its address as "sink.example", not an address; ignored)"},
      {"https://sink.example", "https://new.example/", "https://new.example",
       "sink: answers as https://new.example; moving there from https://sink.example on the next upload"},
      {"http://192.168.1.10:8080", "http://192.168.1.11:8080", "http://192.168.1.11:8080", "sink: answers as"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    logs.sink().clear();
    d.reset();
    dir = std::make_unique<TempDir>();
    enrol(c.current);
    // An earlier move is put in place, due only in 100 seconds so that this pass does not try it.
    // It shows whether the answer replaces the pending move, clears it or leaves it alone.
    peer(peer(d).uploads()).sink_move_pending(Uploads::SinkMove{"https://old-pending.example", start + 100.0});
    queue(1'699'999'940);
    auto answer = accepted(1);
    answer.sink_url = c.named;
    scripted->answers.push_back(answer);
    peer(d).start_upload_pass(start);
    if (c.pending) {
      ASSERT_TRUE(peer(peer(d).uploads()).pending_move());
      EXPECT_EQ(peer(peer(d).uploads()).pending_move()->url, *c.pending);
      // Due at once, so the next upload already tries the new address. The stored address has lost
      // its trailing slash.
      EXPECT_EQ(peer(peer(d).uploads()).pending_move()->try_at, start);
    } else if (c.named == "https://SINK.Example/") {
      EXPECT_FALSE(peer(peer(d).uploads()).pending_move()) << "the same address clears a pending move";
    } else {
      // An address that is ignored must leave the earlier move as it was.
      ASSERT_TRUE(peer(peer(d).uploads()).pending_move());
      EXPECT_EQ(peer(peer(d).uploads()).pending_move()->url, "https://old-pending.example");
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.sink().contains(c.line));
    }
  }
}

TEST_F(UploadPassTest, ATrialAddressThatNamesAnotherFailsButItsLinesAreAcknowledged) {
  enrol("https://sink.example");
  auto trial = std::make_shared<ScriptedSink>("https://new.example");
  // The connector is where the daemon gets a sink for the address on trial; the sink in its
  // dependencies stays the enrolled one until the move is made.
  connector->sinks["https://new.example"] = trial;
  auto answer = accepted(1);
  // The trial succeeds only if the new sink names itself. Naming a third address fails it, even
  // though the batch was accepted, and does not start a chain of moves.
  answer.sink_url = "https://third.example";
  answer.badge = "Gold";
  trial->answers.push_back(answer);
  peer(peer(d).uploads()).sink_move_pending(Uploads::SinkMove{"https://new.example", start});
  queue(1'699'999'940);
  peer(d).start_upload_pass(start);

  EXPECT_TRUE(logs.sink().contains("sink: trying https://new.example as the sink's own address"));
  EXPECT_TRUE(logs.sink().contains(
      "sink: https://new.example did not take the batch (it did not name itself); staying, trying again in 60 min"));
  EXPECT_EQ(trial->batches.size(), 1u);
  EXPECT_EQ(peer(d).store().queue_len().value(), 0) << "its lines are acknowledged";
  EXPECT_EQ(peer(peer(d).uploads()).last_pass_at(), 0.0);
  ASSERT_TRUE(peer(peer(d).uploads()).pending_move());
  EXPECT_EQ(peer(peer(d).uploads()).pending_move()->url, "https://new.example") << "the third address is ignored";
  // 3600 seconds, the 60 minutes in the log line.
  EXPECT_EQ(peer(peer(d).uploads()).pending_move()->try_at, start + 3600.0);
  EXPECT_EQ(meta(key::badge), "<none>") << "the failed trial's words are ignored";
  EXPECT_EQ(peer(d).enrolment().sink_url(), "https://sink.example");

  // An hour on, it names itself: the move is made.
  ASSERT_TRUE(peer(d).store().meta_set(key::dashboard_url, "https://sink.example/d/0123"));
  // The other letter case and the slash are normalised away, so this counts as naming itself.
  answer.sink_url = "https://NEW.example/";
  trial->answers.push_back(answer);
  queue(1'699'999'999);
  peer(d).start_upload_pass(start + 3600.0);
  EXPECT_TRUE(logs.sink().contains("sink: moved from https://sink.example to https://new.example"));
  EXPECT_EQ(peer(d).enrolment().sink_url(), "https://new.example");
  EXPECT_EQ(peer(d).deps().sink, trial);
  EXPECT_FALSE(peer(peer(d).uploads()).pending_move());
  // The dashboard link moves to the new host and keeps its path, so the token in it stays in use.
  EXPECT_EQ(meta(key::dashboard_url), "https://new.example/d/0123");
  // Read from disk again, since the move has to hold after a restart and not only in memory.
  auto stored = identity::Identity::load(StateDir(dir->path()));
  EXPECT_EQ((*stored)->sink_url(), "https://new.example");
  // The power watch holds its sender behind an interface, so the cast is needed to see the
  // address. It gives null for another kind of sender, which the ASSERT catches before the pointer
  // is used.
  const auto* gasp = dynamic_cast<const GaspSender*>(peer(d).power_watch().context().sink().get());
  ASSERT_TRUE(gasp);
  EXPECT_EQ(gasp->sink_url, "https://new.example") << "a departure is announced at the new address";
}

TEST_F(UploadPassTest, TheDashboardTokenIsSentAsItsHashAndRegisteredOrRenewed) {
  enrol("https://sink.example");
  const std::string token(32, 'a');
  ASSERT_TRUE(peer(d).store().meta_set(key::dashboard_pending, token));
  auto registered = accepted(1);
  registered.dashboard_link = wire::DashboardLink::registered;
  scripted->answers.push_back(registered);
  queue(1'699'999'940);
  peer(d).start_upload_pass(start);
  // Only the hash leaves the machine. Once the sink has registered it, the link is built from the
  // token itself and the pending entry is emptied.
  EXPECT_EQ(scripted->hashes.at(0), dashlink::hash(token));
  EXPECT_EQ(meta(key::dashboard_url), "https://sink.example/d/" + token);
  EXPECT_EQ(meta(key::dashboard_pending), "");

  auto renew = accepted(1);
  renew.dashboard_link = wire::DashboardLink::renew;
  scripted->answers.push_back(renew);
  queue(1'699'999'990);
  peer(d).start_upload_pass(start + 60.0);
  // Nothing was pending when this upload was sent, so it carried no hash. The new token is made on
  // the answer and waits in the store for the upload after it.
  EXPECT_EQ(scripted->hashes.at(1), std::nullopt);
  EXPECT_EQ(meta(key::dashboard_pending).size(), 32u);
  EXPECT_TRUE(logs.sink().contains("dashboard: the sink replaced this machine's link; a new one goes with the next upload"));
}

TEST_F(UploadPassTest, TheTickSendsAndTheTrayAndLiveFileShowWhatTheSinkSaid) {
  enrol("https://sink.example");
  queue(1'699'999'940);
  auto answer = accepted(1);
  // The spaces at both ends are trimmed before the badge is stored.
  answer.badge = "  Gold ";
  answer.now_on = wire::NowOn{"ab12", "", "Home"};
  scripted->answers.push_back(answer);
  // For the second upload, the one at 60 seconds. The tick at 2 seconds falls within the interval
  // and takes no answer.
  scripted->answers.push_back(std::unexpected(E::DeviceRevoked{}));
  d->tick(start);  // the upload step comes last
  ASSERT_EQ(scripted->batches.size(), 1u);
  EXPECT_EQ(meta(key::badge), "Gold");
  EXPECT_EQ(peer(peer(d).uploads()).now_on(), (wire::NowOn{"ab12", "", "Home"}));

  peer(peer(d).clock_watch()).forget_previous();  // no awake time passes here: a jump is no clock step
  d->tick(start + 2.0);
  // The tray is filled earlier in a tick than the upload is sent, so what the sink said at `start`
  // is seen only after this second tick.
  const tray::TraySnapshot snap = peer(d).tray()->snapshot();
  EXPECT_EQ(snap.badge, "Gold");
  EXPECT_EQ(snap.last_upload_at, start);
  EXPECT_FALSE(snap.not_accepted);
  ASSERT_TRUE(peer(d).last_live());
  EXPECT_EQ(peer(d).last_live()->upload.last_upload_ts, 1'700'000'000);

  // A pass needs a queued line, and the first answer has emptied the queue.
  queue(1'700'000'000);
  peer(peer(d).clock_watch()).forget_previous();  // no awake time passes here: a jump is no clock step
  d->tick(start + 60.0);
  peer(peer(d).clock_watch()).forget_previous();  // no awake time passes here: a jump is no clock step
  d->tick(start + 62.0);
  // The revocation came with the upload at 60 seconds; again it takes one more tick to reach the
  // tray and the live file.
  EXPECT_TRUE(peer(d).tray()->snapshot().not_accepted);
  EXPECT_TRUE(peer(d).last_live()->upload.revoked);
  EXPECT_EQ(peer(d).last_live()->upload.last_error, "device revoked by the sink");
}

TEST_F(UploadPassTest, AnInstallNowDirectiveMakesTheVersionCheckDueOnlyForANewRequest) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> handled;
    double check_age;
    std::optional<std::string> notice;
    bool forced;
  };
  // The answer names request 5. It forces a check only if 5 is not the handled request, the last
  // check is more than a minute old and no newer version is known yet; each refused row breaks
  // just one of these.
  const std::vector<Case> cases = {
      {"a new request", std::nullopt, 120.0, std::nullopt, true},
      {"another request than the handled one", 4, 120.0, std::nullopt, true},
      {"the request already handled", 5, 120.0, std::nullopt, false},
      {"a check within the minute", std::nullopt, 30.0, std::nullopt, false},
      {"a newer version already named", std::nullopt, 120.0, "9.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.reset();
    dir = std::make_unique<TempDir>();
    enrol("https://sink.example");
    // The handled request and the notice as a previous run left them.
    if (c.handled) {
      autoupdate::State handled;
      handled.handled_request = c.handled;
      ASSERT_TRUE(peer(d).store().meta_set(store::meta_key::auto_update_state, handled.to_json()));
    }
    if (c.notice) store::save_update_notice(peer(d).store(), update::UpdateNotice{*c.notice, {}, {}, {}, {}, 0});
    AgentUpdates& updates = peer(d).agent_updates();
    // `enrol` has restored the daemon before these values were written, so the subsystem must read
    // the store once more to see them.
    updates.restore(peer(d).store(), "https://sink.example");
    // Set after the restore, so that the age of the last check is the one the case asks for.
    peer(updates).checked_at(start - c.check_age);
    auto answer = accepted(1);
    answer.install = wire::InstallDirective{wire::InstallMode::now, 5};
    scripted->answers.push_back(answer);
    queue(1'699'999'940);
    peer(d).start_upload_pass(start);
    // The directive is kept in every case, also when it does not force a check.
    EXPECT_EQ(peer(updates).directive(), answer.install);
    // Zero makes the check due at the next opportunity. Otherwise the time of the last check is
    // left untouched.
    EXPECT_EQ(peer(updates).last_check(), c.forced ? 0.0 : start - c.check_age);
  }
}

}  // namespace
}  // namespace tolvaran::agent
