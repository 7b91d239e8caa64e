/*
 * Implements the outside world the daemon works with: route and Wi-Fi reads, name lookups, probe
 * starts, one-off checks and requests to the sink. make_system_deps builds the whole set, and the
 * daemon's steps then reach the parts through Deps. Much of the code passes its arguments on; the
 * logic sits in BoundedLookup, which puts a time limit on a blocking resolver call, and in
 * ClientSink, which edits upload answers. Work that may block for long runs on worker threads that
 * own what they use. SystemMachine starts the shared route follower itself, so its callers need no
 * order of calls.
 */
#include "tolvaran/agent/deps/deps.hpp"

#include "tolvaran/agent/leave/leave.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "tolvaran/agent/desktop/notice.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/probe/dns_common.hpp"
#include "tolvaran/core/probe/pair.hpp"
#include "tolvaran/core/probe/tcp.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {

// ---- the bounded lookup ----

namespace {
// Shared by the caller and the lookup thread. Each holds a shared_ptr, so the channel outlives
// whichever of them leaves first, which matters when the caller gives up early.
struct LookupChannel {
  std::mutex lock;
  std::condition_variable arrived;
  // None until the thread has ended its lookup; then an answer or an error. Read and written under
  // the lock.
  std::optional<probe::dns::LookupResult> result;
};
}  // namespace

// The clock is kept as a pointer and must outlive this object.
BoundedLookup::BoundedLookup(probe::dns::Lookup lookup, const clock::Source& clocks, std::chrono::nanoseconds limit,
                             ThreadStarter starter)
    : lookup_(std::move(lookup)), clocks_(&clocks), limit_(limit), starter_(std::move(starter)) {}

// Runs the lookup on a thread of its own and waits for it up to the limit. A resolver call cannot
// be broken off, so after a timeout the thread is left to finish alone and only the caller moves
// on.
std::expected<std::vector<platform::IpAddr>, MachineError> BoundedLookup::operator()(const std::string& host) {
  // Tests and claims the flag in one atomic step. A lookup that timed out keeps it set until its
  // thread ends, so later calls fail at once instead of piling up blocked threads.
  if (busy_->exchange(true)) {
    return std::unexpected(MachineError{"a name lookup of an earlier turn has not ended yet"});
  }
  auto channel = std::make_shared<LookupChannel>();
  // The thread may outlive this object, so it captures copies and shared pointers, never this.
  auto started = starter_("name-lookup", [lookup = lookup_, host, busy = busy_, channel] {
    // This error stays in place when the lookup throws, so the caller still gets an answer and
    // does not wait out the limit.
    probe::dns::LookupResult result = std::unexpected(probe::dns::LookupError{"the lookup ended abnormally"});
    try {
      result = lookup(host);
    } catch (const std::exception& e) {
      log::get("tolvaran_agent::deps")->error("name lookup of {}: {}", utf8::one_line(host), utf8::one_line(e.what()));
    } catch (...) {
      log::get("tolvaran_agent::deps")->error("name lookup of {}: an exception of an unknown type",
                                              utf8::one_line(host));
    }
    // Cleared before the result is handed over. The other way round, a caller that has its answer
    // and asks again at once could be refused as busy.
    busy->store(false);
    std::lock_guard hold(channel->lock);
    channel->result = std::move(result);
    channel->arrived.notify_all();
  });
  if (!started) {
    // The body never ran, so nobody else would clear the flag, and each later lookup would be
    // refused.
    busy_->store(false);
    return std::unexpected(MachineError{"no thread for the name lookup: " + started.error().text()});
  }
  std::unique_lock hold(channel->lock);
  // The deadline is fixed once, so early wake-ups do not extend it: with a limit of 5 s from 100,
  // a wake at 102 without a result waits on until 105.
  const clock::Instant until = clocks_->mono() + limit_;
  while (!channel->result && clocks_->mono() < until) clocks_->wait_until(channel->arrived, hold, until);
  // The thread keeps its own reference to the channel, so a late result is stored there and goes
  // unread.
  if (!channel->result) {
    return std::unexpected(MachineError{fmt::format(
        "the lookup of {} gave no answer in {} s", host, std::chrono::duration<double>(limit_).count())});
  }
  // The first star opens the optional (has it ended?), the test then asks the expected inside (did
  // it succeed?).
  if (!*channel->result) return std::unexpected(MachineError{channel->result->error().text});
  return std::move(**channel->result);
}

