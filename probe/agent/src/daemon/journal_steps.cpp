// The daemon's steps for the legs and the journal: refused sends, legs and outages, no route,
// VPN and hotspot events, failing lookups, the reach check, part of the internet unreachable,
// and closing every network event at once.
#include <algorithm>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/record/fingerprint.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/platform/vpn.hpp"

namespace tolvaran::agent {
namespace {

constexpr double no_route_after_s = 4.0;
constexpr double lookups_window_s = 60.0;
constexpr double reach_window_s = 6.0;
constexpr double part_pass_s = 1.0;
constexpr std::string_view no_route_detail = "No network · this computer had no connection to a router";

SendState send_state(const std::optional<probe::ProbeHandle>& handle, bool observed) {
  if (!handle) return SendState{false, std::nullopt, observed};
  return SendState{true, handle->control().blocked(), observed};
}

// Samples of several series within the last `span` seconds, oldest first.
std::vector<Sample> merged(const std::vector<const probe::SeriesRef*>& series, double span, double now) {
  std::vector<Sample> out;
  for (const probe::SeriesRef* s : series) {
    auto part = slot_samples(*s, span, now);
    out.insert(out.end(), part.begin(), part.end());
  }
  std::ranges::stable_sort(out, {}, &Sample::at);
  return out;
}

}  // namespace

// Watching resumed once the last gap ended and the 60 s after a return from an absence passed.
bool Daemon::watching_resumed(double now) const {
  return (!watching_since || *watching_since <= now) && now >= away_watch.settled_at();
}

// ---- refused sends ----

bool Daemon::all_sends_refused() const {
  std::vector<SendState> instruments;
  for (const auto* slots : {&probes_.internet_slots(), &probes_.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) instruments.push_back(send_state(slot.handle, slot.instrument.observed));
  }
  return agent::all_sends_refused(send_state(probes_.router_probe(), false), instruments);
}

std::vector<BlockedProbe> Daemon::blocked_probes() const {
  std::vector<const probe::ProbeHandle*> probes;
  probes.push_back(probes_.router_probe() ? &*probes_.router_probe() : nullptr);
  for (const auto* slots : {&probes_.internet_slots(), &probes_.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) probes.push_back(slot.handle ? &*slot.handle : nullptr);
  }
  return agent::blocked_probes(probes);
}

void Daemon::refused_sends(double) {
  // On Wi-Fi (the link watch sees it associated) refusals mean no network rather than a block.
  const bool flag = all_sends_refused() && wifi_associated();
  if (flag != refusals_as_lost) {
    refusals_as_lost = flag;
    if (flag) {
      daemon_log()->info("no network with the Wi-Fi associated: refused sends count as lost probes until something gets out");
    } else {
      daemon_log()->info("refused sends are refusals again");
    }
  }
  auto follow = [&](const std::optional<probe::ProbeHandle>& handle) {
    if (handle) handle->control().set_refusals_count_as_lost(refusals_as_lost);
  };
  follow(probes_.router_probe());
  follow(probes_.paired_probe());
  for (const auto* slots : {&probes_.internet_slots(), &probes_.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) follow(slot.handle);
  }
}

StateWord Daemon::leg_state_word() const {
  StateFacts f;
  f.paused = paused;
  f.route_usable = probes_.route_usable();
  f.has_route = probes_.route().has_value();
  f.all_sends_refused = all_sends_refused();
  f.refusals_as_lost = refusals_as_lost;
  f.captive = reach.captive;
  f.wifi_associated = wifi_associated();
  return agent::leg_state_word(f, legs);
}

// ---- legs ----

void Daemon::legs_and_outages(double now) {
  const std::vector<std::string> seated = probes_.bench().active_keys();
  std::vector<const probe::SeriesRef*> seated_series;
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    if (std::ranges::find(seated, slot.key()) != seated.end()) seated_series.push_back(&slot.series);
  }
  const probe::SeriesRef& router = probes_.router_series();

