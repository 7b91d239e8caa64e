// Power events and the departure announcement: the file and the slot, the outcomes against a
// loopback sink (told, refused, too slow for the budget), the texts, the stop path, and the power
// thread on fake notices and on a stand-in for logind on a private bus.
#include "tolvaran/agent/daemon/power/power_watch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/fake_deps.hpp"
#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/power/gasp_sender.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/platform/linux/logind_power.hpp"
#include "tolvaran/core/testing/fake_logind.hpp"
#include "tolvaran/core/testing/fake_power.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

// The aliasing constructor with an empty owner yields a pointer that counts no references and
// deletes nothing, so the clock behind clock::system() is never freed through it.
std::shared_ptr<const clock::Source> system_clock() {
  return std::shared_ptr<const clock::Source>(std::shared_ptr<void>(), &clock::system());
}

// Counts the announcements asked of it and answers told.
class CountingSink final : public DepartureSink {
 public:
  // The arguments are ignored; a default Announced is the answer for told, so a test that reaches
  // this sink sees a success and a count of one more.
  Announced announce(std::string_view, double) const override {
    ++asked;
    return Announced{};
  }
  // Mutable because announce is const, and atomic so that the count holds whichever thread asks.
  mutable std::atomic<int> asked{0};
};

// Copies the departure out under the slot's lock, so the caller compares its own copy and holds no
// lock while it does. An empty optional means nothing has been recorded in the slot.
std::optional<Departure> slot_of(const PowerContext& context) {
  std::lock_guard hold(context.departure_slot->lock);
  return context.departure_slot->departure;
}

