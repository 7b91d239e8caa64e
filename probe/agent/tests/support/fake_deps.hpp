// Replacement dependencies for daemon tests: a manual clock, a machine that answers what the test
// set, a spawner that starts nothing, checks and sink jobs that never answer, and a notifier that
// records what it was asked to post.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::agent::testing {

// Gathers the doubles that a Deps value is made of. A test keeps a FakeDeps, sets the public
// fields of its machine and program, and calls deps(), which puts those same shared objects into
// the Deps: later changes to the fields reach the code under test, and what the doubles record can
// be read back. The spawner differs, being chosen at the moment of that call. Work that would need
// a thread or the network ends at once in an error, a closed receiver or a null sink. Of the
// classes here only the notifier takes a lock.
class FakeMachine final : public Machine {
 public:
  std::optional<platform::Route> route;
  std::optional<std::string> route_error;  // default_route fails with it when set
  // Separate from `route`: default_route and followed_route answer from different fields, so a
  // test that moves the route sets both if the two are to agree.
  RouteSeen followed;
  std::optional<FollowedEgress> egress;
  // The list from the latest follow_targets call, which replaces the earlier one whole.
  std::vector<FollowTarget> targets;
  std::optional<std::string> mac;                             // the gateway's, for every route
  std::map<std::string, std::vector<platform::IpAddr>> names;  // what resolve answers
  std::vector<platform::IpAddr> on_link_addresses;
  std::optional<platform::Counters> counter_reading;  // what counters answers, for every route
  std::optional<platform::WifiReading> wifi;          // what wifi_link answers on a Wi-Fi route
  // Counts every wifi_link call, also those on a route that is not Wi-Fi and gets no reading.
  int wifi_asks = 0;
  std::optional<platform::StationReading> station_answer;  // what station answers on a Wi-Fi route
  platform::Metered metered_answer = platform::Metered::undetermined;  // what metered answers

  std::expected<std::optional<platform::Route>, MachineError> default_route() override {
    // The error wins over `route`, so a test can make the lookup fail without clearing the route.
    // With neither set the answer is a success that holds no route, which callers can tell from a
    // failure.
    if (route_error) return std::unexpected(MachineError{*route_error});
    return route;
  }
  RouteSeen followed_route() override { return followed; }
  std::optional<std::string> gateway_mac(const platform::Route&) override { return mac; }
  std::optional<platform::Counters> counters(const platform::Route&) override { return counter_reading; }
  platform::Metered metered() override { return metered_answer; }
  std::optional<platform::WifiReading> wifi_link(const platform::Route& r) override {
    ++wifi_asks;
    // The kind is that of the route passed in, not of `route`: a reading set in `wifi` stays
    // hidden when the caller asks about another kind of interface.
    return r.kind == platform::IfaceKind::wifi ? wifi : std::nullopt;
  }
  std::optional<platform::StationReading> station(const platform::Route& r) override {
    return r.kind == platform::IfaceKind::wifi ? station_answer : std::nullopt;
  }
  // Zero is a known offset, unlike an empty optional.
  std::optional<std::int32_t> tz_offset_s() override { return 0; }
  std::expected<std::vector<platform::IpAddr>, MachineError> resolve(const std::string& host) override {
    // The host must match a key exactly. A name mapped to an empty list succeeds with no
    // addresses, while a name that is not in the map fails.
    if (auto it = names.find(host); it != names.end()) return it->second;
    return std::unexpected(MachineError{"no lookups in this test: " + host});
  }
  bool on_link(const platform::IpAddr& a) override {
    // Plain equality with the listed addresses; no prefix is worked out, so with an empty list
    // nothing is on link.
    return std::ranges::find(on_link_addresses, a) != on_link_addresses.end();
  }
  void follow_targets(std::vector<FollowTarget> t) override { targets = std::move(t); }
  std::optional<FollowedEgress> followed_egress() override { return egress; }
};

class NoSpawner final : public ProbeSpawner {
 public:
  // The one error behind every spawn of this class, so the code under test takes its path for a
  // probe that did not start and never gets a handle.
  static Started refuse() { return std::unexpected(probe::ProbeError{"no probes in this test"}); }
  Started spawn_pair(std::string, const platform::IpAddr&, const platform::IpAddr&,
                     const std::optional<probe::Interface>&, double, probe::SeriesRef, probe::SeriesRef,
                     probe::LoadPhase) override {
    return refuse();
  }
  Started spawn_icmp(std::string, const platform::IpAddr&, const std::optional<probe::Interface>&, probe::SeriesRef,
                     double, probe::LoadPhase) override {
    return refuse();
  }
  Started spawn_tcp(std::string, std::string, std::uint16_t, double, probe::SeriesRef, probe::LoadPhase) override {
    return refuse();
  }
  Started spawn_quic(std::string, const probe::quic::Target&, probe::SeriesRef, probe::LoadPhase, double) override {
    return refuse();
  }
  Started spawn_dns(std::string, std::string, probe::SeriesRef, probe::LoadPhase) override { return refuse(); }
  Started spawn_http(std::string, probe::http::Target, double, probe::SeriesRef, probe::LoadPhase,
                     probe::http::PhaseSeries) override {
    return refuse();
  }
  Started spawn_dns_common(std::string, probe::SeriesRef, probe::LoadPhase) override { return refuse(); }
};

