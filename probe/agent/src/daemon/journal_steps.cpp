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

// Turns probe samples and link facts into events in the journal. Daemon methods gather one tick's
// facts and decide; OpenEvents methods write the row to the store and hold its id, so an optional
// that is filled means a row is open. Closers empty that optional before they call the store, so a
// close that fails is logged and not tried again. Lookups, legs and the reach check keep their own
// state and are fed a reading built here. When watching ends, the open events are closed as of the
// last watched moment.
constexpr double no_route_after_s = 4.0;
constexpr double lookups_window_s = 60.0;
constexpr double reach_window_s = 6.0;
// Serves twice: as the text of a new no-route event and as the base of the withdrawn text when
// measuring stops first.
constexpr std::string_view no_route_detail = "No network · this computer had no connection to a router";

// A slot without a running probe has no block reason to report, so it is marked as absent instead
// of as not blocked.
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
  // Appending whole series leaves times out of order: samples at 1 and 3 followed by one at 2 need
  // sorting to 1, 2, 3. The stable sort keeps samples with equal times in the order of their
  // series.
  std::ranges::stable_sort(out, {}, &Sample::at);
  return out;
}

}  // namespace


// ---- refused sends ----

bool Daemon::all_sends_refused() const {
  std::vector<SendState> instruments;
  for (const auto* slots : {&probes_.internet_slots(), &probes_.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) instruments.push_back(send_state(slot.handle, slot.instrument.observed));
  }
  // The router probe is passed as not observed, while each instrument brings its own flag.
  return agent::all_sends_refused(send_state(probes_.router_probe(), false), instruments);
}

// Slots without a probe go in as null, so the list keeps one entry per slot with the router first.
// The pointers reach into probes_ and are meant for this call alone.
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
  if (flag != refusals_as_lost_) {
    refusals_as_lost_ = flag;
    if (flag) {
      daemon_log()->info("no network with the Wi-Fi associated: refused sends count as lost probes until something gets out");
    } else {
      daemon_log()->info("refused sends are refusals again");
    }
  }
  // Runs on each call and not just when the flag flips, so a probe started since the last call
  // picks up the current setting too.
  auto follow = [&](const std::optional<probe::ProbeHandle>& handle) {
    if (handle) handle->control().set_refusals_count_as_lost(refusals_as_lost_);
  };
  follow(probes_.router_probe());
  follow(probes_.paired_probe());
  for (const auto* slots : {&probes_.internet_slots(), &probes_.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) follow(slot.handle);
  }
}

// all_sends_refused is worked out afresh here, but refusals_as_lost_ is what refused_sends last
// stored, so the two agree only once refused_sends has run on the same facts.
StateWord Daemon::leg_state_word() const {
  StateFacts f;
  f.paused = schedule_.paused();
  f.route_usable = probes_.route_usable();
  f.has_route = probes_.route().has_value();
  f.all_sends_refused = all_sends_refused();
  f.refusals_as_lost = refusals_as_lost_;
  f.captive = reach_.captive;
  f.wifi_associated = wifi_associated();
  return agent::leg_state_word(f, legs_);
}

// ---- legs ----

