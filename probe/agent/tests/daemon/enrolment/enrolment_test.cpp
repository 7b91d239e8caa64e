// A running daemon learning of an enrolment made elsewhere: rereading identity.json and the meta
// keys, and when that happens.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/power/gasp_sender.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
namespace key = store::meta_key;

// Restores a Daemon over a temporary state directory with fake dependencies, writes an enrolment
// and stored settings there from outside, then lets the daemon reread them by reload_enrolment or
// by tick. The daemon and the helpers meet only in that directory, identity.json for the enrolment
// and history.db for the meta keys and the upload queue, so both must use the same state path. A
// daemon restored after the enrolment is written starts enrolled, so a test of the reread makes
// its daemon first. What the daemon then holds is read through peer().
constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";
// The quarter second shows where a time is cut to whole seconds: as an upload start this is stored
// as 1700000000.
constexpr double now = 1'700'000'000.25;

using testing::BareSink;

// Keeps the URL of each client asked for, so a needless second connect shows as a second entry.
class CountingConnector final : public SinkConnector {
 public:
  SinkRef connect(std::string_view sink_url) override {
    asked.emplace_back(sink_url);
    return std::make_shared<BareSink>(std::string(sink_url));
  }
  std::vector<std::string> asked;
};

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }

  // Restores a daemon from whatever state points at when called, so a test may repoint state
  // first. Daemons made in one test share the connector and the tray, and with them the recorded
  // connects and a pending reload request.
  std::unique_ptr<Daemon> make() {
    Deps deps = fakes.deps();
    deps.connector = connector;
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(state), std::make_shared<std::atomic<bool>>(true),
                                std::move(deps), tray);
    // A gtest ASSERT can only return from a void function, so a failed restore is thrown here and
    // still ends the test.
    if (!made) throw std::runtime_error(made.error());
    auto d = std::move(*made);
    return d;
  }
  // What another process's enrolment leaves behind.
  void enrol_elsewhere(std::string_view sink = "https://sink.example") {
    // Loads the identity already in the directory if there is one, so the enrolment is added to
    // the daemon's own key pair.
    auto id = identity::Identity::load_or_create(StateDir(state));
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->set_enrolment(std::string(device), std::string(sink)));
  }
  // Opens a handle of its own on the database at each call, apart from the daemon's store. In
  // set_meta and meta it is a temporary, gone when the statement ends.
  store::Store history() { return std::move(store::Store::open(state / "history.db").value()); }
  void set_meta(std::string_view k, std::string_view v) { ASSERT_TRUE(history().meta_set(k, v)); }
  std::optional<std::string> meta(std::string_view k) { return history().meta_get(k).value(); }

  TempDir dir;
  // Must stay below dir: members are initialised in declaration order and this one reads dir.
  std::filesystem::path state = dir.path();
  testing::FakeDeps fakes{now};
  std::shared_ptr<CountingConnector> connector = std::make_shared<CountingConnector>();
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
};

