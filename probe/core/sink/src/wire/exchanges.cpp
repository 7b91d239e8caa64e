/*
 * Carries out the client's enrol, pair, leave and version exchanges with the sink and turns what
 * comes back into typed records or a WireError. The POST exchanges build a request record, send
 * its JSON through post, and pass the raw answer to answer_record, which reports a refused request
 * before it tries to parse a body. Enrolment and pairing check their code or secret before
 * sending, and then judge the parsed answer further. The version lookups build a URL instead and
 * hand it to fetch_version. The one-line members at the end tie the records to the json library.
 */
#include "tolvaran/core/wire/exchanges.hpp"

#include <fmt/format.h>

#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/enrolcode.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::wire {

namespace {

constexpr std::string_view json_type = "application/json";

// The record of a 2xx answer, or the answer's error.
template <class T>
std::expected<T, WireError> answer_record(const RawAnswer& answer) {
  // The status is judged first, so the body of an error answer is never parsed as a T. A body that
  // does not parse becomes Decode, which keeps the two failures apart for the caller.
  if (auto e = answer_error(answer)) return std::unexpected(std::move(*e));
  auto record = T::read(answer.body);
  if (!record) return std::unexpected(WireError::Decode{record.error().text()});
  return std::move(*record);
}

}  // namespace

