/*
 * Turns the sink's HTTP answers into typed errors and those errors into sentences. answer_error
 * lets 2xx through, refuses redirects, and otherwise reads the body as an ErrorBody and looks up
 * status and error code in ERROR_CODES; the row's outcome picks the WireError. Values taken from
 * the body pass through small filters first, since text() may place them in a message. An
 * unreadable body still gets an error, chosen by status.
 */
#include "tolvaran/core/wire/error.hpp"

#include <fmt/format.h>

#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::wire {

namespace {

std::string optional_text(const std::optional<std::uint64_t>& seconds) {
  return seconds ? fmt::format("{}", *seconds) : std::string();
}

}  // namespace

// ---- records ----

ErrorBody ErrorBody::read(std::string_view body) {
  auto b = json::read<ErrorBody>(body);
  // A body that is not such a record, perhaps a proxy's HTML page, counts as one with no fields
  // set, so answer_error can still go by the status.
  if (!b) return ErrorBody{};
  return std::move(*b);
}

// ---- sentences ----

std::string WireError::text() const {
  // std::visit needs an overload for each alternative, so a new kind of error without a sentence
  // here does not compile.
  struct Sentence {
    std::string operator()(const NetworkFailure& e) const { return "network: " + e.text; }
    std::string operator()(const SignatureRejected&) const { return "signature rejected by the sink"; }
    std::string operator()(const DeviceRevoked&) const { return "device revoked by the sink"; }
    std::string operator()(const DeviceRemoved& e) const {
      return e.reason ? fmt::format("device removed by the sink ({})", *e.reason) : "device removed by the sink";
    }
    std::string operator()(const UpdateRequired& e) const {
      return fmt::format("update required to send results to the provider (minimum version: {})", e.minimum);
    }
    std::string operator()(const BatchTooLarge&) const { return "batch too large"; }
    std::string operator()(const BatchTooManyDays&) const { return "batch spans too many days for one request"; }
    std::string operator()(const RateLimited& e) const { return fmt::format("rate limited, retry after {} s", e.seconds); }
    std::string operator()(const SinkUnavailable& e) const {
      if (e.seconds) return fmt::format("sink unavailable ({}), retry after {} s", e.status, optional_text(e.seconds));
      return fmt::format("sink unavailable ({}), retry later", e.status);
    }
    std::string operator()(const SinkAnswered& e) const { return fmt::format("sink answered {}: {}", e.status, e.text); }
    std::string operator()(const CodeInvalid&) const { return "enrolment code invalid, expired or already used"; }
    std::string operator()(const KeyEnrolled&) const { return "this key is already enrolled"; }
    std::string operator()(const ProtocolRetired& e) const {
      return fmt::format("update required: the provider no longer accepts protocol v{} (minimum v{})", PROTOCOL_VERSION,
                         e.minimum);
    }
    std::string operator()(const InvalidRequest& e) const { return "invalid request: " + e.text; }
    std::string operator()(const Decode& e) const { return "could not decode the sink's answer: " + e.text; }
  };
  return std::visit(Sentence{}, value_);
}

// ---- the mapping ----

std::optional<std::string> held_device_id(const std::optional<json::Value>& v) {
  // Anything but a string of the form valid_device_id accepts is dropped, and the error then
  // carries no id.
  if (!v || !v->is_string() || !valid_device_id(v->as_string())) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> removal_reason(const std::optional<json::Value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& s = v->as_string();
  // The reason ends up inside a sentence, so only 1 to 32 lower-case letters or hyphens pass;
  // "Lost_key" is dropped and the sentence goes without it.
  if (s.empty() || s.size() > 32) return std::nullopt;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return std::nullopt;
  return s;
}

std::optional<WireError> answer_error(const RawAnswer& answer) {
  const std::uint16_t status = answer.status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status >= 300 && status <= 399)
    return WireError::SinkAnswered{status, "redirect refused: the sink must answer at the signed path"};

  ErrorBody body = ErrorBody::read(answer.body);
  const ErrorCodeRow* row = nullptr;
  // The first match wins, and a row with an empty code matches whatever the body says. Rows naming
  // a code must therefore stand before the general row of the same status.
  for (const ErrorCodeRow& r : ERROR_CODES) {
    if (r.status == status && (r.code.empty() || r.code == body.error)) {
      row = &r;
      break;
    }
  }
  // Without a row, a 5xx counts as an outage with its retry time, while another status shows the
  // first 200 characters of the body, repaired and put on one line.
  if (row == nullptr) {
    if (status >= 500) return WireError::SinkUnavailable{status, answer.retry_after};
    return WireError::SinkAnswered{status, utf8::one_line(utf8::first_chars(utf8::lossy(answer.body), 200))};
  }

  switch (row->outcome) {
    case Outcome::signature_rejected:
      return WireError::SignatureRejected{};
    case Outcome::device_revoked:
      return WireError::DeviceRevoked{};
    case Outcome::update_required: {
      // Copied out before the next line moves body.agent away; an answer without a minimum gives
      // an empty text.
      std::string minimum = body.agent && body.agent->min_supported ? *body.agent->min_supported : std::string();
      return WireError::UpdateRequired{std::move(body.agent), std::move(minimum)};
    }
    case Outcome::code_invalid:
      return WireError::CodeInvalid{};
    case Outcome::sink_answered:
      return WireError::SinkAnswered{status, utf8::one_line(body.error)};
    case Outcome::key_enrolled:
      return WireError::KeyEnrolled{held_device_id(body.device_id)};
    case Outcome::device_removed:
      return WireError::DeviceRemoved{removal_reason(body.reason)};
    case Outcome::protocol_retired:
      return WireError::ProtocolRetired{body.min_protocol_version.value_or(2)};
    case Outcome::batch_too_large:
      return WireError::BatchTooLarge{};
    case Outcome::batch_too_many_days:
      return WireError::BatchTooManyDays{};
    case Outcome::rate_limited:
      // Waits 60 seconds when there is no usable Retry-After. A date in that header counts as
      // none, because retry_after_seconds takes digits only.
      return WireError::RateLimited{answer.retry_after.value_or(60)};
    case Outcome::sink_unavailable:
      return WireError::SinkUnavailable{status, answer.retry_after};
    case Outcome::invalid_request:
      return WireError::InvalidRequest{utf8::one_line(body.error)};
  }
  return WireError::SinkAnswered{status, utf8::one_line(body.error)};
}

std::optional<std::string> sink_words(std::string_view text) {
  // Refuses unfit text whole instead of repairing or shortening it. Trimming comes before the
  // control character test, so a closing line break does not matter but one in the middle does.
  // The limit counts characters: 120 two-byte letters pass, 121 do not.
  if (!utf8::valid(text)) return std::nullopt;
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = utf8::next(t, i);
    if (utf8::is_control(c)) return std::nullopt;
    if (++count > 120) return std::nullopt;
  }
  return std::string(t);
}

json::Result<AgentVersion> AgentVersion::from_json(const json::Value& v) { return json::read_record<AgentVersion>(v); }
json::Result<ErrorBody> ErrorBody::from_json(const json::Value& v) { return json::read_record<ErrorBody>(v); }

}  // namespace tolvaran::wire