void Daemon::legs_and_outages(double now) {
  const std::vector<std::string> seated = probes_.bench().active_keys();
  std::vector<const probe::SeriesRef*> seated_series;
  // Only instruments now seated on the bench feed the internet leg's samples. The reply questions
  // below ask every internet slot, seated or not.
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    if (std::ranges::find(seated, slot.key()) != seated.end()) seated_series.push_back(&slot.series);
  }
  const probe::SeriesRef& router = probes_.router_series();

  LegReading r;
  r.now = now;
  r.awake = clocks_.awake_now();
  r.router = slot_samples(router, leg_window_s, now);
  r.internet = merged(seated_series, leg_window_s, now);
  // These callbacks read the live slots through this when they are called, so they must not
  // outlive the daemon. A reply from an edge slot counts for any_reply but not for internet_reply.
  r.any_reply = [this](double from, double to) {
    return any_reply_between(probes_.internet_slots(), from, to) || any_reply_between(probes_.edge_slots(), from, to);
  };
  r.internet_reply = [this](double from, double to) { return any_reply_between(probes_.internet_slots(), from, to); };
  r.router_blocked = probes_.router_blocked();
  // all_blocked starts true, so any_probe is needed: with no probe of our own running, the leg
  // would otherwise read as blocked. One observed slot, one without a handle and one blocked give
  // true; the first two alone give false.
  bool any_probe = false;
  bool all_blocked = true;
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    if (slot.instrument.observed || !slot.handle) continue;
    any_probe = true;
    all_blocked = all_blocked && slot.handle->control().blocked().has_value();
  }
  r.internet_blocked = any_probe && all_blocked;
  r.resumed = watching_resumed(now);
  // A true result from step also drops what the reach check had gathered, so that check begins
  // anew.
  if (legs_.step(store_, r)) reach_.reset();
}

void Daemon::note_far_leg_judged(double now) { legs_.note_far_leg_judged(now, clocks_.awake_now()); }

// Only the withdrawal time is used; the second time is accepted and ignored.
void Daemon::reset_legs(double withdrawal, double) { legs_.reset(store_, withdrawal); }

// Depends on the hotspot label and the VPN sighting, so it has to run again when either changes;
// watch_tether does so for the label.
void Daemon::set_far_profile() { legs_.set_profiles(events_.tether_label().has_value(), follow_.sighting().has_value()); }

// ---- no route ----

void Daemon::no_route_rule(double now) {
  const std::optional<double>& lost_since = follow_.lost_since();
  // probes_ must still hold a route although the link is lost, because the next check reads its
  // interface kind. With none held, no event opens.
  if (events_.no_route_open() || !follow_.route_lost() || !lost_since || !probes_.route()) return;
  if (probes_.route()->kind == platform::IfaceKind::wifi) return;  // the Wi-Fi link watch journals the loss
  // With a loss at 100.0, a call at 103.9 does nothing and one at 104.0 opens the event, provided
  // watching has resumed.
  if (!watching_resumed(now) || now - *lost_since < no_route_after_s) return;
  // The event starts at the later of the loss and the start of watching, so it claims no unwatched
  // time: lost at 100, watching since 102, it starts at 102.
  events_.open_no_route(store_, std::max(*lost_since, away_.watching_since().value_or(*lost_since)));
}

// Does not check for an event already open; the caller must, or the earlier row's id would be
// overwritten. On a store error no_route_ stays empty, so a later call can try again.
void OpenEvents::open_no_route(store::Store& store, double at) {
  auto id = store.open_event(whole_seconds(at), EventKind::no_route, Severity::warn, {}, no_route_detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "no-route", id.error().text());
    return;
  }
  no_route_ = OpenEvent{*id, at};
  daemon_log()->info("event open: {} {}", "no-route", no_route_detail);
}

void Daemon::close_no_route_event(double now) { events_.close_no_route(store_, now); }

