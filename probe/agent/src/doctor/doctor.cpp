/*
 * Builds one report on the agent and the computer it runs on, as a single JSON value. run() puts
 * its questions one after the other, mostly through a Services value that carries the platform
 * calls, and gathers the answers in a DoctorAnswer. The router check sends real probes to the
 * gateway, and its result is then compared with what the running agent lists as blocked, which
 * gives the diagnosis. A store, identity or live file that cannot be read leaves its fields unset
 * and does not end the report. Text from outside goes through a lossy UTF-8 conversion before it
 * enters the JSON.
 */
#include "tolvaran/agent/doctor/doctor.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "tolvaran/agent/startup/autostart.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/live/running.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/core/wire/health.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/record_value.hpp"

namespace tolvaran::doctor {

namespace {

namespace fs = std::filesystem;
using json::Value;

// Error texts and addresses may hold any bytes, while JSON strings must be valid Unicode.
std::string text(const std::string& s) { return utf8::lossy(s); }

std::string_view mechanism(probe::EchoSocketKind kind) {
  return kind == probe::EchoSocketKind::raw ? "icmp raw socket" : "icmp datagram socket";
}

// The common start of the three forms in which a socket did open; the caller fills in how far the
// check got after that.
DoctorIcmp socket_opened(probe::EchoSocketKind kind) {
  DoctorIcmp o;
  o.mechanism = std::string(mechanism(kind));
  o.socket = true;
  return o;
}

// What refuses an on-link send on this platform, added to the refusal's detail.
constexpr std::string_view refusal_hint =
    ". On Linux a refusal to an on-link address while the internet keeps working comes from this machine: a "
    "firewall rule (nftables or iptables) that rejects the packets, or net.ipv4.ping_group_range without "
    "CAP_NET_RAW for the program: check those";

// A meta value that is present and not empty.
std::optional<std::string> meta_text(store::Store* store, std::string_view key) {
  // A missing store, a failed read, an absent key and an empty value all come out as nullopt, so
  // callers test one thing. The read is two layers deep: the outer one tells whether it worked,
  // the inner one whether the key exists.
  if (store == nullptr) return std::nullopt;
  auto got = store->meta_get(key);
  if (!got || !*got || (*got)->empty()) return std::nullopt;
  return std::move(**got);
}

// Keeps an absent value absent, so that it does not turn into an empty string in the report.
std::optional<std::string> lossy(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return utf8::lossy(*s);
}

// Brings optional numbers of different integer types to the one width the report uses, with
// absence carried through.
template <class T>
std::optional<std::int64_t> wide(const std::optional<T>& n) {
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

}  // namespace

// The router check's four forms (tests reach them, and the check's other pieces, through a header
// of their own).
Value icmp_no_socket(const std::string& error) {
  // With no socket there is no kind to name, so the mechanism is "none" and the error takes the
  // place of any probe result.
  DoctorIcmp o;
  o.mechanism = "none";
  o.socket = false;
  o.datagram_socket_error = text(error);
  o.available = false;
  return json::to_value(o);
}

// The socket opened but there was no address to send to. That says nothing about the local leg, so
// available is not assigned here, unlike in the forms where something failed.
Value icmp_no_gateway(probe::EchoSocketKind kind) {
  DoctorIcmp o = socket_opened(kind);
  o.reason = "no default gateway to probe";
  return json::to_value(o);
}

// The socket could be opened for a test, yet the probe itself did not start; the error goes to
// spawn_error to keep it apart from a socket that never opened.
Value icmp_no_probe(probe::EchoSocketKind kind, const std::string& error) {
  DoctorIcmp o = socket_opened(kind);
  o.available = false;
  o.spawn_error = text(error);
  return json::to_value(o);
}

Value icmp_probed(probe::EchoSocketKind kind, const std::string& gateway, std::int64_t samples, std::int64_t replies,
                  const std::optional<std::string>& refusal) {
  // The counts are recorded whatever the verdict. The verdict then has three cases, tested in this
  // order: a refusal by the kernel, at least one reply, and silence. For example 5 samples with 2
  // replies and no refusal give available true, while 5 samples with 0 replies give available
  // false and a detail that names the gateway.
  DoctorIcmp o = socket_opened(kind);
  o.target = text(gateway);
  o.samples = samples;
  o.replies = replies;
  if (refusal) {
    // A refusal is kept apart from silence because packets that were never sent say nothing about
    // the router.
    o.available = false;
    o.send_refused = text(*refusal);
    o.detail = text(fmt::format("the kernel refused every send to {} ({}); nothing reached the wire, so the local leg "
                                "is unknown rather than lost{}",
                                gateway, *refusal, refusal_hint));
  } else if (replies > 0) {
    o.available = true;
  } else {
    o.available = false;
    o.detail = text(fmt::format("probes were sent to {} and nothing answered", gateway));
  }
  return json::to_value(o);
}

namespace {

Value router_check(const Services& s, const std::optional<platform::Route>& route) {
  // Opened first to learn whether this program may use an echo socket at all, and of which kind.
  // Every later form names that kind, so this must come before the gateway is looked at.
  const auto opened = s.open_socket();
  if (!opened) return icmp_no_socket(opened.error().text);
  // Both a missing route and a route without a gateway end here, so the gateway can be
  // dereferenced below.
  if (!route || !route->gateway) return icmp_no_gateway(*opened);
  const std::string gateway = route->gateway->text();
  // The series and the phase are handed to the probe. The series is also read here afterwards,
  // which is how the samples get back to this function.
  const probe::SeriesRef series = probe::make_series(60.0);
  const probe::LoadPhase phase = probe::make_phase();
  auto handle = s.spawn_router_probe(*route->gateway, series, phase);
  if (!handle) return icmp_no_probe(*opened, handle.error().text);
  // Blocks the caller for the whole of probe_wait; the samples gathered in this time are all the
  // check has to judge by.
  std::this_thread::sleep_for(s.probe_wait);
  // Read while the probe is still running, before stop(), and kept by value for the answer below.
  const std::optional<probe::Blocked> blocked = handle->control().blocked();
  handle->stop();
  const auto samples = series->since(3600.0, clock::system().wall());
  std::int64_t replies = 0;
  // A sample without a round-trip time is a probe nobody answered, so it adds 0 and an answered
  // one adds 1: three samples of which one lacks a time give 2 replies.
  for (const auto& x : samples) replies += x.rtt.has_value();
  return icmp_probed(*opened, gateway, static_cast<std::int64_t>(samples.size()), replies,
                     blocked ? std::optional<std::string>(blocked->error.text) : std::nullopt);
}

}  // namespace

DoctorWifi DoctorWifi::of(const platform::WifiReading& r) {
  DoctorWifi w;
  w.freq_mhz = wide(r.band_mhz);
  w.phy = lossy(r.phy);
  w.rssi_dbm = wide(r.rssi_dbm);
  w.source = utf8::lossy(r.source);
  // JSON has no way to write infinity or NaN, so a rate that is not finite is left out.
  if (r.tx_rate_mbps && std::isfinite(*r.tx_rate_mbps)) w.tx_mbps = *r.tx_rate_mbps;
  w.width_mhz = wide(r.width_mhz);
  return w;
}

// Binds the report to the real machine. The interfaces are stored as plain addresses, so Services
// does not own them. The waits, timeouts and client options are not set here and keep what
// Services gives them. Tests can fill the same fields with other calls.
Services system_services() {
  Services s;
  s.brand = [] { return config::brand_pack(); };
  s.routes = &platform::system_routes();
  s.cost = &platform::system_path_cost();
  s.host = &platform::system_host();
  s.agent_service = &platform::system_agent_service();
  s.wifi_link = [](std::string_view iface) { return platform::wifi_link(iface); };
  s.open_socket = [] { return probe::open_echo_socket(); };
  s.spawn_router_probe = [](const platform::IpAddr& gateway, probe::SeriesRef series, probe::LoadPhase phase) {
    return probe::spawn_icmp("doctor", gateway, std::nullopt, std::move(series), 0.2, std::move(phase));
  };
  return s;
}

// No value means the snapshot does not carry the field at all, which differs from a list that is
// present and empty.
std::optional<Value> running_blocked(const live::Snapshot& snapshot) {
  if (!snapshot.has(&live::LiveFile::blocked)) return std::nullopt;
  // Each entry as the record writes it: {key, target, reason, since}, null for what it lacks.
  return json::to_value(snapshot.file.blocked);
}

// Takes the live file as text; text that is not JSON is treated like a file without the field.
std::optional<Value> running_blocked(std::string_view live_text) {
  auto parsed = json::parse(live_text);
  if (!parsed) return std::nullopt;
  return running_blocked(live::Snapshot::read(*parsed));
}

std::optional<Value> live_blocked(const StateDir& state) {
  auto snapshot = live::read_snapshot(state);
  if (!snapshot) return std::nullopt;
  return running_blocked(*snapshot);
}

// Speaks up in one case: the running agent's router probe is refused while this check got an
// answer from the same router. That contrast points at the agent's own permissions and not at the
// network. Without a blocked list, or without a reply here, the two cannot be compared and there
// is no diagnosis.
std::optional<std::string> diagnosis(const std::optional<Value>& blocked, const Value& icmp,
                                     std::string_view brand_name) {
  if (!blocked) return std::nullopt;
  const Value* replies = icmp.is_object() ? icmp.find("replies") : nullptr;
  // The value comes from generic JSON, so its type is checked before it is read as a 64-bit
  // integer. With replies at 0 or missing, the router may really be down, and blaming a permission
  // would mislead.
  if (replies == nullptr || !replies->is_integer() || replies->is_big() || replies->as_i64() <= 0) return std::nullopt;
  for (const Value& entry : blocked->items()) {
    const Value* key = entry.find("key");
    // Entries under other keys concern other targets, which this router check says nothing about.
    if (key == nullptr || !key->is_string() || key->as_string() != "local") continue;
    const Value* reason = entry.find("reason");
    // The reason may be null in the record; the sentence then says "refused".
    const std::string why = reason != nullptr && reason->is_string() ? reason->as_string() : "refused";
    return fmt::format(
        "the running agent's pings to the router are refused ({}) while this check, run from a terminal, reached "
        "the router: the agent's own permission is missing. Quit {} and start it again as a user that "
        "net.ipv4.ping_group_range allows, or give its program CAP_NET_RAW; if {} already has them, look for a "
        "firewall rule that refuses its packets: a rule per user or per program in nftables or iptables can do "
        "the same",
        why, brand_name, brand_name);
  }
  return std::nullopt;
}

// Reachable means that a status came back; its number is passed on without being judged here.
// Slashes at the end of the address are dropped first, so that the joined path has exactly one
// before healthz.
Value healthz(std::string_view sink_url, std::chrono::milliseconds timeout, const wire::ClientOptions& options) {
  while (sink_url.ends_with('/')) sink_url.remove_suffix(1);
  const auto status = wire::health_status(fmt::format("{}/healthz", sink_url), timeout, options);
  DoctorHealthz o;
  o.reachable = status.has_value();
  if (status) o.status = *status;
  else o.error = text(status.error());
  return json::to_value(o);
}

// Runs in the order of the numbered steps, and it can take a while: the router check sleeps and
// the health request may use its full timeout. The store and the identity are both optional from
// step 4 on, and what depends on them is guarded below.
Value run(const StateDir& state_dir, const fs::path& program, const Services& s) {
  // 1. Brand.
  const brand::BrandPack brand = s.brand();

  // 2, 3. Route, and what hangs on it.
  const std::optional<platform::Route> route = s.routes->default_route();
  // These start as "not known", and stay so when there is no default route to ask about.
  bool gateway_mac_known = false;
  bool counters_available = false;
  std::optional<bool> metered;
  std::optional<DoctorWifi> wifi;
  if (route) {
    gateway_mac_known = s.routes->gateway_mac(*route).has_value();
    counters_available = s.routes->counters(*route).has_value();
    switch (s.cost->metered()) {
      case platform::Metered::yes: metered = true; break;
      case platform::Metered::no: metered = false; break;
      // Undetermined leaves metered unset, so the report does not pass it off as a plain no.
      case platform::Metered::undetermined: break;
    }
    if (route->kind == platform::IfaceKind::wifi) {
      if (auto reading = s.wifi_link(route->iface)) wifi = DoctorWifi::of(*reading);
    }
  }

  // 4, 5. Identity and store.
  auto loaded = identity::Identity::load_or_create(state_dir);
  std::optional<identity::Identity> identity;
  if (loaded) identity.emplace(std::move(*loaded));
  auto opened_store = store::Store::open(StateDir(state_dir) / StateDir::history);
  // A null pointer stands for a store that did not open; meta_text accepts it, and the direct uses
  // below test for it.
  store::Store* store = opened_store ? &*opened_store : nullptr;

  // 6. Autostart status.
  autostart::Request request;
  request.verb = autostart::AutostartVerb::status;
  request.name = brand.name;
  request.slug = brand.slug;
  request.executable = program;
  request.state_dir = state_dir.folder();
  request.lock_dir = state_dir;
  const autostart::Answer started = autostart::run(request, *s.agent_service);

  // 7. Router check.
  Value icmp = router_check(s, route);

  // 8, 9. The running agent's blocked probes, and the diagnosis.
  const std::optional<Value> blocked = live_blocked(StateDir(state_dir));
  // Must come before the answer is filled in, because icmp is moved into it there.
  const std::optional<std::string> why = diagnosis(blocked, icmp, s.brand().name);

  // 10. The answer.
  DoctorAnswer a;
  a.agent_version = std::string(build::agent_version);
  a.autostart.exit = started.status;
  for (const std::string& line : started.lines) a.autostart.detail.push_back(utf8::lossy(line));
  a.brand = utf8::lossy(brand.name);
  a.counters_available = counters_available;
  a.dashboard_url = lossy(meta_text(store, store::meta_key::dashboard_url));
  const bool has_identity = identity.has_value();
  a.device_id = lossy(has_identity ? identity->device_id() : std::nullopt);
  a.diagnosis = lossy(why);
  // Needs both halves: a device id without a sink, or the reverse, does not count as enrolled.
  a.enrolled = has_identity && identity->device_id() && identity->sink_url();
  a.gateway_mac_known = gateway_mac_known;
  a.icmp = std::move(icmp);
  const auto upload_ts = meta_text(store, store::meta_key::last_upload_ts);
  if (upload_ts) a.last_upload_ts = store::meta_signed(*upload_ts);
  a.metered = metered;
  a.platform = DoctorPlatform{std::string(build::arch), std::string(build::os), utf8::lossy(s.host->os_version())};
  if (store != nullptr) {
    // A queue that cannot be counted leaves the length unset, so it is not mistaken for an empty
    // queue.
    if (auto n = store->queue_len()) a.queue_len = *n;
  }
  if (route) {
    a.route = DoctorRoute{utf8::lossy(route->iface), route->kind,
                          route->gateway ? std::optional(utf8::lossy(route->gateway->text())) : std::nullopt};
  }
  a.running_blocked = blocked;
  // The health request goes out only when the identity names a sink; otherwise there is no address
  // to ask.
  if (has_identity && identity->sink_url()) {
    a.sink = DoctorSink{healthz(*identity->sink_url(), s.health_timeout, s.client), utf8::lossy(*identity->sink_url())};
  }
  a.spec_version = std::string(build::spec_version);
  // A path that is not UTF-8 shows its bytes with U+FFFD in place of what is not.
  a.state_dir = utf8::lossy(state_dir.folder().string());
  if (store != nullptr) {
    a.tenant = store::load_tenant(*store);
    a.update = store::load_update_notice(*store);
  }
  a.wifi = wifi;
  // Asked last, so it says how things stand once the slow steps are over.
  a.running = live::agent_running(*s.agent_service, state_dir);
  return json::to_value(a);
}

}  // namespace tolvaran::doctor
