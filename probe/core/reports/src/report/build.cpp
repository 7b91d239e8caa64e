/*
 * Turns the minutes, tests and events gathered for a time window into a finished report with one
 * fault and the sentences that explain it. `build` filters and sorts the rows, has the figures
 * computed from them, and passes those to `classify`, which picks the fault. The fault selects a
 * set of words, and `fill_context` and `conditions_of` supply the figures that fill them and the
 * flags that decide which lines are used. The sentences share one `FillContext`, whose
 * `past_router` flag gathers up as they are filled, so their order matters: customer, headline and
 * evidence come before the caveats that depend on it.
 */
#include "tolvaran/core/report/build.hpp"

#include <algorithm>
#include <array>
#include <compare>

#include <fmt/format.h>

#include "tolvaran/model/builtin.hpp"

namespace tolvaran::reportfile {

namespace {

constexpr std::string_view log_target = "tolvaran_core::reportfile";
// Spans beyond this number are only counted, not spelled out, in `fmt_times`.
constexpr std::size_t listed_times = 5;

// Sort rank for `below_good`: the lowest comes first, so the worst verdicts lead.
int severity(apps::Level level) {
  switch (level) {
    case apps::Level::bad: return 0;
    case apps::Level::at_risk: return 1;
    case apps::Level::good: break;
  }
  return 2;
}

// Keeps the count under one name both as text and as a number; latencies, durations and times go
// in as text alone.
void put_count(FillContext& c, const std::string& name, std::uint64_t n) {
  c.texts[name] = std::to_string(n);
  c.numbers[name] = static_cast<double>(n);
}

// An absent percentile adds no key, rather than a zero, so a sentence that needs it counts as
// missing a figure instead of stating a false one.
void put_latency(FillContext& c, const std::string& leg, const std::optional<LegLatency>& l) {
  if (!l) return;
  if (l->p50) c.texts[leg + "_p50"] = fmt_ms(*l->p50);
  if (l->p95) c.texts[leg + "_p95"] = fmt_ms(*l->p95);
}

// Count and duration are set even when there was no outage, so the caller of a sentence has to
// check the count; only the times are left out when there are no spans.
void put_outage(FillContext& c, const std::string& leg, const OutageFigure& o, std::span<const Span> spans,
                std::int32_t tz_offset_s) {
  put_count(c, leg + "_count", o.count);
  c.texts[leg + "_duration"] = fmt_duration(o.seconds);
  if (auto times = fmt_times(spans, tz_offset_s)) c.texts[leg + "_times"] = std::move(*times);
}

// The figure maps the sentences are filled from.
FillContext fill_context(const Words& words, const FigureSet& set, std::optional<platform::IfaceKind> link,
                         std::int32_t tz_offset_s) {
  FillContext c;
  // Only the address is kept, so the word table must outlive the returned context.
  c.words = &words;
  const Figures& f = set.figures;
  const MinuteCounts& m = f.minutes;
  put_count(c, "window", m.window);
  put_count(c, "measured", m.measured);
  put_count(c, "read", m.read);
  put_count(c, "other", m.other_networks);
  // Guarded because a negative difference would become a huge count in the unsigned parameter: 60
  // window minutes with 55 measured give 5, and more measured than window gives 0.
  put_count(c, "gaps", m.window > m.measured ? m.window - m.measured : 0);
  put_count(c, "tether", m.tether);
  put_count(c, "vpn", m.vpn);
  put_count(c, "captive", m.captive);
  put_count(c, "blocked", m.blocked);
  put_latency(c, "local", f.latency.local);
  put_latency(c, "wan", f.latency.wan);
  put_latency(c, "isp", f.latency.isp);
  put_latency(c, "beyond", f.latency.beyond);
  if (f.loss_pct.local) c.texts["local_loss"] = apps::fixed(*f.loss_pct.local, 1);
  if (f.loss_pct.internet) c.texts["internet_loss"] = apps::fixed(*f.loss_pct.internet, 1);
  if (f.wifi) {
    put_count(c, "wifi_minutes", f.wifi->minutes);
    put_count(c, "weak", f.wifi->weak);
    put_count(c, "fair", f.wifi->fair);
    put_count(c, "drops", f.wifi->drops);
    put_count(c, "roams", f.wifi->roams);
    put_count(c, "band_24", f.wifi->band_24);
    if (f.wifi->rssi_p50) c.texts["rssi_p50"] = fmt_dbm(*f.wifi->rssi_p50);
  }
  put_outage(c, "router", f.outages.router, set.router_spans, tz_offset_s);
  put_outage(c, "wan", f.outages.wan, set.wan_spans, tz_offset_s);
  if (set.split && f.outages.isp) put_outage(c, "isp", *f.outages.isp, set.isp_spans, tz_offset_s);
  if (set.split && f.outages.beyond) put_outage(c, "beyond", *f.outages.beyond, set.beyond_spans, tz_offset_s);
  if (f.speed) {
    put_count(c, "checks", f.speed->checks);
    if (f.speed->down_mbps) c.texts["down"] = apps::fixed(*f.speed->down_mbps, 0);
    if (f.speed->up_mbps) c.texts["up"] = apps::fixed(*f.speed->up_mbps, 0);
  }
  // An unknown link is an empty optional, which compares unequal to Wi-Fi and so takes the general
  // name.
  c.texts["local_name"] = link == platform::IfaceKind::wifi ? "Wi-Fi" : "Home network";
  return c;
}

// Names the facts that a line's `when` can ask for. It needs the classification as well as the
// figures, because some flags depend on which fault was chosen.
Conditions conditions_of(const Figures& f, std::optional<platform::IfaceKind> link, const Classification& k) {
  const std::optional<WifiFigures>& w = f.wifi;
  const MinuteCounts& m = f.minutes;
  Conditions c;
  c["always"] = true;
  c["wifi"] = link == platform::IfaceKind::wifi;
  c["wired"] = link == platform::IfaceKind::ethernet;
  c["signal_weak"] = w && w->weak > 0;
  // Requires a signal figure, so Wi-Fi minutes without one count as neither weak nor fine.
  c["signal_ok"] = w && w->rssi_p50 && w->weak == 0;
  c["drops"] = w && w->drops > 0;
  c["roams"] = w && w->roams > 0;
  c["band_24"] = w && w->band_24 > 0;
  // Widened before adding, so that the sum of two narrower counts cannot wrap round to zero.
  c["drops_or_roams"] = w && static_cast<std::uint64_t>(w->drops) + w->roams > 0;
  c["outages"] = k.outages;
  c["slow"] = k.slow;
  c["wan"] = f.latency.wan.has_value();
  c["no_wan"] = !f.latency.wan.has_value();
  c["local"] = f.latency.local.has_value();
  c["isp_split"] = f.latency.isp.has_value() && f.latency.beyond.has_value();
  c["speed"] = f.speed.has_value();
  c["apps_below"] =
      std::any_of(f.apps.begin(), f.apps.end(), [](const apps::Verdict& v) { return v.level != apps::Level::good; });
  c["other_networks"] = m.other_networks > 0;
  c["gaps"] = m.window > m.measured;
  c["captive"] = m.captive > 0;
  // These three mark a side condition only. When the tether, VPN or block is itself the fault, the
  // main sentences already speak of it, so the flag stays false.
  c["tether_part"] = m.tether > 0 && k.fault != Fault::phone;
  c["vpn_part"] = m.vpn > 0 && k.fault != Fault::tunnel;
  c["blocked_part"] = m.blocked > 0 && k.fault != Fault::machine;
  // A starting value; `build` sets it just before the caveats, once it is known whether a sentence
  // spoke past the router.
  c["no_edge"] = false;
  return c;
}

// The evidence lines of a fault, at most the rules' number; a line missing a figure is dropped
// and neither counts nor speaks past the router.
std::vector<std::string> evidence_of(const Words& words, const FaultWords& fault, const Conditions& conditions,
                                     const FigureSet& set, std::span<const apps::Verdict* const> below,
                                     FillContext& context) {
  const std::size_t limit = words.rules.evidence_max;
  const Outages& outages = set.figures.outages;
  std::vector<std::string> out;
  auto add = [&](const Line& line) {
    Filled filled = fill(line.text, context);
    if (filled.missing) return;
    context.past_router = context.past_router || filled.past_router;
    out.push_back(std::move(filled.text));
  };
  for (const std::string& key : fault.evidence) {
    if (out.size() >= limit) break;
    const auto it = words.evidence.find(key);
    // A key without an entry in the word table is skipped, and so is a line whose condition name
    // is unknown: both count as not held rather than as errors.
    if (it == words.evidence.end()) continue;
    const Line& line = it->second;
    if (line.when) {
      const auto held = conditions.find(*line.when);
      if (held == conditions.end() || !held->second) continue;
    }
    // The outage texts exist even at a count of zero, so a missing figure would not hold these
    // lines back; the count has to be tested here. An unknown name with this prefix is never used.
    if (key.starts_with("outages_")) {
      const bool had = key == "outages_router"   ? outages.router.count > 0
                       : key == "outages_wan"    ? outages.wan.count > 0
                       : key == "outages_isp"    ? set.split && outages.isp && outages.isp->count > 0
                       : key == "outages_beyond" ? set.split && outages.beyond && outages.beyond->count > 0
                                                 : false;
      if (had) add(line);
    } else if (key == "apps_below") {
      // One line of the table is filled once per app, worst first. The limit is checked again
      // inside the loop: with a limit of 4 and two lines already out, only two apps are listed.
      for (const apps::Verdict* v : below) {
        if (out.size() >= limit) break;
        context.texts["app_sentence"] = v->name + ": " + v->sentence;
        add(line);
      }
      // Removed so that a later line cannot pick up the last app's sentence.
      context.texts.erase("app_sentence");
    } else {
      add(line);
    }
  }
  return out;
}

}  // namespace

// The pointers lead into the caller's verdicts, which must stay in place while the result is used.
std::vector<const apps::Verdict*> below_good(std::span<const apps::Verdict> verdicts) {
  std::vector<const apps::Verdict*> out;
  for (const apps::Verdict& v : verdicts) {
    if (v.level != apps::Level::good) out.push_back(&v);
  }
  std::stable_sort(out.begin(), out.end(), [](const apps::Verdict* a, const apps::Verdict* b) {
    if (severity(a->level) != severity(b->level)) return severity(a->level) < severity(b->level);
    // Less headroom comes first within a level. `std::strong_order` also places NaN consistently,
    // where a plain `<` would break the ordering that the sort requires; full ties keep their
    // given order.
    return std::strong_order(a->headroom, b->headroom) < 0;
  });
  return out;
}

// Both lists are merged first so that time covered twice within one list counts once: 0–60 and
// 30–90 against 40–120 give 50 seconds, not 20 + 50. Every pair is then compared, and spans that
// only touch add nothing.
std::int64_t overlap_seconds(std::vector<Span> a, std::vector<Span> b) {
  const std::vector<Span> ma = merge_spans(std::move(a));
  const std::vector<Span> mb = merge_spans(std::move(b));
  std::int64_t total = 0;
  for (const Span& x : ma) {
    for (const Span& y : mb) {
      const std::int64_t start = std::max(x.start, y.start);
      const std::int64_t end = std::min(x.end, y.end);
      if (end > start) total += end - start;
    }
  }
  return total;
}

// Gives none for no spans, which lets `put_outage` leave the key out.
std::optional<std::string> fmt_times(std::span<const Span> spans, std::int32_t tz_offset_s) {
  if (spans.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < spans.size() && i < listed_times; ++i) {
    if (i > 0) out += ", ";
    const std::string start = clock(spans[i].start, tz_offset_s);
    const std::string end = clock(spans[i].end, tz_offset_s);
    out += start;
    // When both ends read the same on the clock, the time is given once instead of as a range.
    if (end != start) out += "\u2013" + end;
  }
  // Seven spans give five times and " and 2 more".
  if (spans.size() > listed_times) out += fmt::format(" and {} more", spans.size() - listed_times);
  return out;
}

// A cascade in which the first match wins: too little data, then an unusual connection, then
// outages from the nearest leg outwards, then slow apps. Moving a step changes the fault whenever
// two of them apply.
Classification classify(const ClassifyInputs& in, const Rules& rules) {
  const MinuteCounts& m = in.minutes;
  const double read = static_cast<double>(m.read);
  // Both floors must be met. With a minimum of 10 minutes and a share of 0.5, 25 minutes read out
  // of 60 pass the first but fail the second, as 30 are needed.
  if (m.read < rules.min_measured_minutes || read < static_cast<double>(m.window) * rules.min_measured_share) {
    return {Fault::unknown, false, false};
  }
  // The share is taken of the minutes read, not of the window: a share of 0.5 with 40 read needs
  // 20. With nothing read this would be 0 and a count of 0 would reach it, so the check above has
  // to come first.
  const double context = read * rules.context_share;
  if (static_cast<double>(m.tether) >= context) return {Fault::phone, false, false};
  if (static_cast<double>(m.vpn) >= context) return {Fault::tunnel, false, false};
  if (static_cast<double>(m.blocked) >= context) return {Fault::machine, false, false};

  const Outages& o = in.outages;
  if (o.router.seconds >= rules.outage_min_s) {
    const std::int64_t together = overlap_seconds({in.drop_spans.begin(), in.drop_spans.end()},
                                                  {in.router_spans.begin(), in.router_spans.end()});
    // At least half of the router's outage time the computer's own Wi-Fi was down (the overlap
    // lies inside the window, so doubling it cannot overflow).
    const bool wifi = !(2 * together < o.router.seconds);
    // For a router outage of 200 seconds, 100 shared seconds give `home_wifi` and 99 give
    // `router`.
    return {wifi ? Fault::home_wifi : Fault::router, true, false};
  }
  if (in.split && o.isp && o.isp->seconds >= rules.outage_min_s) return {Fault::isp, true, false};
  if (in.split && o.beyond && o.beyond->seconds >= rules.outage_min_s) return {Fault::beyond_isp, true, false};
  // Also catches outages that cannot be placed on either side of the edge, because there is no
  // split or neither part reaches the minimum alone.
  if (o.wan.seconds >= rules.outage_min_s) return {Fault::past_router, true, false};

  if (in.below_good.empty()) return {Fault::none, false, false};

  // Indexed by the numeric value of `apps::Leg`, and cast back from the index below, so the
  // enumerators must stay 0, 1 and 2 in this order. Verdicts without a blame do not vote.
  std::array<std::size_t, 3> counts{};  // local, isp, beyond
  for (const apps::Verdict* v : in.below_good) {
    if (v->blame) ++counts[static_cast<std::size_t>(*v->blame)];
  }
  const std::size_t most = *std::max_element(counts.begin(), counts.end());
  const auto tops = std::count(counts.begin(), counts.end(), most);
  // Only a single clear leader names a leg: counts of 1, 3, 0 give `isp`, while 2, 2, 0 or no
  // votes at all give `spread`.
  if (most == 0 || tops != 1) return {Fault::spread, false, true};
  const auto leg = static_cast<apps::Leg>(std::find(counts.begin(), counts.end(), most) - counts.begin());
  switch (leg) {
    case apps::Leg::local:
      return {in.link == platform::IfaceKind::wifi ? Fault::home_wifi : Fault::home_network, false, true};
    case apps::Leg::isp:
      return {Fault::isp, false, true};
    case apps::Leg::beyond:
      break;
  }
  // Past the edge only when the minutes that decided the first such verdict saw the edge: the
  // measured basis has an ISP figure exactly when some of its minutes carried the split.
  for (const apps::Verdict* v : in.below_good) {
    if (v->blame != apps::Leg::beyond) continue;
    // Without a split or the measured figures, the fault stays at the more cautious `past_router`.
    const bool seen = in.split && in.measured != nullptr && in.measured->of(v->basis).isp_ms.has_value();
    return {seen ? Fault::beyond_isp : Fault::past_router, false, true};
  }
  return {Fault::past_router, false, true};
}

Report build(const Gathered& g) {
  const Words& words = reportfile::words();
  Report r;
  r.id = g.id;
  r.exported_at = g.exported_at;
  r.tz_offset_s = g.tz_offset_s;
  r.window = Window::of(g.exported_at, g.hours);
  r.agent = g.agent;
  r.platform = g.platform;
  if (g.enrolment) r.enrolment = Enrolment{*g.enrolment};
  r.support = g.support;
  r.now = g.now;
  const Window& w = r.window;

  // The window's rows, one a minute (the first of equal times), tests and events, in time order,
  // without the LAN gateway's address.
  for (const MinuteRow& m : g.minutes) {
    // The window is half open: a row exactly at `from` is in, one exactly at `to` is out.
    if (w.from <= m.ts && m.ts < w.to) r.minutes.push_back(without_gateway(m));
  }
  std::stable_sort(r.minutes.begin(), r.minutes.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  // `std::unique` drops only neighbours and keeps the first of them, so it relies on the stable
  // sort just before to keep the row gathered first.
  r.minutes.erase(std::unique(r.minutes.begin(), r.minutes.end(), [](const auto& a, const auto& b) { return a.ts == b.ts; }),
                  r.minutes.end());
  for (const TestRecord& t : g.tests) {
    if (w.from <= t.ts && t.ts < w.to) r.tests.push_back(without_gateway(t));
  }
  std::stable_sort(r.tests.begin(), r.tests.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  for (const ReportEvent& e : g.events) {
    // Kept when any part touches the window, not only when it starts there; an event without an
    // end counts as still running.
    if (e.ts < w.to && (!e.ended_ts || *e.ended_ts >= w.from)) r.events.push_back(e);
  }
  std::stable_sort(r.events.begin(), r.events.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });

  r.networks = networks_of(r.minutes, g.public_minutes, w);
  // Points into `r.networks`, which must not be changed while it is in use. The first entry stands
  // for the whole report and supplies the link.
  const NetworkEntry* network = r.networks.empty() ? nullptr : &r.networks.front();
  if (network != nullptr) r.summary.network = network->id;
  const std::optional<platform::IfaceKind> link =
      network != nullptr ? network->link.known() : std::optional<platform::IfaceKind>();

  FigureSet set = compute_figures(r.minutes, r.events, r.tests, network, w, words.rules);
  // These point into `set.figures.apps`, which is why the figures are moved into the summary only
  // after the evidence has been written.
  const std::vector<const apps::Verdict*> below = below_good(set.figures.apps);
  const Classification k = classify(ClassifyInputs{set.figures.minutes, set.figures.outages, set.router_spans,
                                                   set.drop_spans, set.split, link, below, &set.measured},
                                    words.rules);

  Conditions conditions = conditions_of(set.figures, link, k);
  const auto entry = words.faults.find(std::string(fault_words.word(k.fault)));
  // The entry is dereferenced straight afterwards, so this call must not return.
  if (entry == words.faults.end()) builtin::stop(log_target, "report-words.json has words for every fault");
  const FaultWords& fault = entry->second;

  FillContext context = fill_context(words, set, link, g.tz_offset_s);
  // Starts true only when the fault itself is `past_router`; the sentences filled below can then
  // turn it on but not off.
  context.past_router = k.fault == Fault::past_router;
  Summary& s = r.summary;
  s.fault = k.fault;
  Filled customer = fill(fault.customer, context);
  context.past_router = context.past_router || customer.past_router;
  s.customer = std::move(customer.text);
  Filled headline = fill(k.slow && fault.headline_slow ? *fault.headline_slow : fault.headline, context);
  context.past_router = context.past_router || headline.past_router;
  s.headline = std::move(headline.text);
  s.evidence = evidence_of(words, fault, conditions, set, below, context);
  s.check = say(fault.check, conditions, context);
  s.ask = say(fault.ask, conditions, context);
  // Set this late because customer, headline and evidence may each have raised the flag. It holds
  // when something spoke past the router although no split was there to tell the two sides of the
  // edge apart.
  conditions["no_edge"] = !set.split && context.past_router;
  s.caveats = say(words.caveats, conditions, context);
  s.figures = std::move(set.figures);

  r.recent = recent_of(g.recent, w);
  return r;
}

}  // namespace tolvaran::reportfile