void OpenEvents::close_no_route(store::Store& store, double now) {
  if (!no_route_) return;
  const OpenEvent open = *std::exchange(no_route_, std::nullopt);
  // The end is held at or after the start, so a clock that stepped back cannot give a negative
  // length.
  if (auto closed = store.close_event(open.id, whole_seconds(std::max(now, open.opened))); !closed) {
    daemon_log()->error("store: close {} interval: {}", "no-route", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "no-route", open.id);
}

// ---- VPN and hotspot ----

void Daemon::open_vpn_event(double now) {
  const std::optional<vpn::Sighting>& sighting = follow_.sighting();
  if (!sighting || events_.vpn()) return;
  // If the store refuses the row, vpn_ stays empty and a later call tries again, with that call's
  // time as the start.
  events_.open_vpn(store_, sighting->detail(), now);
}

void OpenEvents::open_vpn(store::Store& store, const std::string& detail, double now) {
  if (vpn_) return;
  auto id = store.open_event(whole_seconds(now), EventKind::vpn, Severity::info, EventLeg::tunnel, detail);
  if (!id) {
    daemon_log()->error("store: vpn interval: {}", id.error().text());
    return;
  }
  vpn_ = OpenEvent{*id, now};
  daemon_log()->info("event open: vpn [tunnel] {}", detail);
}

void Daemon::close_vpn_event(double now) {
  // The interval is kept for the minute rows and speed checks whether or not the store took its
  // row: they name the tunnel they measured through, not the journal's.
  if (const auto& sighting = follow_.sighting()) {
    // The start is the journal event's when there is one, else the time the tunnel was first
    // followed. Followed since 100 with an event opened at 103, the interval starts at 103, while
    // its wire form still carries 100.
    const double start = events_.vpn() ? events_.vpn()->opened : follow_.since();
    minute_rows_.vpn_ended(VpnInterval{sighting->wire(whole_seconds(follow_.since())), start, std::max(now, start)});
  }
  events_.close_vpn(store_, now);
}

void OpenEvents::close_vpn(store::Store& store, double now) {
  if (!vpn_) return;
  const OpenEvent open = *std::exchange(vpn_, std::nullopt);
  if (auto closed = store.close_event(open.id, whole_seconds(now)); !closed) {
    daemon_log()->error("store: close vpn interval: {}", closed.error().text());
  }
}

void Daemon::watch_tether(double now) {
  // No route or no gateway counts as no hotspot, which closes an open tether event.
  const std::optional<platform::IpAddr> gateway = probes_.route() ? probes_.route()->gateway : std::nullopt;
  const std::optional<fingerprint::Tether> hotspot =
      gateway ? fingerprint::tether_from_gateway(gateway->text()) : std::nullopt;
  if (events_.tether(store_, hotspot ? std::optional<std::string>(hotspot->label) : std::nullopt, now)) {
    set_far_profile();
  }
}

// Returns whether the label changed, not whether an event was opened, since the caller picks the
// far leg's profile by it.
bool OpenEvents::tether(store::Store& store, const std::optional<std::string>& label, double now) {
  if (!label) {
    if (!tether_label_) return false;
    close_tether(store, now);
    tether_label_.reset();
    return true;
  }
  bool changed = false;
  if (tether_label_ != label) {
    close_tether(store, now);
    // Kept even if the store then refuses the row, so the profile follows the hotspot and not the
    // journal.
    tether_label_ = label;
    changed = true;
  } else if (tether_) {
    // Same label with its event open: nothing to do. Same label without one, after a store error
    // or a close_tether from close_network_events, falls through and opens a new event while still
    // returning false.
    return false;
  }
  const std::string detail = vpn::fill(vpn::strings().strings.event_tether, "{label}", *label);
  auto id = store.open_event(whole_seconds(now), EventKind::tether, Severity::info, EventLeg::local, detail);
  if (!id) {
    daemon_log()->error("store: tether interval: {}", id.error().text());
    return changed;
  }
  tether_ = *id;
  daemon_log()->info("event open: tether [local] {}", detail);
  return changed;
}

// Leaves tether_label_ alone; tether clears or replaces it itself.
void OpenEvents::close_tether(store::Store& store, double at) {
  if (!tether_) return;
  const std::int64_t id = *std::exchange(tether_, std::nullopt);
  if (auto closed = store.close_event(id, whole_seconds(at)); !closed) {
    daemon_log()->error("store: close tether interval: {}", closed.error().text());
  }
}

// ---- failing lookups ----

void Daemon::failing_lookups(double now) {
  LookupTick t;
  t.now = now;
  // Only the first DNS slot is judged; without one the tick goes on with no zone and no samples.
  const auto dns = std::ranges::find_if(probes_.internet_slots(), [](const InstrumentSlot& s) { return s.kind() == bench::Kind::dns; });
  if (dns != probes_.internet_slots().end()) {
    t.zone = dns->instrument.target;
    for (const Sample& s : slot_samples(dns->series, lookups_window_s, now)) {
      // Samples from before watching began are dropped: at 200 with watching since 170, the 60 s
      // window shrinks to 170 to 200.
      if (const std::optional<double> since = away_.watching_since(); !since || s.at >= *since) t.samples.push_back(s);
    }
  }
  t.network = network_.identity().value_or("");
  // Lookups are judged against a network that otherwise works: a usable route and no outage on
  // either leg.
  t.legs_fine = probes_.route_usable() && probes_.route().has_value() && !legs_.local.outage() && !legs_.far.outage();
  t.resumed = watching_resumed(now);
  t.route = probes_.route();
  lookups_.step(store_, *deps_.checks, t);
}

void Daemon::close_dns_event(double at) { lookups_.close_event(store_, at); }

// ---- the reach check ----

bool Daemon::captive_portal() const { return reach_.captive; }

void Daemon::reset_reach_check() { reach_.reset(); }

void Daemon::reach_checks(double now) {
  bool answered = false;
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    const auto samples = slot_samples(slot.series, reach_window_s, now);
    // A sample without a round-trip time is a miss, so only real replies from the last 6 s count.
    answered = answered || std::ranges::any_of(samples, [](const Sample& s) { return s.rtt.has_value(); });
  }
  // Both lookup facts are refreshed before poll, start and decide, so these work with this tick's
  // values.
  reach_.answered_here = lookups_.answered_here(network_.identity().value_or(""));
  reach_.lookups_failing = lookups_.failing();
  reach_.poll(now);
  // With nothing answering, a portal cannot be told from an outage, so the finding is cleared and
  // the captive event closes below.
  if (!answered) {
    reach_.misses = 0;
    reach_.captive = false;
    reach_.captive_since.reset();
  } else if (!reach_.job && now >= reach_.due) {
    reach_.start(*deps_.checks, config_.speed_test_host, now);
    reach_.poll(now);
  } else {
    reach_.decide(now);
  }
  // The exchange empties the slot, so each address found is handed on once.
  if (auto fresh = std::exchange(reach_.fresh, std::nullopt)) take_public_addr(*fresh, now);

  if (!reach_.captive) {
    close_captive_event(now);
  } else if (!events_.captive_open() && watching_resumed(now)) {
    events_.open_captive(store_, reach_.captive_since.value_or(now));
  }
}

