// Everything through which the measurement daemon touches the outside world: the clock, the
// machine (routes, gateway, Wi-Fi, counters, name lookups and the route follower), the probe
// spawner, the check runner, the sink jobs, the sink connector, the notifier and the optional
// sink. `Deps` gathers them; `make_system_deps` builds the agent's real ones, and tests hand in
// replacements (tests/support/fake_deps.hpp) so the daemon's logic runs without threads,
// sockets or a sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/agent/enrol/enrol.hpp"
#include "tolvaran/agent/deps/channel.hpp"
#include "tolvaran/agent/deps/route_follow.hpp"
#include "tolvaran/agent/deps/this_program.hpp"
#include "tolvaran/agent/deps/upload.hpp"
#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/path_cost.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/wifi.hpp"
#include "tolvaran/core/probe/content.hpp"
#include "tolvaran/core/probe/dns.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/probe/quic.hpp"
#include "tolvaran/core/probe/reach.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::agent {

// A failure of the machine's reading, as a sentence.
struct MachineError {
  std::string message;
  const std::string& text() const { return message; }
};

class Machine {
 public:
  virtual ~Machine() = default;
  // The routing table now; for rebuilds of the probe set.
  virtual std::expected<std::optional<platform::Route>, MachineError> default_route() = 0;
  // The route follower's latest reading; starts the follower on first use.
  virtual RouteSeen followed_route() = 0;
  virtual std::optional<std::string> gateway_mac(const platform::Route& route) = 0;
  virtual std::optional<platform::Counters> counters(const platform::Route& route) = 0;
  virtual platform::Metered metered() = 0;
  // None without reading anything when the route's interface is not Wi-Fi.
  virtual std::optional<platform::WifiReading> wifi_link(const platform::Route& route) = 0;
  // The station figures of the route's Wi-Fi interface; none without reading anything when the
  // route's interface is not Wi-Fi.
  virtual std::optional<platform::StationReading> station(const platform::Route& route) = 0;
  virtual std::optional<std::int32_t> tz_offset_s() = 0;
  // The system resolver's addresses for `host` (port 0). Bounded: see `BoundedLookup`.
  virtual std::expected<std::vector<platform::IpAddr>, MachineError> resolve(const std::string& host) = 0;
  virtual bool on_link(const platform::IpAddr& address) = 0;
  // Replaces the follower's targets; starts the follower on first use.
  virtual void follow_targets(std::vector<FollowTarget> targets) = 0;
  // The latest completed pass; none before the first. Starts the follower on first use.
  virtual std::optional<FollowedEgress> followed_egress() = 0;
};

// The system lookup, bounded for the measuring thread: it runs on a helper thread and is waited
// for at most `limit`; an answer not in by then is an error. The helper is let go; while it still
// runs, a new lookup fails at once, so hung lookups never pile up threads.
class BoundedLookup {
 public:
  static constexpr std::chrono::seconds default_limit{2};
  BoundedLookup(probe::dns::Lookup lookup, const clock::Source& clocks,
                std::chrono::nanoseconds limit = default_limit, ThreadStarter starter = start_detached);
  std::expected<std::vector<platform::IpAddr>, MachineError> operator()(const std::string& host);

 private:
  probe::dns::Lookup lookup_;
  const clock::Source* clocks_;
  std::chrono::nanoseconds limit_;
  ThreadStarter starter_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

class ProbeSpawner {
 public:
  virtual ~ProbeSpawner() = default;
  using Started = std::expected<probe::ProbeHandle, probe::ProbeError>;
  virtual Started spawn_pair(std::string key, const platform::IpAddr& router, const platform::IpAddr& anchor,
                             const std::optional<probe::Interface>& iface, double interval,
                             probe::SeriesRef pair_series, probe::SeriesRef router_lost, probe::LoadPhase phase) = 0;
  virtual Started spawn_icmp(std::string key, const platform::IpAddr& target,
                             const std::optional<probe::Interface>& iface, probe::SeriesRef series, double interval,
                             probe::LoadPhase phase) = 0;
  virtual Started spawn_tcp(std::string key, std::string host, std::uint16_t port, double interval,
                            probe::SeriesRef series, probe::LoadPhase phase) = 0;
  virtual Started spawn_quic(std::string key, const probe::quic::Target& target, probe::SeriesRef series,
                             probe::LoadPhase phase, double interval) = 0;
  virtual Started spawn_dns(std::string key, std::string zone, probe::SeriesRef series, probe::LoadPhase phase) = 0;
  // The User-Agent is the agent's own: "tolvaran-agent/<version> (<os>)".
  virtual Started spawn_http(std::string key, probe::http::Target target, double interval, probe::SeriesRef series,
                             probe::LoadPhase phase, probe::http::PhaseSeries phases) = 0;
  virtual Started spawn_dns_common(std::string key, probe::SeriesRef series, probe::LoadPhase phase) = 0;
};

// "tolvaran-agent/<version> (<os>)", from the build constants.
std::string probe_user_agent();
// "tolvaran-agent/<version> (<os>; <processor>)", the speed check's and reach check's transfer.
std::string transfer_user_agent();

// What a speed check is asked to do.
struct ContentPlan {
  std::string host;
  probe::content::Sizing sizing;
};
using ReachAnswer = std::pair<std::optional<wire::PublicAddr>, probe::reach::Verdict>;

class CheckRunner {
 public:
  virtual ~CheckRunner() = default;
  // Thread "content-check"; the progress byte is 0 at start.
  virtual std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan plan) = 0;
  // Thread "reach": the trace page of the speed-test host `host`.
  virtual Receiver<ReachAnswer> reach(std::string host) = 0;
  // Thread "lookup-check": both lists of resolvers asked for a fresh name under `zone`.
  virtual Receiver<probe::dns_check::Checked> lookup_check(std::string zone) = 0;
};

