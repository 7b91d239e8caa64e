// The minute step (the row of the minute's span of samples, stored and queued in one store call),
// the own-traffic step, and the current network and link records.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/probe/dns.hpp"
#include "tolvaran/core/probe/tcp.hpp"
#include "tolvaran/core/record/fingerprint.hpp"
#include "tolvaran/core/record/wifi.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/merged.hpp"

namespace tolvaran::agent {
namespace {

// Builds and stores one row for each minute step and keeps the daemon's own-traffic state.
// minute_row takes a span of samples that ends a settling time before now, adds the network, link,
// VPN and blocked-probe facts, and hands it all to MinuteRow::build. The state that outlives a row
// sits in minute_rows_, which is updated along the way and once more after the row is stored.
// own_traffic is a separate step that samples the route's counters and publishes whether the line
// is loaded.
constexpr double minute_period = MinuteWindow::minute_s;
constexpr double load_window_s = 300.0;
constexpr double check_kept_s = 180.0;

// Room for the probe thread to record a fate it has just learnt, and for a late tick.
constexpr double settle_margin_s = 1.0;

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// ---- the minute's span ----

// An echo is known lost only when it expires; a TCP attempt is stamped with its start and
// recorded when it ends, after at most its name lookup and its connect; a DNS round at its
// deadline. The other kinds end sooner.
double minute_settle_s(double interval) {
  // The slowest kind of probe sets the wait, plus the margin. If echoes expired after 4 s, TCP
  // could take 13 s and DNS 5 s, the span would end 14 s before now. A shorter wait would miss
  // fates not yet recorded, and the next span begins too late to pick them up.
  const double tcp = seconds_of(probe::tcp::lookup_limit + probe::tcp::connect_timeout);
  const double dns = seconds_of(probe::dns::deadline);
  return std::max({probe::echo_expiry_s(interval), tcp, dns}) + settle_margin_s;
}

std::vector<Sample> span_samples(const probe::SeriesRef& series, const SampleSpan& span) {
  if (!series) return {};
  return series->between(span.from, span.to);
}

// ---- own traffic ----

void Daemon::own_traffic(double now) {
  std::optional<platform::Counters> counters;
  // With no route the counters stay empty, which makes traffic_step clear its state, so figures
  // from different interfaces are not compared across the gap.
  if (probes_.route()) counters = deps_.machine->counters(*probes_.route());
  minute_rows_.traffic_step(counters, now, speed_check_running(), speed_.load_floor());
  // Published after the step so that it reflects the sample just taken.
  probes_.load_phase()->store(minute_rows_.traffic().loaded ? 1 : 0);
}

// ---- the network and the link ----

std::optional<wire::Network> Daemon::network_record() const {
  // Without a gateway there is nothing to identify the network by, so there is no record, and
  // callers must cope with that.
  if (!probes_.route() || !probes_.route()->gateway) return std::nullopt;
  std::optional<std::string> mac;
  // The kept address is preferred and the machine is asked only when there is none. An unusable
  // reading is dropped, leaving mac empty for the fingerprint.
  if (auto kept = network_.usable_mac(*probes_.route())) {
    mac = std::move(kept);
  } else if (auto read = deps_.machine->gateway_mac(*probes_.route()); read && platform::usable_mac(*read)) {
    mac = read;
  }
  std::optional<std::string> fp = network_.identity_of(*probes_.route());
  // An identity already held for the route wins over a freshly computed fingerprint; if neither
  // exists, there is no record.
  if (!fp) fp = network_fingerprint(*probes_.route(), mac);
  if (!fp) return std::nullopt;
  wire::Network network;
  // The public address is looked up by the resolved fingerprint, so this line must come first.
  network.fingerprint = network_.resolve(*fp);
  network.kind = fingerprint::network_kind(probes_.route()->gateway->text());
  network.public_addr = network_.public_addr_of(network.fingerprint);
  return network;
}

wire::Link Daemon::link_record() const {
  if (!probes_.route()) return wire::Link::of_kind(platform::IfaceKind::other);
  if (probes_.route()->kind == platform::IfaceKind::wifi) return wifi::link_of(wifi_.reading());
  return wire::Link::of_kind(probes_.route()->kind);
}

// ---- the minute ----

void Daemon::minute_row(double now) {
  if (!schedule_.take(&Cadences::minute, now, minute_period)) return;
  // The window moves on before the pause check, so the first row after a pause does not reach back
  // across it.
  const SampleSpan span =
      minute_window_.step(now, minute_settle_s(static_cast<double>(probes_.plan().probe_interval_ms) / 1000.0));
  if (schedule_.paused()) return;

  const std::vector<std::string> seated_keys = probes_.bench().active_keys();
  // An internet slot counts towards the row only if the bench currently seats it; the others are
  // skipped below.
  auto is_seated = [&](const InstrumentSlot& s) { return std::ranges::find(seated_keys, s.key()) != seated_keys.end(); };

  MinuteInputs in;
  in.now = now;
  in.local_samples = span_samples(probes_.router_series(), span);
  if (probes_.paired_probe()) {
    in.pairs = span_samples(probes_.pair_series(), span);
    in.lost_pairs = span_samples(probes_.router_lost_series(), span);
  }
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    if (!is_seated(slot)) continue;
    // These three lists grow together, so the same index means the same instrument in each. A slot
    // must be added to all of them or none.
    in.internet_samples.push_back(span_samples(slot.series, span));
    in.load_samples.push_back(slot_samples(slot.series, load_window_s, now));
    in.instruments.push_back(slot.key());
  }
  // Runs before the check for empty samples, so the figures are refreshed even on a minute that
  // stores no row.
  minute_rows_.internet_figures(merged::merged_stats(in.internet_samples), now);

