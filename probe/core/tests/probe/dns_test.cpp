#include "tolvaran/core/probe/dns.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/probe_netns.hpp"
#include "support/thread_count.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace dns = tolvaran::probe::dns;

TEST(DnsZone, RulesInTheirOrder) {
  const std::string label63(63, 'a');
  const std::string zone236 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(44, 'd');
  ASSERT_EQ(zone236.size(), 236u);
  struct Case {
    std::string zone;
    std::optional<std::string_view> why;
  };
  const Case cases[] = {
      {"probe.example.net", std::nullopt},
      {"probe.example.net.", std::nullopt},
      {"probe.example.net...", std::nullopt},
      {"Pro-be.EXAMPLE9.net", std::nullopt},
      {label63 + ".example", std::nullopt},
      {zone236, std::nullopt},
      // An address is refused before any length check, trailing dots or not.
      {"192.0.2.1", "an address is not a zone"},
      {"192.0.2.1.", "an address is not a zone"},
      {"2001:db8::1", "an address is not a zone"},
      {"::1..", "an address is not a zone"},
      {"", "a zone is 1 to 236 characters"},
      {"...", "a zone is 1 to 236 characters"},
      {zone236 + "d", "a zone is 1 to 236 characters"},
      {"localhost", "a zone has at least two labels"},
      {"a..example", "a label is 1 to 63 characters"},
      {".example.net", "a label is 1 to 63 characters"},
      {std::string(64, 'a') + ".example", "a label is 1 to 63 characters"},
      {"-probe.example", "a label cannot start or end with a hyphen"},
      {"probe.example-", "a label cannot start or end with a hyphen"},
      {"-pro_be.example", "a label cannot start or end with a hyphen"},
      {"pro_be.example", "a label is letters, digits and hyphens"},
      {"b\xC3\xBC" "cher.example", "a label is letters, digits and hyphens"},
      {"probe example.net", "a label is letters, digits and hyphens"},
  };
  for (const Case& c : cases) EXPECT_EQ(dns::valid_zone(c.zone), c.why) << c.zone;
}

// ---- the lookup probe ----

namespace tolvaran::probe {
namespace {

using namespace std::chrono_literals;
using dns::Busy;
using dns::Expected;
using dns::LookupError;
using dns::LookupResult;
using dns::Nothing;
using dns::OtherAnswer;
using dns::RoundResult;
using dns::RoundSample;
using platform::IpAddr;

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

int lookup_threads() { return test_support::thread_count("dns-lookup"); }

// Waits in real time, up to 5 s, until no lookup thread is left.
bool lookup_threads_ended() {
  for (int i = 0; i < 500 && lookup_threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  return lookup_threads() == 0;
}

TEST(DnsNames, FreshLabelsAndQueryNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string l = dns::label();
    ASSERT_EQ(l.size(), 16u);
    EXPECT_EQ(l.find_first_not_of("0123456789abcdef"), std::string::npos) << l;
    seen.insert(l);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(dns::query_name("00000000000000ff", "zone.example."), "00000000000000ff.zone.example");
  EXPECT_EQ(dns::query_name("00000000000000ff", "Zone.Example..."), "00000000000000ff.Zone.Example");
  EXPECT_EQ(dns::query_name("00000000000000ff", "zone.example"), "00000000000000ff.zone.example");
}

TEST(DnsLookup, OutcomeOfEachAnswer) {
  struct Case {
    const char* what;
    LookupResult result;
    RoundResult expected;
  };
  const Case cases[] = {
      {"an error", std::unexpected(LookupError{"Name or service not known"}), Nothing{}},
      {"no address", std::vector<IpAddr>{}, Nothing{}},
      {"a test address among others", std::vector<IpAddr>{ip("203.0.113.1"), ip("192.0.2.77"), ip("::1")},
       Expected{12.5}},
      {"an IPv6 documentation address", std::vector<IpAddr>{ip("2001:db8:1::5")}, Expected{12.5}},
      {"only other addresses", std::vector<IpAddr>{ip("192.0.3.1"), ip("2001:db9::1"), ip("10.0.2.1")}, OtherAnswer{}},
  };
  for (const Case& c : cases) EXPECT_EQ(dns::outcome(c.result, 12.5), c.expected) << c.what;

  const LookupResult good = std::vector<IpAddr>{ip("192.0.2.1")};
  EXPECT_EQ(dns::settle(std::nullopt, 4s), RoundResult(Nothing{}));
  EXPECT_EQ(dns::settle(dns::LookupMessage{good, 4000.0}, 4s), RoundResult(Expected{4000.0}));
  EXPECT_EQ(dns::settle(dns::LookupMessage{good, 4000.001}, 4s), RoundResult(Nothing{}));
}

// A lookup that answers at once, or hangs until the test lets it go; it counts its calls and how
// many are in flight at once.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = true;
  int calls = 0;
  int in_flight = 0;
  int most_in_flight = 0;
  LookupResult answer = std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 1)};