// The sink as the daemon uses it: the signed client of the enrolled sink.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<wire::IngestResponse, wire::WireError> ingest(
      const identity::Identity& identity, std::string_view device_id, std::string_view agent_version,
      std::uint64_t probe_config_version, std::optional<wire::CanUpdate> can_update,
      std::optional<std::string_view> dashboard_token_hash, std::span<const std::string> lines) = 0;
  virtual std::expected<wire::AgentVersion, wire::WireError> version(std::string_view platform,
                                                                     std::string_view processor) = 0;
  virtual std::expected<bool, wire::WireError> leave(const identity::Identity& identity,
                                                     std::string_view device_id) = 0;
  virtual const std::string& base() const = 0;
  // The updater's version query for the brand `brand` (`Client::mac_update_version`). A sink
  // without it refuses locally.
  virtual std::expected<wire::AgentVersion, wire::WireError> update_version(std::string_view brand,
                                                                            std::string_view processor);
};
using SinkRef = std::shared_ptr<Sink>;

// What the version check asks: the updater's query (with the brand's slug) when the updater is
// there and the sink speaks https, else the agent's own query.
struct VersionQuery {
  bool updater = false;
  std::string brand_slug;
};
using VersionAnswer = std::expected<wire::AgentVersion, wire::WireError>;
// The body of the "version-check" thread: one version query with this build's operating-system
// and processor words.
VersionAnswer version_check_worker(Sink& sink, const VersionQuery& query);

// The five sink workers. Each job's own operation (its arguments and its body) comes with the
// exchange it serves and starts its thread through `start`, which logs "<job>: no thread for it:
// {}" when the thread cannot be created; the receiver then reads closed at its first look.
enum class SinkJob : std::uint8_t { upload, version_check, leave, enrol, pair };
// "upload", "version-check", "leave", "enrol", "pair".
std::string_view thread_name(SinkJob job);
// "upload", "version check", "leave", "enrol", "pair": the subject of the warning.
std::string_view subject(SinkJob job);

class SinkJobs {
 public:
  explicit SinkJobs(ThreadStarter starter = start_detached) : starter_(std::move(starter)) {}
  virtual ~SinkJobs() = default;

  template <class T, class Work>
  Receiver<T> start(SinkJob job, Work work) {
    auto [rx, started] = start_worker<T>(starter_, thread_name(job), std::move(work));
    if (!started) no_thread(job, started.error());
    return std::move(rx);
  }

  // Thread "version-check": asks `sink` once which version is the newest.
  Receiver<VersionAnswer> version_check(SinkRef sink, VersionQuery query);
  // Thread "upload": `upload_worker` with its own handle on the sink, copy of the identity and job.
  Receiver<UploadAnswer> upload(std::shared_ptr<Sink> sink, identity::Identity identity, UploadJob job);
  // Thread "leave": tells `sink` that this device leaves, signing with its own copy of the
  // identity; the answer is the sink's `leave`.
  Receiver<std::expected<bool, wire::WireError>> leave(SinkRef sink, identity::Identity identity,
                                                       std::string device_id);
  // Thread "enrol": enrols with the sink the job names (enrol::enrol) and answers once.
  virtual Receiver<enrol::EnrolResult> enrol(enrol::EnrolJob job);
  // Thread "pair": one pairing poll of the home service at `home_service` (`pair_worker`).
  virtual Receiver<std::expected<wire::PairAnswer, wire::WireError>> pair(std::string home_service,
                                                                          std::string secret,
                                                                          wire::ClientOptions options);

 private:
  static void no_thread(SinkJob job, const ThreadError& error);
  ThreadStarter starter_;
};

