// What the probes say about the path: refused sends, the legs and their outages, failing
// lookups, the reach check with its captive row, and part of the internet unreachable.
#include "tolvaran/agent/daemon/path_watch/path_watch.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {
namespace {

// Turns the probes' samples into verdicts about the path and records them through the view's store
// and events. The passes share four stateful watchers (`legs_`, `lookups_`, `reach_`,
// `part_watch_`) and the flag `refusals_as_lost_`. A step of the legs can reset the reach check,
// the reach check reads what the lookups last found, and the pass for unreachable parts weighs the
// state word and the lookups together. Each pass therefore judges by whatever the others left
// behind, so their order decides whether those facts are from this round or the one before.
constexpr double lookups_window_s = 60.0;
constexpr double reach_window_s = 6.0;

// A slot without a handle still yields an entry, marked as having no probe, so the caller can tell
// "nothing to send with" from "sending and not blocked".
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
  // Each series was appended as a block, so times interleave only after this sort: samples at 1
  // and 3 from one series and 2 from the next arrive as 1, 3, 2. Stable sorting keeps equal times
  // in series order.
  std::ranges::stable_sort(out, {}, &Sample::at);
  return out;
}

}  // namespace

// ---- refused sends ----

bool all_sends_refused(const ProbeSet& probes) {
  std::vector<SendState> instruments;
  for (const auto* slots : {&probes.internet_slots(), &probes.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) instruments.push_back(send_state(slot.handle, slot.instrument.observed));
  }
  return all_sends_refused(send_state(probes.router_probe(), false), instruments);
}

std::vector<BlockedProbe> blocked_probes(const ProbeSet& probes) {
  std::vector<const probe::ProbeHandle*> handles;
  // Missing probes go in as null rather than being skipped, so the router keeps the first place
  // and the slots follow in their own order.
  handles.push_back(probes.router_probe() ? &*probes.router_probe() : nullptr);
  for (const auto* slots : {&probes.internet_slots(), &probes.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) handles.push_back(slot.handle ? &*slot.handle : nullptr);
  }
  return blocked_probes(handles);
}

void PathWatch::refused_sends(PathView& view) {
  const ProbeSet& probes = view.probes();
  // On Wi-Fi (the link watch sees it associated) refusals mean no network rather than a block.
  const bool flag = all_sends_refused(probes) && view.wifi_associated();
  // Only the log lines depend on a change of the flag; handing it to the probes below happens on
  // every pass.
  if (flag != refusals_as_lost_) {
    refusals_as_lost_ = flag;
    if (flag) {
      daemon_log()->info("no network with the Wi-Fi associated: refused sends count as lost probes until something gets out");
    } else {
      daemon_log()->info("refused sends are refusals again");
    }
  }
  auto follow = [&](const std::optional<probe::ProbeHandle>& handle) {
    if (handle) handle->control().set_refusals_count_as_lost(refusals_as_lost_);
  };
  // Runs even when the flag is unchanged, so a probe created since the last pass picks up the
  // current setting. The paired probe follows too, though it has no say in `all_sends_refused`.
  follow(probes.router_probe());
  follow(probes.paired_probe());
  for (const auto* slots : {&probes.internet_slots(), &probes.edge_slots()}) {
    for (const InstrumentSlot& slot : *slots) follow(slot.handle);
  }
}

// ---- the state word ----

StateWord PathWatch::state_word(const ProbeSet& probes, bool paused, bool wifi_associated) const {
  StateFacts f;
  f.paused = paused;
  f.route_usable = probes.route_usable();
  f.has_route = probes.route().has_value();
  // Worked out afresh here, whereas the next fact is the flag stored by the last `refused_sends`;
  // between passes the two can differ.
  f.all_sends_refused = all_sends_refused(probes);
  f.refusals_as_lost = refusals_as_lost_;
  f.captive = reach_.captive;
  f.wifi_associated = wifi_associated;
  return leg_state_word(f, legs_);
}

// ---- legs ----

