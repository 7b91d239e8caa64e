// Thread: called only on the daemon's measuring thread; each instrument's series is shared with its probe thread.
// The probe set, as a part of the daemon that owns its state: the plan in force and whether this
// agent's version confirmed it, its vetted targets, the bench, the router probe and the paired
// probe with their series, one slot per internet and edge instrument, the load phase every probe
// reads, the speed-test host's address, and the route the set was built for with what is known
// of the router's own route through a tunnel.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/plan.hpp"
#include "tolvaran/core/wire/vetting.hpp"
#include "tolvaran/model/bench.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::config {
struct AgentConfig;
}

namespace tolvaran::agent {

// One instrument of the plan with its running probe, if any: a copy of the instrument, its own
// series (shared with its probe thread) and, for http only, the three phase series.
struct InstrumentSlot {
  wire::InstrumentCfg instrument;
  std::optional<probe::ProbeHandle> handle;
  probe::SeriesRef series = probe::make_series();
  std::optional<probe::http::PhaseSeries> phases;

  const std::string& key() const { return instrument.key; }
  bench::Kind kind() const { return instrument.kind; }
};

// One slot per instrument, in plan order, each with fresh series.
std::vector<InstrumentSlot> instrument_slots(std::span<const wire::InstrumentCfg> instruments);
// The bench's entries: every internet instrument that is not observed, in plan order, with its
// target joined to its port (443 when none) for tcp, quic and http, the bare target otherwise.
std::vector<bench::Entry> bench_entries(const wire::ProbeConfig& plan);
// The plan of a computer that is not enrolled: the built-in plan with the configured anchor in
// place of the built-in resolver address and the configured interval clamped to 200..=2000 ms.
wire::ProbeConfig probe_config_for_anchor(const config::AgentConfig& config);

// Samples of `series` within the last `span` seconds before `now`.
std::vector<Sample> slot_samples(const probe::SeriesRef& series, double span, double now);
// Whether any slot has a reply within the last 4 seconds before `now`.
bool any_reply_within(std::span<const InstrumentSlot> slots, double now);
// Whether any slot has a reply with from <= time < to.
bool any_reply_between(std::span<const InstrumentSlot> slots, double from, double to);

// The route a rebuild uses: one already read (none: no default route), or read now.
struct RouteAsk {
  bool read_now = true;
  std::optional<platform::Route> route;
  static RouteAsk now() { return {}; }
  static RouteAsk given(std::optional<platform::Route> r) { return {false, std::move(r)}; }
};

// The rest of the daemon as the probe set sees it.
class ProbeSetView {
 public:
  virtual ~ProbeSetView() = default;
  virtual Machine& machine() = 0;
  virtual ProbeSpawner& spawner() = 0;
  virtual store::Store& store() = 0;
  virtual double wall() = 0;
  // The host the speed check measures: its address is one the route follower watches.
  virtual const std::string& speed_test_host() const = 0;
  // The probes start afresh at `at`: the legs restart and withdraw their open events then.
  virtual void probes_restarted(double at) = 0;
};

class ProbeSet {
 public:
  // The plan kept in the store (the caller read and checked it) and whether this agent's
  // version confirmed it; fresh slots and bench for it. Nothing runs until the first rebuild.
  void restore(wire::ProbeConfig plan, bool confirmed);
  // The enrolment ended: the unenrolled pool plan is taken when it differs from the one in
  // force, and no plan stands confirmed.
  void forget(ProbeSetView& view, const wire::ProbeConfig& pool);

  // Builds the probe set for the route (read now, or given).
  void rebuild(ProbeSetView& view, const RouteAsk& ask);
  // Stops the probe set, gives every series a fresh start and rebuilds.
  void restart(ProbeSetView& view, const RouteAsk& ask);
  // Stops every running probe and leaves its place empty; slots stay.
  void stop();
  // Forgets every sample of the router's series and of every slot's series and phase series;
  // the load phase goes idle. The paired probe's series stay.
  void clear_series();
  // Starts the probe of one slot with the addresses of `vetted`; its handle is replaced (none on
  // failure). A benched instrument that is not observed runs at a tenth of its pace.
  void start_instrument(ProbeSpawner& spawner, InstrumentSlot& slot, bool seated,
                        const wire::VettedTargets& vetted) const;
  // A plan vetted on this machine: its resolver and its on-link test.
  static std::expected<wire::VettedTargets, std::string> vet(Machine& machine, const wire::ProbeConfig& plan);