// Makes the client of a sink: `wire::Client::with_timeout` with the build's version, operating
// system and processor words and a 30-second timeout.
class SinkConnector {
 public:
  virtual ~SinkConnector() = default;
  virtual SinkRef connect(std::string_view sink_url) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Posts a desktop notice; the caller learns nothing of the result.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

struct Deps {
  std::shared_ptr<const clock::Source> clock;
  std::shared_ptr<Machine> machine;
  std::shared_ptr<ProbeSpawner> spawner;
  std::shared_ptr<CheckRunner> checks;
  std::shared_ptr<SinkJobs> jobs;
  std::shared_ptr<SinkConnector> connector;
  std::shared_ptr<Notifier> notifier;
  SinkRef sink;  // empty when not enrolled
  std::shared_ptr<ThisProgram> program = this_process();
};

// ---- the real implementations ----

inline constexpr std::chrono::seconds sink_timeout{30};

// The client of a sink with the build's words and the 30-second timeout; tests pass their CA in
// `options`.
std::shared_ptr<Sink> client_sink(std::string_view sink_url, wire::ClientOptions options = {});

class ClientConnector final : public SinkConnector {
 public:
  explicit ClientConnector(wire::ClientOptions options = {}) : options_(std::move(options)) {}
  SinkRef connect(std::string_view sink_url) override { return client_sink(sink_url, options_); }

 private:
  wire::ClientOptions options_;
};

// Forwards each start unchanged to the probe kind's own start.
class SystemSpawner final : public ProbeSpawner {
 public:
  Started spawn_pair(std::string key, const platform::IpAddr& router, const platform::IpAddr& anchor,
                     const std::optional<probe::Interface>& iface, double interval, probe::SeriesRef pair_series,
                     probe::SeriesRef router_lost, probe::LoadPhase phase) override;
  Started spawn_icmp(std::string key, const platform::IpAddr& target, const std::optional<probe::Interface>& iface,
                     probe::SeriesRef series, double interval, probe::LoadPhase phase) override;
  Started spawn_tcp(std::string key, std::string host, std::uint16_t port, double interval,
                    probe::SeriesRef series, probe::LoadPhase phase) override;
  Started spawn_quic(std::string key, const probe::quic::Target& target, probe::SeriesRef series,
                     probe::LoadPhase phase, double interval) override;
  Started spawn_dns(std::string key, std::string zone, probe::SeriesRef series, probe::LoadPhase phase) override;
  Started spawn_http(std::string key, probe::http::Target target, double interval, probe::SeriesRef series,
                     probe::LoadPhase phase, probe::http::PhaseSeries phases) override;
  Started spawn_dns_common(std::string key, probe::SeriesRef series, probe::LoadPhase phase) override;
};

// Runs each check on its named worker thread with the held HTTPS transfer. A check whose thread
// cannot start logs nothing: its receiver reads closed.
class WorkerCheckRunner final : public CheckRunner {
 public:
  explicit WorkerCheckRunner(probe::content::TransferRef transfer, ThreadStarter starter = start_detached)
      : transfer_(std::move(transfer)), starter_(std::move(starter)) {}
  std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan plan) override;
  Receiver<ReachAnswer> reach(std::string host) override;
  Receiver<probe::dns_check::Checked> lookup_check(std::string zone) override;

 private:
  probe::content::TransferRef transfer_;
  ThreadStarter starter_;
};

// The machine of this platform: routes through `routes`, the route follower `follower` (started on
// first use of a followed reading), path cost, Wi-Fi, host, and the bounded system lookup.
class SystemMachine final : public Machine {
 public:
  SystemMachine(platform::RouteReader& routes, RouteFollower& follower, platform::PathCost& cost,
                BoundedLookup lookup);
  std::expected<std::optional<platform::Route>, MachineError> default_route() override;
  RouteSeen followed_route() override;
  std::optional<std::string> gateway_mac(const platform::Route& route) override;
  std::optional<platform::Counters> counters(const platform::Route& route) override;
  platform::Metered metered() override;
  std::optional<platform::WifiReading> wifi_link(const platform::Route& route) override;
  std::optional<platform::StationReading> station(const platform::Route& route) override;
  std::optional<std::int32_t> tz_offset_s() override;
  std::expected<std::vector<platform::IpAddr>, MachineError> resolve(const std::string& host) override;
  bool on_link(const platform::IpAddr& address) override;
  void follow_targets(std::vector<FollowTarget> targets) override;
  std::optional<FollowedEgress> followed_egress() override;

 private:
  platform::RouteReader* routes_;
  RouteFollower* follower_;
  platform::PathCost* cost_;
  BoundedLookup lookup_;
};

// The HTTPS transfer of the speed check and the reach check, with the agent's User-Agent: made
// once and shared by every check.
probe::content::TransferRef make_https_transfer(const std::string& user_agent);

// The agent's real dependencies: a sink client only when the identity names both a device id and
// a sink URL; the check runner holds `transfer`.
Deps make_system_deps(const identity::Identity& identity, probe::content::TransferRef transfer);

}  // namespace tolvaran::agent
