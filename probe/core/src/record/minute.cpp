#include "tolvaran/core/record/minute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvaran::minute {

// ---- PairCounts ----

std::optional<PairCounts> PairCounts::of(std::span<const Sample> answered, std::span<const Sample> router_lost) {
  if (answered.empty() && router_lost.empty()) return std::nullopt;
  PairCounts p;
  p.count = answered.size() + router_lost.size();
  p.router_lost = router_lost.size();
  auto no_anchor = [](const Sample& s) { return !s.rtt.has_value(); };
  p.anchor_lost = static_cast<std::uint64_t>(std::ranges::count_if(answered, no_anchor) +
                                             std::ranges::count_if(router_lost, no_anchor));
  return p;
}

void PairCounts::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("count", count);
  w.field("router_lost", router_lost);
  w.field("anchor_lost", anchor_lost);
  w.end_object();
}

json::Result<PairCounts> PairCounts::from_json(const json::Value& v) {
  PairCounts p;
  json::ObjectReader r(v, "struct PairCounts");
  r.required("count", p.count);
  r.required("router_lost", p.router_lost);
  r.required("anchor_lost", p.anchor_lost);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return p;
}

// ---- ObservedStats ----

void ObservedStats::write_json(json::Writer& w) const {
  w.begin_object();
  stats.write_fields(w);
  if (!phases.empty()) {
    w.key("phases");
    write_stats_map(w, phases);
  }
  w.end_object();
}

json::Result<ObservedStats> ObservedStats::from_json(const json::Value& v) {
  ObservedStats o;
  json::ObjectReader r(v, "struct ObservedStats");
  o.stats = Stats::read_fields(r);
  // The key itself may not repeat; inside the map the later value of a phase wins.
  if (const json::Value* p = r.get("phases"); p != nullptr && !p->is_null()) {
    if (auto e = json::decode(*p, o.phases)) r.fail(std::move(*e));
  }
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return o;
}

ObservedStats ObservedSamples::stats() const {
  ObservedStats o;
  o.stats = Series::stats(samples);
  for (const auto& [name, phase_samples] : phases) o.phases.insert_or_assign(name, Series::stats(phase_samples));
  return o;
}

std::map<std::string, ObservedStats> observed_map(std::span<const ObservedSamples> observed) {
  std::map<std::string, ObservedStats> out;
  for (const ObservedSamples& o : observed) out.insert_or_assign(o.key, o.stats());
  return out;
}

// ---- MinuteTraffic ----

void MinuteTraffic::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("span_s", span_s);
  w.field("rx_bytes", rx_bytes);
  w.field("tx_bytes", tx_bytes);
  w.field("rx_packets", rx_packets);
  w.field("tx_packets", tx_packets);
  w.field("rx_mean_bps", rx_mean_bps);
  w.field("tx_mean_bps", tx_mean_bps);
  w.field_if("rx_peak_bps", rx_peak_bps);
  w.field_if("tx_peak_bps", tx_peak_bps);
  w.field("rx_mean_pps", rx_mean_pps);
  w.field("tx_mean_pps", tx_mean_pps);
  w.field_if("rx_peak_pps", rx_peak_pps);
  w.field_if("tx_peak_pps", tx_peak_pps);
  w.end_object();
}

json::Result<MinuteTraffic> MinuteTraffic::from_json(const json::Value& v) {
  MinuteTraffic t;
  json::ObjectReader r(v, "struct MinuteTraffic");
  r.required("span_s", t.span_s);
  r.required("rx_bytes", t.rx_bytes);
  r.required("tx_bytes", t.tx_bytes);
  r.required("rx_packets", t.rx_packets);
  r.required("tx_packets", t.tx_packets);
  r.required("rx_mean_bps", t.rx_mean_bps);
  r.required("tx_mean_bps", t.tx_mean_bps);
  r.optional("rx_peak_bps", t.rx_peak_bps);
  r.optional("tx_peak_bps", t.tx_peak_bps);
  r.required("rx_mean_pps", t.rx_mean_pps);
  r.required("tx_mean_pps", t.tx_mean_pps);
  r.optional("rx_peak_pps", t.rx_peak_pps);
  r.optional("tx_peak_pps", t.tx_peak_pps);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return t;
}

// ---- load tag and minute start ----

