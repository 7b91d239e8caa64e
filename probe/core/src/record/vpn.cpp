#include "tolvaran/core/record/vpn.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tolvaran/model/embedded.hpp"
#include "tolvaran/model/log.hpp"

namespace tolvaran::vpn {

namespace {

template <class E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view w) {
  auto it = std::find(words.begin(), words.end(), w);
  if (it == words.end()) return std::nullopt;
  return static_cast<E>(it - words.begin());
}

template <class E, std::size_t N>
std::optional<json::Error> decode_word(const json::Value& v, E& out, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return json::invalid_type(v, "string or map");
  auto e = from_word<E>(words, v.as_string());
  if (!e) return json::unknown_variant(v.as_string(), std::span<const std::string_view>(words), v.pos());
  out = *e;
  return std::nullopt;
}

std::atomic<int> parse_count{0};

}  // namespace

std::optional<TunnelType> tunnel_type_from_word(std::string_view w) {
  return from_word<TunnelType>(tunnel_type_words, w);
}

std::optional<Scope> scope_from_word(std::string_view w) { return from_word<Scope>(scope_words, w); }

std::optional<json::Error> decode(const json::Value& v, TunnelType& out) {
  return decode_word(v, out, tunnel_type_words);
}

std::optional<json::Error> decode(const json::Value& v, Scope& out) { return decode_word(v, out, scope_words); }

void write_json(json::Writer& w, TunnelType t) { w.string(word(t)); }
void write_json(json::Writer& w, Scope s) { w.string(word(s)); }

json::Result<Strings> Strings::from_json(const json::Value& v) {
  Strings s;
  json::ObjectReader r(v, "struct Strings");
  r.required("band_suffix", s.band_suffix);
  r.required("state_tunnel_down", s.state_tunnel_down);
  r.required("down_notice", s.down_notice);
  r.required("node_vpn_title", s.node_vpn_title);
  r.required("node_vpn_detail", s.node_vpn_detail);
  r.required("node_vpn_detail_no_country", s.node_vpn_detail_no_country);
  r.required("node_vpn_partial", s.node_vpn_partial);
  r.required("leg_local", s.leg_local);
  r.required("leg_tunnel", s.leg_tunnel);
  r.required("leg_exit", s.leg_exit);
  r.required("notify_tunnel_down_title", s.notify_tunnel_down_title);
  r.required("notify_tunnel_down_body", s.notify_tunnel_down_body);
  r.required("notify_tunnel_recovered_title", s.notify_tunnel_recovered_title);
  r.required("notify_tunnel_recovered_body", s.notify_tunnel_recovered_body);
  r.required("event_tunnel_outage_sentence", s.event_tunnel_outage_sentence);
  r.required("report_vpn_span", s.report_vpn_span);
  r.required("speed_caption", s.speed_caption);
  r.required("event_vpn", s.event_vpn);
  r.required("event_vpn_partial", s.event_vpn_partial);
  r.required("event_tether", s.event_tether);
  r.required("event_tunnel_outage_detail", s.event_tunnel_outage_detail);
  r.required("event_tunnel_disruption_detail", s.event_tunnel_disruption_detail);
  r.required("through_a_vpn", s.through_a_vpn);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return s;
}

json::Result<Colour> Colour::from_json(const json::Value& v) {
  Colour c;
  json::ObjectReader r(v, "struct Colour");
  r.required("baseline_window_s", c.baseline_window_s);
  r.required("baseline_min_minutes", c.baseline_min_minutes);
  r.required("spread_factor", c.spread_factor);
  r.required("amber_excess_ms", c.amber_excess_ms);
  r.required("red_excess_ms", c.red_excess_ms);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return c;
}

json::Result<VpnSpec> VpnSpec::from_json(const json::Value& v) {
  VpnSpec s;
  json::ObjectReader r(v, "struct VpnSpec");
  r.required("version", s.version);
  r.required("strings", s.strings);
  r.required("colour", s.colour);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return s;
}

json::Result<VpnSpec> read_spec(std::string_view text) { return json::read<VpnSpec>(text); }

VpnSpec read_builtin_or_stop(std::string_view text) {
  auto parsed = read_spec(text);
  if (!parsed) {
    const std::string message = "spec/vpn.json is valid: " + parsed.error().text();
    log::get("tolvaran_core::vpn")->critical("{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
  return std::move(*parsed);
}

const VpnSpec& strings() {
  static std::once_flag once;
  static const VpnSpec* table = nullptr;
  std::call_once(once, [] {
    parse_count.fetch_add(1, std::memory_order_relaxed);
    // A build without the table reads as an empty text, which stops the program the same way.
    auto text = embedded::spec_file("vpn.json");
    // Never freed: the table lives until the process ends and is read from any thread, even
    // while statics are being destroyed.
    table = new VpnSpec(read_builtin_or_stop(text.value_or(std::string_view())));
  });
  return *table;
}

int builtin_parse_count() { return parse_count.load(std::memory_order_relaxed); }

std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  if (placeholder.empty()) return std::string(text);
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(placeholder, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(value);
    at = hit + placeholder.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tolvaran::vpn