  LegReading r;
  r.now = now;
  r.awake = clocks_.awake_now();
  r.router = slot_samples(router, leg_window_s, now);
  r.internet = merged(seated_series, leg_window_s, now);
  r.any_reply = [this](double from, double to) {
    return any_reply_between(probes_.internet_slots(), from, to) || any_reply_between(probes_.edge_slots(), from, to);
  };
  r.internet_reply = [this](double from, double to) { return any_reply_between(probes_.internet_slots(), from, to); };
  r.router_blocked = probes_.router_blocked();
  bool any_probe = false;
  bool all_blocked = true;
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    if (slot.instrument.observed || !slot.handle) continue;
    any_probe = true;
    all_blocked = all_blocked && slot.handle->control().blocked().has_value();
  }
  r.internet_blocked = any_probe && all_blocked;
  r.resumed = watching_resumed(now);
  if (legs.step(store, r)) reach.reset();
}

void Daemon::note_far_leg_judged(double now) { legs.note_far_leg_judged(now, clocks_.awake_now()); }

void Daemon::reset_legs(double withdrawal, double) { legs.reset(store, withdrawal); }

void Daemon::set_far_profile() { legs.set_profiles(tether_label.has_value(), follow_.sighting().has_value()); }

// ---- no route ----

void Daemon::no_route_rule(double now) {
  const std::optional<double>& lost_since = follow_.lost_since();
  if (no_route_event || !follow_.route_lost() || !lost_since || !probes_.route()) return;
  if (probes_.route()->kind == platform::IfaceKind::wifi) return;  // the Wi-Fi link watch journals the loss
  if (!watching_resumed(now) || now - *lost_since < no_route_after_s) return;
  const double at = std::max(*lost_since, watching_since.value_or(*lost_since));
  auto id = store.open_event(whole_seconds(at), EventKind::no_route, Severity::warn, {}, no_route_detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "no-route", id.error().text());
    return;
  }
  no_route_event = OpenEvent{*id, at};
  daemon_log()->info("event open: {} {}", "no-route", no_route_detail);
}