std::string_view load_tag(std::span<const Sample> samples) {
  const std::size_t n = samples.size();
  const auto k = static_cast<std::size_t>(std::ranges::count_if(samples, [](const Sample& s) { return s.loaded; }));
  if (n == 0 || k < std::min<std::size_t>(n, 10)) return "idle";
  if (k == n) return "loaded";
  return "mixed";
}

std::int64_t minute_start(double wall) {
  std::int64_t s = 0;
  if (std::isnan(wall)) {
    s = 0;
  } else if (wall >= 9223372036854775808.0) {
    s = std::numeric_limits<std::int64_t>::max();
  } else if (wall < -9223372036854775808.0) {
    s = std::numeric_limits<std::int64_t>::min();
  } else {
    s = static_cast<std::int64_t>(wall);  // toward zero
  }
  // Floor to a multiple of 60, also below zero, without overflowing at the ends of the range.
  std::int64_t rem = s % 60;
  if (rem < 0) rem += 60;
  if (s < std::numeric_limits<std::int64_t>::min() + rem) return s - (s % 60);
  return s - rem;
}

// ---- MinuteRow ----

void MinuteRow::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("type", type);
  w.field("ts", ts);
  w.field("local", local);
  w.field("edge", edge);
  w.field("internet", internet);
  w.field_if("wan", wan);
  w.field_if("pairs", pairs);
  w.field("instruments", instruments);
  if (!observed.empty()) {
    w.key("observed").begin_object();
    for (const auto& [key, stats] : observed) w.field(key, stats);
    w.end_object();
  }
  w.field("lag_icmp", lag_icmp);
  w.field("lag_idle", lag_idle);
  w.field("lag_loaded", lag_loaded);
  w.field_if("drain_ms", drain_ms);
  w.field_if("drain_settled", drain_settled);
  w.field_if("drain_source", drain_source);
  w.field_if("drain_unresolved", drain_unresolved);
  w.field("rx_bps", rx_bps);
  w.field("tx_bps", tx_bps);
  w.field_if("rx_pps", rx_pps);
  w.field_if("tx_pps", tx_pps);
  w.field_if("traffic", traffic);
  w.field("load", load);
  w.field("link", link);
  w.field("network", network);
  w.field("metered", metered);
  w.field_if("tz_offset_s", tz_offset_s);
  w.field_if("vpn", vpn);
  if (!blocked.empty()) w.field("blocked", blocked);
  if (captive) w.field("captive", captive);
  w.field_if("outage", outage);
  w.end_object();
}

std::string MinuteRow::to_json() const { return json::to_string(*this); }

json::Result<MinuteRow> MinuteRow::from_json(const json::Value& v) {
  MinuteRow m;
  json::ObjectReader r(v, "struct MinuteRow");
  // Table order, so that of several missing required keys the first is named.
  r.required("type", m.type);
  r.required("ts", m.ts);
  r.required("local", m.local);
  r.optional("edge", m.edge);
  r.required("internet", m.internet);
  r.optional("wan", m.wan);
  r.optional("pairs", m.pairs);
  r.required("instruments", m.instruments);
  r.defaulted("observed", m.observed);  // null is refused as a wrong type
  r.optional("lag_icmp", m.lag_icmp);
  r.optional("lag_idle", m.lag_idle);
  r.optional("lag_loaded", m.lag_loaded);
  r.optional("drain_ms", m.drain_ms);
  r.optional("drain_settled", m.drain_settled);
  r.optional("drain_source", m.drain_source);
  r.optional("drain_unresolved", m.drain_unresolved);
  r.optional("rx_bps", m.rx_bps);
  r.optional("tx_bps", m.tx_bps);
  r.optional("rx_pps", m.rx_pps);
  r.optional("tx_pps", m.tx_pps);
  r.optional("traffic", m.traffic);
  r.required("load", m.load);
  r.required("link", m.link);
  r.optional("network", m.network);
  r.required("metered", m.metered);
  r.optional("tz_offset_s", m.tz_offset_s);
  r.optional("vpn", m.vpn);
  r.defaulted("blocked", m.blocked);
  r.defaulted("captive", m.captive);
  r.optional("outage", m.outage);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return m;
}

json::Result<MinuteRow> MinuteRow::read(std::string_view text) { return json::read<MinuteRow>(text); }

}  // namespace tolvaran::minute
