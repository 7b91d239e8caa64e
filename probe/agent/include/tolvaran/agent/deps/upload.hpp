// What an upload pass hands to its worker, and the worker's body: one batch of queued lines sent
// to the sink's ingest endpoint, signed with the device key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/core/wire/ingest.hpp"

namespace tolvaran::agent {

class Sink;

// The batch and the envelope's facts, all owned: the worker keeps it until it ends.
struct UploadJob {
  std::string device_id;
  std::string agent_version;
  std::vector<std::string> lines;  // the exact texts stored in the queue, in queue order
  wire::CanUpdate can_update = wire::CanUpdate::off;
  std::optional<std::string> dashboard_token_hash;
  std::uint64_t probe_config_version = 0;  // the plan's version once confirmed, else 0
};

using UploadAnswer = std::expected<wire::IngestResponse, wire::WireError>;

// Sends the job's batch through `sink` with `identity`'s key and gives the sink's answer.
UploadAnswer upload_worker(Sink& sink, const identity::Identity& identity, const UploadJob& job);

}  // namespace tolvaran::agent