void PathWatch::legs_and_outages(PathView& view, double now) {
  const ProbeSet& probes = view.probes();
  // Only slots active on the bench supply samples for the internet leg. The reply checks further
  // down look at all slots, so a reply on an unseated one still counts as a sign of life.
  const std::vector<std::string> seated = probes.bench().active_keys();
  std::vector<const probe::SeriesRef*> seated_series;
  for (const InstrumentSlot& slot : probes.internet_slots()) {
    if (std::ranges::find(seated, slot.key()) != seated.end()) seated_series.push_back(&slot.series);
  }

  LegReading r;
  r.now = now;
  r.awake = view.awake_now();
  r.router = slot_samples(probes.router_series(), leg_window_s, now);
  r.internet = merged(seated_series, leg_window_s, now);
  r.any_reply = [&probes](double from, double to) {
    return any_reply_between(probes.internet_slots(), from, to) || any_reply_between(probes.edge_slots(), from, to);
  };
  // Narrower than `any_reply`: edge replies are left out, so the leg step can tell a reply from
  // the internet from one that came only from the edge.
  r.internet_reply = [&probes](double from, double to) { return any_reply_between(probes.internet_slots(), from, to); };
  r.router_blocked = probes.router_blocked();
  bool any_probe = false;
  // Starts true, so `any_probe` has to guard it: with no probe of our own, nothing would ever turn
  // it false and the leg would read as blocked. With two own probes, one blocked and one not, the
  // result is false.
  bool all_blocked = true;
  for (const InstrumentSlot& slot : probes.internet_slots()) {
    // Observed instruments and slots without a handle have no say in whether our own sends are
    // blocked.
    if (slot.instrument.observed || !slot.handle) continue;
    any_probe = true;
    all_blocked = all_blocked && slot.handle->control().blocked().has_value();
  }
  r.internet_blocked = any_probe && all_blocked;
  r.resumed = view.watching_resumed(now);
  // When the step returns true, the reach check starts over instead of carrying its findings
  // across that change.
  if (legs_.step(view.store(), r)) reach_.reset();
}

// ---- failing lookups ----

void PathWatch::failing_lookups(PathView& view, double now) {
  const ProbeSet& probes = view.probes();
  LookupTick t;
  t.now = now;
  // Only the first DNS slot is judged. Without one, the tick still goes to `step`, with no samples
  // in it.
  const auto dns =
      std::ranges::find_if(probes.internet_slots(), [](const InstrumentSlot& s) { return s.kind() == bench::Kind::dns; });
  if (dns != probes.internet_slots().end()) {
    t.zone = dns->instrument.target;
    const std::optional<double> since = view.watching_since();
    for (const Sample& s : slot_samples(dns->series, lookups_window_s, now)) {
      // Samples from before watching began are dropped even if the window covers them. With now at
      // 100 and watching since 70, the window reaches back to 40, yet a sample at 55 is left out
      // and one at 70 is kept.
      if (!since || s.at >= *since) t.samples.push_back(s);
    }
  }
  t.network = view.network().value_or("");
  // True only with a usable route in place and no outage, so failed lookups can be told apart from
  // a path that is down as a whole.
  t.legs_fine = probes.route_usable() && probes.route().has_value() && !outage();
  t.resumed = view.watching_resumed(now);
  t.route = probes.route();
  lookups_.step(view.store(), view.checks(), t);
}

// ---- the reach check ----

void PathWatch::reach_checks(PathView& view, double now) {
  bool answered = false;
  for (const InstrumentSlot& slot : view.probes().internet_slots()) {
    const auto samples = slot_samples(slot.series, reach_window_s, now);
    // One reply on any internet slot within the window is enough; a sample without a round trip
    // time does not count.
    answered = answered || std::ranges::any_of(samples, [](const Sample& s) { return s.rtt.has_value(); });
  }
  // Both facts are set before `poll`, `start` and `decide`, so those work with this pass's values.
  reach_.answered_here = lookups_.answered_here(view.network().value_or(""));
  reach_.lookups_failing = lookups_.failing();
  reach_.poll(now);
  // With no replies at all there is nothing to call captive, so the misses and the verdict are
  // cleared, and the captive row is closed further down.
  if (!answered) {
    reach_.misses = 0;
    reach_.captive = false;
    reach_.captive_since.reset();
  } else if (!reach_.job && now >= reach_.due) {
    reach_.start(view.checks(), view.speed_test_host(), now);
    reach_.poll(now);
  } else {
    reach_.decide(now);
  }
  // The exchange empties `fresh`, so each address read is passed on once.
  if (auto fresh = std::exchange(reach_.fresh, std::nullopt)) view.public_addr_read(*fresh, now);

  if (!reach_.captive) {
    close_captive(view, now);
  } else if (!view.events().captive_open() && view.watching_resumed(now)) {
    // The row starts when the captive state was first seen, not when it is opened. If watching has
    // not resumed yet, a later pass opens it with that same earlier start.
    view.events().open_captive(view.store(), reach_.captive_since.value_or(now));
  }
}

