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

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/core/platform/agent_service.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/platform/path_cost.hpp"
#include "tolvaran/core/platform/routes.hpp"
#include "tolvaran/core/platform/wifi.hpp"
#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/wire/client.hpp"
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

// The check on `state_dir`; `program` (empty when unknown) only goes to the autostart status.
// Members in no particular order: the command prints them sorted.
json::Value run(const std::filesystem::path& state_dir, const std::filesystem::path& program,
                const Services& services);

// ---- the pieces, for tests ----

// The router check's object when the socket does not open (form 1), when there is no gateway
// (form 2), when the probe cannot start (form 3), and after the probe ran (form 4).
json::Value icmp_no_socket(const std::string& error);
json::Value icmp_no_gateway(probe::EchoSocketKind kind);
json::Value icmp_no_probe(probe::EchoSocketKind kind, const std::string& error);
json::Value icmp_probed(probe::EchoSocketKind kind, const std::string& gateway, std::int64_t samples,
                        std::int64_t replies, const std::optional<std::string>& refusal);

// The running agent's blocked probes from the text of its live.json: none unless it is a JSON
// object with an array `blocked`; each entry copied as {key, target, reason, since}, null where
// the entry lacks one or is no object.
std::optional<json::Value> running_blocked(std::string_view live_text);

// The permission diagnosis: none unless the list names a "local" entry and this check got
// replies (`icmp`'s `replies` an integer above 0).
std::optional<std::string> diagnosis(const std::optional<json::Value>& blocked, const json::Value& icmp,
                                     std::string_view brand_name);

// The GET of "<sink without trailing slashes>/healthz": {reachable, status} or {reachable, error}.
json::Value healthz(std::string_view sink_url, std::chrono::milliseconds timeout, const wire::ClientOptions& options);

}  // namespace tolvaran::doctor