  if (edge_leg_usable()) {
    for (const InstrumentSlot& slot : probes_.edge_slots()) in.edge_samples.push_back(span_samples(slot.series, span));
  }
  in.icmp_samples = span_samples(probes_.first_icmp_series(), span);
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    // Observed slots are reported apart from the seated ones, and whether the bench seats them is
    // not asked here.
    if (!slot.instrument.observed) continue;
    ObservedSamples seen{slot.key(), span_samples(slot.series, span), {}};
    if (slot.phases) {
      seen.phases = {{"connect", span_samples(slot.phases->connect, span)},
                     {"tls", span_samples(slot.phases->tls, span)},
                     {"wait", span_samples(slot.phases->first_byte, span)}};
    }
    in.observed.push_back(std::move(seen));
  }

  in.network = network_record();
  // A tethered network counts as metered even when the platform does not say so.
  in.metered = (probes_.route() && deps_.machine->metered() == platform::Metered::yes) ||
               (in.network && in.network->kind == wire::NetworkKind::tether);
  minute_rows_.set_metered(in.metered);

  in.check_windows = speed_.windows(now, check_kept_s);

  minute_rows_.take_traffic(in);
  in.link = link_record();
  const std::optional<platform::Route>& route = probes_.route();
  const bool on_wifi = route && route->kind == platform::IfaceKind::wifi;
  // Must follow link_record, because the station step receives in.link by reference to complete
  // it. Off Wi-Fi the machine is not asked for a station.
  minute_rows_.station(in.link, on_wifi, on_wifi ? deps_.machine->station(*route) : std::nullopt);
  in.tz_offset_s = deps_.machine->tz_offset_s();
  // A tunnel in sight is reported with its start; otherwise one that ended shortly before still
  // marks this row.
  if (const auto& sighting = follow_.sighting()) {
    in.vpn = sighting->wire(whole_seconds(follow_.since()));
  } else {
    in.vpn = minute_rows_.recent_vpn(now);
  }
  in.blocked = minute_blocked();
  in.captive = path_.captive();
  in.outage = outage_leg(leg_state_word());

  const auto all_empty = [](const std::vector<std::vector<Sample>>& lists) {
    return std::ranges::all_of(lists, [](const auto& l) { return l.empty(); });
  };
  // Only the local, internet and edge samples decide. A minute with nothing but observed samples
  // gets no row, and a list with no series counts as empty.
  if (in.local_samples.empty() && all_empty(in.internet_samples) && all_empty(in.edge_samples)) {
    daemon_log()->debug("minute {}: no samples on any leg, no row", minute::minute_start(now));
    return;
  }

  // The inputs are moved from here, so later code must read from row, not from in.
  const MinuteRow row = MinuteRow::build(std::move(in));

  // A failed store is logged and the step goes on, so row_built still sees this row.
  if (auto stored = store_.put_minute(row); !stored) {
    daemon_log()->error("store: put_minute: {}", stored.error().text());
  } else {
    // An empty internet leg has no lag to compute, hence the test on count.
    const std::optional<double> lag = row.internet.count == 0 ? std::nullopt : score::lag_ms(row.internet);
    daemon_log()->debug("minute {}: local p50 {} internet p50 {} loss {} lag {}", row.ts, log::optional_text(row.local.p50),
                    log::optional_text(row.internet.p50), log::optional_text(row.internet.loss), log::optional_text(lag));
  }
  minute_rows_.row_built(store_, row, now);
}

std::vector<wire::BlockedProbe> Daemon::minute_blocked() const {
  std::vector<wire::BlockedProbe> out;
  auto add = [&](wire::BlockedLeg leg, const std::string& key, const std::optional<probe::ProbeHandle>& handle) {
    if (!handle) return;
    const auto blocked = handle->control().blocked();
    if (!blocked || handle->control().refusals_count_as_lost()) return;
    const double since = blocked->since;
    // A start time that is not a number cannot be turned into whole seconds, so it is sent as 0.
    out.push_back({leg, key, wire::blocked_reason(blocked->error.text),
                   std::isnan(since) ? 0 : whole_seconds(since)});
  };
  add(wire::BlockedLeg::local, "local", probes_.router_probe());
  for (const InstrumentSlot& slot : probes_.edge_slots()) {
    // Observed slots are left out for both the edge and the internet leg.
    if (!slot.instrument.observed) add(wire::BlockedLeg::edge, slot.key(), slot.handle);
  }
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    if (!slot.instrument.observed) add(wire::BlockedLeg::internet, slot.key(), slot.handle);
  }
  return out;
}

bool Daemon::edge_leg_usable() const {
  // The edge leg is not used when its path runs through the tunnel or the network is a tether. An
  // unknown network does not rule it out.
  if (follow_.edge_through_tunnel()) return false;
  const std::optional<wire::Network> network = network_record();
  return !network || network->kind != wire::NetworkKind::tether;
}

}  // namespace tolvaran::agent
