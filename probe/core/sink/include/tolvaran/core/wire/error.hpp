// The sink's answers as errors: the error body a sink sends, the one mapping from an answer's
// status and error code to a `WireError`, the sentence of every `WireError`, and `sink_words`,
// the filter for the short texts from the sink that the agent shows.
//
// `Client::post` never judges a status itself: every exchange hands its `RawAnswer` to
// `answer_error` first and reads its own record only when that gives no error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolvaran/model/json.hpp"

namespace tolvaran::wire {

// What `Client::post` gives when a request got an answer, whatever its status.
struct RawAnswer {
  std::uint16_t status = 0;
  std::string body;                          // at most 1048576 bytes
  std::optional<std::uint64_t> retry_after;  // seconds, from a well-formed Retry-After header
};

// The release a sink offers (the version answer, and the `agent` of a 426 error body).
struct AgentVersion {
  std::string latest;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::string> notes_url;
  std::optional<std::string> min_supported;

  static constexpr auto json_fields() {
    using T = AgentVersion;
    return json::fields<T>("struct AgentVersion", json::field("latest", &T::latest),
                           json::omit_if_none("download_url", &T::download_url), json::omit_if_none("sha256", &T::sha256),
                           json::omit_if_none("notes_url", &T::notes_url),
                           json::omit_if_none("min_supported", &T::min_supported));
  }
  static json::Result<AgentVersion> from_json(const json::Value& v);
  friend bool operator==(const AgentVersion&, const AgentVersion&) = default;
};

// The JSON object a sink sends with an error status. A body that is not such an object (not
// JSON, a field of the wrong type, a null `error`, a key given twice) reads as every field
// absent and `error` empty.
struct ErrorBody {
  std::string error;  // the machine-readable code; empty when absent
  std::optional<std::uint32_t> min_protocol_version;
  std::optional<AgentVersion> agent;
  std::optional<json::Value> reason;     // any JSON value; with 410 device_removed
  std::optional<json::Value> device_id;  // any JSON value; with 409 key_enrolled

  static constexpr auto json_fields() {
    using T = ErrorBody;
    return json::fields<T>("struct ErrorBody", json::defaulted("error", &T::error),
                           json::omit_if_none("min_protocol_version", &T::min_protocol_version),
                           json::omit_if_none("agent", &T::agent), json::omit_if_none("reason", &T::reason),
                           json::omit_if_none("device_id", &T::device_id));
  }
  static json::Result<ErrorBody> from_json(const json::Value& v);
  // Never fails: an unreadable body gives the empty record.
  static ErrorBody read(std::string_view body);
};

// Every way an exchange with the sink can fail. The variants are the nested types; `text()`
// is the sentence for the log and the person.
class WireError {
 public:
  // No answer came. `text` is the whole cause as a person reads it; a failure of a libcurl
  // transfer also keeps what libcurl reported, so that a caller judges the cause by its code
  // rather than by the wording of the message.
  struct NetworkFailure {
    NetworkFailure() = default;
    explicit NetworkFailure(std::string why) : text(std::move(why)) {}
    // A failed transfer: `code` is the CURLcode, `os_errno` libcurl's CURLINFO_OS_ERRNO and
    // `lookup_done` whether the name lookup (of the host, or of the proxy) had finished.
    static NetworkFailure of_transfer(std::string why, int code, long os_errno, bool lookup_done) {
      NetworkFailure f(std::move(why));
      f.curl_code = code;
      f.os_errno = os_errno;
      f.lookup_done = lookup_done;
      return f;
    }