void Daemon::close_no_route_event(double now) {
  if (!no_route_event) return;
  const OpenEvent open = *std::exchange(no_route_event, std::nullopt);
  if (auto closed = store.close_event(open.id, whole_seconds(std::max(now, open.opened))); !closed) {
    daemon_log()->error("store: close {} interval: {}", "no-route", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "no-route", open.id);
}

// ---- VPN and hotspot ----

void Daemon::open_vpn_event(double now) {
  const std::optional<vpn::Sighting>& sighting = follow_.sighting();
  if (!sighting || vpn_event) return;
  const std::string detail = sighting->detail();
  auto id = store.open_event(whole_seconds(now), EventKind::vpn, Severity::info, EventLeg::tunnel, detail);
  if (!id) {
    daemon_log()->error("store: vpn interval: {}", id.error().text());
    return;
  }
  vpn_event = OpenEvent{*id, now};
  daemon_log()->info("event open: vpn [tunnel] {}", detail);
}

void Daemon::close_vpn_event(double now) {
  // The interval is kept for the minute rows and speed checks whether or not the store took its
  // row: they name the tunnel they measured through, not the journal's.
  if (const auto& sighting = follow_.sighting()) {
    const double start = vpn_event ? vpn_event->opened : follow_.since();
    last_vpn_interval = VpnInterval{sighting->wire(whole_seconds(follow_.since())), start, std::max(now, start)};
  }
  if (!vpn_event) return;
  const OpenEvent open = *std::exchange(vpn_event, std::nullopt);
  if (auto closed = store.close_event(open.id, whole_seconds(now)); !closed) {
    daemon_log()->error("store: close vpn interval: {}", closed.error().text());
  }
}

void Daemon::watch_tether(double now) {
  const std::optional<platform::IpAddr> gateway = probes_.route() ? probes_.route()->gateway : std::nullopt;
  const std::optional<fingerprint::Tether> hotspot =
      gateway ? fingerprint::tether_from_gateway(gateway->text()) : std::nullopt;
  auto close = [&] {
    if (!tether_event) return;
    const std::int64_t id = *std::exchange(tether_event, std::nullopt);
    if (auto closed = store.close_event(id, whole_seconds(now)); !closed) {
      daemon_log()->error("store: close tether interval: {}", closed.error().text());
    }
  };
  if (!hotspot) {
    if (!tether_label) return;
    close();
    tether_label.reset();
    set_far_profile();
    return;
  }
  if (tether_label != hotspot->label) {
    close();
    tether_label = hotspot->label;
    set_far_profile();
  } else if (tether_event) {
    return;
  }
  const std::string detail = vpn::fill(vpn::strings().strings.event_tether, "{label}", hotspot->label);
  auto id = store.open_event(whole_seconds(now), EventKind::tether, Severity::info, EventLeg::local, detail);
  if (!id) {
    daemon_log()->error("store: tether interval: {}", id.error().text());
    return;
  }
  tether_event = *id;
  daemon_log()->info("event open: tether [local] {}", detail);
}

// ---- failing lookups ----

void Daemon::failing_lookups(double now) {
  LookupTick t;
  t.now = now;
  const auto dns = std::ranges::find_if(probes_.internet_slots(), [](const InstrumentSlot& s) { return s.kind() == bench::Kind::dns; });
  if (dns != probes_.internet_slots().end()) {
    t.zone = dns->instrument.target;
    for (const Sample& s : slot_samples(dns->series, lookups_window_s, now)) {
      if (!watching_since || s.at >= *watching_since) t.samples.push_back(s);
    }
  }
  t.network = network_.identity().value_or("");
  t.legs_fine = probes_.route_usable() && probes_.route().has_value() && !legs.local.outage() && !legs.far.outage();
  t.resumed = watching_resumed(now);
  t.route = probes_.route();
  lookups.step(store, *deps.checks, t);
}

void Daemon::close_dns_event(double at) { lookups.close_event(store, at); }

// ---- the reach check ----

bool Daemon::captive_portal() const { return reach.captive; }

void Daemon::reset_reach_check() { reach.reset(); }

void Daemon::reach_checks(double now) {
  bool answered = false;
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    const auto samples = slot_samples(slot.series, reach_window_s, now);
    answered = answered || std::ranges::any_of(samples, [](const Sample& s) { return s.rtt.has_value(); });
  }
  reach.answered_here = lookups.answered_here(network_.identity().value_or(""));
  reach.lookups_failing = lookups.failing();
  reach.poll(now);
  if (!answered) {
    reach.misses = 0;
    reach.captive = false;
    reach.captive_since.reset();
  } else if (!reach.job && now >= reach.due) {
    reach.start(*deps.checks, config.speed_test_host, now);
    reach.poll(now);
  } else {
    reach.decide(now);
  }
  if (auto fresh = std::exchange(reach.fresh, std::nullopt)) take_public_addr(*fresh, now);

  if (!reach.captive) {
    close_captive_event(now);
  } else if (!captive_event && watching_resumed(now)) {
    const std::string& detail = verdict::rules().captive.event;
    const double at = reach.captive_since.value_or(now);
    auto id = store.open_event(whole_seconds(at), EventKind::captive, Severity::warn, {}, detail);
    if (!id) {
      daemon_log()->error("store: {} interval: {}", "captive", id.error().text());
    } else {
      captive_event = *id;
      daemon_log()->warn("event open: {} {}", "captive", detail);
    }
  }
}

void Daemon::close_captive_event(double at) {
  if (!captive_event) return;
  const std::int64_t id = *std::exchange(captive_event, std::nullopt);
  if (auto closed = store.close_event(id, whole_seconds(at)); !closed) {
    daemon_log()->error("store: close {} interval: {}", "captive", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "captive", id);
}

// ---- part of the internet unreachable ----

std::vector<partial::Destination> Daemon::part_observations(double now) const {
  std::vector<partial::Destination> out;
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    const auto group = partial::group_of(slot.key(), slot.kind(), slot.instrument.target);
    if (!group) continue;
    std::vector<Sample> samples;
    for (const Sample& s : slot.series->samples()) {
      if (s.at <= now + 1.0) samples.push_back(s);
    }
    out.push_back(partial::Destination::of(*group, slot.key(), slot.kind() == bench::Kind::http,
                                           !slot.instrument.observed, samples, now));
  }
  return out;
}