void OpenEvents::open_captive(store::Store& store, double at) {
  const std::string& detail = verdict::rules().captive.event;
  auto id = store.open_event(whole_seconds(at), EventKind::captive, Severity::warn, {}, detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "captive", id.error().text());
    return;
  }
  captive_ = *id;
  daemon_log()->warn("event open: {} {}", "captive", detail);
}

void Daemon::close_captive_event(double at) { events_.close_captive(store_, at); }

void OpenEvents::close_captive(store::Store& store, double at) {
  if (!captive_) return;
  const std::int64_t id = *std::exchange(captive_, std::nullopt);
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
      // Allows one second of clock difference: at 100, a sample stamped 100.8 is kept and one at
      // 101.2 is left out.
      if (s.at <= now + 1.0) samples.push_back(s);
    }
    out.push_back(partial::Destination::of(*group, slot.key(), slot.kind() == bench::Kind::http,
                                           !slot.instrument.observed, samples, now));
  }
  return out;
}

void Daemon::part_unreachable(double now) {
  // Asking also marks the pass as taken, so this must be called once per tick, before the costlier
  // work.
  if (!events_.part_pass_due(now)) return;
  const probe::FailWatch& fw = lookups_.fail_watch;
  // A run needs enough failures, spread over enough time, with the newest still recent; a short
  // burst or an old run does not count.
  const bool run_of_failures = fw.failures >= probe::FailWatch::min_failures && fw.first_failure &&
                               fw.newest_failure && *fw.newest_failure - *fw.first_failure >= probe::FailWatch::spread_s &&
                               now - *fw.newest_failure <= probe::FailWatch::quiet_s;
  // Failures that another finding already explains, such as a leg not ok, blocked probes or
  // failing lookups, make this pass unfit to judge part of the internet.
  const bool unfit = leg_state_word() != StateWord::ok || probes_.internet_blocked().has_value() || fw.reported ||
                     lookups_.failing() || run_of_failures;
  const double settled = away_.watching_since().value_or(0.0);
  for (const partial::PartChange& change :
       part_watch_.observe(network_.identity(), part_observations(now), now, settled, unfit, watching_resumed(now))) {
    if (const auto* opened = std::get_if<partial::Opened>(&change)) {
      events_.open_part(store_, opened->start, part_group_name(opened->kind));
    } else {
      close_part_event(false, std::get<partial::Closed>(change).end);
    }
  }
}

