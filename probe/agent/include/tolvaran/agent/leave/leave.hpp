// Leaving the sink: telling the sink, classifying its answer, the local part (the upload queue
// emptied, the enrolment's settings cleared, the key set aside, the departure record written
// beside it) and the outcome for the asker. The daemon runs the sink exchange on its "leave"
// worker and the rest on the measuring thread; `leave::leave` does the whole leave when no agent
// runs (the command line and the tray).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/core/wire/leave.hpp"

namespace tolvaran::agent {

// The files, records and words of the sink protocol's leave stay reachable as `leave::…` beside
// this module's own operations.
namespace leave {
using namespace ::tolvaran::leave;
}  // namespace leave

// What the sink said to a leave: `Client::leave`'s answer (whether the sink confirmed) or its error.
using LeaveResult = std::expected<bool, wire::WireError>;

// The sink's answer as the agent classifies it.
struct LeaveAnswer {
  using Kind = leave::SinkAnswer::Kind;
  Kind kind = Kind::confirmed;
  std::string text;             // Unreached only: why
  leave::RemovalReason reason;  // Removed only

  static LeaveAnswer confirmed() { return {Kind::confirmed, {}, {}}; }
  static LeaveAnswer already_stopped() { return {Kind::already_stopped, {}, {}}; }
  static LeaveAnswer not_recognised() { return {Kind::not_recognised, {}, {}}; }
  static LeaveAnswer unreached(std::string why) { return {Kind::unreached, std::move(why), {}}; }
  static LeaveAnswer removed(leave::RemovalReason r) { return {Kind::removed, {}, r}; }

  // "Confirmed", "AlreadyStopped", "NotRecognised", "Unreached", "Removed".
  std::string_view word() const;
  // Whether the sink was told: Confirmed, AlreadyStopped and Removed.
  bool told() const;
  // The record kept in the outcome and in left.json.
  leave::SinkAnswer record() const { return {kind, reason}; }
  friend bool operator==(const LeaveAnswer&, const LeaveAnswer&) = default;
};

// Confirmed, or Unreached when the sink answered without confirming; SignatureRejected is
// NotRecognised, DeviceRevoked AlreadyStopped, DeviceRemoved Removed with its reason; every other
// error Unreached with the error's sentence.
LeaveAnswer leave_answer_of(const LeaveResult& result);

// Why the local part of a leave did not happen: no sentence when this computer is not enrolled,
// else the sentence of the step that failed.
struct LeaveRefusal {
  std::optional<std::string> sentence;
  // The sentence, or "this computer is not enrolled with a service, so there is nothing to leave".
  std::string text() const;
};

// The enrolment a leave ends, as the identity names it.
struct Enrolment {
  std::optional<std::string> device_id;
  std::optional<std::string> sink_url;
};

// What the local part did.
struct LeftLocally {
  std::string sink;
  std::string device_id;
  std::optional<std::string> tenant;
  LeaveAnswer answer;
  std::int64_t dropped = 0;  // queued lines removed
  std::filesystem::path set_aside;
  std::int64_t at = 0;
};

// Who asked the daemon to leave: a request taken from leave-request.json, the status item's
// menu, or the sink that removed this computer (with its reason word, when it gave one).
struct LeaveAsker {
  enum class Kind : std::uint8_t { request, tray, removal };
  Kind kind = Kind::request;
  std::string id;    // the request's; empty for the tray and the removal
  requestfile::OpenAsker from;  // the request's
  std::int64_t at = 0;
  std::optional<std::string> reason;  // the removal's

  static LeaveAsker request(const leave::Request& r) { return {Kind::request, r.id, r.from, r.at, {}}; }
  static LeaveAsker tray(std::int64_t at) { return {Kind::tray, {}, {}, at, {}}; }
  static LeaveAsker removal(std::optional<std::string> reason, std::int64_t at) {
    return {Kind::removal, {}, {}, at, std::move(reason)};
  }
};

// Time limits of telling the sink: each client's, and the whole exchange's with its one retry.
inline constexpr std::chrono::seconds tell_timeout{10};
inline constexpr std::chrono::seconds tell_window{20};

namespace leave {

// Tells the sink at `sink_url` that this device leaves, with a client whose time limit is 10 s.
// A rate-limit answer whose delay still fits in the 20 s since the start is waited out (through
// `clocks`) and the sink asked once more; any other result is given back as it came.
LeaveResult tell_sink(std::string_view sink_url, const identity::Identity& identity, std::string_view device_id,
                      const clock::Source& clocks, const wire::ClientOptions& options = {});

// The local part at `now` (whole seconds). In order, each failure leaving this computer enrolled:
// meta `tenant` read; the upload queue emptied and the enrolment's fourteen meta keys deleted in
// one store transaction; the identity set aside into "left/"; only then is the transaction
// committed, so a key that cannot be set aside leaves the queue and the settings whole. The
// departure record written beside the old key is not required.
std::expected<LeftLocally, LeaveRefusal> leave_locally(const StateDir& state_dir, store::Store& store,
                                                       const Enrolment& enrolment, const LeaveAnswer& answer,
                                                       std::int64_t now);

// The whole leave outside the daemon, dated `at`: the identity, the store, the sink told (or
// Unreached when its address is refused), the local part, the outcome written to
// leave-result.json and given back.
Outcome leave(const StateDir& state_dir, std::int64_t at, const clock::Source& clocks,
              const wire::ClientOptions& options = {});

}  // namespace leave

// The "left" outcome of a local part done for the asker's request `id`: four lines, "Left {}."
// first, naming the service by its tenant name or the sink's host.
leave::Outcome leave_outcome_text(std::string_view id, const LeftLocally& left);
// "not-enrolled" with "This computer is not enrolled with a service." for a refusal without a
// sentence, else "failed" with "Could not leave: {}".
leave::Outcome leave_failure(std::string_view id, std::int64_t now, const LeaveRefusal& refusal);

}  // namespace tolvaran::agent