// ---- the machine ----

SystemMachine::SystemMachine(platform::RouteReader& routes, RouteFollower& follower, platform::PathCost& cost,
                             BoundedLookup lookup)
    : routes_(&routes), follower_(&follower), cost_(&cost), lookup_(std::move(lookup)) {}

// Reads the table now, on the caller's thread, while followed_route returns what the follower saw
// last.
std::expected<std::optional<platform::Route>, MachineError> SystemMachine::default_route() {
  return routes_->default_route();
}

// Starting is done once however often this is called. Until the follower's first pass is through,
// the route is the value it was built with.
RouteSeen SystemMachine::followed_route() {
  follower_->start();
  return follower_->route();
}

std::optional<std::string> SystemMachine::gateway_mac(const platform::Route& route) {
  return routes_->gateway_mac(route);
}

std::optional<platform::Counters> SystemMachine::counters(const platform::Route& route) {
  return routes_->counters(route);
}

platform::Metered SystemMachine::metered() { return cost_->metered(); }

// A route of another kind gives none without asking the platform; station does the same.
std::optional<platform::WifiReading> SystemMachine::wifi_link(const platform::Route& route) {
  if (route.kind != platform::IfaceKind::wifi) return std::nullopt;
  return platform::wifi_link(route.iface);
}

std::optional<platform::StationReading> SystemMachine::station(const platform::Route& route) {
  if (route.kind != platform::IfaceKind::wifi) return std::nullopt;
  return platform::station_reading(route.iface);
}

std::optional<std::int32_t> SystemMachine::tz_offset_s() { return platform::system_host().tz_offset_s(); }

// May block the caller for the lookup's whole limit.
std::expected<std::vector<platform::IpAddr>, MachineError> SystemMachine::resolve(const std::string& host) {
  return lookup_(host);
}

bool SystemMachine::on_link(const platform::IpAddr& address) { return routes_->on_link(address); }

void SystemMachine::follow_targets(std::vector<FollowTarget> targets) {
  follower_->start();
  follower_->set_targets(std::move(targets));
}

// None until the first full pass has ended.
std::optional<FollowedEgress> SystemMachine::followed_egress() {
  follower_->start();
  return follower_->snapshot();
}

// ---- the probe spawner ----

std::string probe_user_agent() { return fmt::format("tolvaran-agent/{} ({})", build::agent_version, build::os); }

// As probe_user_agent, with the processor added: version 1.4.0 on linux and x86_64 gives
// "tolvaran-agent/1.4.0 (linux; x86_64)".
std::string transfer_user_agent() {
  return fmt::format("tolvaran-agent/{} ({}; {})", build::agent_version, build::os, build::arch);
}

using Started = ProbeSpawner::Started;

Started SystemSpawner::spawn_pair(std::string key, const platform::IpAddr& router, const platform::IpAddr& anchor,
                                  const std::optional<probe::Interface>& iface, double interval,
                                  probe::SeriesRef pair_series, probe::SeriesRef router_lost, probe::LoadPhase phase) {
  return probe::spawn_pair(std::move(key), router, anchor, iface, interval, std::move(pair_series),
                           std::move(router_lost), std::move(phase));
}

Started SystemSpawner::spawn_icmp(std::string key, const platform::IpAddr& target,
                                  const std::optional<probe::Interface>& iface, probe::SeriesRef series,
                                  double interval, probe::LoadPhase phase) {
  return probe::spawn_icmp(std::move(key), target, iface, std::move(series), interval, std::move(phase));
}

Started SystemSpawner::spawn_tcp(std::string key, std::string host, std::uint16_t port, double interval,
                                 probe::SeriesRef series, probe::LoadPhase phase) {
  return probe::spawn_tcp(std::move(key), std::move(host), port, interval, std::move(series), std::move(phase));
}

