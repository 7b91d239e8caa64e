/*
 * Exercises the lookup-failure watch, the naming of whose resolver is at fault, the reach check
 * for captive networks, and the worker that questions resolvers. The first three run without
 * threads or real waiting: the test passes the time in, and a fake runner puts each answer in its
 * channel before handing the channel over. The lookup watch also writes to a real store in a
 * temporary directory, from which the tests read the events back. The last test uses real UDP
 * sockets on loopback and a real thread, so it alone depends on elapsed time.
 */
#include "tolvaran/agent/daemon/network_events/network_events.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/test_files.hpp"
#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/testing/fake_resolvers.hpp"
#include "tolvaran/core/testing/fake_routes.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;
namespace dc = probe::dns_check;
using probe::reach::Verdict;

// A whole number of seconds, so the times compared for equality below stay exact as doubles and
// survive the cast to the store's integer timestamps.
constexpr double t0 = 1'700'000'000.0;

// Checks that answer at once with what the test put in.
class AnsweringChecks final : public CheckRunner {
 public:
  // While an answer is unset, the check still starts, but its sender is dropped unsent on return
  // and the receiver reads as closed.
  std::optional<dc::Checked> lookup;
  std::optional<ReachAnswer> reach_answer;
  int lookups_started = 0;

  // Keeps only the receiving half, so a content check could never deliver a result here.
  std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan) override {
    return {one_shot<probe::content::ContentTest>().second, std::make_shared<std::atomic<std::uint8_t>>(0)};
  }
  std::vector<std::string> reach_hosts;  // the host each reach check asked

  Receiver<ReachAnswer> reach(std::string host) override {
    reach_hosts.push_back(std::move(host));
    auto [tx, rx] = one_shot<ReachAnswer>();
    if (reach_answer) tx.send(*reach_answer);
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
  }
  Receiver<dc::Checked> lookup_check(std::string) override {
    ++lookups_started;
    auto [tx, rx] = one_shot<dc::Checked>();
    if (lookup) tx.send(*lookup);
    return std::move(rx);
  }
};

// Holds what must persist from tick to tick: the watch with its open event and running job, the
// store and the whole sample history. The tick input itself is rebuilt each time.
class LookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
  }
  // Passes on only samples in the window from 60 s ago, exclusive, up to now, inclusive. At t0 +
  // 80 the answered sample from t0 is therefore gone, as are the failures that opened the event.
  void tick(double now) {
    LookupTick t;
    t.now = now;
    t.zone = "probe.example";
    for (const Sample& s : samples) {
      if (s.at > now - 60 && s.at <= now) t.samples.push_back(s);
    }
    t.network = "home";
    t.legs_fine = true;
    t.route = platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
    watch.step(*store, checks, t);
  }
  std::vector<store::Event> events(double now) {
    auto got = store->events(100, 1e6, now);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<store::Event>{};
  }

  // Declared before the store so that it is destroyed after it: the database is closed before its
  // directory goes.
  TempDir dir;
  std::optional<store::Store> store;
  AnsweringChecks checks;
  LookupWatch watch;
  std::vector<Sample> samples;
};

