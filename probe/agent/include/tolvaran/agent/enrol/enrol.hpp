// Enrolling with a sink: the exchange that binds this computer's device key to one provider's
// sink, and keeping its result (the device id and sink address in identity.json, the sink's
// settings in the store's meta keys). Reached from the command line, the status item's dialog and
// the daemon's "enrol" worker; none of them hands the result to a running daemon, which rereads
// the identity and the meta keys itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::enrol {

// A successful enrolment.
struct Enrolled {
  std::string device_id;
  std::string sink_url;                        // as passed in
  std::string service_name;                    // the tenant's name as kept, else the sink's host part
  std::optional<std::string> dashboard_url;    // only when kept
  std::uint64_t plan_version = 0;
  std::size_t internet_instruments = 0;
  std::size_t edge_instruments = 0;
  friend bool operator==(const Enrolled&, const Enrolled&) = default;
};

using EnrolResult = std::expected<Enrolled, EnrolError>;

// The sink client's timeout.
inline constexpr std::chrono::seconds client_timeout{30};

// Enrols the identity of `state_dir` with the sink at `sink_url` (an address the entry readers
// made) by `code` (normalised by the client). `options` carries the roots to trust and the clock
// that dates the request and the cut time; tests pass their own.
EnrolResult enrol(const StateDir& state_dir, std::string_view sink_url, std::string_view code,
                  const wire::ClientOptions& options = {});

// Keeps an enrolment: sets meta `upload_from_ts` to `cut`, drops the queued lines measured before
// it, then writes the device id and sink URL into identity.json. The store is given back open.
std::expected<store::Store, EnrolError> store_enrolment(const StateDir& state_dir,
                                                        identity::Identity& identity, std::string_view device_id,
                                                        std::string_view sink_url, std::int64_t cut);

// What the "enrol" worker is given: owned copies, as the thread outlives its caller's texts.
struct EnrolJob {
  StateDir state_dir;
  std::string sink_url;
  std::string code;
  wire::ClientOptions options;
};

// The body of the "enrol" worker: the enrolment's result, which the worker sends once on its
// channel (dropped when nobody waits any more).
EnrolResult enrol_worker(const EnrolJob& job);

}  // namespace tolvaran::enrol
