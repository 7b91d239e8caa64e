/*
 * Converts records about the link, network, VPN and blocked probes to and from JSON, and shortens
 * free text into a one-line reason. Each write_json() has a from_json() that uses the same keys,
 * so a key changed in one must change in the other. The readers hand every member to an
 * ObjectReader and ask it for an error once, through finish(), before the record is returned.
 */
#include "tolvaran/core/record/context.hpp"

#include "tolvaran/model/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace tolvaran::wire {

// ---- Link ----

Link Link::of_kind(std::string kind) {
  Link l;
  l.kind = std::move(kind);
  return l;
}

// Members written with field_if are exactly those that from_json() reads as optional; only `kind`
// is required.
void Link::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("kind", kind);
  w.field_if("rssi_dbm", rssi_dbm);
  w.field_if("noise_dbm", noise_dbm);
  w.field_if("band_mhz", band_mhz);
  w.field_if("width_mhz", width_mhz);
  w.field_if("tx_rate_mbps", tx_rate_mbps);
  w.field_if("rx_rate_mbps", rx_rate_mbps);
  w.field_if("phy", phy);
  w.field_if("retry_pct", retry_pct);
  w.field_if("ack_failure_pct", ack_failure_pct);
  w.field_if("fcs_error_pct", fcs_error_pct);
  w.field_if("ap_load_pct", ap_load_pct);
  w.field_if("ap_stations", ap_stations);
  w.field_if("co_channel_aps", co_channel_aps);
  w.field_if("co_channel_best_pct", co_channel_best_pct);
  w.end_object();
}

json::Result<Link> Link::from_json(const json::Value& v) {
  Link l;
  json::ObjectReader r(v, "struct Link");
  r.required("kind", l.kind);
  r.optional("rssi_dbm", l.rssi_dbm);
  r.optional("noise_dbm", l.noise_dbm);
  r.optional("band_mhz", l.band_mhz);
  r.optional("width_mhz", l.width_mhz);
  r.optional("tx_rate_mbps", l.tx_rate_mbps);
  r.optional("rx_rate_mbps", l.rx_rate_mbps);
  r.optional("phy", l.phy);
  r.optional("retry_pct", l.retry_pct);
  r.optional("ack_failure_pct", l.ack_failure_pct);
  r.optional("fcs_error_pct", l.fcs_error_pct);
  r.optional("ap_load_pct", l.ap_load_pct);
  r.optional("ap_stations", l.ap_stations);
  r.optional("co_channel_aps", l.co_channel_aps);
  r.optional("co_channel_best_pct", l.co_channel_best_pct);
  // The reads above do not report failure one by one, so a record must not be returned before this
  // test.
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return l;
}

// ---- NetworkKind ----

std::optional<NetworkKind> network_kind_from_word(std::string_view w) {
  auto it = std::find(std::begin(network_kind_words), std::end(network_kind_words), w);
  if (it == std::end(network_kind_words)) return std::nullopt;
  // The position in network_kind_words is taken as the enum's value, so the list and the enum must
  // keep the same order. Words match exactly, including case.
  return static_cast<NetworkKind>(it - std::begin(network_kind_words));
}

// Returns nothing on success and the error otherwise, in which case `out` keeps its old value.
std::optional<json::Error> decode(const json::Value& v, NetworkKind& out) {
  if (!v.is_string()) return json::invalid_type(v, "string or map");
  auto k = network_kind_from_word(v.as_string());
  if (!k) return json::unknown_variant(v.as_string(), std::span<const std::string_view>(network_kind_words), v.pos());
  out = *k;
  return std::nullopt;
}

// ---- PublicAddr ----

void PublicAddr::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("ip", ip);
  w.field_if("country", country);
  w.field_if("colo", colo);
  w.end_object();
}

json::Result<PublicAddr> PublicAddr::from_json(const json::Value& v) {
  PublicAddr p;
  json::ObjectReader r(v, "struct PublicAddr");
  r.required("ip", p.ip);
  r.optional("country", p.country);
  r.optional("colo", p.colo);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return p;
}

// ---- Network ----

void Network::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("fingerprint", fingerprint);
  w.field("kind", word(kind));
  w.field_if("gateway", gateway);
  // `public` is a C++ keyword, so the member has another name than its key.
  w.field_if("public", public_addr);
  w.end_object();
}

json::Result<Network> Network::from_json(const json::Value& v) {
  Network n;
  json::ObjectReader r(v, "struct Network");
  r.required("fingerprint", n.fingerprint);
  r.required("kind", n.kind);
  r.optional("gateway", n.gateway);
  r.optional("public", n.public_addr);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return n;
}

// ---- Vpn ----

void Vpn::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("iface", iface);
  // The key and its value are written in separate calls here, so nothing may be written between
  // them.
  w.key("type");
  vpn::write_json(w, type);
  w.key("scope");
  vpn::write_json(w, scope);
  w.field("via", via);
  w.field("probed", probed);
  w.field("since", since);
  w.end_object();
}

// All six members are required, unlike those of Link and Network, which are partly optional.
json::Result<Vpn> Vpn::from_json(const json::Value& v) {
  Vpn x;
  json::ObjectReader r(v, "struct Vpn");
  r.required("iface", x.iface);
  r.required("type", x.type);
  r.required("scope", x.scope);
  r.required("via", x.via);
  r.required("probed", x.probed);
  r.required("since", x.since);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return x;
}

// ---- BlockedProbe ----

void BlockedProbe::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("leg", leg);
  w.field("instrument", instrument);
  w.field("reason", reason);
  w.field("since", since);
  w.end_object();
}

json::Result<BlockedProbe> BlockedProbe::from_json(const json::Value& v) {
  BlockedProbe b;
  json::ObjectReader r(v, "struct BlockedProbe");
  r.required("leg", b.leg);
  r.required("instrument", b.instrument);
  r.required("reason", b.reason);
  r.required("since", b.since);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return b;
}

// ---- blocked_reason ----

namespace {


// The longest prefix of `word` of at most `limit` bytes that ends on a character boundary
// (`word` is valid UTF-8 here).
std::string_view prefix_within(std::string_view word, std::size_t limit) {
  if (word.size() <= limit) return word;
  // word[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back: a two-byte character with a limit of 1 gives an empty
  // prefix.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
  return word.substr(0, end);
}

}  // namespace

// Joins the words of `text` with single spaces, in at most blocked_reason_max bytes. The first
// word that does not fit is cut and ends the result; empty or blank text gives an empty string.
std::string blocked_reason(std::string_view text) {
  // Words, as valid UTF-8, with control characters already turned into separators.
  std::vector<std::string> words;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = utf8::next(text, at);
    // Covers the control characters below 0x20 and from 0x7F to 0x9F, so a tab or line break
    // between two words ends up as one space.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    if (utf8::is_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      current.clear();
    } else {
      utf8::append(current, c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));

  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i == 0) {
      if (w.size() <= blocked_reason_max) {
        out = w;
        continue;
      }
      out = prefix_within(w, blocked_reason_max);
      break;
    }
    // The 1 is for the space. If the limit were 10, a 7-byte result and a 3-byte word would need
    // 11, so the word would be cut: after the space, 10 - 8 = 2 of its bytes remain.
    if (out.size() + 1 + w.size() <= blocked_reason_max) {
      out.push_back(' ');
      out += w;
      continue;
    }
    // Stops unless there is room for the space and at least one byte after it.
    if (out.size() >= blocked_reason_max - 1) break;
    out.push_back(' ');
    out += prefix_within(w, blocked_reason_max - out.size());
    break;
  }
  return out;
}

}  // namespace tolvaran::wire