// Takes exactly 64 lowercase hex digits, the spelling of 32 bytes. Uppercase is refused, not
// folded, so a secret has one accepted form.
bool valid_pairing_secret(std::string_view secret) {
  if (secret.size() != 64) return false;
  for (char c : secret) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Folds the two names of 64-bit ARM into one: "aarch64" gives "arm64". The match is exact, so
// "X86_64" gives nullopt. The views point at literals and outlive the argument.
std::optional<std::string_view> updater_arch(std::string_view processor) {
  if (processor == "x86_64") return "x86_64";
  if (processor == "arm64" || processor == "aarch64") return "arm64";
  return std::nullopt;
}

// The accepted characters mean the same inside a query string without percent-encoding, which
// mac_update_url relies on when it inserts the brand unchanged. Widening this set means encoding
// there.
bool valid_updater_brand(std::string_view brand) {
  if (brand.empty() || brand.size() > 64 || brand.front() == '-') return false;
  for (char c : brand) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<PairAnswer, WireError> PairAnswer::from_response(const PairResponse& response) {
  if (response.state == PairState::waiting) return PairAnswer{Waiting{}};
  if (response.state == PairState::cancelled) return PairAnswer{Cancelled{}};
  if (response.state == PairState::approved) {
    // A missing code and one that does not normalise both fall through to the same Decode error,
    // so an Approved answer always holds a normalised code.
    if (response.code) {
      if (auto code = enrolcode::normalise(*response.code)) {
        std::optional<std::string> tenant;
        // The tenant is optional: an approval without one still succeeds, with no name to show.
        if (response.tenant) tenant = response.tenant->name;
        return PairAnswer{Approved{std::move(*code), std::move(tenant)}};
      }
    }
    return std::unexpected(WireError::Decode{"an approved pairing without a usable code"});
  }
  // The word comes from the sink and may be of any length, so the message takes at most its first
  // 32 characters.
  return std::unexpected(WireError::Decode{
      fmt::format("a pairing state this agent does not know: {}", utf8::first_chars(response.state.word(), 32))});
}

std::expected<EnrolResponse, WireError> Client::enrol(const identity::Identity& identity, std::string_view code,
                                                      const Platform& platform, std::string_view agent_version) const {
  // Normalising comes before the post, so a mistyped code fails here without a request being sent.
  auto normal = enrolcode::normalise(code);
  if (!normal) return std::unexpected(WireError::InvalidRequest{"enrolment code: " + normal.error().text()});

  const EnrolRequest request{PROTOCOL_VERSION,      std::move(*normal),          identity.public_key_text(), platform,
                             std::string(agent_version), std::string(SPEC_VERSION)};
  const RawAnswer answer =
      TOLVARAN_TRY(post("/v1/enrol", request.to_json(), json_type, false, &identity, std::nullopt));
  EnrolResponse response = TOLVARAN_TRY(answer_record<EnrolResponse>(answer));

  // Checked before the configs, so an answer in a newer protocol is reported as ProtocolRetired
  // even if its configs would fail validation too. An equal or lower version passes.
  if (response.protocol_version > PROTOCOL_VERSION)
    return std::unexpected(WireError::ProtocolRetired{response.protocol_version});
  // An invalid config fails the whole enrolment, unlike in ingest, which drops a bad probe config
  // and returns the rest of the answer.
  if (auto ok = response.probe_config.validate(); !ok) return std::unexpected(WireError::Decode{std::move(ok.error())});
  if (auto ok = response.upload.validate(); !ok) return std::unexpected(WireError::Decode{std::move(ok.error())});
  return response;
}

std::expected<PairAnswer, WireError> Client::pair(std::string_view secret) const {
  // The error names the field and leaves out the secret, which could otherwise end up in a log.
  if (!valid_pairing_secret(secret)) return std::unexpected(WireError::InvalidRequest{"pairing secret"});
  const PairRequest request{PROTOCOL_VERSION, std::string(secret)};
  // Posted with neither an identity nor a device id, so the secret in the body is what ties the
  // request to its pairing.
  const RawAnswer answer = TOLVARAN_TRY(post("/v1/pair", request.to_json(), json_type, false, nullptr, std::nullopt));
  const PairResponse response = TOLVARAN_TRY(answer_record<PairResponse>(answer));
  return PairAnswer::from_response(response);
}

std::expected<bool, WireError> Client::leave(const identity::Identity& identity, std::string_view device_id) const {
  const RawAnswer answer = TOLVARAN_TRY(post("/v1/leave", LeaveRequest{}.to_json(), json_type, false, &identity, device_id));
  const LeaveResponse response = TOLVARAN_TRY(answer_record<LeaveResponse>(answer));
  // False is a completed exchange in which the sink answered no; a failed exchange arrives as the
  // error instead.
  return response.left;
}

// The processor goes into the query as given, without the folding of updater_arch: "aarch64" stays
// "aarch64" here but becomes "arm64" in mac_update_url.
std::expected<AgentVersion, WireError> Client::version(std::string_view platform, std::string_view processor) const {
  return fetch_version(fmt::format("{}/v1/version?platform={}&arch={}", base(), platform, processor));
}

std::expected<std::string, WireError> Client::mac_update_url(std::string_view brand, std::string_view processor) const {
  const auto arch = updater_arch(processor);
  // Both values are checked before the URL is built. Brand "demo-1" on "aarch64" ends the query
  // with arch=arm64&brand=demo-1&updater=1.
  if (!arch || !valid_updater_brand(brand))
    return std::unexpected(WireError::InvalidRequest{"invalid updater brand or architecture"});
  return fmt::format("{}/v1/version?platform={}&arch={}&brand={}&updater=1", base(), build::os, *arch, brand);
}

std::expected<AgentVersion, WireError> Client::mac_update_version(std::string_view brand,
                                                                  std::string_view processor) const {
  const std::string url = TOLVARAN_TRY(mac_update_url(brand, processor));
  return fetch_version(url);
}

// from_json takes a value that is already parsed, which lets one record be read as a member of
// another, while read starts from the whole text of an answer.
json::Result<Platform> Platform::from_json(const json::Value& v) { return json::read_record<Platform>(v); }
json::Result<EnrolRequest> EnrolRequest::from_json(const json::Value& v) { return json::read_record<EnrolRequest>(v); }
std::string EnrolRequest::to_json() const { return json::to_string(*this); }
json::Result<Tenant> Tenant::from_json(const json::Value& v) { return json::read_record<Tenant>(v); }
json::Result<EnrolResponse> EnrolResponse::from_json(const json::Value& v) { return json::read_record<EnrolResponse>(v); }
json::Result<EnrolResponse> EnrolResponse::read(std::string_view text) { return json::read<EnrolResponse>(text); }
std::string EnrolResponse::to_json() const { return json::to_string(*this); }
std::string PairRequest::to_json() const { return json::to_string(*this); }
json::Result<PairResponse> PairResponse::from_json(const json::Value& v) { return json::read_record<PairResponse>(v); }
json::Result<PairResponse> PairResponse::read(std::string_view text) { return json::read<PairResponse>(text); }
std::string PairResponse::to_json() const { return json::to_string(*this); }
std::string LeaveRequest::to_json() const { return json::to_string(*this); }
json::Result<LeaveResponse> LeaveResponse::from_json(const json::Value& v) { return json::read_record<LeaveResponse>(v); }
json::Result<LeaveResponse> LeaveResponse::read(std::string_view text) { return json::read<LeaveResponse>(text); }

}  // namespace tolvaran::wire