  // A plan offered by the sink.
  void take(ProbeSetView& view, const wire::ProbeConfig& plan);
  // Adopts a plan: fresh slots, bench and series, then a rebuild.
  void apply(ProbeSetView& view, const wire::ProbeConfig& plan);
  // Marks the plan in force as confirmed by this agent's version.
  void confirm(store::Store& store);

  // The bench's minute: every change of seat repaces the instrument's probe.
  void repace(double now);
  // Statistics of the last 300 s of every internet slot that is not observed.
  StatsMap bench_stats(double now) const;
  // The series of the first internet icmp slot; none without one.
  probe::SeriesRef first_icmp_series() const;
  bool router_blocked() const;
  // When every seated internet instrument is blocked: the reason and the latest since-time.
  std::optional<probe::Blocked> internet_blocked() const;

  // The route follower found the route (un)usable on the same network.
  void set_route_usable(bool usable) { route_usable_ = usable; }
  // The router's own route as the route follower confirmed it; taken at the next rebuild.
  void set_router_route(bool via_tunnel, bool direct) {
    router_via_tunnel_ = via_tunnel;
    router_direct_ = direct;
  }

  const wire::ProbeConfig& plan() const { return plan_; }
  bool plan_confirmed() const { return plan_confirmed_; }
  const wire::VettedTargets& vetted() const { return vetted_; }
  const bench::Bench& bench() const { return bench_; }
  const std::optional<probe::ProbeHandle>& router_probe() const { return router_probe_; }
  const std::optional<probe::ProbeHandle>& paired_probe() const { return paired_probe_; }
  const std::vector<InstrumentSlot>& internet_slots() const { return internet_slots_; }
  const std::vector<InstrumentSlot>& edge_slots() const { return edge_slots_; }
  const probe::SeriesRef& router_series() const { return router_series_; }
  // The paired probe's two series: the far leg of each answered pair (anchor less router), and
  // the anchor's outcome of the pairs whose router echo was lost.
  const probe::SeriesRef& pair_series() const { return pair_series_; }
  const probe::SeriesRef& router_lost_series() const { return router_lost_series_; }
  const probe::LoadPhase& load_phase() const { return load_phase_; }
  const std::optional<platform::IpAddr>& content_host() const { return content_host_; }
  // The route the probe set was built for.
  const std::optional<platform::Route>& route() const { return route_; }
  bool route_usable() const { return route_usable_; }
  // The router's own route goes through a tunnel …
  bool router_via_tunnel() const { return router_via_tunnel_; }
  // … and the router is still reached directly on the route's link.
  bool router_direct() const { return router_direct_; }
  // The last build left the router without a probe because its own address goes into a tunnel:
  // not reached directly, or no probe would start pinned to its link. False without a route or a
  // gateway (there is no router to measure) and when the plan leaves the router out.
  bool router_unprobed() const { return router_unprobed_; }

 private:
  void fresh_series();

  wire::ProbeConfig plan_ = wire::ProbeConfig::default_plan();
  bool plan_confirmed_ = false;
  wire::VettedTargets vetted_;
  bench::Bench bench_;
  std::optional<probe::ProbeHandle> router_probe_;
  std::optional<probe::ProbeHandle> paired_probe_;
  std::vector<InstrumentSlot> internet_slots_;
  std::vector<InstrumentSlot> edge_slots_;
  probe::SeriesRef router_series_ = probe::make_series();
  probe::SeriesRef pair_series_ = probe::make_series();
  probe::SeriesRef router_lost_series_ = probe::make_series();
  probe::LoadPhase load_phase_ = probe::make_phase();
  std::optional<platform::IpAddr> content_host_;
  std::optional<platform::Route> route_;
  bool route_usable_ = false;
  bool router_via_tunnel_ = false;
  bool router_direct_ = false;
  bool router_unprobed_ = false;
};

}  // namespace tolvaran::agent