  dns::Lookup lookup() {
    return [this](const std::string&) {
      std::unique_lock hold(lock);
      ++calls;
      most_in_flight = std::max(most_in_flight, ++in_flight);
      changed.notify_all();
      changed.wait(hold, [&] { return open; });
      --in_flight;
      return answer;
    };
  }
  void set_open(bool o) {
    std::lock_guard hold(lock);
    open = o;
    changed.notify_all();
  }
  int count() {
    std::lock_guard hold(lock);
    return calls;
  }
  // Waits in real time, up to 5 s, until the lookup has been called `n` times.
  bool await_calls(int n) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 5s, [&] { return calls >= n; });
  }
};

TEST(DnsLookup, AHungLookupHoldsOneThreadAndLaterRoundsAreBusy) {
  clock::ManualSource clocks(1'700'000'000.0, 100.0);
  clocks.jump_on_wait(true);
  Gate gate;
  gate.set_open(false);
  const dns::BusyFlag busy = dns::make_busy_flag();
  const clock::Instant start = clocks.mono();

  // The first round gives nothing at its deadline, its lookup still hanging on one thread.
  EXPECT_EQ(dns::ask("a.zone.example", busy, gate.lookup(), 4s, clocks), RoundResult(Nothing{}));
  EXPECT_EQ(clocks.mono() - start, 4s);
  EXPECT_TRUE(busy->load());
  ASSERT_TRUE(gate.await_calls(1));
  EXPECT_EQ(lookup_threads(), 1);

  // Later rounds are busy at once, and start nothing.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dns::ask("b.zone.example", busy, gate.lookup(), 4s, clocks), RoundResult(Busy{}));
    EXPECT_LE(lookup_threads(), 1);
  }
  EXPECT_EQ(clocks.mono() - start, 4s);

  // The lookup returns at last: its answer goes nowhere, and the flag clears.
  gate.set_open(true);
  ASSERT_TRUE(lookup_threads_ended());
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(gate.count(), 1);

  // The next round starts one lookup again, and takes its answer.
  clocks.jump_on_wait(false);
  EXPECT_EQ(dns::ask("c.zone.example", busy, gate.lookup(), 4s, clocks), RoundResult(Expected{0.0}));
  EXPECT_EQ(gate.count(), 2);
  EXPECT_EQ(gate.most_in_flight, 1);
  ASSERT_TRUE(lookup_threads_ended());
  EXPECT_FALSE(busy->load());
}

TEST(DnsLookup, TheLookupsOwnTimeIsTheRoundsTime) {
  clock::ManualSource clocks(1'700'000'000.0, 100.0);
  const dns::BusyFlag busy = dns::make_busy_flag();
  const dns::Lookup slowish = [&](const std::string&) -> LookupResult {
    clocks.advance(1234ms);
    return std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 1)};
  };
  EXPECT_EQ(dns::ask("a.zone.example", busy, slowish, 4s, clocks), RoundResult(Expected{1234.0}));
  const dns::Lookup failing = [](const std::string&) -> LookupResult {
    return std::unexpected(LookupError{"Name or service not known"});
  };
  EXPECT_EQ(dns::ask("a.zone.example", busy, failing, 4s, clocks), RoundResult(Nothing{}));
  const dns::Lookup throwing = [](const std::string&) -> LookupResult { throw std::runtime_error("no"); };
  EXPECT_EQ(dns::ask("a.zone.example", busy, throwing, 4s, clocks), RoundResult(Nothing{}));
  ASSERT_TRUE(lookup_threads_ended());
  EXPECT_FALSE(busy->load());
}

