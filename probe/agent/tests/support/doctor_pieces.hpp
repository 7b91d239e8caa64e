// The pieces the doctor check is built from, for the tests that check each one alone. They are
// defined in the check's source and called only there; production code reaches the check through
// `doctor::run`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/agent/doctor/doctor.hpp"
#include "tolvaran/core/live/live_file.hpp"

namespace tolvaran::doctor {

// The router check's object when the socket does not open (form 1), when there is no gateway
// (form 2), when the probe cannot start (form 3), and after the probe ran (form 4).
json::Value icmp_no_socket(const std::string& error);
json::Value icmp_no_gateway(probe::EchoSocketKind kind);
json::Value icmp_no_probe(probe::EchoSocketKind kind, const std::string& error);
json::Value icmp_probed(probe::EchoSocketKind kind, const std::string& gateway, std::int64_t samples,
                        std::int64_t replies, const std::optional<std::string>& refusal);

// The running agent's blocked probes from its live snapshot: none unless the snapshot holds a list
// `blocked`; each entry as {key, target, reason, since}, null where the entry lacks one or holds
// one of another type (an entry that is no object has none of them).
std::optional<json::Value> running_blocked(const live::Snapshot& snapshot);
// The same from the text of a live.json: none when it is not JSON or no object.
std::optional<json::Value> running_blocked(std::string_view live_text);

// The blocked list of the live.json in `state`, as the one reader of that file takes it: none when
// it refuses the file.
std::optional<json::Value> live_blocked(const StateDir& state);

// The permission diagnosis: none unless the list names a "local" entry and this check got
// replies (`icmp`'s `replies` an integer above 0).
std::optional<std::string> diagnosis(const std::optional<json::Value>& blocked, const json::Value& icmp,
                                     std::string_view brand_name);

// The GET of "<sink without trailing slashes>/healthz": {reachable, status} or {reachable, error}.
json::Value healthz(std::string_view sink_url, std::chrono::milliseconds timeout, const wire::ClientOptions& options);

}  // namespace tolvaran::doctor