// Follows one event from opening to end. Three failures spanning 9 s open nothing; the fourth, 12
// s after the first, does, and the event is dated back to the first failure at t0 + 5.
TEST_F(LookupsTest, AFourthFailureTwelveSecondsOnOpensDnsFailingAtTheFirstAndAFindingBecomesItsDetail) {
  samples.push_back(Sample{12.0, t0});  // answered here before
  tick(t0);
  for (double at : {t0 + 5, t0 + 9.5, t0 + 14}) samples.push_back(Sample{std::nullopt, at});
  tick(t0 + 14);  // three failures, the third 9 s after the first
  EXPECT_TRUE(events(t0 + 14).empty());
  EXPECT_FALSE(watch.failing());

  // The diagnosis: this computer's resolver (the router) silent, a public one answering.
  const auto router = platform::IpAddr::v4(192, 168, 1, 1);
  // Must be set before the fourth failure, because the tick that opens the event also starts the
  // check, and the fake sends whatever is set at that moment.
  checks.lookup = dc::Checked{{dc::Asked{std::nullopt, router, dc::Reply::silent}},
                              {dc::Asked{std::nullopt, platform::IpAddr::v4(1, 1, 1, 1), dc::Reply::resolved}}};
  samples.push_back(Sample{std::nullopt, t0 + 17});
  log::Capture capture;
  tick(t0 + 17);  // the fourth, 12 s after the first
  auto ev = events(t0 + 17);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "dns-failing");
  EXPECT_EQ(ev[0].ts, static_cast<std::int64_t>(t0 + 5));
  // Until a diagnosis has come in, the event carries the general text from the rules.
  EXPECT_EQ(ev[0].detail, verdict::rules().lookups.event);
  EXPECT_EQ(checks.lookups_started, 1);

  tick(t0 + 17.5);  // the answer comes in
  ASSERT_TRUE(watch.finding);
  EXPECT_EQ(watch.finding->whose, dc::Whose::router);
  EXPECT_EQ(watch.finding->cause, dc::Cause::silent);
  tick(t0 + 18);
  EXPECT_EQ(checks.lookups_started, 1) << "at most one diagnosis a minute";
  // The first diagnosis started at t0 + 17. The tick at t0 + 72 is 55 s later and still too early;
  // the last one, at t0 + 77, is exactly 60 s later and starts the second.
  for (double at = t0 + 22; at < t0 + 80; at += 5) {  // the lookups keep failing
    samples.push_back(Sample{std::nullopt, at});
    tick(at);
  }
  tick(t0 + 77.5);
  tick(t0 + 78);  // a second diagnosis settling the same: logged once only
  EXPECT_EQ(checks.lookups_started, 2);
  // Counted before the closing tick, so only lines logged while the event was open are included.
  std::size_t said = 0;
  for (const auto& r : capture.sink().records()) said += r.message.starts_with("dns-failing: ") ? 1 : 0;

  // Copied because the closing tick clears the watch's finding, while the stored detail is
  // compared with it afterwards.
  const dc::Finding held = *watch.finding;
  samples.push_back(Sample{15.0, t0 + 80});  // a lookup answered: the event ends there
  tick(t0 + 80);
  ev = events(t0 + 80);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ended_ts, static_cast<std::int64_t>(t0 + 80));
  EXPECT_EQ(ev[0].detail, held.event());
  EXPECT_FALSE(watch.finding);
  EXPECT_FALSE(watch.job);
  EXPECT_EQ(said, 1u);
}

// These four failures span 15 s, more than the 12 s that sufficed above. What is lacking is an
// answered lookup on this network.
TEST_F(LookupsTest, OnANetworkNeverAnsweredNothingOpens) {
  for (double at : {t0, t0 + 5, t0 + 10, t0 + 15}) samples.push_back(Sample{std::nullopt, at});
  tick(t0 + 15);
  EXPECT_TRUE(events(t0 + 15).empty());
}

// The minute is inclusive: 59.9 s is too soon, 60 s is enough. A last start 5 s in the future also
// permits a new check, so a clock set back cannot block diagnoses until it catches up.
TEST(LookupCheckStart, NoneEverAMinuteSinceOrAStartInTheFuture) {
  EXPECT_TRUE(lookup_check_may_start(std::nullopt, t0));
  EXPECT_FALSE(lookup_check_may_start(t0, t0 + 59.9));
  EXPECT_TRUE(lookup_check_may_start(t0, t0 + 60));
  EXPECT_TRUE(lookup_check_may_start(t0 + 5, t0)) << "the wall clock went back";
}

