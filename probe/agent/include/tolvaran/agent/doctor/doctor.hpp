// The `doctor` check: one JSON object that says what this computer lets the agent measure and in
// what state the agent's files are. It needs no running agent and never talks to one; it reads
// the running agent's live.json and sets its blocked probes beside a short router probe of its
// own, so that a refusal of the agent's packets but not the terminal's is named (`diagnosis`).
// Every failure becomes a value in the object; the check never fails.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/agent_service.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/platform/path_cost.hpp"
#include "tolvaran/core/platform/route.hpp"
#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/core/platform/wifi.hpp"
#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::doctor {

// What the check asks of this machine. `system_services()` gives this platform's; tests replace
// the parts they steer.
struct Services {
  std::function<brand::BrandPack()> brand;
  platform::RouteReader* routes = nullptr;
  platform::PathCost* cost = nullptr;
  platform::Host* host = nullptr;
  platform::AgentService* agent_service = nullptr;
  std::function<std::optional<platform::WifiReading>(std::string_view iface)> wifi_link;
  // Opens the ICMP socket as the router probe does, and closes it.
  std::function<std::expected<probe::EchoSocketKind, probe::ProbeError>()> open_socket;
  // Starts the router probe (key "doctor", no pinned interface, 0.2 s).
  std::function<std::expected<probe::ProbeHandle, probe::ProbeError>(const platform::IpAddr& gateway,
                                                                     probe::SeriesRef series,
                                                                     probe::LoadPhase phase)>
      spawn_router_probe;
  std::chrono::milliseconds probe_wait{1500};
  std::chrono::milliseconds health_timeout{5000};
  wire::ClientOptions client;  // tests pass their certificate authority
};

Services system_services();

// ---- the answer ----
// The records the check writes; each field list in byte order of its keys, the order in which
// the command prints them. The router check, the blocked list and the sink's answer are held as
// values: the check builds the first and the last from their records here, the blocked list
// comes from the live record's own list.

// The router check in its four forms (see `icmp_no_socket` and the others below): the members
// a form has, in this order; `available` is written in every form, null when it is not known.
struct DoctorIcmp {
  std::string mechanism;
  bool socket = false;
  std::optional<std::string> datagram_socket_error;
  std::optional<std::string> target;
  std::optional<std::int64_t> samples;
  std::optional<std::int64_t> replies;
  std::optional<bool> available;
  std::optional<std::string> reason;
  std::optional<std::string> spawn_error;
  std::optional<std::string> send_refused;
  std::optional<std::string> detail;

  static constexpr auto json_fields() {
    using T = DoctorIcmp;
    return json::fields<T>("struct DoctorIcmp", json::field("mechanism", &T::mechanism),
                           json::field("socket", &T::socket),
                           json::omit_if_none("datagram_socket_error", &T::datagram_socket_error),
                           json::omit_if_none("target", &T::target), json::omit_if_none("samples", &T::samples),
                           json::omit_if_none("replies", &T::replies), json::null_if_none("available", &T::available),
                           json::omit_if_none("reason", &T::reason), json::omit_if_none("spawn_error", &T::spawn_error),
                           json::omit_if_none("send_refused", &T::send_refused),
                           json::omit_if_none("detail", &T::detail));
  }
};

// The sink's answer to the health check: its status, or the error that stood for one.
struct DoctorHealthz {
  bool reachable = false;
  std::optional<std::int64_t> status;
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    using T = DoctorHealthz;
    return json::fields<T>("struct DoctorHealthz", json::field("reachable", &T::reachable),
                           json::omit_if_none("status", &T::status), json::omit_if_none("error", &T::error));
  }
};

struct DoctorAutostart {
  std::vector<std::string> detail;
  std::int64_t exit = 0;

  static constexpr auto json_fields() {
    using T = DoctorAutostart;
    return json::fields<T>("struct DoctorAutostart", json::field("detail", &T::detail), json::field("exit", &T::exit));
  }
};

struct DoctorPlatform {
  std::string arch;
  std::string os;
  std::string os_version;

