// The probe set: the plan's instruments, the router probe and the paired probe, built for the
// current route; taking a plan from the sink; the bench's pacing; the queries the legs and the
// journal ask of the series.
#include <fmt/format.h>

#include <algorithm>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {
namespace {

// Turns the current plan and route into running probes and answers questions from the series they
// fill. A new plan passes the checks in take_probe_config, then apply_probe_config replaces the
// bench, slots and series and ends in rebuild_probes. restart_probes reaches the same rebuild but
// keeps the plan and the bench's seating. Both stop the running probes before swapping the series,
// so that old and new samples do not mix. Between rebuilds, bench_step changes the pace of running
// probes according to the stats of the internet slots.
constexpr double bench_period = 60.0;
// Each evaluation looks back over five minutes but is scheduled every 60 seconds, so neighbouring
// evaluations share about four minutes of samples.
constexpr double bench_window_s = 300.0;
constexpr double reply_window_s = 4.0;
constexpr std::uint16_t default_port = 443;

// Seconds between probes of a kind at full pace.
double kind_interval(bench::Kind kind, const wire::ProbeConfig& plan) {
  // ICMP is the one kind paced by the plan: 500 ms gives 0.5. The others are fixed here, and
  // callers multiply the result by ten for an instrument that is not seated.
  switch (kind) {
    case bench::Kind::icmp: return static_cast<double>(plan.probe_interval_ms) / 1000.0;
    case bench::Kind::tcp:
    case bench::Kind::quic: return 1.0;
    case bench::Kind::dns: return 5.0;
    case bench::Kind::http: return 60.0;
    case bench::Kind::dns_common: break;
  }
  return 10.0;
}

// Leaves the version out, so that take_probe_config can tell a repeated plan from one with the
// same number and other contents. A new plan field that affects probing must be compared here too,
// or a change to it could pass as the same body.
bool same_plan_body(const wire::ProbeConfig& a, const wire::ProbeConfig& b) {
  return a.probe_interval_ms == b.probe_interval_ms && a.upload_interval_s == b.upload_interval_s &&
         a.gateway.icmp == b.gateway.icmp && a.edge == b.edge && a.internet == b.internet &&
         a.content_check == b.content_check;
}

// Gives the slot new series objects instead of emptying the old ones. Call it after the slot's
// probe is stopped and before it is started again, because the series is handed over at the spawn.
void freshen(InstrumentSlot& slot) {
  slot.series = probe::make_series();
  if (slot.instrument.kind == bench::Kind::http) slot.phases = probe::http::PhaseSeries::make();
}

}  // namespace

wire::ProbeConfig probe_config_for_anchor(const config::AgentConfig& config) {
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  // Only instruments still aimed at the default anchor are redirected; other targets of the
  // default plan stay as they are.
  for (wire::InstrumentCfg& i : plan.internet) {
    if (i.target == wire::DEFAULT_ANCHOR) i.target = config.anchor;
  }
  // Keeps the ICMP pace between five probes a second and one every two seconds: 50 becomes 200,
  // and 5000 becomes 2000.
  plan.probe_interval_ms = std::clamp<std::uint64_t>(config.probe_interval_ms, 200, 2000);
  return plan;
}

std::vector<Sample> slot_samples(const probe::SeriesRef& series, double span, double now) {
  // A slot without a series reads as one without samples, so the reply queries need no null test
  // of their own.
  if (!series) return {};
  return series->since(span, now);
}

bool any_reply_within(std::span<const InstrumentSlot> slots, double now) {
  // One sample with a round-trip time in one slot is enough; samples without one are probes that
  // got no reply.
  return std::ranges::any_of(slots, [&](const InstrumentSlot& slot) {
    return std::ranges::any_of(slot_samples(slot.series, reply_window_s, now),
                               [](const Sample& s) { return s.rtt.has_value(); });
  });
}

bool any_reply_between(std::span<const InstrumentSlot> slots, double from, double to) {
  // The extra second keeps samples at the very start of the range inside the window, and the test
  // below then cuts it exactly to from <= at < to. For 100 to 110 the span is 11: a reply at 100
  // counts, one at 110 does not. If to lies before from, the span stays at 1 and nothing matches.
  const double span = std::max(to - from + 1.0, 1.0);
  return std::ranges::any_of(slots, [&](const InstrumentSlot& slot) {
    return std::ranges::any_of(slot_samples(slot.series, span, to),
                               [&](const Sample& s) { return s.rtt && s.at >= from && s.at < to; });
  });
}