TEST_F(ReloadTest, TakesTheEnrolmentTheStoredSettingsAndTheUploadStart) {
  auto d = make();
  for (int i = 0; i < 6; ++i) peer(d).uploads().retry_after_error("network: refused", now);  // a hold-off, a long delay
  // Confirms the long delay first, so the 5 s expected after the reload can only come from a
  // reset.
  ASSERT_EQ(peer(peer(d).uploads()).retry_backoff_s(), 300.0);
  // A removal left in memory, and one in the store on the next line; taking an enrolment has to
  // clear both.
  peer(d).leaving().note_removal(peer(d).store(), leave::Removal{});
  set_meta(key::removed, "{}");
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  plan.version = 7;
  set_meta(key::probe_config, plan.to_json());
  fakes.machine->names["dns.google"] = {platform::IpAddr::v4(8, 8, 8, 8)};  // for the plan's vetting
  set_meta(key::upload_limits, R"({"interval_s":30,"max_lines":10,"max_body_bytes":65536})");
  set_meta(key::upload_from_ts, "+1699999000");
  {
    auto h = history();
    // Two records lie before the upload start of 1699999000 and one exactly on it. The start
    // itself counts as enrolled time, so two are left out and the queue keeps one.
    for (std::int64_t ts : {1'699'998'000, 1'699'998'999, 1'699'999'000}) {
      ASSERT_TRUE(h.queue_push(ts, fmt::format(R"({{"type":"test","ts":{}}})", ts)));
    }
  }
  enrol_elsewhere();

  log::Capture capture;
  peer(d).reload_enrolment(now);
  ASSERT_TRUE(peer(d).enrolled());
  EXPECT_EQ(peer(d).enrolment().device_id(), device);
  EXPECT_EQ(peer(d).enrolment().sink_url(), "https://sink.example");
  EXPECT_EQ(peer(d).enrolment().identity().device_id(), device);
  ASSERT_TRUE(peer(d).deps().sink);
  EXPECT_EQ(peer(d).deps().sink->base(), "https://sink.example");
  EXPECT_EQ(peer(d).probe_set().plan().version, 7u) << "the stored plan is offered and taken";
  EXPECT_EQ(peer(peer(d).uploads()).limits(), (wire::UploadLimits{30, 10, 65536}));
  EXPECT_EQ(peer(peer(d).uploads()).batch_lines(), 10u);
  EXPECT_EQ(peer(peer(d).uploads()).from_ts(), 1'699'999'000) << "a leading plus sign is read";
  EXPECT_EQ(meta(key::upload_from_ts), "+1699999000") << "a value that reads is not rewritten";
  EXPECT_EQ(history().queue_len().value(), 1);
  EXPECT_TRUE(capture.sink().contains("upload: 2 queued record(s) measured before this computer was enrolled are "
                                      "not sent; they stay in the local history"));
  EXPECT_EQ(peer(peer(d).uploads()).retry_not_before(), 0.0);
  EXPECT_EQ(peer(peer(d).uploads()).retry_backoff_s(), 5.0);
  // The watch holds its sink by a base type; the cast gives null if another kind of sink is still
  // in place.
  const auto* gasp = dynamic_cast<const GaspSender*>(peer(d).power_watch().context().sink().get());
  ASSERT_TRUE(gasp) << "a departure now tells the new sink";
  EXPECT_EQ(gasp->device_id, device);
  EXPECT_EQ(gasp->sink_url, "https://sink.example");
  EXPECT_FALSE(peer(d).leaving().removal());
  EXPECT_EQ(meta(key::removed), std::nullopt);
  EXPECT_TRUE(capture.sink().contains(
      fmt::format("enrolled while running: device {} with https://sink.example; uploading from now on", device),
      "tolvaran_agent::daemon"));

  // Enrolled now: a second reload changes nothing and makes no second client.
  set_meta(key::upload_limits, R"({"interval_s":60,"max_lines":20,"max_body_bytes":65536})");
  peer(d).reload_enrolment(now + 1.0);
  EXPECT_EQ(peer(peer(d).uploads()).limits(), (wire::UploadLimits{30, 10, 65536}));
  // One connect over both reloads.
  EXPECT_EQ(connector->asked.size(), 1u);
}

TEST_F(ReloadTest, AnUploadStartThatDoesNotReadBecomesNowAndIsStored) {
  struct Case {
    std::optional<std::string> stored;
    std::int64_t want;
  };
  const std::int64_t whole_now = 1'700'000'000;
  // A start reads as at most one sign followed by digits alone, within 64 bits.
  // 9223372036854775807 is the largest that fits and is taken; one more falls back to now, as do
  // blanks, a second sign and a fraction.
  const Case cases[] = {
      {"12ab", whole_now},   {std::nullopt, whole_now},       {"", whole_now},           {"+", whole_now},
      {"-", whole_now},      {"+-5", whole_now},              {" 5", whole_now},         {"5 ", whole_now},
      {"1.5", whole_now},    {"9223372036854775808", whole_now}, {"-42", -42},           {"+0042", 42},
      {"9223372036854775807", 9'223'372'036'854'775'807},
  };
  int n = 0;
  for (const Case& c : cases) {
    // An enrolled daemon does not take an enrolment again, so each case gets its own directory and
    // daemon. state moves before make() so that the helpers write where this daemon reads.
    state = dir.path() / std::to_string(++n);
    auto d = make();
    // Without a stored value the key stays absent, which is a different case from an empty string.
    if (c.stored) set_meta(key::upload_from_ts, *c.stored);
    enrol_elsewhere();
    peer(d).reload_enrolment(now);
    EXPECT_EQ(peer(peer(d).uploads()).from_ts(), c.want) << c.stored.value_or("(none)");
    // Only the fallback is written back, in whole seconds.
    if (c.want == whole_now) {
      EXPECT_EQ(meta(key::upload_from_ts), "1700000000") << c.stored.value_or("(none)");
    }
  }
}

TEST_F(ReloadTest, NothingChangesWithoutAnEnrolmentOnDisk) {
  auto d = make();
  log::Capture capture;
  peer(d).reload_enrolment(now);
  EXPECT_FALSE(peer(d).enrolled());
  EXPECT_TRUE(connector->asked.empty());

  // An identity that no longer loads is one warning.
  test_support::put_file(state / "identity.key", "short");
  peer(d).reload_enrolment(now);
  EXPECT_FALSE(peer(d).enrolled());
  const auto records = capture.sink().records();
  // The capture covers both reloads, so a single record also shows that the first one logged
  // nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_TRUE(records[0].message.starts_with("identity reload: ")) << records[0].message;
}

TEST_F(ReloadTest, TheTickRereadsEveryTenSecondsWhileNotEnrolledAndOnTheTraysRequest) {
  auto d = make();
  peer(peer(d).clock_watch()).forget_previous();  // no awake time passes here: a jump is no clock step
  // The first tick rereads before there is anything to find and starts the ten seconds at now.
  d->tick(now);
  enrol_elsewhere();
  // No awake time passes in this test: each jump starts the clock check afresh, no clock step.
  peer(peer(d).clock_watch()).forget_previous();
  d->tick(now + 5.0);
  EXPECT_FALSE(peer(d).enrolled()) << "not due yet";
  peer(peer(d).clock_watch()).forget_previous();
  d->tick(now + 10.0);
  EXPECT_TRUE(peer(d).enrolled());

  // Enrolled: only the tray's request rereads, and then nothing more changes.
  auto other = make();
  // The request waits in the shared tray state; the first daemon is not ticked again, so the other
  // one takes it.
  tray->request_reload();
  peer(peer(other).clock_watch()).forget_previous();
  other->tick(now + 11.0);
  EXPECT_TRUE(peer(other).enrolled()) << "a fresh daemon restores the enrolment itself";
  // The time of an asked reread is noted even when the daemon is already enrolled.
  EXPECT_EQ(peer(peer(other).enrolment()).last_reload(), now + 11.0);
  peer(peer(other).clock_watch()).forget_previous();
  // 19 s after the last reread, well past the ten-second cadence.
  other->tick(now + 30.0);
  EXPECT_EQ(peer(peer(other).enrolment()).last_reload(), now + 11.0) << "no timed reread once enrolled";
}

}  // namespace
}  // namespace tolvaran::agent