Started SystemSpawner::spawn_quic(std::string key, const probe::quic::Target& target, probe::SeriesRef series,
                                  probe::LoadPhase phase, double interval) {
  return probe::spawn_quic(std::move(key), target, std::move(series), std::move(phase), interval);
}

Started SystemSpawner::spawn_dns(std::string key, std::string zone, probe::SeriesRef series, probe::LoadPhase phase) {
  return probe::spawn_dns(std::move(key), std::move(zone), std::move(series), std::move(phase));
}

// Adds the short user agent, which the caller does not supply; the other spawn methods pass on
// just what they were given.
Started SystemSpawner::spawn_http(std::string key, probe::http::Target target, double interval,
                                  probe::SeriesRef series, probe::LoadPhase phase, probe::http::PhaseSeries phases) {
  return probe::spawn_http(std::move(key), std::move(target), probe_user_agent(), interval, std::move(series),
                           std::move(phase), std::move(phases));
}

Started SystemSpawner::spawn_dns_common(std::string key, probe::SeriesRef series, probe::LoadPhase phase) {
  return probe::spawn_dns_common(std::move(key), std::move(series), std::move(phase));
}

// ---- the checks ----

std::pair<Receiver<probe::content::ContentTest>, Progress> WorkerCheckRunner::content_check(ContentPlan plan) {
  // Shared by the worker, which updates it during the test, and the caller, which can read it
  // meanwhile. The worker captures its own copy of the pointer, so the reference it passes on
  // stays valid if the caller drops its copy.
  Progress progress = std::make_shared<std::atomic<std::uint8_t>>(0);
  auto [rx, started] = start_worker<probe::content::ContentTest>(
      starter_, "content-check", [transfer = transfer_, plan = std::move(plan), progress] {
        return probe::content::content_test_with(
            transfer, plan.host, plan.sizing, [] { return clock::wall_now(); }, *progress);
      });
  return {std::move(rx), std::move(progress)};
}

Receiver<ReachAnswer> WorkerCheckRunner::reach(std::string host) {
  return start_worker<ReachAnswer>(starter_, "reach",
                                   [transfer = transfer_, host = std::move(host)] {
                                     return probe::reach::check(*transfer, host);
                                   })
      .first;
}

Receiver<probe::dns_check::Checked> WorkerCheckRunner::lookup_check(std::string zone) {
  return start_worker<probe::dns_check::Checked>(starter_, "lookup-check",
                                                 [zone = std::move(zone)] {
                                                   // The resolvers are read inside the worker, so they
                                                   // are those in force when the check runs, and the
                                                   // read does not hold up the caller.
                                                   return probe::dns_check::ask_all(zone, platform::system_resolvers(),
                                                                                    probe::dns_check::public_at_53(),
                                                                                    platform::system_routes(),
                                                                                    probe::open_dns_transport);
                                                 })
      .first;
}

// ---- the sink ----

std::string_view thread_name(SinkJob job) {
  // There is no default branch, so a compiler can warn when a new job is not handled. Names must
  // fit the 15 bytes start_detached keeps; "version-check" has 13.
  switch (job) {
    case SinkJob::upload: return "upload";
    case SinkJob::version_check: return "version-check";
    case SinkJob::leave: return "leave";
    case SinkJob::enrol: return "enrol";
    case SinkJob::pair: break;
  }
  return "pair";
}

// For log lines: only the version check reads differently from its thread name, with a space for
// the hyphen.
std::string_view subject(SinkJob job) {
  return job == SinkJob::version_check ? std::string_view("version check") : thread_name(job);
}

void SinkJobs::no_thread(SinkJob job, const ThreadError& error) {
  log::get("tolvaran_agent::deps")->warn("{}: no thread for it: {}", subject(job), error.text());
}

// The answer of a sink that does not override this. Daemon::version_check logs it as an ordinary
// error and counts the check as unanswered.
std::expected<wire::AgentVersion, wire::WireError> Sink::update_version(std::string_view, std::string_view) {
  return std::unexpected(wire::WireError(wire::WireError::InvalidRequest{"this sink has no updater query"}));
}

// Runs on the worker thread. The updater's query goes by brand and processor, the plain one by
// system and processor.
VersionAnswer version_check_worker(Sink& sink, const VersionQuery& query) {
  if (query.updater) return sink.update_version(query.brand_slug, build::arch);
  return sink.version(build::os, build::arch);
}