void PathWatch::close_captive(PathView& view, double at) { view.events().close_captive(view.store(), at); }

// ---- part of the internet unreachable ----

std::vector<partial::Destination> part_observations(const ProbeSet& probes, double now) {
  std::vector<partial::Destination> out;
  for (const InstrumentSlot& slot : probes.internet_slots()) {
    const auto group = partial::group_of(slot.key(), slot.kind(), slot.instrument.target);
    if (!group) continue;
    std::vector<Sample> samples;
    for (const Sample& s : slot.series->samples()) {
      // Samples up to one second ahead of `now` are accepted: at 100, one at 100.8 stays and one
      // at 101.5 goes. There is no lower limit here.
      if (s.at <= now + 1.0) samples.push_back(s);
    }
    out.push_back(partial::Destination::of(*group, slot.key(), slot.kind() == bench::Kind::http,
                                           !slot.instrument.observed, samples, now));
  }
  return out;
}

void PathWatch::part_unreachable(PathView& view, double now) {
  // Checked first, because gathering the observations below walks the whole history of every slot.
  if (!view.events().part_pass_due(now)) return;
  const ProbeSet& probes = view.probes();
  const probe::FailWatch& fw = lookups_.fail_watch;
  // A run of failures counts once it is long enough, spread over enough time and still recent,
  // which can be before the lookup watch reports it. The tests for both times come before they are
  // dereferenced.
  const bool run_of_failures = fw.failures >= probe::FailWatch::min_failures && fw.first_failure &&
                               fw.newest_failure && *fw.newest_failure - *fw.first_failure >= probe::FailWatch::spread_s &&
                               now - *fw.newest_failure <= probe::FailWatch::quiet_s;
  // Any trouble that could explain silent destinations by itself makes the pass unfit. `observe`
  // is still called and is told so.
  const bool unfit = state_word(probes, view.paused(), view.wifi_associated()) != StateWord::ok ||
                     probes.internet_blocked().has_value() || fw.reported || lookups_.failing() || run_of_failures;
  const double settled = view.watching_since().value_or(0.0);
  for (const partial::PartChange& change : part_watch_.observe(view.network(), part_observations(probes, now), now,
                                                               settled, unfit, view.watching_resumed(now))) {
    if (const auto* opened = std::get_if<partial::Opened>(&change)) {
      view.events().open_part(view.store(), opened->start, part_group_name(opened->kind));
    } else {
      close_part(view, false, std::get<partial::Closed>(change).end);
    }
  }
}

void PathWatch::close_part(PathView& view, bool withdraw, double at) {
  view.events().close_part(view.store(), withdraw, at);
}

// ---- when watching ends ----

void PathWatch::end_watching(PathView& view, double at) {
  lookups_.clear(view.store(), at);
  close_captive(view, at);
  reach_.reset();
  // An open part is withdrawn here, unlike the ordinary close in `part_unreachable`, because
  // watching stopped before its end was seen.
  if (const partial::LostSight lost = part_watch_.lost_sight(at); lost.was_open) close_part(view, true, lost.end);
}

void PathWatch::shift_wall(const WallShift& shift) {
  // Stored wall times move with the clock, so that later comparisons with `now` keep their true
  // distances.
  shift(legs_.router_returned);
  reach_.shift_wall(shift);
  lookups_.shift_wall(shift);
}

}  // namespace tolvaran::agent