TEST(Departure, TheTextNamesTheWhyTheOutcomeAndTwoDecimalsOfSeconds) {
  using Kind = DepartureOutcome::Kind;
  struct Case {
    DepartureOutcome outcome;
    DepartureWhy why;
    double elapsed;
    std::string_view text;
  };
  // The seconds are rounded, not cut: 0.004 prints as 0.00 and 0.016 as 0.02, while 1.5 is padded
  // to 1.50. Only network_gone and could_not_record carry a sentence of their own into the text.
  const Case cases[] = {
      {{Kind::told, {}}, DepartureWhy::sleep, 0.42, "the machine was going to sleep: told the sink (0.42 s)"},
      {{Kind::out_of_time, {}}, DepartureWhy::shutdown, 1.5,
       "the machine was shutting down: out of time, the sink will hear it on our return (1.50 s)"},
      {{Kind::network_gone, "attempt ended"}, DepartureWhy::agent_stop, 0.004,
       "the agent was being stopped: network gone (attempt ended); the sink hears it on our return (0.00 s)"},
      {{Kind::not_enrolled, {}}, DepartureWhy::sleep, 0.0,
       "the machine was going to sleep: not enrolled, nowhere to tell (0.00 s)"},
      {{Kind::could_not_record, "Not a directory (os error 20)"}, DepartureWhy::sleep, 0.016,
       "the machine was going to sleep: could not record it: Not a directory (os error 20) (0.02 s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(departure_text(c.outcome, c.why, c.elapsed), c.text);
  EXPECT_EQ(departure_word(DepartureWhy::agent_stop), "agent-stop");
}

TEST(Departure, NotEnrolledTheFileIsWrittenPrivatelyAndTheSlotFilled) {
  TempDir dir;
  // The fraction .25 has an exact binary form, so the JSON text and the equality check on the slot
  // can both be exact. Nothing advances this clock, which fits the 0.00 s expected in the log.
  auto clocks = std::make_shared<clock::ManualSource>(1'700'000'000.25, 5.0);
  // Neither level exists yet, so recording the departure has to create both before it can write
  // the file.
  const fs::path state = dir.path() / "made" / "on demand";
  // The null sink is what makes this context a not enrolled one: the departure is still recorded,
  // but there is nobody to tell.
  PowerContext context(StateDir(state), std::make_shared<DepartureSlot>(), clocks, nullptr);
  log::Capture capture;
  const DepartureOutcome outcome = power_handler(context, DepartureWhy::sleep);
  EXPECT_EQ(outcome.kind, DepartureOutcome::Kind::not_enrolled);
  EXPECT_EQ(test_support::slurp(state / "departure.json"), R"({"at":1700000000.25,"why":"sleep"})");
  struct stat st{};
  ASSERT_EQ(::stat((state / "departure.json").c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field and leaves the permissions:
  // read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slot_of(context), (Departure{1'700'000'000.25, DepartureWhy::sleep}));
  EXPECT_TRUE(capture.sink().contains("the machine was going to sleep: not enrolled, nowhere to tell (0.00 s)",
                                      "tolvaran_agent::daemon"));
}

TEST(Departure, AStateDirectoryThatCannotBeWrittenEndsItBeforeTheSinkIsAsked) {
  TempDir dir;
  // A regular file in the middle of the path makes creating the directory fail for root as well,
  // which a directory without write permission would not do.
  test_support::put_file(dir.path() / "file", "x");
  auto sink = std::make_shared<CountingSink>();
  PowerContext context(StateDir(dir.path() / "file" / "state"), std::make_shared<DepartureSlot>(), system_clock(), sink);
  const DepartureOutcome outcome = depart(context, DepartureWhy::shutdown);
  EXPECT_EQ(outcome.kind, DepartureOutcome::Kind::could_not_record);
  // Only the start of the sentence and the words "os error" are checked, because the rest comes
  // from the system.
  EXPECT_TRUE(outcome.words().starts_with("could not record it: ")) << outcome.words();
  EXPECT_NE(outcome.words().find("os error"), std::string::npos) << outcome.words();
  // A count of zero proves the order: recording comes first, and its failure ends the departure
  // before anything is sent.
  EXPECT_EQ(sink->asked.load(), 0);
}

// A loopback sink for the gasp, with an enrolled identity in a state directory of its own.
class Gasp : public test_support::LoopbackTest {
 protected:
  // The route is registered before the sink starts, and the identity is enrolled with the sink's
  // URL only once it is up. Crypto is initialised before the identity is created.
  void SetUp() override {
    LoopbackTest::SetUp();
    ASSERT_TRUE(crypto::init());
    // The request is recorded before the delay, so one that the client gives up on is still seen.
    // The lambda reads delay_ms and status from the fixture at each request, so a test can set
    // them after SetUp.
    sink.server().Post("/v1/ingest", [this](const httplib::Request& req, httplib::Response& res) {
      sink.record(req);
      // Waiting in 10 ms steps lets TearDown end a long delay early: once released is set, the
      // loop leaves at its next check instead of sleeping out the full 5 s.
      for (int waited = 0; waited < delay_ms && !released.load(); waited += 10) std::this_thread::sleep_for(10ms);
      res.status = status;
      res.set_content(R"({"accepted":1})", "application/json");
    });
    sink.start();
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->set_enrolment("dev-1", sink.url()));
  }
  // released has to be set before the sink is stopped, so that a handler still in its delay
  // finishes within about one step and does not hold up the end of the test.
  void TearDown() override {
    released = true;
    sink.stop();
    LoopbackTest::TearDown();
  }
  // Each call makes a new, empty slot, while the state directory and the enrolled identity in it
  // are shared with the fixture. The sender is given the same device id and URL that SetUp
  // enrolled.
  PowerContext context() {
    return PowerContext(StateDir(dir.path()), std::make_shared<DepartureSlot>(), system_clock(),
                        GaspSender::of(StateDir(dir.path()), "dev-1", sink.url(), system_clock()));
  }

  TempDir dir;
  test_support::Sink sink;
  // Atomic because the test's thread sets it while a handler on the server's side may be polling
  // it.
  std::atomic<bool> released{false};
  // This and status are plain ints: a test sets them before it announces anything and leaves them
  // alone afterwards.
  int delay_ms = 0;
  int status = 200;
};

TEST_F(Gasp, AnEnrolledDepartureTellsTheSinkWithOneAwayLine) {
  PowerContext ctx = context();
  log::Capture capture;
  EXPECT_EQ(power_handler(ctx, DepartureWhy::shutdown).kind, DepartureOutcome::Kind::told);
  // The text is matched only up to the opening parenthesis, because the elapsed time is real here
  // and differs from run to run.
  EXPECT_TRUE(capture.sink().contains("the machine was shutting down: told the sink ("));
  const auto seen = sink.seen();
  // Exactly one request: the departure is neither split nor sent twice. The assertion also guards
  // the access to seen[0] below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Device-Id"), "dev-1");
  const std::string& body = seen[0].body;
  EXPECT_NE(body.find(R"("type":"envelope")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("kind":"away")"), std::string::npos) << body;
  // The away line is still open when it is sent: its end is null because the machine has not come
  // back yet.
  EXPECT_NE(body.find(R"("ended_ts":null)"), std::string::npos) << body;
  // The same why travels in two forms: the short word in reason and the readable sentence in
  // detail.
  EXPECT_NE(body.find(R"("reason":"shutdown")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("detail":"the machine was shutting down")"), std::string::npos) << body;
}

TEST_F(Gasp, ASinkThatRefusesLeavesTheNetworkGoneWithItsSentence) {
  // The sink is reachable and answers, but with a 500; the departure counts this as network_gone,
  // not as told.
  status = 500;
  PowerContext ctx = context();
  const DepartureOutcome outcome = depart(ctx, DepartureWhy::sleep);
  EXPECT_EQ(outcome.kind, DepartureOutcome::Kind::network_gone);
  EXPECT_FALSE(outcome.sentence.empty());
  // The file is there although the telling failed, since the departure is recorded before the sink
  // is asked.
  EXPECT_TRUE(fs::exists(dir.path() / "departure.json"));
}

TEST_F(Gasp, ASinkThatAnswersAfter5sIsGivenUpAtTheBudget) {
  // The delay is far longer than the 1.5 s budget, so only the budget can end the attempt in the
  // time checked below.
  delay_ms = 5000;
  PowerContext ctx = context();
  log::Capture capture;
  // Measured on the steady clock, which an adjustment of the wall clock does not move.
  const auto start = std::chrono::steady_clock::now();
  const DepartureOutcome outcome = power_handler(ctx, DepartureWhy::sleep);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(outcome.kind, DepartureOutcome::Kind::out_of_time) << outcome.words();
  // The bound works both ways: returning before 1.4 s would mean the budget was not used, and
  // after 1.6 s that it was not kept.
  EXPECT_NEAR(took, 1.5, 0.1);
  EXPECT_TRUE(capture.sink().contains("the machine was going to sleep: out of time, the sink will hear it on our return"));
}

TEST(GaspThread, AThreadThatCannotStartOrEndsWithoutAnAnswerIsAFailure) {
  TempDir dir;
  struct Case {
    ThreadStarter starter;
    std::string_view failure;
  };
  // Two ways to be left without an answer: the starter reports an error and no thread exists, or
  // it reports success but the body is never run. Each has its own failure text.
  const Case cases[] = {
      {[](std::string_view, ThreadBody) -> std::expected<void, ThreadError> {
         return std::unexpected(ThreadError{"no threads here"});
       },
       "no thread for the gasp"},
      {[](std::string_view, ThreadBody body) -> std::expected<void, ThreadError> {
         // Assigning null destroys the body together with whatever it captured, and the side that
         // waits must notice this instead of waiting for a result.
         body = nullptr;  // started, then gone without a word
         return {};
       },
       "attempt ended"},
  };
  for (const Case& c : cases) {
    // Names under .invalid are reserved and never resolve, and neither starter runs the body, so
    // the test needs no network.
    const GaspSender sender(StateDir(dir.path()), "dev-1", "https://sink.invalid", system_clock(), c.starter);
    const auto start = std::chrono::steady_clock::now();
    const Announced told = announce_departure(sender, "{}", 1.5);
    EXPECT_EQ(told.kind, Announced::Kind::failed);
    EXPECT_EQ(told.failure, c.failure);
    // The limit of 1 s lies below the 1.5 s budget passed above, so a call that waited the budget
    // out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no wait for a worker that will not answer";
  }
}

// ---- the stop path and the power thread, through the daemon ----

class PowerDaemon : public ::testing::Test {
 protected:
  // Each test gets a daemon restored on an empty directory with default settings. Restoring can
  // fail, so its error is printed before the value is moved out.
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), run, fakes.deps(), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
  }
  // Reads the file afresh at each call, so a test sees the latest departure, not an earlier one.
  std::string departure() { return test_support::slurp(dir.path() / "departure.json"); }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  RunFlag run = std::make_shared<std::atomic<bool>>(false);  // the stop follows the start at once
  // Declared last and therefore destroyed first, while the directory, the fakes and the run flag
  // it was built with still exist.
  std::unique_ptr<Daemon> d;
};

TEST_F(PowerDaemon, TheStopRecordsAnAgentStopUnlessAnAnnouncementNoTickTookIsPending) {
  log::Capture capture;
  // The run flag is already false, so this goes through the start and straight into the stop path,
  // which records the departure.
  d->run();
  EXPECT_NE(departure().find(R"("why":"agent-stop")"), std::string::npos) << departure();
  EXPECT_TRUE(capture.sink().contains("the agent was being stopped: not enrolled, nowhere to tell ("));

  // A shutdown announced just before the stop, no tick after it.
  TempDir other;
  // A second daemon in a directory of its own, so the agent-stop file written by the first cannot
  // be mistaken for its own. It shares the run flag, still false, and the fakes.
  auto made = Daemon::restore(config::AgentConfig{}, StateDir(other.path()), run, fakes.deps(), tray::TrayShared::make());
  ASSERT_TRUE(made);
  (void)power_handler(peer(*made).power_watch().context(), DepartureWhy::shutdown);
  const std::string before = test_support::slurp(other.path() / "departure.json");
  ASSERT_NE(before.find(R"("why":"shutdown")"), std::string::npos);
  (*made)->run();
  // The whole text is compared, so a changed time would show as well as a changed why: the stop
  // must leave the pending shutdown as it was.
  EXPECT_EQ(test_support::slurp(other.path() / "departure.json"), before);
}

TEST_F(PowerDaemon, ThePowerThreadIsKeptOnlyWhenItRegisteredAndRunsTheHandler) {
  // The false makes the fake refuse to register. The factory is set before the run, because the
  // run is what starts the power thread.
  peer(d).power_watch().use([] { return std::make_unique<tolvaran::testing::FakePowerNotices>(false); });
  d->run();
  EXPECT_FALSE(peer(d).power_watch().registered());
  EXPECT_FALSE(peer(d).power_watch().running());

  // Borrowed from the object that the factory hands over. It is filled in only when the factory is
  // called during the run, and is valid only while the watch keeps that object.
  tolvaran::testing::FakePowerNotices* notices = nullptr;
  peer(d).power_watch().use([&notices] {
    auto made = std::make_unique<tolvaran::testing::FakePowerNotices>(true);
    notices = made.get();
    return made;
  });
  // The run returns at once here too, but the registered thread outlives it, which is why an
  // announcement can still be handled below.
  d->run();
  EXPECT_TRUE(peer(d).power_watch().registered());
  ASSERT_TRUE(peer(d).power_watch().running());
  ASSERT_NE(notices, nullptr);
  notices->announce(platform::PowerChange::sleep);
  // Waits up to 5 s for the handler to finish with one announcement; reading the file or the slot
  // earlier would race with the power thread.
  ASSERT_TRUE(notices->await_handled(1, 5s));
  EXPECT_NE(departure().find(R"("why":"sleep")"), std::string::npos) << departure();
  const std::shared_ptr<DepartureSlot>& slot = peer(d).power_watch().context().departure_slot;
  // The power thread fills this slot, so the test holds the slot's lock while it reads it.
  std::lock_guard hold(slot->lock);
  ASSERT_TRUE(slot->departure);
  EXPECT_EQ(slot->departure->why, DepartureWhy::sleep);
}

// No thread for power notices: the daemon says so once and measures on; its minutes are written.
TEST_F(PowerDaemon, WithoutAPowerThreadTheDaemonSaysSoOnceAndStillWritesMinutes) {
  // The notices themselves would register; what fails is the second argument, the starter that is
  // asked for a thread.
  peer(d).power_watch().use([] { return std::make_unique<tolvaran::testing::FakePowerNotices>(true); },
                       [](std::function<void()>) -> std::expected<std::thread, ThreadError> {
                         // This error text comes back word for word inside the parentheses of the
                         // log line counted at the end.
                         return std::unexpected(ThreadError{"Resource temporarily unavailable"});
                       });
  log::Capture capture;
  // The run goes through fake time on its own; the test stops it once its first minute row is in.
  auto history = store::Store::open(dir.path() / "history.db");
  // A second connection to the database the daemon writes, so the test can watch for the first
  // minute row from outside while the run is going on.
  ASSERT_TRUE(history);
  // The router's series, as its probe would, gets a reply now and then; a minute with samples is
  // stored.
  const probe::SeriesRef router = peer(d).probe_set().router_series();
  fakes.clock->jump_on_wait(true);
  // The fixture leaves the flag false; it must be true before the runner starts, or the run would
  // end at once.
  run->store(true);
  std::thread runner([this] { d->run(); });
  // A failed read is folded into "no row yet", so a moment when the database cannot be read only
  // means another round of polling.
  auto minute_written = [&] { return history->last_minute().value_or(std::nullopt).has_value(); };
  // The limit is on the real clock because the fake one jumps ahead; 60 s bounds the test if no
  // minute is ever written.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!minute_written() && std::chrono::steady_clock::now() < give_up) {
    // The sample is stamped with the fake clock's time, so it falls into the minute the daemon is
    // currently measuring and not into a real one.
    router->add(Sample{2.0, fakes.clock->wall(), false});
    std::this_thread::sleep_for(1ms);
  }
  run->store(false);
  // The runner must be joined before the test can return: destroying a std::thread that is still
  // joinable ends the process. The checks therefore come after this line.
  runner.join();
  EXPECT_TRUE(minute_written());
  EXPECT_FALSE(peer(d).power_watch().registered());
  EXPECT_FALSE(peer(d).power_watch().running());
  // Counted instead of merely searched for, so a daemon that repeated the message each time it
  // came round would fail.
  EXPECT_EQ(std::ranges::count_if(capture.sink().records(),
                                  [](const auto& r) {
                                    return r.message ==
                                           "power: no thread for it (Resource temporarily unavailable); sleep and "
                                           "shutdown are not announced";
                                  }),
            1);
}

// The daemon's side alone: what its thread announced is taken once, and the stop path departs only
// when nothing announced is left untaken.
TEST(PowerWatch, ItTakesWhatItsThreadAnnouncedAndTheStopDepartsOnlyWhenNothingIsPending) {
  TempDir dir;
  PowerWatch watch(StateDir(dir.path()), system_clock(), std::nullopt, std::nullopt);
  tolvaran::testing::FakePowerNotices* notices = nullptr;
  watch.use([&notices] {
    auto made = std::make_unique<tolvaran::testing::FakePowerNotices>(true);
    notices = made.get();
    return made;
  });
  watch.start(clock::system());
  ASSERT_TRUE(watch.registered());
  ASSERT_NE(notices, nullptr);
  notices->announce(platform::PowerChange::sleep);
  ASSERT_TRUE(notices->await_handled(1, 5s));
  const std::filesystem::path file = dir.path() / "departure.json";
  // The sleep has been announced but not taken, so this call must leave the file alone; otherwise
  // its why would become agent-stop.
  watch.depart();
  EXPECT_NE(test_support::slurp(file).find(R"("why":"sleep")"), std::string::npos) << "not announced again";
  const std::optional<Departure> taken = watch.take_announced();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->why, DepartureWhy::sleep);
  // Taking empties what was announced: a second take finds nothing, so one departure cannot be
  // handled twice.
  EXPECT_FALSE(watch.take_announced());
  // With nothing pending any more, the same call as before now records a departure and replaces
  // the sleep in the file.
  watch.depart();
  EXPECT_NE(test_support::slurp(file).find(R"("why":"agent-stop")"), std::string::npos);
}