Receiver<VersionAnswer> SinkJobs::version_check(SinkRef sink, VersionQuery query) {
  // Sink and query move into the worker, so the caller need not keep them for the length of the
  // request.
  return start<VersionAnswer>(SinkJob::version_check,
                              [sink = std::move(sink), query = std::move(query)] { return version_check_worker(*sink, query); });
}

namespace {

// Puts one wire::Client behind the Sink interface. The options are kept beside it because leave
// sends its request through leave::tell_sink instead of the client.
class ClientSink final : public Sink {
 public:
  ClientSink(wire::Client client, wire::ClientOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}
  std::expected<wire::IngestResponse, wire::WireError> ingest(
      const identity::Identity& identity, std::string_view device_id, std::string_view agent_version,
      std::uint64_t probe_config_version, std::optional<wire::CanUpdate> can_update,
      std::optional<std::string_view> dashboard_token_hash, std::span<const std::string> lines) override {
    auto answer = client_.ingest(identity, device_id, agent_version, probe_config_version, can_update,
                                 dashboard_token_hash, lines);
    // With the updater in place and an https sink, the version check asks the updater's own
    // query; the upload answer's newer-version record would name the agent's release instead.
    if (answer && answer->agent && client_.base().starts_with("https://") && autoupdate::updater_path()) {
      // Only the version record goes; the rest of the answer stays. The condition has to match the
      // one in Daemon::start_version_check: if they differ, the two sources could overwrite each
      // other's notice, or neither would supply one.
      answer->agent.reset();
    }
    return answer;
  }
  std::expected<wire::AgentVersion, wire::WireError> version(std::string_view platform,
                                                             std::string_view processor) override {
    return client_.version(platform, processor);
  }
  std::expected<wire::AgentVersion, wire::WireError> update_version(std::string_view brand,
                                                                    std::string_view processor) override {
    return client_.mac_update_version(brand, processor);
  }
  std::expected<bool, wire::WireError> leave(const identity::Identity& identity,
                                             std::string_view device_id) override {
    // A leave has its own shorter time limit and its one retry.
    return leave::tell_sink(client_.base(), identity, device_id, clock::system(), options_);
  }
  const std::string& base() const override { return client_.base(); }

 private:
  wire::Client client_;
  wire::ClientOptions options_;
};

}  // namespace

// The options are used twice, in the client and for a later leave. sink_timeout is given to the
// client alone.
std::shared_ptr<Sink> client_sink(std::string_view sink_url, wire::ClientOptions options) {
  return std::make_shared<ClientSink>(
      wire::Client::with_timeout(sink_url, build::agent_version, build::os, build::arch, sink_timeout, options),
      options);
}

probe::content::TransferRef make_https_transfer(const std::string& user_agent) {
  return probe::content::http_transfer(user_agent);
}

Deps make_system_deps(const identity::Identity& identity, probe::content::TransferRef transfer) {
  Deps deps;
  // Without both a device id and a sink address the sink stays null, and callers must test for
  // that, as Daemon::start_version_check does.
  if (identity.device_id() && identity.sink_url()) deps.sink = client_sink(*identity.sink_url());
  // The system clock lives as long as the process: held without ownership.
  deps.clock = std::shared_ptr<const clock::Source>(std::shared_ptr<void>(), &clock::system());
  // SystemMachine stores plain pointers to these readers, so they must outlive it; the follower is
  // made once and never deleted.
  deps.machine = std::make_shared<SystemMachine>(platform::system_routes(), system_route_follower(),
                                                 platform::system_path_cost(),
                                                 BoundedLookup(probe::dns::system_lookup, clock::system()));
  deps.spawner = std::make_shared<SystemSpawner>();
  deps.checks = std::make_shared<WorkerCheckRunner>(std::move(transfer));
  deps.jobs = std::make_shared<SinkJobs>();
  deps.connector = std::make_shared<ClientConnector>();
  deps.notifier = std::make_shared<desktop::DesktopNotifier>();
  return deps;
}

}  // namespace tolvaran::agent