TEST(CompleteFinding, WhoseResolverItIs) {
  const auto gw = platform::IpAddr::v4(192, 168, 1, 1);
  const auto other = platform::IpAddr::v4(10, 0, 0, 53);
  const platform::Route route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, gw};
  const vpn::Egress tunnel{"wg0", 7, std::nullopt, vpn::TunnelType::wireguard};
  const vpn::Egress direct{"eth0", 2, gw, std::nullopt};
  // Builds a finding for one silent resolver whose question left by the given way, with no public
  // resolvers asked.
  auto whose = [&](const platform::IpAddr& resolver, std::optional<vpn::Egress> way) {
    const dc::Checked answer{{dc::Asked{way, resolver, dc::Reply::silent}}, {}};
    return complete_finding(dc::Diagnosis{resolver, dc::Cause::silent, {}}, answer, route, t0);
  };
  const auto via_vpn = whose(other, tunnel);
  EXPECT_EQ(via_vpn.whose, dc::Whose::vpn);
  EXPECT_EQ(via_vpn.interface, "wg0");
  EXPECT_EQ(whose(gw, direct).whose, dc::Whose::router);
  EXPECT_EQ(whose(other, direct).whose, dc::Whose::server);
  EXPECT_EQ(whose(other, direct).at, t0);
}

// ---- the reach check ----

struct ReachRun {
  AnsweringChecks checks;
  ReachCheck reach;
  // Runs a whole check at one instant. The answer is set before the start, so it is already in the
  // channel when the poll looks.
  void answer(Verdict v, double now) {
    checks.reach_answer = ReachAnswer{std::nullopt, v};
    reach.start(checks, "speed.test.example", now);
    reach.poll(now);
  }
};

TEST(Reach, TwoInterceptedAnswersThirtySecondsApartSetCaptiveAtTheSecond) {
  ReachRun run;
  run.answer(Verdict::intercepted, t0);
  EXPECT_FALSE(run.reach.captive);
  // A suspicious answer brings the next check forward to 30 s later; an open one puts it off for
  // an hour.
  EXPECT_EQ(run.reach.due, t0 + 30);
  run.answer(Verdict::intercepted, t0 + 30);
  EXPECT_TRUE(run.reach.captive);
  // Captivity dates from the confirming second answer, not from the first suspicion.
  EXPECT_EQ(run.reach.captive_since, t0 + 30);
  run.answer(Verdict::open, t0 + 60);
  EXPECT_FALSE(run.reach.captive) << "an open answer clears it at once";
  EXPECT_EQ(run.reach.due, t0 + 60 + 3600);
  EXPECT_EQ(run.checks.reach_hosts, std::vector<std::string>(3, "speed.test.example"));
}

TEST(Reach, SilentAnswersWhileLookupsFailNeverSetCaptive) {
  ReachRun run;
  run.reach.lookups_failing = true;
  for (int i = 0; i < 4; ++i) run.answer(Verdict::silent, t0 + 30 * i);
  EXPECT_FALSE(run.reach.captive);
  EXPECT_EQ(run.reach.misses, 0u);
  // Switched off so that the second half rests on the other flag alone: lookups were answered
  // here, so four unresolved verdicts still do not mean a captive network.
  run.reach.lookups_failing = false;
  run.reach.answered_here = true;
  for (int i = 0; i < 4; ++i) run.answer(Verdict::unresolved, t0 + 200 + 30 * i);
  EXPECT_FALSE(run.reach.captive) << "unresolved on a network whose lookups answered";
}

// The limit is exclusive: at exactly 20 s the job is still held, at 20.5 s it is dropped and
// counted as one silent miss.
TEST(Reach, AJobGivenUpAfterTwentySecondsCountsSilentAndAResetDropsALateAnswer) {
  AnsweringChecks checks;  // answers nothing: the channel reads closed, waited for to the limit
  ReachCheck reach;
  reach.start(checks, "speed.test.example", t0);
  reach.poll(t0 + 20);
  EXPECT_TRUE(reach.job) << "a closed channel waits for the limit";
  reach.poll(t0 + 20.5);
  EXPECT_FALSE(reach.job);
  EXPECT_EQ(reach.verdict, Verdict::silent);
  EXPECT_EQ(reach.misses, 1u);

  checks.reach_answer = ReachAnswer{std::nullopt, Verdict::intercepted};
  reach.start(checks, "speed.test.example", t0 + 60);
  // No poll has run since the start, so the intercepted answer is still unread in the channel. The
  // reset discards it with the job, and also wipes the miss and the verdict left by the first
  // check.
  reach.reset();
  EXPECT_FALSE(reach.job);
  EXPECT_EQ(reach.misses, 0u);
  EXPECT_EQ(reach.due, 0.0);
  EXPECT_FALSE(reach.verdict);
}