// The clocks of a caller that may end before a hung lookup does: every reading after `closed`
// is set counts as late.
class ClosingSource final : public clock::Source {
 public:
  explicit ClosingSource(const clock::ManualSource& inner) : inner_(inner) {}
  double wall() const override { return note(inner_.wall()); }
  double awake() const override { return note(inner_.awake()); }
  clock::Instant mono() const override { return note(inner_.mono()); }
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  clock::Instant deadline) const override {
    inner_.wait_until(wake, lock, deadline);
  }
  std::atomic<bool> closed{false};
  mutable std::atomic<int> late{0};

 private:
  template <class T>
  T note(T value) const {
    if (closed.load()) ++late;
    return value;
  }
  const clock::ManualSource& inner_;
};

TEST(DnsLookup, AHungLookupNeverReadsTheClocksOfARoundThatEnded) {
  clock::ManualSource manual(1'700'000'000.0, 100.0);
  manual.jump_on_wait(true);
  ClosingSource clocks(manual);
  Gate gate;
  gate.set_open(false);
  const dns::BusyFlag busy = dns::make_busy_flag();
  EXPECT_EQ(dns::ask("a.zone.example", busy, gate.lookup(), 4s, clocks), RoundResult(Nothing{}));
  ASSERT_TRUE(gate.await_calls(1));
  // The round is over: from here on its clocks may be gone.
  clocks.closed = true;
  gate.set_open(true);
  ASSERT_TRUE(lookup_threads_ended());
  EXPECT_FALSE(busy->load());
  EXPECT_EQ(clocks.late.load(), 0);
}

TEST(DnsLookup, RecordingEachRound) {
  Retransmits history;
  EXPECT_EQ(dns::record(history, dns::NotStarted{}, 1.0), RoundSample{});
  for (RoundResult r : {RoundResult(OtherAnswer{}), RoundResult(Nothing{}), RoundResult(Busy{})}) {
    EXPECT_EQ(dns::record(history, r, 1.0), (RoundSample{RoundSample::Kind::loss, 0.0}));
  }
  // The first slow replies of a fresh probe add nothing at all.
  EXPECT_EQ(dns::record(history, Expected{950.0}, 2.0), RoundSample{});
  EXPECT_EQ(dns::record(history, Expected{12.125}, 3.0), (RoundSample{RoundSample::Kind::reply, 12.12}));
  // With a baseline of recent times, a time 900 ms above it is a loss; one below that a reply.
  for (int i = 0; i < 8; ++i) (void)dns::record(history, Expected{20.0}, 4.0 + i);
  EXPECT_EQ(dns::record(history, Expected{925.0}, 20.0), (RoundSample{RoundSample::Kind::loss, 0.0}));
  EXPECT_EQ(dns::record(history, Expected{915.0}, 21.0), (RoundSample{RoundSample::Kind::reply, 915.0}));
}

// Runs the dns loop on a thread of its own over a ManualSource that the test moves: `step`
// decides, from the samples so far, how far to move the clocks once the loop waits.
struct LoopDriver {
  clock::ManualSource clocks{1'700'000'000.0, 100.0};
  SeriesRef series = make_series();
  ProbeControl control = ProbeControl::make(series, make_phase(), 5.0, clocks);

  // Waits in real time until the loop has taken `samples` samples and waits on the clocks.
  bool await(std::size_t samples) {
    for (int i = 0; i < 1000; ++i) {
      if (series->size() >= samples && clocks.await_waiters(1, 5ms)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(DnsLoop, ARoundEveryFiveSecondsWithItsLookupTime) {
  LoopDriver d;
  Gate gate;
  std::thread loop([&] { dns::run("zone.example.", d.control, gate.lookup()); });
  for (std::size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(d.await(k));
    d.clocks.advance(5s);
  }
  ASSERT_TRUE(d.await(4));
  d.control.stop();
  loop.join();
  const auto samples = d.series->samples();
  ASSERT_EQ(samples.size(), 4u);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    EXPECT_EQ(samples[k].rtt, 0.0);
    EXPECT_EQ(samples[k].at, 1'700'000'000.0 + 5.0 * static_cast<double>(k));
  }
  EXPECT_EQ(gate.count(), 4);
  ASSERT_TRUE(lookup_threads_ended());
}

TEST(DnsLoop, ALookupThatHangsForAMinuteGivesALossEveryRoundAndOneThread) {
  LoopDriver d;
  Gate gate;
  gate.set_open(false);
  std::thread loop([&] { dns::run("zone.example", d.control, gate.lookup()); });
  // Round 1 waits 4 s for its lookup, then sleeps the rest of its 5 s; the rounds after it find
  // the lookup in flight.
  ASSERT_TRUE(d.await(0));
  d.clocks.advance(4s);
  ASSERT_TRUE(d.await(1));
  ASSERT_TRUE(gate.await_calls(1));
  d.clocks.advance(1s);
  for (std::size_t k = 2; k <= 11; ++k) {
    ASSERT_TRUE(d.await(k));
    EXPECT_LE(lookup_threads(), 1);
    d.clocks.advance(5s);
  }
  // Just before 60 s the lookup returns: the round at 60 s starts a new one, which answers.
  ASSERT_TRUE(d.await(12));
  gate.set_open(true);
  ASSERT_TRUE(lookup_threads_ended());
  d.clocks.advance(5s);
  ASSERT_TRUE(d.await(13));
  d.control.stop();
  loop.join();
  const auto samples = d.series->samples();
  ASSERT_EQ(samples.size(), 13u);
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(samples[k].rtt, std::nullopt) << k;
    EXPECT_EQ(samples[k].at, 1'700'000'000.0 + 5.0 * static_cast<double>(k)) << k;
  }
  EXPECT_EQ(samples[12].rtt, 0.0);
  EXPECT_EQ(gate.count(), 2);
  ASSERT_TRUE(lookup_threads_ended());
}

TEST(DnsProbe, StartsOnItsThreadEveryFiveSeconds) {
  // In a namespace of its own: its lookups go through the system's resolver, which must not be
  // asked from a test.
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    auto handle = spawn_dns("k1", "zone.example", make_series(), make_phase());
    f.check(handle.has_value(), "the probe starts");
    if (!handle) return;
    f.check(handle->description() == "zone.example", "described by its zone");
    f.check(handle->kind() == bench::Kind::dns, "of kind dns");
    f.check(handle->control().interval() == 5.0, "every 5 s");
    handle->set_interval(1.0);
    f.check(handle->control().interval() == 5.0, "never less than 5 s");
    // At least one: a lookup thread carries its parent's name for the moment before it names
    // itself "dns-lookup".
    f.check(test_support::named_threads_reach("dns-k1", 1) >= 1, "on the thread dns-k1");
    handle->stop();
  });
}

// ---- the failure watch ----

Sample loss(double at) { return Sample{std::nullopt, at, false}; }
Sample reply(double at) { return Sample{20.0, at, false}; }
FailChange began(double at) { return FailChange{FailChange::Kind::began, at}; }
FailChange ended(double at) { return FailChange{FailChange::Kind::ended, at}; }
using Changes = std::vector<FailChange>;

TEST(DnsFailWatch, ARunIsReportedOnceLongEnoughAndEndsAtTheNextReply) {
  FailWatch w;
  const std::vector<Sample> three{loss(0), loss(5), loss(10)};
  EXPECT_EQ(w.observe(three, true, true, true, 10), Changes{began(0)});
  EXPECT_TRUE(w.reported);
  EXPECT_EQ(w.reported_since, 0.0);
  EXPECT_EQ(w.failures, 3u);
  const std::vector<Sample> later{loss(0), loss(5), loss(10), reply(20)};
  EXPECT_EQ(w.observe(later, true, true, true, 20), Changes{ended(20)});
  EXPECT_FALSE(w.reported);
  EXPECT_EQ(w.failures, 0u);

  FailWatch short_run;
  const std::vector<Sample> nine{loss(0), loss(5), loss(9)};
  EXPECT_EQ(short_run.observe(nine, true, true, true, 9), Changes{});
  EXPECT_EQ(short_run.failures, 3u);
}

TEST(DnsFailWatch, ARunEndsFourteenSecondsAfterItsNewestLossOrWhenThePathGoesDown) {
  FailWatch quiet;
  const std::vector<Sample> run{loss(0), loss(5), loss(10)};
  EXPECT_EQ(quiet.observe(run, true, true, true, 10), Changes{began(0)});
  EXPECT_EQ(quiet.observe(run, true, true, true, 24), Changes{});  // 14 s: not more than 14
  EXPECT_EQ(quiet.observe(run, true, true, true, 24.5), Changes{ended(10)});
  EXPECT_EQ(quiet.observe(run, true, true, true, 30), Changes{});

  FailWatch down;
  EXPECT_EQ(down.observe(run, true, true, true, 10), Changes{began(0)});
  EXPECT_EQ(down.observe({}, true, false, true, 12), Changes{ended(12)});
  EXPECT_EQ(down.failures, 0u);
  // A stale run that was never reported ends without a change.
  FailWatch counting;
  EXPECT_EQ(counting.observe(std::vector<Sample>{loss(0)}, true, true, true, 0), Changes{});
  EXPECT_EQ(counting.observe({}, true, true, true, 20), Changes{});
  EXPECT_EQ(counting.failures, 0u);
}

TEST(DnsFailWatch, SamplesPassedTwiceAreTakenInOnce) {
  FailWatch w;
  const std::vector<Sample> two{loss(0), loss(5)};
  EXPECT_EQ(w.observe(two, true, true, true, 5), Changes{});
  EXPECT_EQ(w.observe(two, true, true, true, 6), Changes{});
  EXPECT_EQ(w.failures, 2u);
  const std::vector<Sample> three{loss(0), loss(5), loss(10)};
  EXPECT_EQ(w.observe(three, true, true, true, 10), Changes{began(0)});
  EXPECT_EQ(w.failures, 3u);
}

TEST(DnsFailWatch, TheFlagsHoldTheReportUntilBothAllowIt) {
  const std::vector<Sample> run{loss(0), loss(5), loss(10)};
  for (auto [answered_here, settled] : {std::pair{false, true}, std::pair{true, false}}) {
    FailWatch w;
    EXPECT_EQ(w.observe(run, answered_here, true, settled, 10), Changes{});
    EXPECT_EQ(w.failures, 3u);
    EXPECT_FALSE(w.reported);
    // Once both hold, with the run still fresh, the next look reports it from its first loss.
    EXPECT_EQ(w.observe(run, true, true, true, 12), Changes{began(0)});
  }
}

// ---- the system's resolver ----

TEST(DnsSystemLookup, AsksTheSystemsResolverAndGivesEachAddressOnce) {
  // In a namespace of its own, with a resolver file that names a real resolver on 127.0.0.1:53
  // which answers every name with 192.0.2.1, and "localhost" from the hosts file.
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/dnsmasq is not installed (dnsmasq-base)";
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    char dir_template[] = "/tmp/tolvaran-dns-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    f.check(dir != nullptr, "a temporary folder");
    if (dir == nullptr) return;
    const std::string conf = std::string(dir) + "/resolv.conf";
    {
      std::ofstream out(conf);
      out << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    }
    f.check(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0,
            "bind the resolver file: " + os_error(errno));
    const std::string pid_file = std::string(dir) + "/dnsmasq.pid";
    auto started = run_bounded(
        {"/usr/sbin/dnsmasq", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
         "--bind-interfaces", "--port=53", "--pid-file=" + pid_file, "--address=/#/192.0.2.1"},
        std::chrono::seconds(10), 65536);
    f.check(started && started->success, "dnsmasq starts");

    const std::string name = dns::query_name(dns::label(), "zone.example.");
    auto got = dns::system_lookup(name);
    f.check(got.has_value(), "the zone's name resolves: " + (got ? std::string() : got.error().text));
    if (got) {
      f.check(*got == std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 1)}, "one address, once");
      f.check(dns::outcome(*got, 3.0) == RoundResult(Expected{3.0}), "an expected answer");
    }
    auto local = dns::system_lookup("localhost");
    f.check(local.has_value() && !local->empty(), "localhost resolves from the hosts file");
    if (local) {
      std::set<std::string> texts;
      for (const IpAddr& a : *local) texts.insert(a.text());
      f.check(texts.size() == local->size(), "no address twice");
    }
    // The daemonised dnsmasq ends with the namespace's last process; stop it first.
    std::ifstream pid_in(pid_file);
    pid_t pid = 0;
    if (pid_in >> pid && pid > 0) ::kill(pid, SIGTERM);
  });
}

}  // namespace
}  // namespace tolvaran::probe
