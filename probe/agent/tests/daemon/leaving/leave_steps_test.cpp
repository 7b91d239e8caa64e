// Leaving inside the daemon, on fake dependencies: the request file and the tray's ask, the
// "leave" worker on a thread starter the test holds, the 25 s limit, the end of a leave and what
// it makes of the daemon, and the removal record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
namespace key = store::meta_key;
using test_support::TempDir;
using wire::WireError;

constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";
constexpr std::string_view sink_url = "http://127.0.0.1:9";
constexpr double t0 = 1'700'000'000.0;

// The sink as the worker sees it: its leave answers what the test set.
class LeaveOnlySink final : public Sink {
 public:
  explicit LeaveOnlySink(LeaveResult answer) : answer_(std::move(answer)) {}
  std::expected<wire::IngestResponse, WireError> ingest(const identity::Identity&, std::string_view, std::string_view,
                                                        std::uint64_t, std::optional<wire::CanUpdate>,
                                                        std::optional<std::string_view>,
                                                        std::span<const std::string>) override {
    return std::unexpected(WireError(WireError::NetworkFailure("not in this test")));
  }
  std::expected<wire::AgentVersion, WireError> version(std::string_view, std::string_view) override {
    return std::unexpected(WireError(WireError::NetworkFailure("not in this test")));
  }
  std::expected<bool, WireError> leave(const identity::Identity& id, std::string_view device_id) override {
    signed_by = id.public_key_text();
    told = std::string(device_id);
    return answer_;
  }
  const std::string& base() const override { return base_; }

  std::string signed_by, told;

 private:
  LeaveResult answer_;
  std::string base_{sink_url};
};

// Worker bodies are kept, not run, until the test runs them: a sink that is silent until then.
struct HeldThreads {
  std::vector<ThreadBody> bodies;
  std::vector<std::string> names;
  void run_all() {
    for (auto& b : bodies) b();
    bodies.clear();
  }
};

// A tick at `t` with no time passing on the daemon's awake clock: the clock check is not what
// these tests are about, so each tick is taken as a first one.
void tick(Daemon& d, double t) {
  peer(peer(d).clock_watch()).forget_previous();
  d.tick(t);
}

class LeaveSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    config.anchor = "9.9.9.9";
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id);
    public_key = id->public_key_text();
    ASSERT_TRUE(id->set_enrolment(std::string(device), std::string(sink_url)));
    auto s = history();
    for (std::string_view k : key::deleted_on_leave) ASSERT_TRUE(s.meta_set(k, ""));
    wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
    plan.version = 7;
    ASSERT_TRUE(s.meta_set(key::probe_config, plan.to_json()));
    ASSERT_TRUE(s.meta_set(key::tenant, "Acme Fibre"));
    ASSERT_TRUE(s.queue_push(1'699'999'900, "a"));  // recent enough to outlive the prune
  }

  std::unique_ptr<Daemon> make(LeaveResult answer = true) {
    sink = std::make_shared<LeaveOnlySink>(std::move(answer));
    Deps d = fakes.deps();
    d.sink = sink;
    d.jobs = std::make_shared<SinkJobs>([this](std::string_view name, ThreadBody body) -> std::expected<void, ThreadError> {
      held.names.emplace_back(name);
      held.bodies.push_back(std::move(body));
      return {};
    });
    auto made = Daemon::restore(config, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true), std::move(d), tray);
    if (!made) throw std::runtime_error(made.error());
    peer(peer(*made).agent_updates()).checked_at(t0);  // the version check is not due in these ticks
    return std::move(*made);
  }
  store::Store history() { return std::move(store::Store::open(dir.path() / "history.db").value()); }
  std::size_t keys_left() {
    auto s = history();
    std::size_t n = 0;
    for (std::string_view k : key::deleted_on_leave) n += s.meta_get(k).value_or(std::nullopt) ? 1 : 0;
    return n;
  }
  void ask(std::string_view id = "req-1", double at = t0) {
    const leave::Request request{std::string(id), static_cast<std::int64_t>(at), requestfile::Asker::panel};
    ASSERT_TRUE(requestfile::write(StateDir(dir.path()), leave::request_file, request.to_json()));
  }
  leave::Outcome outcome() { return leave::read_outcome(StateDir(dir.path())).value_or(leave::Outcome{}); }

  TempDir dir;
  config::AgentConfig config;
  testing::FakeDeps fakes{t0};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  std::shared_ptr<LeaveOnlySink> sink;
  HeldThreads held;
  std::string public_key;
};

