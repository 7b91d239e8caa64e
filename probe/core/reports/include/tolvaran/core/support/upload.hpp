// Sending a support report to the sink this computer is enrolled with, for the provider's support
// desk, once the person has agreed to it.
//
// `send` checks that this computer is enrolled and that the report is its own, posts the report's
// pretty bytes, uncompressed and signed with the device key, to "/support/v1/reports" on the
// enrolled sink, and reads the sink's receipt. It sends at most one request, never retries and
// follows no redirect; the whole exchange is held to 15 seconds. Every failure is one sentence for
// the person that says whether to retry, save the report or go to the home dashboard; nothing is
// written, logged or deleted here, and the report keeps its id, so the very same report can be
// sent again after a failed or unconfirmed delivery.
//
// Needs `crypto::init()` (the identity and the signature).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/support/report.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::support {

inline constexpr std::string_view upload_path = "/support/v1/reports";
inline constexpr std::chrono::seconds upload_timeout{15};
// The largest receipt read, and the longest `expires_at` taken from it.
inline constexpr std::size_t max_receipt_bytes = 16384;
inline constexpr std::size_t max_expires_at_bytes = 64;

// The sink's answer to a delivered report. Other keys are skipped; a key given twice, a missing
// key or a value of another type makes the answer unusable.
struct Receipt {
  std::string id;          // the id of the report the sink took
  std::string expires_at;  // passed on unchanged, not read as a time

  static constexpr auto json_fields() {
    using T = Receipt;
    return json::fields<T>("struct Receipt", json::field("id", &T::id), json::field("expires_at", &T::expires_at));
  }
  static json::Result<Receipt> read(std::string_view text);
  static json::Result<Receipt> from_json(const json::Value& v);
  std::string to_json() const;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct SendOptions {
  // PEM text of the only root certificates to trust; empty means the system's public roots.
  // Tests pass the certificate authority they made.
  std::string root_ca_pem;
};

// The base URL of an enrolled sink address (trailing slashes removed) when it passes the sink-URL
// rule and is a scheme, "://" and a host with an optional port, nothing else (no user part, path,
// query, fragment, backslash or white space); otherwise "The assigned sink address is invalid.".
Result<std::string> sink_base(std::string_view sink_url);

// Where a support report of this computer would be sent: the `sink_url` of `identity.json` in
// `state_dir` (read through a link, at most `identity_cap` bytes) as `sink_base` gives it. None,
// without a log line, when the file is missing, unreadable or too large, when it is not a JSON
// object with a text `sink_url`, or when `sink_base` refuses the address.
std::optional<std::string> destination(const StateDir& state_dir);
// The same over the file's bytes.
std::optional<std::string> destination_of(std::string_view identity_json);

// Sends `report` with the identity of `state_dir`, dated `send_time` (Unix seconds): the report is
// checked against it, and X-Timestamp and the signature carry it. Gives the sink's receipt, or the
// sentence of the first step that fails. An identity that is there and cannot be read gives
// "Cannot read this device's enrollment." with the identity's own error as its detail.
Result<Receipt> send(const Report& report, const StateDir& state_dir, std::int64_t send_time,
                     const SendOptions& options = {});

}  // namespace tolvaran::support