  static constexpr auto json_fields() {
    using T = DoctorPlatform;
    return json::fields<T>("struct DoctorPlatform", json::field("arch", &T::arch), json::field("os", &T::os),
                           json::field("os_version", &T::os_version));
  }
};

struct DoctorRoute {
  std::string iface;
  platform::IfaceKind kind = platform::IfaceKind::other;
  std::optional<std::string> gateway;

  static constexpr auto json_fields() {
    using T = DoctorRoute;
    return json::fields<T>("struct DoctorRoute", json::field("iface", &T::iface),
                           json::field("kind", &T::kind), json::null_if_none("gateway", &T::gateway));
  }
};

struct DoctorSink {
  json::Value healthz;
  std::string url;

  static constexpr auto json_fields() {
    using T = DoctorSink;
    return json::fields<T>("struct DoctorSink", json::field("healthz", &T::healthz), json::field("url", &T::url));
  }
};

struct DoctorWifi {
  std::optional<std::int64_t> freq_mhz;
  std::optional<std::string> phy;
  std::optional<std::int64_t> rssi_dbm;
  std::string source;
  std::optional<double> tx_mbps;  // not finite: null
  std::optional<std::int64_t> width_mhz;

  static DoctorWifi of(const platform::WifiReading& reading);
  static constexpr auto json_fields() {
    using T = DoctorWifi;
    return json::fields<T>("struct DoctorWifi", json::null_if_none("freq_mhz", &T::freq_mhz),
                           json::null_if_none("phy", &T::phy), json::null_if_none("rssi_dbm", &T::rssi_dbm),
                           json::field("source", &T::source), json::null_if_none("tx_mbps", &T::tx_mbps),
                           json::null_if_none("width_mhz", &T::width_mhz));
  }
};

struct DoctorAnswer {
  std::string agent_version;
  DoctorAutostart autostart;
  std::string brand;
  bool counters_available = false;
  std::optional<std::string> dashboard_url;
  std::optional<std::string> device_id;
  std::optional<std::string> diagnosis;
  bool enrolled = false;
  bool gateway_mac_known = false;
  json::Value icmp;
  std::optional<std::int64_t> last_upload_ts;
  std::optional<bool> metered;  // null: undetermined, or no route
  DoctorPlatform platform;
  std::optional<std::int64_t> queue_len;
  std::optional<DoctorRoute> route;
  bool running = false;
  std::optional<json::Value> running_blocked;
  std::optional<DoctorSink> sink;
  std::string spec_version;
  std::string state_dir;
  std::optional<std::string> tenant;
  std::optional<update::UpdateNotice> update;
  std::optional<DoctorWifi> wifi;

  static constexpr auto json_fields() {
    using T = DoctorAnswer;
    return json::fields<T>(
        "struct DoctorAnswer", json::field("agent_version", &T::agent_version),
        json::field("autostart", &T::autostart), json::field("brand", &T::brand),
        json::field("counters_available", &T::counters_available),
        json::null_if_none("dashboard_url", &T::dashboard_url), json::null_if_none("device_id", &T::device_id),
        json::null_if_none("diagnosis", &T::diagnosis), json::field("enrolled", &T::enrolled),
        json::field("gateway_mac_known", &T::gateway_mac_known), json::field("icmp", &T::icmp),
        json::null_if_none("last_upload_ts", &T::last_upload_ts), json::null_if_none("metered", &T::metered),
        json::field("platform", &T::platform), json::null_if_none("queue_len", &T::queue_len),
        json::null_if_none("route", &T::route), json::field("running", &T::running),
        json::null_if_none("running_blocked", &T::running_blocked), json::null_if_none("sink", &T::sink),
        json::field("spec_version", &T::spec_version), json::field("state_dir", &T::state_dir),
        json::null_if_none("tenant", &T::tenant), json::null_if_none("update", &T::update),
        json::null_if_none("wifi", &T::wifi));
  }
};

// The check on `state_dir`; `program` (empty when unknown) only goes to the autostart status.
// Members in no particular order: the command prints them sorted.
json::Value run(const StateDir& state_dir, const std::filesystem::path& program,
                const Services& services);

}  // namespace tolvaran::doctor