TEST_F(LeaveSteps, AConfirmedLeaveEndsTheEnrolmentAndTakesTheUnenrolledPool) {
  log::Capture logs;
  auto d = make();
  ASSERT_TRUE(peer(d).enrolled());
  ASSERT_EQ(peer(d).probe_set().plan().version, 7u);
  ask();
  tick(*d, t0);
  // Leaving: the asker told at once, the tray's flag set, the worker started.
  EXPECT_EQ(outcome().state, leave::State::leaving);
  EXPECT_EQ(outcome().id, "req-1");
  EXPECT_TRUE(tray->snapshot().leaving);
  ASSERT_EQ(std::ranges::count(held.names, "leave"), 1);
  EXPECT_TRUE(logs.sink().contains("leave: asked by panel (request req-1)"));
  held.run_all();
  EXPECT_EQ(sink->told, device);
  EXPECT_EQ(sink->signed_by, public_key);

  tick(*d, t0 + 0.5);
  const leave::Outcome out = outcome();
  EXPECT_EQ(out.state, leave::State::left);
  EXPECT_EQ(out.id, "req-1");
  EXPECT_TRUE(out.message.starts_with("Left Acme Fibre.\nAcme Fibre confirmed it has stopped")) << out.message;
  EXPECT_EQ(std::ranges::count(out.message, '\n'), 3);
  ASSERT_TRUE(out.set_aside);
  EXPECT_TRUE(fs::exists(fs::path(*out.set_aside) / "left.json"));
  EXPECT_FALSE(tray->snapshot().leaving);
  EXPECT_FALSE(peer(d).leave_in_flight());

  EXPECT_EQ(history().queue_len().value_or(-1), 0);
  EXPECT_EQ(keys_left(), 0u);
  EXPECT_FALSE(peer(d).enrolled());
  EXPECT_FALSE(peer(d).enrolment().identity().enrolled());
  EXPECT_NE(peer(d).enrolment().identity().public_key_text(), public_key) << "a fresh key";
  EXPECT_FALSE(peer(d).deps().sink);
  EXPECT_FALSE(peer(d).uploads().in_flight());
  EXPECT_FALSE(peer(d).power_watch().context().sink()) << "a sleep announced now goes to no sink";
  EXPECT_EQ(power_handler(peer(d).power_watch().context(), DepartureWhy::sleep).kind,
            DepartureOutcome::Kind::not_enrolled);
  EXPECT_EQ(peer(peer(d).enrolment()).last_reload(), t0 + 0.5) << "the periodic reload comes 10 s later";
  EXPECT_EQ(peer(d).probe_set().plan(), probe_config_for_anchor(config));
  EXPECT_TRUE(logs.sink().contains("leave: probe config v7 -> the unenrolled pool"));
  EXPECT_FALSE(peer(d).probe_set().plan_confirmed());
  EXPECT_EQ(peer(peer(d).tick_schedule()).cadences().two_second, t0 + 0.5)
      << "the two-second pass runs at once, not 2 s after the last";
}

// A sink silent for the whole leave: given up 25 s after the start, and the computer still leaves.
TEST_F(LeaveSteps, ASilentSinkIsGivenUpAfter25SecondsAndTheComputerLeavesLocally) {
  auto d = make();
  ask();
  tick(*d, t0);
  ASSERT_TRUE(peer(d).leave_in_flight());
  tick(*d, t0 + 25.0);
  EXPECT_TRUE(peer(d).leave_in_flight()) << "25 s is within the limit";
  tick(*d, t0 + 25.5);
  EXPECT_FALSE(peer(d).leave_in_flight());
  const leave::Outcome out = outcome();
  EXPECT_EQ(out.state, leave::State::left);
  ASSERT_TRUE(out.answer);
  EXPECT_EQ(out.answer->kind, leave::SinkAnswer::Kind::unreached);
  EXPECT_NE(out.message.find("Acme Fibre could not be told (no answer in 25 s)"), std::string::npos) << out.message;
  EXPECT_FALSE(peer(d).enrolled());
  held.run_all();  // the late answer finds nobody waiting
}