// Starts every probe as a handle with no thread and records what it was asked; a kind listed in
// `refused` fails with "refused in this test".
class RecordingSpawner final : public ProbeSpawner {
 public:
  struct Spawned {
    std::string key;
    bench::Kind kind;
    // In seconds as passed in, except for the two DNS kinds, whose calls carry no interval and get
    // a fixed one.
    double interval = 0.0;
    std::string address;  // the target's text; for a pair "router anchor"
    std::optional<probe::Interface> iface;
    // For a pair this is the first of its two series; the second is not kept.
    probe::SeriesRef series;
  };
  // In the order of starting. Refused probes are not in it, and nothing here removes an entry when
  // its handle goes away.
  std::vector<Spawned> spawned;
  std::vector<bench::Kind> refused;

  const Spawned* find(std::string_view key) const {
    // Searches from the newest entry back, so a key started twice gives its latest start. The
    // pointer goes into `spawned`, and the next spawn may move the entries: copy what is needed
    // before going on.
    for (auto it = spawned.rbegin(); it != spawned.rend(); ++it) {
      if (it->key == key) return &*it;
    }
    return nullptr;
  }

  Started spawn_pair(std::string key, const platform::IpAddr& router, const platform::IpAddr& anchor,
                     const std::optional<probe::Interface>& iface, double interval, probe::SeriesRef series,
                     probe::SeriesRef, probe::LoadPhase phase) override {
    // A pair is recorded as icmp, the same kind as a single ping, so listing icmp in `refused`
    // stops both.
    return start(key, bench::Kind::icmp, interval, router.text() + " " + anchor.text(), iface, series, phase);
  }
  Started spawn_icmp(std::string key, const platform::IpAddr& target, const std::optional<probe::Interface>& iface,
                     probe::SeriesRef series, double interval, probe::LoadPhase phase) override {
    return start(key, bench::Kind::icmp, interval, target.text(), iface, series, phase);
  }
  Started spawn_tcp(std::string key, std::string host, std::uint16_t port, double interval, probe::SeriesRef series,
                    probe::LoadPhase phase) override {
    // Host "h" with port 443 is recorded as "h:443".
    return start(key, bench::Kind::tcp, interval, host + ":" + std::to_string(port), std::nullopt, series, phase);
  }
  Started spawn_quic(std::string key, const probe::quic::Target& target, probe::SeriesRef series,
                     probe::LoadPhase phase, double interval) override {
    return start(key, bench::Kind::quic, interval, target.address.text(), std::nullopt, series, phase);
  }
  Started spawn_dns(std::string key, std::string zone, probe::SeriesRef series, probe::LoadPhase phase) override {
    // The fixed 5.0 goes both into the record and into the probe's control.
    return start(key, bench::Kind::dns, 5.0, zone, std::nullopt, series, phase);
  }
  Started spawn_http(std::string key, probe::http::Target target, double interval, probe::SeriesRef series,
                     probe::LoadPhase phase, probe::http::PhaseSeries) override {
    return start(key, bench::Kind::http, interval, target.address.text(), std::nullopt, series, phase);
  }
  Started spawn_dns_common(std::string key, probe::SeriesRef series, probe::LoadPhase phase) override {
    return start(key, bench::Kind::dns_common, 10.0, "", std::nullopt, series, phase);
  }

 private:
  Started start(const std::string& key, bench::Kind kind, double interval, std::string address,
                const std::optional<probe::Interface>& iface, const probe::SeriesRef& series,
                const probe::LoadPhase& phase) {
    // Checked before anything is recorded, so a refused probe leaves no trace in `spawned`.
    if (std::ranges::find(refused, kind) != refused.end()) {
      return std::unexpected(probe::ProbeError{"refused in this test"});
    }
    spawned.push_back(Spawned{key, kind, interval, std::move(address), iface, series});
    // No thread runs these probes: their clocks are never read.
    static const clock::ManualSource unread_clocks(0.0, 0.0);
    // Being static, the clocks outlive this call and are shared by all handles made here.
    auto control = probe::ProbeControl::make(series, phase, interval, unread_clocks);
    // A default-made std::thread is not joinable, so the handle carries no running work. The key
    // is passed twice, so both of the handle's first two texts are the same.
    return probe::ProbeHandle(key, key, std::move(control), std::thread(), kind);
  }
};