void Daemon::part_unreachable(double now) {
  if (last_part_pass && now - *last_part_pass < part_pass_s && *last_part_pass <= now) return;
  last_part_pass = now;
  const probe::FailWatch& fw = lookups.fail_watch;
  const bool run_of_failures = fw.failures >= probe::FailWatch::min_failures && fw.first_failure &&
                               fw.newest_failure && *fw.newest_failure - *fw.first_failure >= probe::FailWatch::spread_s &&
                               now - *fw.newest_failure <= probe::FailWatch::quiet_s;
  const bool unfit = leg_state_word() != StateWord::ok || probes_.internet_blocked().has_value() || fw.reported ||
                     lookups.failing() || run_of_failures;
  const double settled = watching_since.value_or(0.0);
  for (const partial::PartChange& change :
       part_watch.observe(network_.identity(), part_observations(now), now, settled, unfit, watching_resumed(now))) {
    if (const auto* opened = std::get_if<partial::Opened>(&change)) {
      if (part_event) continue;
      const std::string& detail = verdict::rules().part.event;
      auto id = store.open_event(whole_seconds(opened->start), EventKind::part_unreachable, Severity::warn, {}, detail);
      if (!id) {
        daemon_log()->error("store: {} interval: {}", "part-unreachable", id.error().text());
        continue;
      }
      part_event = OpenEvent{*id, static_cast<double>(whole_seconds(opened->start))};
      daemon_log()->warn("event open: {} ({}) {}", "part-unreachable", part_group_name(opened->kind), detail);
    } else {
      close_part_event(false, std::get<partial::Closed>(change).end);
    }
  }
}

void Daemon::close_part_event(bool withdraw, double at) {
  if (!part_event) return;
  const OpenEvent open = *std::exchange(part_event, std::nullopt);
  const std::int64_t end = whole_seconds(std::max(at, open.opened));
  auto closed = withdraw ? store.close_event_with_detail(
                               open.id, end, withdrawn_detail(verdict::rules().part.event, Withdrawal::stopped_measuring))
                         : store.close_event(open.id, end);
  if (!closed) {
    daemon_log()->error("store: close {} interval: {}", "part-unreachable", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "part-unreachable", open.id);
}

// ---- all at once ----

void Daemon::end_watching(double from, double to) {
  reset_link_watch(from);
  reset_legs(from, to);
  close_network_events(from);
  watching_since = to;
  last_vpn_interval.reset();
}

void Daemon::close_network_events(double at) {
  close_vpn_event(at);
  if (tether_event) {
    const std::int64_t id = *std::exchange(tether_event, std::nullopt);
    if (auto closed = store.close_event(id, whole_seconds(at)); !closed) {
      daemon_log()->error("store: close tether interval: {}", closed.error().text());
    }
  }
  lookups.clear(store, at);
  close_captive_event(at);
  reach.reset();
  if (no_route_event) {
    const OpenEvent open = *std::exchange(no_route_event, std::nullopt);
    const std::int64_t end = whole_seconds(std::max(at, open.opened));
    if (auto closed = store.close_event_with_detail(open.id, end,
                                                    withdrawn_detail(no_route_detail, Withdrawal::stopped_measuring));
        !closed) {
      daemon_log()->error("store: close {} interval: {}", "no-route", closed.error().text());
    }
  }
  follow_.watching_ended();
  if (const partial::LostSight lost = part_watch.lost_sight(at); lost.was_open) close_part_event(true, lost.end);
  last_part_pass.reset();
}

}  // namespace tolvaran::agent
