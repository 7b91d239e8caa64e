// The probe set: the plan's instruments, the router probe and the paired probe, built for the
// current route; taking a plan from the sink; the bench's pacing; the queries the legs and the
// journal ask of the series.
#include <fmt/format.h>

#include <algorithm>

#include "tolvaran/agent/daemon/probe_set/probe_set.hpp"

#include "tolvaran/agent/config/settings.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {
namespace {

// Holds the plan, its slots, the bench and the current route, and keeps the matching probes
// running; the machine, clock, store and spawner come in through the view. restore only loads
// state, while apply and restart stop the probes, renew the series and finish in rebuild, which
// vets the targets and starts everything. take decides whether a plan from the sink reaches apply.
// repace adjusts probes that are already running, and the const queries read handles and series
// without changing them.
constexpr double bench_window_s = 300.0;
// At the slowest ICMP pace set by probe_config_for_anchor, one probe every 2 seconds, this window
// still spans about two probes.
constexpr double reply_window_s = 4.0;
constexpr std::uint16_t default_port = 443;

// Seconds between probes of a kind at full pace.
double kind_interval(bench::Kind kind, const wire::ProbeConfig& plan) {
  // The result is in seconds while the plan holds milliseconds, so 250 becomes 0.25. Both
  // start_instrument and repace use it, which keeps the starting pace and later changes in
  // agreement.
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

// A difference in any of these parts under an equal, unconfirmed version makes take apply the
// plan; equality makes it merely confirm. Order matters if the instrument lists are plain
// sequences.
bool same_plan_body(const wire::ProbeConfig& a, const wire::ProbeConfig& b) {
  return a.probe_interval_ms == b.probe_interval_ms && a.upload_interval_s == b.upload_interval_s &&
         a.gateway.icmp == b.gateway.icmp && a.edge == b.edge && a.internet == b.internet &&
         a.content_check == b.content_check;
}

// HTTP slots carry a second series for the phases of a request, which has to be renewed together
// with the first so that both cover the same time.
void freshen(InstrumentSlot& slot) {
  slot.series = probe::make_series();
  if (slot.instrument.kind == bench::Kind::http) slot.phases = probe::http::PhaseSeries::make();
}

}  // namespace

wire::ProbeConfig probe_config_for_anchor(const config::AgentConfig& config) {
  wire::ProbeConfig plan = wire::ProbeConfig::default_plan();
  for (wire::InstrumentCfg& i : plan.internet) {
    // The comparison is with the default anchor's text, so an instrument the default plan aims
    // elsewhere is not touched by the configured anchor.
    if (i.target == wire::DEFAULT_ANCHOR) i.target = config.anchor;
  }
  // The limits hold for the configured value whatever it is: 0 becomes 200, so the interval
  // derived from it cannot be zero.
  plan.probe_interval_ms = std::clamp<std::uint64_t>(config.probe_interval_ms, 200, 2000);
  return plan;
}

std::vector<Sample> slot_samples(const probe::SeriesRef& series, double span, double now) {
  // Returning an empty list lets the two queries below treat a missing series as no reply.
  if (!series) return {};
  return series->since(span, now);
}

bool any_reply_within(std::span<const InstrumentSlot> slots, double now) {
  return std::ranges::any_of(slots, [&](const InstrumentSlot& slot) {
    return std::ranges::any_of(slot_samples(slot.series, reply_window_s, now),
                               [](const Sample& s) { return s.rtt.has_value(); });
  });
}

bool any_reply_between(std::span<const InstrumentSlot> slots, double from, double to) {
  // Asks for one second more than the range and leaves the exact cut to the filter. From 50 to 54
  // the span is 5; a reply at 50 counts and one at 54 belongs to the next range, so adjacent
  // ranges do not count a reply twice.
  const double span = std::max(to - from + 1.0, 1.0);
  return std::ranges::any_of(slots, [&](const InstrumentSlot& slot) {
    return std::ranges::any_of(slot_samples(slot.series, span, to),
                               [&](const Sample& s) { return s.rtt && s.at >= from && s.at < to; });
  });
}

// ---- building ----

void ProbeSet::restore(wire::ProbeConfig plan, bool confirmed) {
  // Loads a plan without vetting it or starting anything; probes appear with the next rebuild.
  // Unlike apply, it does not stop running probes first, so it belongs before any have been
  // started.
  plan_ = std::move(plan);
  bench_ = bench::Bench(bench_entries(plan_));
  internet_slots_ = instrument_slots(plan_.internet);
  edge_slots_ = instrument_slots(plan_.edge);
  plan_confirmed_ = confirmed;
}

void ProbeSet::forget(ProbeSetView& view, const wire::ProbeConfig& pool) {
  // Equal plans keep their probes and series. The confirmation is withdrawn in both cases, and
  // after apply, which does not touch it, so a later plan with the same non-zero version is
  // examined again by take.
  if (!(pool == plan_)) {
    daemon_log()->info("leave: probe config v{} -> the unenrolled pool", plan_.version);
    apply(view, pool);
  }
  plan_confirmed_ = false;
}

std::expected<wire::VettedTargets, std::string> ProbeSet::vet(Machine& machine, const wire::ProbeConfig& plan) {
  // Stores nothing in the set, so take can test a candidate while the current plan keeps running.
  return wire::vet_on(
      plan,
      [&machine](std::string_view host) -> std::expected<std::vector<platform::IpAddr>, std::string> {
        auto got = machine.resolve(std::string(host));
        if (!got) return std::unexpected(got.error().text());
        return std::move(*got);
      },
      [&machine](const platform::IpAddr& a) { return machine.on_link(a); });
}

void ProbeSet::rebuild(ProbeSetView& view, const RouteAsk& ask) {
  Machine& machine = view.machine();
  // 1. The targets: the whole plan, or else each instrument that vets on its own.
  if (auto whole = vet(machine, plan_)) {
    vetted_ = std::move(*whole);
  } else {
    daemon_log()->error("probe config v{}: {}; instruments that vet individually still run", plan_.version,
                    whole.error());
    // Fallback for a plan that fails as a whole: with five instruments of which one does not
    // resolve, the other four can still get addresses. The failing one is logged and has no entry.
    wire::VettedTargets merged;
    auto take = [&](const wire::ProbeConfig& alone, const std::string& key) {
      auto one = vet(machine, alone);
      if (!one) {
        daemon_log()->warn("{}", one.error());
        return;
      }
      // Internet and edge instruments share one map, so a key used by both would end up with the
      // edge address, which is vetted later.
      if (auto it = one->addresses.find(key); it != one->addresses.end()) merged.addresses[key] = it->second;
    };
    for (const wire::InstrumentCfg& i : plan_.internet) {
      wire::ProbeConfig alone = wire::ProbeConfig::default_plan();
      alone.internet = {i};
      // Leaves a single instrument to be judged, without the edge part of the default plan.
      alone.edge.clear();
      take(alone, i.key);
    }
    for (const wire::InstrumentCfg& i : plan_.edge) {
      wire::ProbeConfig alone = wire::ProbeConfig::default_plan();
      // Replaces the default internet pool for the time of this vetting, so the pool's names play
      // no part in judging an edge instrument.
      alone.internet = {wire::InstrumentCfg{"_placeholder", bench::Kind::icmp, "203.0.113.1", {}, {}, {}, false}};
      alone.edge = {i};
      take(alone, i.key);
    }
    vetted_ = std::move(merged);
  }

  // 2. The route.
  if (ask.read_now) {
    // Reads the system's route on request; otherwise the route carried by the request is taken as
    // it is, even if it is empty.
    auto read = machine.default_route();
    if (read) {
      route_ = std::move(*read);
    } else {
      daemon_log()->warn("route discovery: {}", read.error().text());
      route_.reset();
    }
  } else {
    route_ = ask.route;
  }
  // The gateway is dereferenced below only under this flag. A route that lacks one is kept for the
  // closing log line but gives no router probes.
  route_usable_ = route_ && route_->gateway;

  // 3.–6. The router probe and the paired probe.
  ProbeSpawner& spawner = view.spawner();
  router_probe_.reset();
  paired_probe_.reset();
  // Reset on each rebuild, then set only where the tunnel is the reason the router goes
  // unmeasured. A gateway probe switched off in the plan, or a failed unpinned one, leaves it
  // false.
  router_unprobed_ = false;
  const double plan_interval = static_cast<double>(plan_.probe_interval_ms) / 1000.0;
  if (!route_usable_) {
    daemon_log()->warn("no default route; measuring the internet pool only");
  } else {
    std::optional<probe::Interface> pinned;
    bool probe_router = true;
    // Three outcomes: no tunnel on the router's path gives an ordinary probe; a tunnel with a
    // direct way out gives one pinned to the route's interface; a tunnel without it gives none, as
    // the probe would travel the tunnel instead of the local link.
    if (router_via_tunnel_) {
      if (router_direct_) {
        pinned = probe::Interface{route_->iface, route_->index};
      } else {
        daemon_log()->warn("the router's own address routes through the VPN tunnel: no router probe, the local leg is "
                       "unknown");
        probe_router = false;
        router_unprobed_ = true;
      }
    }
    // Both probes depend on this one condition, and they share the gateway, the pin and the
    // interval. Each can fail without holding back the other.
    if (probe_router && plan_.gateway.icmp) {
      const platform::IpAddr gateway = *route_->gateway;
      auto started = spawner.spawn_icmp("local", gateway, pinned, router_series_, plan_interval, load_phase_);
      if (started) {
        router_probe_ = std::move(*started);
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

      // The paired probe needs a second address beyond the router. Observed instruments are passed
      // over, as are those without a vetted address, and the first one left in plan order is used.
      std::optional<platform::IpAddr> anchor;
      for (const wire::InstrumentCfg& i : plan_.internet) {
        if (i.kind != bench::Kind::icmp || i.observed) continue;
        if (auto a = vetted_.address(i.key)) {
          anchor = a;
          break;
        }
      }
      if (!anchor) {
        daemon_log()->info("paired probe: no ICMP anchor in the pool; the leg past the router is subtracted");
      } else {
        // Fills two series of its own, so its samples do not mix with those of the router probe,
        // which writes to router_series_.
        auto pair = spawner.spawn_pair("pair", gateway, *anchor, pinned, plan_interval, pair_series_,
                                       router_lost_series_, load_phase_);
        if (pair) {
          paired_probe_ = std::move(*pair);
        } else {
          daemon_log()->info("paired probe: {}; the leg past the router is subtracted", pair.error().text);
        }
      }
      // Pinned to its link because its own address goes into the tunnel, and neither probe
      // could start there: the router is as unmeasured as when the tunnel keeps it out.
      if (pinned && !router_probe_ && !paired_probe_) router_unprobed_ = true;
    }
  }

  // 7. The instruments.
  const std::vector<std::string> seated = bench_.active_keys();
  for (InstrumentSlot& slot : internet_slots_) {
    start_instrument(spawner, slot, std::ranges::find(seated, slot.key()) != seated.end(), vetted_);
  }
  for (InstrumentSlot& slot : edge_slots_) start_instrument(spawner, slot, true, vetted_);

  // 8. The targets the route follower watches.
  std::vector<FollowTarget> targets;
  for (const InstrumentSlot& slot : internet_slots_) {
    if (auto a = vetted_.address(slot.key())) targets.push_back(FollowTarget{slot.key(), *a});
  }
  for (const InstrumentSlot& slot : edge_slots_) {
    // The prefix lets whoever reads the follower's results tell an edge key from an equal internet
    // key.
    if (auto a = vetted_.address(slot.key())) targets.push_back(FollowTarget{"edge:" + slot.key(), *a});
  }
  // The old host is dropped before the lookup, so after a failure there is neither a content host
  // nor a target for it.
  content_host_.reset();
  if (plan_.content_check.enabled) {
    if (auto found = machine.resolve(view.speed_test_host()); found && !found->empty()) {
      auto v4 = std::ranges::find_if(*found, [](const platform::IpAddr& a) { return a.is_v4(); });
      content_host_ = v4 != found->end() ? *v4 : found->front();
      targets.push_back(FollowTarget{"content", *content_host_});
    }
  }
  // Called on every rebuild, even with an empty list.
  machine.follow_targets(std::move(targets));

  // 9.
  if (route_) {
    daemon_log()->info("probing: gateway {} via {} ({}), {} internet instrument(s), {} edge", log::optional_text(route_->gateway),
                   route_->iface, platform::word(route_->kind), internet_slots_.size(), edge_slots_.size());
  }
}

void ProbeSet::start_instrument(ProbeSpawner& spawner, InstrumentSlot& slot, bool seated,
                                const wire::VettedTargets& vetted) const {
  const wire::InstrumentCfg& i = slot.instrument;
  double interval = kind_interval(i.kind, plan_);
  // Ten times the full interval for a benched instrument: HTTP goes from 60 to 600 seconds. An
  // observed one is exempt, since the bench gets no stats for it.
  if (!seated && !i.observed) interval *= 10.0;

  const bool needs_address = i.kind != bench::Kind::dns && i.kind != bench::Kind::dns_common;
  std::optional<platform::IpAddr> address;
  if (needs_address) {
    address = vetted.address(i.key);
    // Guards the dereferences in the switch. The handle is cleared so that the slot does not seem
    // to be running.
    if (!address) {
      daemon_log()->warn("instrument {}: not started (no vetted address for {})", i.key, i.target);
      slot.handle.reset();
      return;
    }
  }
  const std::uint16_t port = i.port.value_or(default_port);
  // Holds an error until a case replaces it, which covers kind values outside the switch.
  ProbeSpawner::Started started = std::unexpected(probe::ProbeError{"unknown instrument kind"});
  switch (i.kind) {
    case bench::Kind::icmp:
      started = spawner.spawn_icmp(i.key, *address, std::nullopt, slot.series, interval, load_phase_);
      break;
    case bench::Kind::tcp:
      started = spawner.spawn_tcp(i.key, address->text(), port, interval, slot.series, load_phase_);
      break;
    case bench::Kind::quic:
      started = spawner.spawn_quic(i.key, probe::quic::Target{i.sni.value_or(i.target), port, *address}, slot.series,
                                   load_phase_, interval);
      break;
    case bench::Kind::http:
      // The phases are dereferenced in the next call, so a slot that has none yet gets them here.
      // Phases made by freshen are kept.
      if (!slot.phases) slot.phases = probe::http::PhaseSeries::make();
      started = spawner.spawn_http(i.key, probe::http::Target{i.target, i.path.value_or("/"), port, *address}, interval,
                                   slot.series, load_phase_, *slot.phases);
      break;
    case bench::Kind::dns:
      started = spawner.spawn_dns(i.key, i.target, slot.series, load_phase_);
      break;
    case bench::Kind::dns_common:
      started = spawner.spawn_dns_common(i.key, slot.series, load_phase_);
      break;
  }
  if (!started) {
    daemon_log()->error("instrument {}: {}", i.key, started.error().text);
    slot.handle.reset();
    return;
  }
  slot.handle = std::move(*started);
}

void ProbeSet::stop() {
  // Empty handles are passed over, so a second call does nothing. Slots and series remain, and
  // their samples can still be read after the stop.
  auto stop = [](std::optional<probe::ProbeHandle>& handle) {
    if (!handle) return;
    handle->stop();
    handle.reset();
  };
  stop(router_probe_);
  stop(paired_probe_);
  for (InstrumentSlot& slot : internet_slots_) stop(slot.handle);
  for (InstrumentSlot& slot : edge_slots_) stop(slot.handle);
}

void ProbeSet::clear_series() {
  // Empties the series in place instead of replacing them, so running probes need no restart. The
  // slots must hold a series here.
  router_series_->clear();
  for (std::vector<InstrumentSlot>* slots : {&internet_slots_, &edge_slots_}) {
    for (InstrumentSlot& slot : *slots) {
      slot.series->clear();
      if (slot.phases) slot.phases->clear();
    }
  }
  // Every spawned probe is given this same load phase, so the reset reaches all of them at once.
  load_phase_->store(0);
}

void ProbeSet::fresh_series() {
  router_series_ = probe::make_series();
  pair_series_ = probe::make_series();
  router_lost_series_ = probe::make_series();
}

void ProbeSet::restart(ProbeSetView& view, const RouteAsk& ask) {
  // The time is taken before the stop and passed on as the moment of the restart.
  const double t = view.wall();
  stop();
  view.probes_restarted(t);
  // Series are handed to the probes at spawn time, so the new ones must be in place before
  // rebuild. Plan, slots and bench stay, and with them the seating.
  fresh_series();
  for (InstrumentSlot& slot : internet_slots_) freshen(slot);
  for (InstrumentSlot& slot : edge_slots_) freshen(slot);
  rebuild(view, ask);
}

// ---- the plan ----

void ProbeSet::take(ProbeSetView& view, const wire::ProbeConfig& plan) {
  if (auto valid = plan.validate(); !valid) {
    daemon_log()->warn("sink sent an invalid probe config v{}, keeping v{}: {}", plan.version, plan_.version,
                   valid.error());
    return;
  }
  // An older version is dropped without a log line. With version 7 running, 6 is ignored, 8 goes
  // on to vetting, and 7 matters only while it is unconfirmed.
  if (plan.version < plan_.version) return;
  if (plan.version == plan_.version) {
    if (plan.version == 0 || plan_confirmed_) return;
    if (same_plan_body(plan, plan_)) {
      confirm(view.store());
      return;
    }
  }
  // Stricter than rebuild: a new plan must vet as a whole, whereas a plan already held may run in
  // part. Its addresses are not kept, since rebuild resolves them again.
  if (auto vetted_plan = vet(view.machine(), plan); !vetted_plan) {
    daemon_log()->warn("sink sent probe config v{} that fails vetting, keeping v{}: {}", plan.version,
                   plan_.version, vetted_plan.error());
    return;
  }
  daemon_log()->info("probe config v{} -> v{}", plan_.version, plan.version);
  (void)view.store().meta_set(store::meta_key::probe_config, plan.to_json());
  apply(view, plan);
  confirm(view.store());
}

void ProbeSet::apply(ProbeSetView& view, const wire::ProbeConfig& plan) {
  // The handles live in the slots that are about to be replaced, so the probes have to be stopped
  // while they can still be reached.
  stop();
  plan_ = plan;
  // Bench and slots are built from the same plan, because repace and rebuild match them by key.
  bench_ = bench::Bench(bench_entries(plan_));
  internet_slots_ = instrument_slots(plan_.internet);
  edge_slots_ = instrument_slots(plan_.edge);
  fresh_series();
  view.probes_restarted(view.wall());
  rebuild(view, RouteAsk::now());
}

void ProbeSet::confirm(store::Store& store) {
  // Set in memory first; the result of the store write is ignored, so a failed write does not undo
  // the confirmation for this run.
  plan_confirmed_ = true;
  (void)store.meta_set(store::meta_key::probe_config_agent, build::agent_version);
}

// ---- the bench ----

void ProbeSet::repace(double now) {
  // The caller decides how often this runs. Only the changes returned by the bench are handled, so
  // probes whose seat is unchanged keep their interval.
  for (const bench::Change& change : bench_.evaluate(bench_stats(now), now)) {
    auto slot = std::ranges::find_if(internet_slots_, [&](const InstrumentSlot& s) { return s.key() == change.key; });
    if (slot != internet_slots_.end()) {
      const bench::Kind kind = slot->kind();
      if (slot->handle && (kind == bench::Kind::icmp || kind == bench::Kind::tcp || kind == bench::Kind::quic)) {
        const double interval = kind_interval(kind, plan_);
        slot->handle->set_interval(change.active ? interval : interval * 10.0);
        continue;
      }
      // These kinds are left at the pace they were started with, and their changes are not logged.
      if (kind == bench::Kind::dns || kind == bench::Kind::http || kind == bench::Kind::dns_common) continue;
    }
    daemon_log()->info("bench: {} {}", change.key, change.active ? "seated" : "benched");
  }
}

StatsMap ProbeSet::bench_stats(double now) const {
  StatsMap stats;
  for (const InstrumentSlot& slot : internet_slots_) {
    // Observed slots are left out altogether instead of being reported as empty, so the bench is
    // given no figures for them.
    if (slot.instrument.observed || !slot.series) continue;
    stats[slot.key()] = slot.series->stats(bench_window_s, now);
  }
  return stats;
}

probe::SeriesRef ProbeSet::first_icmp_series() const {
  for (const InstrumentSlot& slot : internet_slots_) {
    // Returns the first ICMP slot's series even if that slot is observed or not running; null
    // means the pool has no such instrument.
    if (slot.kind() == bench::Kind::icmp) return slot.series;
  }
  return nullptr;
}

// False also when no router probe exists, so it cannot be read as proof that the router is
// reachable.
bool ProbeSet::router_blocked() const { return router_probe_ && router_probe_->control().blocked().has_value(); }

std::optional<probe::Blocked> ProbeSet::internet_blocked() const {
  const std::vector<std::string> seated = bench_.active_keys();
  std::optional<probe::Blocked> answer;
  for (const InstrumentSlot& slot : internet_slots_) {
    if (std::ranges::find(seated, slot.key()) == seated.end()) continue;
    // A seated instrument that never started says nothing about a block, so the whole question
    // stays unanswered. The same holds for one that is unblocked or counts refusals as lost.
    if (!slot.handle) return std::nullopt;
    const probe::ProbeControl& control = slot.handle->control();
    auto blocked = control.blocked();
    if (!blocked || control.refusals_count_as_lost()) return std::nullopt;
    if (!answer) {
      answer = blocked;
      continue;
    }
    // The block became complete only when the last instrument joined it, so the later time wins:
    // 200 and 260 give 260. The first permission error found is kept in preference to other
    // errors.
    answer->since = std::max(answer->since, blocked->since);
    if (!answer->error.for_permission() && blocked->error.for_permission()) answer->error = blocked->error;
  }
  return answer;
}

}  // namespace tolvaran::agent
