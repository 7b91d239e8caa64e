// Replacement dependencies for daemon tests: a manual clock, a machine that answers what the test
// set, a spawner that starts nothing, checks and sink jobs that never answer, and a notifier that
// records what it was asked to post.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/testing/manual_source.hpp"

namespace tolvaran::agent::testing {

class FakeMachine final : public Machine {
 public:
  std::optional<platform::Route> route;
  RouteSeen followed;
  std::optional<FollowedEgress> egress;
  std::vector<FollowTarget> targets;

  std::expected<std::optional<platform::Route>, MachineError> default_route() override { return route; }
  RouteSeen followed_route() override { return followed; }
  std::optional<std::string> gateway_mac(const platform::Route&) override { return std::nullopt; }
  std::optional<platform::Counters> counters(const platform::Route&) override { return std::nullopt; }
  platform::Metered metered() override { return platform::Metered::undetermined; }
  std::optional<platform::WifiReading> wifi_link(const platform::Route&) override { return std::nullopt; }
  std::optional<StationCounters> station(const std::optional<StationCounters>&) override { return std::nullopt; }
  std::optional<std::int32_t> tz_offset_s() override { return 0; }
  std::expected<std::vector<platform::IpAddr>, MachineError> resolve(const std::string& host) override {
    return std::unexpected(MachineError{"no lookups in this test: " + host});
  }
  bool on_link(const platform::IpAddr&) override { return false; }
  void follow_targets(std::vector<FollowTarget> t) override { targets = std::move(t); }
  std::optional<FollowedEgress> followed_egress() override { return egress; }
};

class NoSpawner final : public ProbeSpawner {
 public:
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

// Every check is started with its sender dropped: its receiver reads closed.
class ClosedChecks final : public CheckRunner {
 public:
  std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan) override {
    return {one_shot<probe::content::ContentTest>().second, std::make_shared<std::atomic<std::uint8_t>>(0)};
  }
  Receiver<ReachAnswer> reach(std::string) override { return one_shot<ReachAnswer>().second; }
  Receiver<probe::dns_check::Checked> lookup_check(std::string) override {
    return one_shot<probe::dns_check::Checked>().second;
  }
};

class RecordingNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard hold(lock_);
    posted_.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> posted() {
    std::lock_guard hold(lock_);
    return posted_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> posted_;
};

class NoConnector final : public SinkConnector {
 public:
  SinkRef connect(std::string_view) override { return nullptr; }
};

struct FakeDeps {
  std::shared_ptr<clock::ManualSource> clock;
  std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();

  explicit FakeDeps(double wall) : clock(std::make_shared<clock::ManualSource>(wall, 100.0)) {}

  // Sink jobs whose threads never start.
  Deps deps() const {
    Deps d;
    d.clock = clock;
    d.machine = machine;
    d.spawner = std::make_shared<NoSpawner>();
    d.checks = std::make_shared<ClosedChecks>();
    d.jobs = std::make_shared<SinkJobs>([](std::string_view, ThreadBody) -> std::expected<void, ThreadError> {
      return std::unexpected(ThreadError{"no threads in this test"});
    });
    d.connector = std::make_shared<NoConnector>();
    d.notifier = notifier;
    return d;
  }
};

}  // namespace tolvaran::agent::testing
