/*
 * Turns an HTTP answer from the sink into a typed error, and a typed error into a sentence. The
 * answer's status is judged first; outside 2xx and 3xx its JSON body is read leniently and matched
 * with the status against a table, whose outcome selects the error and the body fields it carries.
 * Values taken from the body for a device id or a removal reason pass a strict filter first. The
 * UTF-8 helpers share one decoder, which lets them cut, trim and check text by characters instead
 * of bytes.
 */
#include "tolvaran/core/wire_error.hpp"

#include <fmt/format.h>

#include "tolvaran/core/wire.hpp"

namespace tolvaran::wire {

namespace {

// One decoded character: its code point and how many bytes it took; `valid` false for an
// invalid sequence, whose `len` is the maximal valid prefix (at least 1).
struct Decoded {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};

// Needs i < s.size(). The lead byte fixes the width and the top bits, and each later byte adds
// six: E2 82 AC starts at 2, becomes 0x82, then 0x20AC. An invalid sequence still has a length of
// at least 1, so loops that step by `len` always advance.
Decoded decode_one(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    // The narrowed second byte keeps out overlong forms (after E0 and F0), surrogates (after ED)
    // and code points above 0x10FFFF (after F4). Leads C0 and C1 could only begin overlong forms,
    // so they fall to the last branch.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  char32_t cp = b0 & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed: in E2 41 the bad sequence is one byte long, and the next
    // decode reads 41 as "A".
    if (b < l || b > h) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width, true};
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_one(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string optional_text(const std::optional<std::uint64_t>& seconds) {
  return seconds ? fmt::format("{}", *seconds) : std::string();
}

}  // namespace

// ---- text helpers ----

std::string utf8_lossy(std::string_view bytes) {
  // Each invalid sequence becomes one U+FFFD, whatever its length. That takes three bytes, so the
  // result can outgrow the reserved size: a lone FF turns into EF BF BD.
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode_one(bytes, i);
    if (d.valid) out.append(bytes.substr(i, d.len));
    else out += "\xEF\xBF\xBD";
    i += d.len;
  }
  return out;
}

// Counts characters, with an invalid sequence as one, and returns the whole text when it is
// shorter. The result is a view into `text` and must not outlive it.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_one(text, i).len;
  return text.substr(0, std::min(i, text.size()));
}

std::string_view trim_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    Decoded d = decode_one(text, start);
    if (!d.valid || !is_space(d.cp)) break;
    start += d.len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t at = end - 1;
    while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    Decoded d = decode_one(text, at);
    // The decoded character must end exactly at `end`; otherwise stray continuation bytes could be
    // dropped along with a space before them. In 20 80 the step back lands on 20, whose length 1
    // stops short of the end, so both bytes stay.
    if (!d.valid || at + d.len != end || !is_space(d.cp)) break;
    end = at;
  }
  return text.substr(start, end - start);
}

// ---- records ----

json::Result<AgentVersion> AgentVersion::from_json(const json::Value& v) {
  json::ObjectReader r(v, "struct AgentVersion");
  if (!r.is_object()) return std::unexpected(json::invalid_type(v, "struct AgentVersion"));
  AgentVersion a;
  r.required("latest", a.latest);
  r.optional("download_url", a.download_url);
  r.optional("sha256", a.sha256);
  r.optional("notes_url", a.notes_url);
  r.optional("min_supported", a.min_supported);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return a;
}

void AgentVersion::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("latest", latest);
  w.field_if("download_url", download_url);
  w.field_if("sha256", sha256);
  w.field_if("notes_url", notes_url);
  w.field_if("min_supported", min_supported);
  w.end_object();
}