TEST(PowerBus, ASleepAnnouncedByLogindIsRecordedBeforeTheInhibitorIsReleased) {
  tolvaran::testing::PrivateBus bus;
  // A machine that cannot run a private bus skips the test instead of failing it, and the reason
  // is printed too.
  if (!bus.running()) {
    std::printf("skipped: %s\n", bus.why_not().c_str());
    GTEST_SKIP() << bus.why_not();
  }
  tolvaran::testing::FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  TempDir dir;
  auto context = std::make_shared<PowerContext>(StateDir(dir.path()), std::make_shared<DepartureSlot>(), system_clock(), nullptr);
  // Starts at -1, a count that cannot occur, so a handler that never ran is told apart from one
  // that ran with no inhibitor held.
  std::atomic<int> held_after_handler{-1};
  std::atomic<bool> slot_filled{false};
  std::atomic<bool> file_written{false};
  // Declared after the locals its handler captures by reference, so it is destroyed before them.
  PowerThread thread(std::make_unique<platform::LogindPowerNotices>("tolvaran-agent", "a test", bus.address()),
                     [&](DepartureWhy why) {
                       (void)power_handler(*context, why);
                       slot_filled = slot_of(*context).has_value();
                       file_written = test_support::slurp(dir.path() / "departure.json").find(R"("why":"sleep")") !=
                                      std::string::npos;
                       // Taken as the handler's last step, when slot and file are already done; a
                       // count of 1 here means the machine was still being held awake.
                       held_after_handler = static_cast<int>(logind.inhibitors_held());
                     });
  // Three outcomes are possible: an empty optional, false and true. Only true, within the 5 s,
  // lets the test go on.
  ASSERT_EQ(thread.wait_registered(clock::system(), 5.0), std::optional<bool>(true));
  logind.prepare_for_sleep(true);
  // Waiting for the count to reach 0 comes before reading the flags, since the release is the sign
  // that the handler has run.
  ASSERT_TRUE(logind.await_held(0, 5000));
  EXPECT_TRUE(slot_filled.load());
  EXPECT_TRUE(file_written.load());
  EXPECT_EQ(held_after_handler.load(), 1) << "the inhibitor is released only after the departure";
  // False is logind's signal for the wake. The inhibitor was given up for the sleep, so a new one
  // is needed to delay the next sleep.
  logind.prepare_for_sleep(false);
  EXPECT_TRUE(logind.await_held(1, 5000)) << "the wake takes a new inhibitor";
}

}  // namespace
}  // namespace tolvaran::agent