// ---- building ----

std::expected<wire::VettedTargets, std::string> Daemon::vet_plan(const wire::ProbeConfig& plan) {
  // Vetting gets its view of the network through two callbacks, one resolving names and one
  // telling whether an address is on-link. The result therefore depends on the network at the time
  // of the call, which is why each rebuild vets again.
  Machine& machine = *deps.machine;
  return wire::vet_on(
      plan,
      [&machine](std::string_view host) -> std::expected<std::vector<platform::IpAddr>, std::string> {
        auto got = machine.resolve(std::string(host));
        if (!got) return std::unexpected(got.error().text());
        return std::move(*got);
      },
      [&machine](const platform::IpAddr& a) { return machine.on_link(a); });
}

void Daemon::rebuild_probes(const RouteAsk& ask) {
  // 1. The targets: the whole plan, or else each instrument that vets on its own.
  if (auto whole = vet_plan(probe_config)) {
    vetted = std::move(*whole);
  } else {
    daemon_log()->error("probe config v{}: {}; instruments that vet individually still run", probe_config.version,
                    whole.error());
    // One bad instrument fails the whole plan, so here each is vetted in a plan of its own and the
    // addresses that pass are gathered. Those that fail have no entry, and start_instrument then
    // leaves them stopped.
    wire::VettedTargets merged;
    auto take = [&](const wire::ProbeConfig& alone, const std::string& key) {
      auto one = vet_plan(alone);
      if (!one) {
        daemon_log()->warn("{}", one.error());
        return;
      }
      // Copies the address of the one key asked for, so nothing else in the single-instrument plan
      // reaches the merged set.
      if (auto it = one->addresses.find(key); it != one->addresses.end()) merged.addresses[key] = it->second;
    };
    for (const wire::InstrumentCfg& i : probe_config.internet) {
      wire::ProbeConfig alone = wire::ProbeConfig::default_plan();
      alone.internet = {i};
      // The default plan's edge instruments are removed so that their vetting cannot decide the
      // fate of this one.
      alone.edge.clear();
      take(alone, i.key);
    }
    for (const wire::InstrumentCfg& i : probe_config.edge) {
      wire::ProbeConfig alone = wire::ProbeConfig::default_plan();
      // The placeholder stands in for the default internet pool, so that an edge instrument is not
      // judged by the pool's targets. Its own address is not copied into the merged set.
      alone.internet = {wire::InstrumentCfg{"_placeholder", bench::Kind::icmp, "203.0.113.1", {}, {}, {}, false}};
      alone.edge = {i};
      take(alone, i.key);
    }
    vetted = std::move(merged);
  }

  // 2. The route.
  if (ask.read_now) {
    auto read = deps.machine->default_route();
    if (read) {
      route = std::move(*read);
    } else {
      daemon_log()->warn("route discovery: {}", read.error().text());
      // A failed read clears the route instead of keeping the last one, so no router probe is
      // aimed at a gateway that may be gone.
      route.reset();
    }
  } else {
    route = ask.route;
  }
  // A route without a gateway, such as a point-to-point link, counts as unusable here: there is no
  // router to probe, though the instruments below still start.
  route_usable = route && route->gateway;

  // 3.–6. The router probe and the paired probe.
  router_probe.reset();
  paired_probe.reset();
  const double plan_interval = static_cast<double>(probe_config.probe_interval_ms) / 1000.0;
  if (!route_usable) {
    daemon_log()->warn("no default route; measuring the internet pool only");
  } else {
    std::optional<probe::Interface> pinned;
    bool probe_router = true;
    // When the router's address leads into the tunnel, a plain probe would not measure the local
    // leg. If the internet leaves directly, the probe is pinned to the route's interface;
    // otherwise both router probes are skipped.
    if (router_via_tunnel) {
      if (router_direct) {
        pinned = probe::Interface{route->iface, route->index};
      } else {
        daemon_log()->warn("the router's own address routes through the VPN tunnel: no router probe, the local leg is "
                       "unknown");
        probe_router = false;
      }
    }
    // The plan's gateway switch governs the paired probe as well as the router probe. A failed
    // router probe does not stop the attempt at the pair.
    if (probe_router && probe_config.gateway.icmp) {
      const platform::IpAddr gateway = *route->gateway;
      auto started = deps.spawner->spawn_icmp("local", gateway, pinned, router_series, plan_interval, load_phase);
      if (started) {
        router_probe = std::move(*started);
        if (pinned) {
          daemon_log()->info("the router's own address routes into a tunnel and the internet leaves directly by {}: the "
                         "router is probed on {}",
                         pinned->name, pinned->name);
        }
      } else if (pinned) {
        daemon_log()->warn("the router cannot be probed pinned to its link ({}): no router probe, the local leg is unknown",
                       started.error().text);
      } else {
        daemon_log()->error("gateway probe: {}", started.error().text);
      }

      std::optional<platform::IpAddr> anchor;
      // Takes the first ICMP instrument in plan order that is not merely observed and has a vetted
      // address. If the first of three failed vetting, the second becomes the anchor.
      for (const wire::InstrumentCfg& i : probe_config.internet) {
        if (i.kind != bench::Kind::icmp || i.observed) continue;
        if (auto a = vetted.address(i.key)) {
          anchor = a;
          break;
        }
      }
      if (!anchor) {
        daemon_log()->info("paired probe: no ICMP anchor in the pool; the leg past the router is subtracted");
      } else {
        auto pair = deps.spawner->spawn_pair("pair", gateway, *anchor, pinned, plan_interval, pair_series,
                                             router_lost_series, load_phase);
        if (pair) {
          paired_probe = std::move(*pair);
        } else {
          daemon_log()->info("paired probe: {}; the leg past the router is subtracted", pair.error().text);
        }
      }
    }
  }

  // 7. The instruments.
  const std::vector<std::string> seated = bench.active_keys();
  for (InstrumentSlot& slot : internet_slots) {
    start_instrument(slot, std::ranges::find(seated, slot.key()) != seated.end());
  }
  for (InstrumentSlot& slot : edge_slots) start_instrument(slot, true);

  // 8. The targets the route follower watches.
  std::vector<FollowTarget> targets;
  for (const InstrumentSlot& slot : internet_slots) {
    if (auto a = vetted.address(slot.key())) targets.push_back(FollowTarget{slot.key(), *a});
  }
  // The prefix keeps an edge instrument apart from an internet one with the same key: "a" is
  // followed as "edge:a".
  for (const InstrumentSlot& slot : edge_slots) {
    if (auto a = vetted.address(slot.key())) targets.push_back(FollowTarget{"edge:" + slot.key(), *a});
  }
  // Cleared first, so a disabled check or a failed lookup does not leave the previous host behind.
  // An IPv4 address is preferred, else the first one found is used.
  content_host.reset();
  if (probe_config.content_check.enabled) {
    if (auto found = deps.machine->resolve(config.speed_test_host); found && !found->empty()) {
      auto v4 = std::ranges::find_if(*found, [](const platform::IpAddr& a) { return a.is_v4(); });
      content_host = v4 != found->end() ? *v4 : found->front();
      targets.push_back(FollowTarget{"content", *content_host});
    }
  }
  deps.machine->follow_targets(std::move(targets));

  // 9.
  if (route) {
    daemon_log()->info("probing: gateway {} via {} ({}), {} internet instrument(s), {} edge", log::optional_text(route->gateway),
                   route->iface, platform::word(route->kind), internet_slots.size(), edge_slots.size());
  }
}