bool OpenEvents::part_pass_due(double now) {
  // The last test handles a clock set back: with the last pass at 500 and now 400, the difference
  // is -100, yet the pass is due.
  if (last_part_pass_ && now - *last_part_pass_ < part_pass_s && *last_part_pass_ <= now) return false;
  last_part_pass_ = now;
  return true;
}

void OpenEvents::open_part(store::Store& store, double start, std::string_view group) {
  if (part_) return;
  const std::string& detail = verdict::rules().part.event;
  auto id = store.open_event(whole_seconds(start), EventKind::part_unreachable, Severity::warn, {}, detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "part-unreachable", id.error().text());
    return;
  }
  // Keeps the start in whole seconds, as the row has it, so the clamp in close_part compares with
  // the stored start. The group name goes to the log only.
  part_ = OpenEvent{*id, static_cast<double>(whole_seconds(start))};
  daemon_log()->warn("event open: {} ({}) {}", "part-unreachable", group, detail);
}

void Daemon::close_part_event(bool withdraw, double at) { events_.close_part(store_, withdraw, at); }

void OpenEvents::close_part(store::Store& store, bool withdraw, double at) {
  if (!part_) return;
  const OpenEvent open = *std::exchange(part_, std::nullopt);
  const std::int64_t end = whole_seconds(std::max(at, open.opened));
  // Withdrawing also replaces the detail, so the row says that measuring stopped and not that the
  // trouble ended.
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
  // Events end at from and watching restarts at to, so the gap between them belongs to no event.
  close_network_events(from);
  away_.resume_watching(to);
  // Must come after the closing above, which hands minute_rows_ the VPN interval that is dropped
  // here.
  minute_rows_.forget_vpn();
}

void Daemon::close_network_events(double at) {
  // Runs before follow_.watching_ended because it reads the sighting and its start from follow_.
  close_vpn_event(at);
  events_.close_tether(store_, at);
  lookups_.clear(store_, at);
  close_captive_event(at);
  reach_.reset();
  // Withdrawn and not closed: the route did not come back, the daemon just stopped looking.
  events_.withdraw_no_route(store_, at);
  follow_.watching_ended();
  // The end comes from the part watch and can differ from at; close_part still keeps it from
  // falling before the start.
  if (const partial::LostSight lost = part_watch_.lost_sight(at); lost.was_open) close_part_event(true, lost.end);
  // Lets the first pass after watching resumes run without waiting out the old interval.
  events_.restart_part_pass();
}

void OpenEvents::withdraw_no_route(store::Store& store, double at) {
  if (!no_route_) return;
  const OpenEvent open = *std::exchange(no_route_, std::nullopt);
  const std::int64_t end = whole_seconds(std::max(at, open.opened));
  if (auto closed = store.close_event_with_detail(open.id, end,
                                                  withdrawn_detail(no_route_detail, Withdrawal::stopped_measuring));
      !closed) {
    daemon_log()->error("store: close {} interval: {}", "no-route", closed.error().text());
  }
}

}  // namespace tolvaran::agent