    std::string text;
    std::optional<int> curl_code;  // absent when the failure did not come from a transfer
    long os_errno = 0;
    bool lookup_done = false;
  };
  struct SignatureRejected {};
  struct DeviceRevoked {};
  struct DeviceRemoved {
    std::optional<std::string> reason;
  };
  struct UpdateRequired {
    std::optional<AgentVersion> agent;
    std::string minimum;
  };
  struct BatchTooLarge {};
  struct BatchTooManyDays {};
  struct RateLimited {
    std::uint64_t seconds = 0;
  };
  struct SinkUnavailable {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> seconds;
  };
  struct SinkAnswered {
    std::uint16_t status = 0;
    std::string text;
  };
  struct CodeInvalid {};
  struct KeyEnrolled {
    std::optional<std::string> device_id;
  };
  struct ProtocolRetired {
    std::uint32_t minimum = 0;
  };
  struct InvalidRequest {
    std::string text;
  };
  struct Decode {
    std::string text;
    // The answer's status when it came with one (an answer past the size cap is not read but its
    // status is known); none otherwise.
    std::optional<std::uint16_t> status = std::nullopt;
  };

  using Variant = std::variant<NetworkFailure, SignatureRejected, DeviceRevoked, DeviceRemoved, UpdateRequired,
                               BatchTooLarge, BatchTooManyDays, RateLimited, SinkUnavailable, SinkAnswered,
                               CodeInvalid, KeyEnrolled, ProtocolRetired, InvalidRequest, Decode>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, WireError>)
  WireError(T&& v) : value_(std::forward<T>(v)) {}

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  // The sentence: "network: …", "rate limited, retry after 60 s", …
  std::string text() const;

 private:
  Variant value_;
};

// What a row of ERROR_CODES makes.
enum class Outcome {
  signature_rejected,
  device_revoked,
  update_required,
  code_invalid,
  sink_answered,  // with the error code as text
  key_enrolled,
  device_removed,
  protocol_retired,
  batch_too_large,
  batch_too_many_days,
  rate_limited,
  sink_unavailable,
  invalid_request,  // with the error code as text
};

struct ErrorCodeRow {
  std::uint16_t status;
  std::string_view code;  // empty: any code, absent or empty included
  Outcome outcome;
};

// Searched in this order; the first row whose status equals the answer's and whose code is
// empty or equals the body's `error` exactly wins.
inline constexpr std::array<ErrorCodeRow, 25> ERROR_CODES{{
    {401, "signature_invalid", Outcome::signature_rejected},
    {401, "", Outcome::signature_rejected},
    {403, "device_revoked", Outcome::device_revoked},
    {403, "", Outcome::device_revoked},
    {426, "agent_too_old", Outcome::update_required},
    {426, "", Outcome::update_required},
    {404, "code_invalid", Outcome::code_invalid},
    {404, "no_release", Outcome::sink_answered},
    {404, "not_found", Outcome::sink_answered},
    {404, "", Outcome::code_invalid},
    {409, "key_enrolled", Outcome::key_enrolled},
    {409, "", Outcome::key_enrolled},
    {410, "device_removed", Outcome::device_removed},
    {410, "protocol_retired", Outcome::protocol_retired},
    {410, "", Outcome::protocol_retired},
    {413, "too_large", Outcome::batch_too_large},
    {413, "", Outcome::batch_too_large},
    {400, "too_many_days", Outcome::batch_too_many_days},
    {429, "rate_limited", Outcome::rate_limited},
    {429, "", Outcome::rate_limited},
    {503, "database", Outcome::sink_unavailable},
    {503, "overloaded", Outcome::sink_unavailable},
    {500, "internal", Outcome::sink_unavailable},
    {400, "invalid_request", Outcome::invalid_request},
    {400, "", Outcome::invalid_request},
}};

// No error for a 2xx status, else the one WireError of this answer.
std::optional<WireError> answer_error(const RawAnswer& answer);

// A JSON string that is a well-formed device id, else none.
std::optional<std::string> held_device_id(const std::optional<json::Value>& v);
// A JSON string of 1 to 32 characters, each a lower-case ASCII letter or "-", else none.
std::optional<std::string> removal_reason(const std::optional<json::Value>& v);

// A tenant name or badge from the sink, trimmed, or none when it is empty, longer than 120
// characters or holds a control character. Refused, never cut.
std::optional<std::string> sink_words(std::string_view text);

}  // namespace tolvaran::wire