void Daemon::start_instrument(InstrumentSlot& slot, bool seated) {
  const wire::InstrumentCfg& i = slot.instrument;
  double interval = kind_interval(i.kind, probe_config);
  // A benched instrument runs ten times slower, TCP every 10 seconds instead of every second.
  // Observed ones keep full pace, as bench_stats leaves them out.
  if (!seated && !i.observed) interval *= 10.0;

  // The DNS kinds are spawned without a vetted address, so a missing one does not hold them back.
  // The other kinds dereference it below and must return here without it.
  const bool needs_address = i.kind != bench::Kind::dns && i.kind != bench::Kind::dns_common;
  std::optional<platform::IpAddr> address;
  if (needs_address) {
    address = vetted.address(i.key);
    if (!address) {
      daemon_log()->warn("instrument {}: not started (no vetted address for {})", i.key, i.target);
      slot.handle.reset();
      return;
    }
  }
  ProbeSpawner& spawner = *deps.spawner;
  const std::uint16_t port = i.port.value_or(default_port);
  // Starts as an error so that a kind value matching no case ends in the failure branch instead of
  // being stored as a handle.
  ProbeSpawner::Started started = std::unexpected(probe::ProbeError{"unknown instrument kind"});
  switch (i.kind) {
    case bench::Kind::icmp:
      started = spawner.spawn_icmp(i.key, *address, std::nullopt, slot.series, interval, load_phase);
      break;
    case bench::Kind::tcp:
      started = spawner.spawn_tcp(i.key, address->text(), port, interval, slot.series, load_phase);
      break;
    case bench::Kind::quic:
      // The connection goes to the vetted address, while the name comes from the plan: the SNI if
      // given, else the target.
      started = spawner.spawn_quic(i.key, probe::quic::Target{i.sni.value_or(i.target), port, *address}, slot.series,
                                   load_phase, interval);
      break;
    case bench::Kind::http:
      if (!slot.phases) slot.phases = probe::http::PhaseSeries::make();
      started = spawner.spawn_http(i.key, probe::http::Target{i.target, i.path.value_or("/"), port, *address}, interval,
                                   slot.series, load_phase, *slot.phases);
      break;
    case bench::Kind::dns:
      // Neither DNS spawn takes the interval, so the tenfold slowdown above does not reach them.
      started = spawner.spawn_dns(i.key, i.target, slot.series, load_phase);
      break;
    case bench::Kind::dns_common:
      started = spawner.spawn_dns_common(i.key, slot.series, load_phase);
      break;
  }
  if (!started) {
    daemon_log()->error("instrument {}: {}", i.key, started.error().text);
    // The slot stays in its list without a handle. While it is seated, internet_blocked then gives
    // no answer.
    slot.handle.reset();
    return;
  }
  slot.handle = std::move(*started);
}

