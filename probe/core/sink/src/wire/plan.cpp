/*
 * Turns the JSON plan of what to probe into typed instruments, supplies a built-in plan, and
 * judges a plan against its limits. Reading goes through `lenient_instruments` for both legs: an
 * entry of an unknown kind is dropped with a warning, while a malformed entry of a known kind
 * refuses the whole list. Limits are a separate step: `validate` checks ranges, each instrument's
 * own rules, then counts, keys and the total probe rate, and returns the first fault as text.
 */
#include "tolvaran/core/wire/plan.hpp"

#include <utility>

#include <fmt/format.h>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/dns.hpp"
#include "tolvaran/core/probe/http.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/weburl.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::wire {

namespace {

auto logger() { return log::get("tolvaran_core::wire"); }


// Joins the kind names for the warning about a skipped instrument, so the text follows
// `wire_names` when a kind is added.
std::string known_kinds() {
  std::string out;
  for (std::string_view name : bench::Kind::wire_names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool is_address(std::string_view text) { return platform::IpAddr::parse(text).has_value(); }

// What a probe opens a socket to: an address, or a host name of plain DNS labels (one trailing
// dot allowed), never a text the resolver or a log line would take for something else.
bool host_or_address(std::string_view target) {
  // Addresses are tried first, because an IPv6 address such as "::1" is not made of DNS labels.
  if (is_address(target)) return true;
  if (target.ends_with('.')) target.remove_suffix(1);
  return weburl::plain_host(target).has_value();
}

// An instrument's key as a message shows it: the sink chose it, so it is kept to one line.
std::string key_of(const InstrumentCfg& i) { return utf8::one_line(i.key); }

// A host name as the sni of an instrument: 1 to 253 bytes without white space.
bool host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // `utf8::next` moves `at` past the character it reads, which is why the loop header has no step
  // of its own.
  for (std::size_t at = 0; at < s.size();) {
    if (utf8::is_space(utf8::next(s, at))) return false;
  }
  return true;
}

// The rules of one instrument, whichever leg it stands in.
std::optional<std::string> instrument_fault(const InstrumentCfg& i) {
  using bench::Kind;
  const bool no_extras = !i.port && !i.sni && !i.path;
  // The kind is looked at twice. This first pass settles only whether the instrument must be
  // observed, so that fault is reported before one in the target, port, sni or path.
  switch (i.kind) {
    case Kind::quic:
      if (!i.observed)
        return fmt::format("quic instrument {} must be observed (observed: true) until the comparison is decided", key_of(i));
      break;
    case Kind::dns:
    case Kind::http:
    case Kind::dns_common:
      if (!i.observed)
        return fmt::format("{} instrument {} must be observed (observed: true): it measures a service, not the internet leg",
                           i.kind.wire_name(), key_of(i));
      break;
    default:
      break;
  }
  // The second pass checks the fields. The dns and dns-common cases return by themselves; the
  // others break to reach the sni check at the end, which an http instrument gets to only without
  // an sni.
  switch (i.kind) {
    case Kind::dns:
      // `valid_zone` returns the reason for a refusal, so a value here means a fault and an empty
      // result means the zone is fine.
      if (auto why = probe::dns::valid_zone(i.target))
        return fmt::format("dns instrument {}: zone {}: {}", key_of(i), utf8::quoted(i.target), *why);
      if (!no_extras) return fmt::format("dns instrument {} carries no port, sni or path", key_of(i));
      return std::nullopt;
    case Kind::http:
      if (!i.path) return fmt::format("http instrument {} needs a path", key_of(i));
      if (auto why = probe::http::valid_path(*i.path)) return fmt::format("http instrument {}: {}", key_of(i), *why);
      if (is_address(i.target))
        return fmt::format("http instrument {}: the target is the host name the certificate is for, not an address", key_of(i));
      if (i.sni) return fmt::format("http instrument {}: the host name is the target; no sni", key_of(i));
      break;
    case Kind::dns_common:
      if (!i.target.empty()) return fmt::format("dns-common instrument {}: no target; the resolvers are the system's", key_of(i));
      if (!no_extras) return fmt::format("dns-common instrument {} carries no port, sni or path", key_of(i));
      return std::nullopt;
    default:
      if (i.path) return fmt::format("instrument {}: path is only for http instruments", key_of(i));
      // A port left out passes; only one that is given and differs from 443 is refused.
      if ((i.kind == Kind::tcp || i.kind == Kind::quic) && i.port && *i.port != 443)
        return fmt::format("instrument {}: port {}; a tcp or quic instrument probes port 443 only", key_of(i), *i.port);
      // An empty target has its own rule below.
      if (!i.target.empty() && !host_or_address(i.target))
        return fmt::format("instrument {}: target {} is not a host name or an address", key_of(i),
                           utf8::quoted(i.target));
      break;
  }
  if (i.sni && !host_name(*i.sni)) return fmt::format("instrument {}: sni {} is not a host name", key_of(i), utf8::quoted(*i.sni));
  return std::nullopt;
}

template <class T>
std::expected<void, std::string> in_range(std::string_view what, T value, T lo, T hi) {
  // Both bounds are allowed values: 200 and 2000 pass for the probe interval, 199 and 2001 do not.
  if (value < lo || value > hi) return std::unexpected(fmt::format("{} {} outside {}..={}", what, value, lo, hi));
  return {};
}

}  // namespace

ContentCheckCfg default_content_check() { return ContentCheckCfg{}; }

json::Result<WireInstrument> WireInstrument::from_json(const json::Value& v) {
  // The full form goes first. If it fails, the entry is read again for its kind alone and the
  // first error is dropped, so the caller must decide from the kind whether the entry is new or
  // malformed.
  if (auto whole = InstrumentCfg::from_json(v)) return WireInstrument{std::move(*whole)};
  json::ObjectReader r(v, "struct Unknown");
  Unknown unknown;
  r.required("kind", unknown.kind);
  if (!r.finish()) return WireInstrument{std::move(unknown)};
  return std::unexpected(json::custom("data did not match any variant of untagged enum WireInstrument", v.pos()));
}

json::Result<std::vector<InstrumentCfg>> lenient_instruments(const json::Value& list) {
  if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
  // Every entry is read before any is judged: an entry of neither form refuses the list before a
  // warning is logged for any of its entries.
  std::vector<std::pair<WireInstrument, const json::Value*>> read;
  // Each entry's JSON value is kept beside its parsed form, because the errors below need its
  // position in the text.
  read.reserve(list.items().size());
  for (const json::Value& entry : list.items()) read.emplace_back(TOLVARAN_TRY(WireInstrument::from_json(entry)), &entry);

  std::vector<InstrumentCfg> out;
  for (auto& [w, entry] : read) {
    if (auto* whole = std::get_if<InstrumentCfg>(&w.value)) {
      // dns-common is the one kind without a target, as it asks the system's resolvers.
      if (whole->target.empty() && whole->kind != bench::Kind::dns_common)
        return std::unexpected(json::custom(
            fmt::format("instrument entry of kind {} is malformed: no target", utf8::quoted(whole->kind.wire_name())), entry->pos()));
      out.push_back(std::move(*whole));
      continue;
    }
    const std::string& kind = std::get<WireInstrument::Unknown>(w.value).kind;
    // A known kind that ended up here failed the full form, so it is an error: a "tcp" entry with
    // an unreadable field refuses the list, while a kind this build has no name for is only
    // skipped.
    if (bench::Kind::from_wire(kind))
      return std::unexpected(json::custom(fmt::format("instrument entry of kind {} is malformed", utf8::quoted(kind)), entry->pos()));
    logger()->warn("probe config: skipping an instrument of kind {}, which this agent does not know (it knows {}); a newer "
                   "agent would run it",
                   utf8::quoted(kind), known_kinds());
  }
  // This may be empty when every entry was skipped; for the internet leg `validate` then refuses
  // the plan.
  return out;
}

// An empty return means success. `out` is assigned only after the whole list has been read, so an
// absent list or a failed read leaves its earlier content in place.
std::optional<json::Error> ProbeConfig::read_edge(const json::Value* v, std::vector<InstrumentCfg>& out) {
  if (v == nullptr) return std::nullopt;
  auto list = lenient_instruments(*v);
  if (!list) return std::move(list.error());
  out = std::move(*list);
  return std::nullopt;
}

std::optional<json::Error> ProbeConfig::read_internet(const json::Value* v, std::vector<InstrumentCfg>& out) {
  // The internet leg is required: its absence is an error here, where an absent edge list is
  // accepted.
  if (v == nullptr) return json::missing_field("internet");
  return read_edge(v, out);
}

// Only the internet list is set; every other field keeps the value a fresh `ProbeConfig` has. The
// keys must stay distinct even where two instruments share a target, since `validate` refuses
// duplicates.
ProbeConfig ProbeConfig::default_plan() {
  using bench::Kind;
  auto instrument = [](std::string key, Kind kind, std::string_view target, std::optional<std::uint16_t> port) {
    InstrumentCfg i;
    i.key = std::move(key);
    i.kind = kind;
    i.target = std::string(target);
    i.port = port;
    return i;
  };
  ProbeConfig p;
  p.internet = {
      instrument("icmp-anchor", Kind::icmp, DEFAULT_ANCHOR, std::nullopt),
      instrument("tcp-anchor", Kind::tcp, DEFAULT_ANCHOR, 443),
      // The second anycast address of the anchor's resolver service.
      instrument("tcp-cf", Kind::tcp, "1.0.0.1", 443),
      // A second public resolver service, by name.
      instrument("tcp-google", Kind::tcp, "dns.google", 443),
  };
  return p;
}

// Adds up the rate with every instrument of both legs running, observed ones included. At 200 ms,
// r is 5, so the four internet instruments of `default_plan` make 5 for the router, 5 for icmp and
// 3 for tcp: 13 a second before any edge instrument.
double ProbeConfig::probes_per_second() const {
  using bench::Kind;
  // An interval of 0 counts as one probe a second to avoid dividing by zero; `validate` refuses 0,
  // but this method can also be called on a plan that was not validated.
  const double r = probe_interval_ms == 0 ? 1.0 : 1000.0 / static_cast<double>(probe_interval_ms);
  double sum = r;  // the router, whatever gateway.icmp says
  auto add = [&](const std::vector<InstrumentCfg>& list) {
    for (const InstrumentCfg& i : list) {
      // Only icmp follows the configured interval. The other kinds have fixed rates: tcp and quic
      // one a second, dns one in 5 seconds, dns-common one in 10, http one a minute.
      switch (i.kind) {
        case Kind::icmp: sum += r; break;
        case Kind::tcp:
        case Kind::quic: sum += 1.0; break;
        case Kind::dns: sum += 0.2; break;
        case Kind::http: sum += 1.0 / 60.0; break;
        case Kind::dns_common: sum += 0.1; break;
      }
    }
  };
  add(internet);
  add(edge);
  return sum;
}

std::expected<void, std::string> ProbeConfig::validate() const {
  TOLVARAN_TRY(in_range<std::uint64_t>("probe_interval_ms", probe_interval_ms, 200, 2000));

  // Observed instruments do not count towards the pool, so a list made only of them is refused
  // like an empty one.
  bool pool = false;
  for (const InstrumentCfg& i : internet) pool = pool || !i.observed;
  if (!pool) return std::unexpected(std::string("internet pool is empty"));

  for (const auto* list : {&internet, &edge}) {
    for (const InstrumentCfg& i : *list) {
      if (auto fault = instrument_fault(i)) return std::unexpected(std::move(*fault));
    }
  }

  // Together with `instrument_fault`, which demands that quic, dns, http and dns-common be
  // observed, this keeps those four kinds out of the edge leg.
  for (const InstrumentCfg& i : edge) {
    if (i.observed) return std::unexpected(fmt::format("edge instrument {} cannot be observed: the edge leg has no bench", key_of(i)));
  }
  if (internet.size() > max_internet)
    return std::unexpected(fmt::format("{} internet instruments, at most {}", internet.size(), max_internet));
  if (edge.size() > max_edge) return std::unexpected(fmt::format("{} edge instruments, at most {}", edge.size(), max_edge));

  // Keys must be unique across both legs, not just within one. The views point into this plan's
  // own strings, and the plain search through them stays short because the list sizes were limited
  // above.
  std::vector<std::string_view> keys;
  for (const auto* list : {&internet, &edge}) {
    for (const InstrumentCfg& i : *list) {
      // `instrument_fault` lets an empty target pass for kinds such as tcp and icmp; it is refused
      // here.
      if (i.key.empty() || (i.target.empty() && i.kind != bench::Kind::dns_common))
        return std::unexpected(std::string("instrument with empty key or target"));
      for (std::string_view k : keys) {
        if (k == i.key) return std::unexpected(fmt::format("duplicate instrument key {}", key_of(i)));
      }
      keys.push_back(i.key);
    }
  }

  for (const InstrumentCfg& i : internet) {
    // Only a literal address is judged; a host name does not parse as one and is not looked up.
    const auto ip = platform::IpAddr::parse(i.target);
    if (ip && is_lan_address(*ip)) return std::unexpected(fmt::format("internet instrument {} points at a LAN address", key_of(i)));
  }

  // The interval was checked first, so r lies between 0.5 and 5 here. A rate exactly at the limit
  // passes.
  const double rate = probes_per_second();
  if (rate > static_cast<double>(max_probes_per_second))
    return std::unexpected(
        fmt::format("{:.1f} probes a second with every instrument seated, at most {}", rate, max_probes_per_second));

  TOLVARAN_TRY(in_range<std::uint64_t>("upload_interval_s", upload_interval_s, 10, 3600));
  return {};
}

std::expected<void, std::string> UploadLimits::validate() const {
  TOLVARAN_TRY(in_range<std::uint64_t>("upload interval_s", interval_s, 10, 3600));
  TOLVARAN_TRY(in_range<std::uint64_t>("upload max_lines", max_lines, 1, 10000));
  // From 64 KiB to 8 MiB, both included.
  TOLVARAN_TRY(in_range<std::uint64_t>("upload max_body_bytes", max_body_bytes, 65536, 8388608));
  return {};
}

// The readers and writers below hand the work to the shared json helpers: `from_json` takes a
// value already parsed, `read` takes the text itself.
json::Result<GatewayCfg> GatewayCfg::from_json(const json::Value& v) { return json::read_record<GatewayCfg>(v); }
json::Result<ContentCheckCfg> ContentCheckCfg::from_json(const json::Value& v) { return json::read_record<ContentCheckCfg>(v); }
json::Result<InstrumentCfg> InstrumentCfg::from_json(const json::Value& v) { return json::read_record<InstrumentCfg>(v); }
json::Result<ProbeConfig> ProbeConfig::from_json(const json::Value& v) { return json::read_record<ProbeConfig>(v); }
json::Result<ProbeConfig> ProbeConfig::read(std::string_view text) { return json::read<ProbeConfig>(text); }
std::string ProbeConfig::to_json() const { return json::to_string(*this); }
json::Result<UploadLimits> UploadLimits::from_json(const json::Value& v) { return json::read_record<UploadLimits>(v); }
json::Result<UploadLimits> UploadLimits::read(std::string_view text) { return json::read<UploadLimits>(text); }
std::string UploadLimits::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::wire