// Every check is started with its sender dropped: its receiver reads closed.
class ClosedChecks final : public CheckRunner {
 public:
  std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan) override {
    // The channel pair is a temporary: its receiver is moved out and the sender is destroyed with
    // the rest at the end of the statement. Nothing here keeps the progress counter, so it starts
    // at 0 and no check moves it on.
    return {one_shot<probe::content::ContentTest>().second, std::make_shared<std::atomic<std::uint8_t>>(0)};
  }
  Receiver<ReachAnswer> reach(std::string) override { return one_shot<ReachAnswer>().second; }
  Receiver<probe::dns_check::Checked> lookup_check(std::string) override {
    return one_shot<probe::dns_check::Checked>().second;
  }
};

// Posts may come from another thread than the one that reads them, so both sides take the lock.
class RecordingNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard hold(lock_);
    posted_.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> posted() {
    std::lock_guard hold(lock_);
    // The copy is made before `hold` releases the lock, so the caller reads its own list while
    // further posts arrive.
    return posted_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> posted_;
};

// A sink that is only a base address.
class BareSink final : public Sink {
 public:
  explicit BareSink(std::string base) : base_(std::move(base)) {}
  std::expected<wire::IngestResponse, wire::WireError> ingest(const identity::Identity&, std::string_view,
                                                               std::string_view, std::uint64_t,
                                                               std::optional<wire::CanUpdate>,
                                                               std::optional<std::string_view>,
                                                               std::span<const std::string>) override {
    // This and the two calls below fail as a network failure, so the code under test sees a sink
    // it cannot reach and not one that answered with a refusal.
    return std::unexpected(wire::WireError::NetworkFailure("not in this test"));
  }
  std::expected<wire::AgentVersion, wire::WireError> version(std::string_view, std::string_view) override {
    return std::unexpected(wire::WireError::NetworkFailure("not in this test"));
  }
  std::expected<bool, wire::WireError> leave(const identity::Identity&, std::string_view) override {
    return std::unexpected(wire::WireError::NetworkFailure("not in this test"));
  }
  const std::string& base() const override { return base_; }

 private:
  std::string base_;
};

// Every address gives a null sink. A test that needs one can replace `connector` in the Deps it
// got.
class NoConnector final : public SinkConnector {
 public:
  SinkRef connect(std::string_view) override { return nullptr; }
};

// A program with the updater, executable and arguments the test sets: by default no updater, no
// executable and the one argument "run".
class FakeProgram final : public ThisProgram {
 public:
  std::optional<std::filesystem::path> updater_at;
  std::optional<std::filesystem::path> executable_at;
  std::vector<std::string> started_with{"run"};

  std::optional<std::filesystem::path> updater() const override { return updater_at; }
  std::optional<std::filesystem::path> executable() const override { return executable_at; }
  std::vector<std::string> arguments() const override { return started_with; }
};

// Two Deps made from one FakeDeps share its clock, machine, notifier and program, while checks,
// jobs and connector are new for each.
struct FakeDeps {
  std::shared_ptr<clock::ManualSource> clock;
  std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FakeProgram> program = std::make_shared<FakeProgram>();
  // Replaces the spawner that starts nothing when set.
  std::shared_ptr<RecordingSpawner> spawner;

  // The test picks only the first of the clock's start values; the second is 100.0 every time.
  explicit FakeDeps(double wall) : clock(std::make_shared<clock::ManualSource>(wall, 100.0)) {}

  // Sink jobs whose threads never start.
  Deps deps() const {
    Deps d;
    d.clock = clock;
    d.machine = machine;
    // Read once per call: set `spawner` before deps(), since a later change does not reach a Deps
    // already made. The cast gives both branches a common type.
    d.spawner = spawner ? std::shared_ptr<ProbeSpawner>(spawner) : std::make_shared<NoSpawner>();
    d.checks = std::make_shared<ClosedChecks>();
    // The starter drops the thread body without running it and reports an error, so each job meets
    // a failed thread start.
    d.jobs = std::make_shared<SinkJobs>([](std::string_view, ThreadBody) -> std::expected<void, ThreadError> {
      return std::unexpected(ThreadError{"no threads in this test"});
    });
    d.connector = std::make_shared<NoConnector>();
    d.notifier = notifier;
    d.program = program;
    return d;
  }
};

}  // namespace tolvaran::agent::testing