void Daemon::restart_probes(const RouteAsk& ask) {
  const double t = deps.clock->wall();
  // The probes stop before the legs and series are reset, so no late sample from the old route
  // lands in the new series. The bench is left alone, so the seating survives.
  stop_probes();
  reset_legs(t, t);
  router_series = probe::make_series();
  pair_series = probe::make_series();
  router_lost_series = probe::make_series();
  for (InstrumentSlot& slot : internet_slots) freshen(slot);
  for (InstrumentSlot& slot : edge_slots) freshen(slot);
  rebuild_probes(ask);
}

// ---- the plan ----

void Daemon::take_probe_config(const wire::ProbeConfig& plan) {
  // The checks run from cheap to costly, and each failure leaves the running plan untouched: first
  // the plan's own validity, then its version, then vetting, which may resolve names.
  if (auto valid = plan.validate(); !valid) {
    daemon_log()->warn("sink sent an invalid probe config v{}, keeping v{}: {}", plan.version, probe_config.version,
                   valid.error());
    return;
  }
  if (plan.version < probe_config.version) return;
  if (plan.version == probe_config.version) {
    // Version 0 cannot replace version 0, and a confirmed plan is not taken twice. An unconfirmed
    // plan with the same body is only confirmed, without restarting probes; with another body it
    // goes on to vetting.
    if (plan.version == 0 || plan_confirmed) return;
    if (same_plan_body(plan, probe_config)) {
      confirm_probe_config();
      return;
    }
  }
  // The addresses found here are dropped, as the rebuild inside apply_probe_config vets the plan
  // again.
  if (auto vetted_plan = vet_plan(plan); !vetted_plan) {
    daemon_log()->warn("sink sent probe config v{} that fails vetting, keeping v{}: {}", plan.version,
                   probe_config.version, vetted_plan.error());
    return;
  }
  daemon_log()->info("probe config v{} -> v{}", probe_config.version, plan.version);
  (void)store.meta_set(store::meta_key::probe_config, plan.to_json());
  apply_probe_config(plan);
  confirm_probe_config();
}