// ---- the lookup-check worker against loopback resolvers ----

// A UDP socket on 127.0.0.<host> that, when `wrong_id`, answers every question with another id; else
// it never answers.
class LoopbackResolver {
 public:
  // Host 11 gives 127.0.0.11. The port is left at 0 for the kernel to choose and read back
  // afterwards, so parallel runs do not collide.
  LoopbackResolver(std::uint8_t host, bool wrong_id)
      : host_(host), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | host);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Wakes the answering thread every 100 ms to look at its stop token; without it the thread
    // could block in the receive for good and the destructor would never finish joining.
    timeval wait{0, 100'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (wrong_id) answerer_ = std::jthread([this](std::stop_token stop) { answer(stop); });
  }
  platform::SocketAddr address() const { return {platform::IpAddr::v4(127, 0, 0, host_), port_}; }

 private:
  void answer(const std::stop_token& stop) {
    std::uint8_t buf[512];
    while (!stop.stop_requested()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Skips timeouts and errors, which return -1, as well as anything shorter than the 12-byte
      // DNS header whose bytes are changed next.
      if (n < 12) continue;
      // Flips the lowest bit of the 16-bit id, so a question with id 0x1234 gets a reply with
      // 0x1235.
      buf[1] ^= 0x01;  // another id
      buf[2] |= 0x80;  // a reply
      ::sendto(fd_.get(), buf, static_cast<std::size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::uint8_t host_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first: the thread is stopped and joined while the socket
  // it reads is still open.
  std::jthread answerer_;
};

TEST(LookupCheckWorker, LoopbackResolversThatNeverAnswerOrAnswerAnotherIdAreNoReplyWithinTwoAndAHalfSeconds) {
  // Distinct addresses: the resolvers asked are the first three distinct ones.
  LoopbackResolver silent1(11, false), wrong(12, true), silent2(13, false), public1(14, false), public2(15, true);
  platform::FakeResolverReader resolvers;
  resolvers.set({silent1.address(), wrong.address(), silent2.address()});
  platform::FakeRouteReader routes;
  const std::vector<platform::SocketAddr> publics{public1.address(), public2.address()};

  const auto started = std::chrono::steady_clock::now();
  // The worker uses this test's locals by reference from a detached thread, so the test must not
  // return while it runs. The loop below ensures that by leaving only when the channel is no
  // longer pending.
  auto [rx, made] = start_worker<dc::Checked>(start_detached, "lookup-check", [&] {
    return dc::ask_all("probe.example", resolvers, publics, routes, probe::open_dns_transport);
  });
  ASSERT_TRUE(made);
  Receiver<dc::Checked>::Look look;
  while ((look = rx.try_receive()).status == Receiver<dc::Checked>::Status::pending) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(look.status, Receiver<dc::Checked>::Status::answer);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  ASSERT_EQ(look.answer->own.size(), 3u);
  ASSERT_EQ(look.answer->public_.size(), 2u);
  // The silent ones give no reply; a reply with another id is no answer to the question.
  const auto& own = look.answer->own;
  const auto& pub = look.answer->public_;
  EXPECT_EQ(own[0].reply, dc::Reply::silent);
  EXPECT_EQ(own[2].reply, dc::Reply::silent);
  EXPECT_EQ(pub[0].reply, dc::Reply::silent);
  // Entries 1 of both lists are the resolvers with the wrong id. They are only required not to
  // count as resolved; which other reply they get is left open.
  EXPECT_NE(own[1].reply, dc::Reply::resolved);
  EXPECT_NE(pub[1].reply, dc::Reply::resolved);
  // Having no diagnosis at all passes too. The check fails only for a silent cause that also lists
  // addresses.
  EXPECT_FALSE(dc::diagnose(own, pub) && dc::diagnose(own, pub)->cause == dc::Cause::silent &&
               !dc::diagnose(own, pub)->addresses.empty())
      << "no public resolver counts as answering";
}

}  // namespace
}  // namespace tolvaran::agent