TEST_F(LeaveSteps, ARequestWhileNotEnrolledIsAnsweredAtOnce) {
  auto d = make();
  peer(peer(d).enrolment()).hold(std::nullopt, peer(d).enrolment().sink_url());
  peer(d).enrolment().reloaded(t0);  // no reread of identity.json in this tick: the daemon stays unenrolled
  ask("req-2");
  tick(*d, t0);
  EXPECT_EQ(std::ranges::count(held.names, "leave"), 0);
  const leave::Outcome out = outcome();
  EXPECT_EQ(out.state, leave::State::not_enrolled);
  EXPECT_EQ(out.id, "req-2");
  EXPECT_EQ(out.message, "This computer is not enrolled with a service.");
}

// A request file and the tray's ask in the same tick: the file is taken first; the tray's ask waits
// behind that leave and is answered once it ended, as from a computer no longer enrolled.
TEST_F(LeaveSteps, TheRequestFileIsTakenBeforeTheTraysAskOfTheSameTick) {
  log::Capture logs;
  auto d = make();
  ask("req-3");
  tray->request_leave();
  tick(*d, t0);
  EXPECT_TRUE(logs.sink().contains("leave: asked by panel (request req-3)"));
  EXPECT_FALSE(logs.sink().contains("leave: asked from the tray"));
  EXPECT_EQ(std::ranges::count(held.names, "leave"), 1);
  EXPECT_EQ(outcome().id, "req-3");
  EXPECT_FALSE(tray->take_leave_outcome());
  held.run_all();
  tick(*d, t0 + 0.5);
  EXPECT_FALSE(peer(d).enrolled()) << "the file's leave went through";
  EXPECT_TRUE(logs.sink().contains("leave: asked from the tray"));
  const auto out = tray->take_leave_outcome();
  ASSERT_TRUE(out) << "the tray's ask is answered after the leave that went first";
  EXPECT_EQ(out->state, leave::State::not_enrolled);
  EXPECT_EQ(std::ranges::count(held.names, "leave"), 1);
}

// A finished leave whose local part fails changes nothing in the daemon.
TEST_F(LeaveSteps, AFailedLocalPartKeepsTheDaemonEnrolled) {
  log::Capture logs;
  test_support::put_file(dir.path() / "left", "a file where the folder goes");
  auto d = make();
  tray->request_leave();
  tick(*d, t0);
  EXPECT_TRUE(logs.sink().contains("leave: asked from the tray"));
  held.run_all();
  tick(*d, t0 + 0.5);
  const auto out = tray->take_leave_outcome();
  ASSERT_TRUE(out) << "the tray's ask gets the outcome for its dialog";
  EXPECT_EQ(out->state, leave::State::failed);
  EXPECT_TRUE(out->message.starts_with("Could not leave: The service was told, but the old key could not be set aside"))
      << out->message;
  EXPECT_EQ(outcome(), *out);
  EXPECT_TRUE(logs.sink().contains("leave: The service was told, but the old key"));
  EXPECT_TRUE(peer(d).enrolled());
  EXPECT_TRUE(peer(d).deps().sink);
  EXPECT_EQ(peer(d).probe_set().plan().version, 7u);
  EXPECT_EQ(history().queue_len().value_or(-1), 1);
  EXPECT_EQ(keys_left(), 14u);
  EXPECT_FALSE(tray->snapshot().leaving);
}

// The sink removed this computer during an upload: the removal is kept in meta "removed" once, and
// the outcome tells it in the removal's words.
TEST_F(LeaveSteps, ARemovalIsStoredOnceAndToldInItsOwnWords) {
  auto d = make();
  peer(d).finish_leave_after_removal(WireError(WireError::DeviceRemoved{"operator"}), t0);
  const leave::Removal record{1'700'000'000, leave::RemovalReason::from_wire("operator"), "Acme Fibre"};
  EXPECT_EQ(history().meta_get(key::removed).value_or(std::nullopt), record.to_json());
  EXPECT_EQ(peer(d).leaving().removal(), record);
  EXPECT_EQ(outcome().message, record.note());
  EXPECT_FALSE(peer(d).enrolled());

  const std::int64_t writes = peer(d).store().generation();
  peer(d).leaving().note_removal(peer(d).store(), record);
  EXPECT_EQ(peer(d).store().generation(), writes) << "an equal record is not written again";
  peer(d).leaving().note_removal(peer(d).store(), std::nullopt);
  EXPECT_FALSE(history().meta_get(key::removed).value_or("x"));
  EXPECT_FALSE(peer(d).leaving().removal());
}

}  // namespace
}  // namespace tolvaran::agent