void Daemon::apply_probe_config(const wire::ProbeConfig& plan) {
  // Must come before the slots are replaced, because they hold the handles of the running probes.
  stop_probes();
  probe_config = plan;
  const std::vector<bench::Entry> entries = bench_entries(probe_config);
  // A new bench drops the seating and history of the old plan, whose keys may not exist in this
  // one.
  bench = bench::Bench(entries);
  internet_slots = instrument_slots(probe_config.internet);
  edge_slots = instrument_slots(probe_config.edge);
  router_series = probe::make_series();
  pair_series = probe::make_series();
  router_lost_series = probe::make_series();
  const double t = deps.clock->wall();
  reset_legs(t, t);
  rebuild_probes(RouteAsk::now());
}

void Daemon::confirm_probe_config() {
  plan_confirmed = true;
  (void)store.meta_set(store::meta_key::probe_config_agent, build::agent_version);
}

// ---- the bench ----

void Daemon::bench_step(double now) {
  if (!schedule_.take(&Cadences::bench, now, bench_period)) return;
  for (const bench::Change& change : bench.evaluate(bench_stats(now), now)) {
    auto slot = std::ranges::find_if(internet_slots, [&](const InstrumentSlot& s) { return s.key() == change.key; });
    if (slot != internet_slots.end()) {
      const bench::Kind kind = slot->kind();
      // Kinds whose running probe can be repaced get the new interval without a restart, so their
      // series continues. A benched QUIC probe goes from 1 to 10 seconds, and back when seated.
      if (slot->handle && (kind == bench::Kind::icmp || kind == bench::Kind::tcp || kind == bench::Kind::quic)) {
        const double interval = kind_interval(kind, probe_config);
        slot->handle->set_interval(change.active ? interval : interval * 10.0);
        continue;
      }
      if (kind == bench::Kind::dns || kind == bench::Kind::http || kind == bench::Kind::dns_common) continue;
    }
    // Reached by a change whose key has no slot, or whose ICMP, TCP or QUIC slot has no running
    // probe.
    daemon_log()->info("bench: {} {}", change.key, change.active ? "seated" : "benched");
  }
}

StatsMap Daemon::bench_stats(double now) const {
  StatsMap stats;
  for (const InstrumentSlot& slot : internet_slots) {
    if (slot.instrument.observed || !slot.series) continue;
    stats[slot.key()] = slot.series->stats(bench_window_s, now);
  }
  return stats;
}

probe::SeriesRef Daemon::first_icmp_series() const {
  for (const InstrumentSlot& slot : internet_slots) {
    // Observed and stopped instruments count as well, and the result is null if the pool has no
    // ICMP instrument, so callers must test it.
    if (slot.kind() == bench::Kind::icmp) return slot.series;
  }
  return nullptr;
}

// Without a router probe the answer is false, which means not known to be blocked.
bool Daemon::router_blocked() const { return router_probe && router_probe->control().blocked().has_value(); }

std::optional<probe::Blocked> Daemon::internet_blocked() const {
  const std::vector<std::string> seated = bench.active_keys();
  std::optional<probe::Blocked> answer;
  for (const InstrumentSlot& slot : internet_slots) {
    // Reports a block only if it covers every seated instrument. One that is not running, not
    // blocked, or whose refusals count as lost ends the search with no answer, as does an empty
    // seating.
    if (std::ranges::find(seated, slot.key()) == seated.end()) continue;
    if (!slot.handle) return std::nullopt;
    const probe::ProbeControl& control = slot.handle->control();
    auto blocked = control.blocked();
    if (!blocked || control.refusals_count_as_lost()) return std::nullopt;
    if (!answer) {
      answer = blocked;
      continue;
    }
    // The latest start is the moment from which all of them were blocked: starts at 100 and 130
    // give 130. A permission error replaces another kind, whatever the order of the slots.
    answer->since = std::max(answer->since, blocked->since);
    if (!answer->error.for_permission() && blocked->error.for_permission()) answer->error = blocked->error;
  }
  return answer;
}

}  // namespace tolvaran::agent