json::Result<ErrorBody> ErrorBody::from_json(const json::Value& v) {
  json::ObjectReader r(v, "struct ErrorBody");
  if (!r.is_object()) return std::unexpected(json::invalid_type(v, "struct ErrorBody"));
  ErrorBody b;
  r.defaulted("error", b.error);
  r.optional("min_protocol_version", b.min_protocol_version);
  r.optional("agent", b.agent);
  r.optional("reason", b.reason);
  r.optional("device_id", b.device_id);
  if (auto e = r.finish()) return std::unexpected(std::move(*e));
  return b;
}

// A body that can't be read as an ErrorBody, such as an HTML page from a proxy, gives a default
// one instead of an error, so the status can still decide the outcome.
ErrorBody ErrorBody::read(std::string_view body) {
  auto b = json::read<ErrorBody>(body);
  if (!b) return ErrorBody{};
  return std::move(*b);
}

// ---- sentences ----

std::string WireError::text() const {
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
  // std::visit needs a matching overload for every alternative of `value_`, so a new kind of error
  // must get its sentence above before this compiles.
  return std::visit(Sentence{}, value_);
}

// ---- the mapping ----

std::optional<std::string> held_device_id(const std::optional<json::Value>& v) {
  // The field is held as a raw JSON value, so its type is tested before its text. An unusable id
  // becomes none, and the caller still reports the key as enrolled.
  if (!v || !v->is_string() || !valid_device_id(v->as_string())) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> removal_reason(const std::optional<json::Value>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& s = v->as_string();
  // A reason is 1 to 32 characters of a-z and "-", because it is later printed inside a sentence.
  // "owner-request" passes; "Owner" and "reason2" give none.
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
  for (const ErrorCodeRow& r : ERROR_CODES) {
    // The first matching row wins, and a row with an empty code takes any body with its status.
    // Such a row must therefore follow the rows that name a code for the same status, or it would
    // hide them.
    if (r.status == status && (r.code.empty() || r.code == body.error)) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    // A status of 500 or more without a row counts as an outage and keeps the optional retry
    // delay; lower ones quote the body.
    if (status >= 500) return WireError::SinkUnavailable{status, answer.retry_after};
    // Repairing before cutting makes the 200 count whole characters of valid UTF-8. The temporary
    // that the view points into lives until the std::string has copied it.
    return WireError::SinkAnswered{status, std::string(utf8_prefix(utf8_lossy(answer.body), 200))};
  }

  switch (row->outcome) {
    case Outcome::signature_rejected:
      return WireError::SignatureRejected{};
    case Outcome::device_revoked:
      return WireError::DeviceRevoked{};
    case Outcome::update_required: {
      // Copied out before `body.agent` is moved into the error on the next line. Without a stated
      // minimum it stays empty.
      std::string minimum = body.agent && body.agent->min_supported ? *body.agent->min_supported : std::string();
      return WireError::UpdateRequired{std::move(body.agent), std::move(minimum)};
    }
    case Outcome::code_invalid:
      return WireError::CodeInvalid{};
    case Outcome::sink_answered:
      return WireError::SinkAnswered{status, body.error};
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
      // With no delay given by the sink, the wait is 60 seconds.
      return WireError::RateLimited{answer.retry_after.value_or(60)};
    case Outcome::sink_unavailable:
      return WireError::SinkUnavailable{status, answer.retry_after};
    case Outcome::invalid_request:
      return WireError::InvalidRequest{body.error};
  }
  return WireError::SinkAnswered{status, body.error};
}

// Accepts text only as a whole: bad UTF-8, blank text, a control character or more than 120
// characters gives none, never a shortened version. Trimming comes first, so a newline at the end
// is harmless while one between words rejects the text.
std::optional<std::string> sink_words(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  std::string_view t = trim_space(text);
  if (t.empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size();) {
    Decoded d = decode_one(t, i);
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return std::nullopt;
    // Counts characters, so 120 three-byte ones (360 bytes) still pass and the 121st rejects.
    if (++count > 120) return std::nullopt;
    i += d.len;
  }
  return std::string(t);
}

}  // namespace tolvaran::wire
