// The records of the four exchanges beside the upload: enrolment with a code, the pairing poll
// of a sign-in connect, leaving, and the version query (`Client::enrol`, `pair`, `leave`,
// `version`, `mac_update_version`).
//
// Requests are written compactly, keys in the order of their field lists. Answers are read in
// any key order, unknown keys skipped; a key given twice, a missing required key, a value of
// the wrong type or anything but white space after the object makes the answer unreadable. A
// key marked optional reads null as absent; a key with a default refuses null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/core/wire/plan.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::wire {

// The computer as the sink and the report file name it: {"os":…,"os_version":…,"arch":…}. The
// enrol request's "platform" member and the report file's platform entry are written from this
// one field list.
struct Platform {
  std::string os;
  std::string os_version;
  std::string arch;

  // This build's operating-system and processor words with the version the platform layer
  // reports.
  static Platform of_this_build(std::string os_version) {
    return Platform{std::string(build::os), std::move(os_version), std::string(build::arch)};
  }

  static constexpr auto json_fields() {
    return json::fields<Platform>("struct Platform", json::field("os", &Platform::os),
                                  json::field("os_version", &Platform::os_version), json::field("arch", &Platform::arch));
  }
  static json::Result<Platform> from_json(const json::Value& v);
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct EnrolRequest {
  std::uint32_t protocol_version = 0;
  std::string code;        // in normal form
  std::string public_key;  // "ed25519:…"
  Platform platform;
  std::string agent_version;
  std::string spec_version;

  static constexpr auto json_fields() {
    using T = EnrolRequest;
    return json::fields<T>("struct EnrolRequest", json::field("protocol_version", &T::protocol_version),
                           json::field("code", &T::code), json::field("public_key", &T::public_key),
                           json::field("platform", &T::platform), json::field("agent_version", &T::agent_version),
                           json::field("spec_version", &T::spec_version));
  }
  static json::Result<EnrolRequest> from_json(const json::Value& v);
  std::string to_json() const;
};

// The service the device enrols with.
struct Tenant {
  std::string name;
  std::string badge;  // empty when absent

  static constexpr auto json_fields() {
    return json::fields<Tenant>("struct Tenant", json::field("name", &Tenant::name),
                                json::defaulted("badge", &Tenant::badge));
  }
  static json::Result<Tenant> from_json(const json::Value& v);
  friend bool operator==(const Tenant&, const Tenant&) = default;
};

struct EnrolResponse {
  std::uint32_t protocol_version = 0;
  std::string device_id;
  Tenant tenant;
  std::optional<std::string> dashboard_url;
  ProbeConfig probe_config;
  UploadLimits upload;  // absent or null: 60 s, 2000 lines, 1048576 bytes
  std::optional<std::string> spec_version;

  static constexpr auto json_fields() {
    using T = EnrolResponse;
    return json::fields<T>("struct EnrolResponse", json::field("protocol_version", &T::protocol_version),
                           json::field("device_id", &T::device_id), json::field("tenant", &T::tenant),
                           json::omit_if_none("dashboard_url", &T::dashboard_url),
                           json::field("probe_config", &T::probe_config),
                           json::defaulted("upload", &T::upload).null_as_default(),
                           json::omit_if_none("spec_version", &T::spec_version));
  }
  static json::Result<EnrolResponse> from_json(const json::Value& v);
  static json::Result<EnrolResponse> read(std::string_view text);
  std::string to_json() const;
};

struct PairRequest {
  std::uint32_t protocol_version = 0;
  std::string secret;  // 64 lower-case hexadecimal digits

  static constexpr auto json_fields() {
    return json::fields<PairRequest>("struct PairRequest", json::field("protocol_version", &PairRequest::protocol_version),
                                     json::field("secret", &PairRequest::secret));
  }
  std::string to_json() const;
};

// Where a pairing stands, as the sink words it. A word outside the table is kept as text, so that
// the answer can name it.
enum class PairState : std::uint8_t { waiting, cancelled, approved };
inline constexpr json::Words<PairState, 3> pair_state_words{{"waiting", "cancelled", "approved"}};
constexpr const auto& json_words(PairState) { return pair_state_words; }

struct PairResponse {
  json::OpenWord<PairState> state;  // empty when absent
  std::optional<std::string> code;
  std::optional<Tenant> tenant;

  static constexpr auto json_fields() {
    using T = PairResponse;
    return json::fields<T>("struct PairResponse", json::defaulted("state", &T::state),
                           json::omit_if_none("code", &T::code), json::omit_if_none("tenant", &T::tenant));
  }
  static json::Result<PairResponse> from_json(const json::Value& v);
  static json::Result<PairResponse> read(std::string_view text);
  std::string to_json() const;
};

// What the pairing poll gives.
struct PairAnswer {
  // The person has not answered yet.
  struct Waiting {
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  // The code in normal form, and the tenant's name when the sink sent a tenant.
  struct Approved {
    std::string code;
    std::optional<std::string> tenant;
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  // The person or the sink ended the pairing.
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  std::variant<Waiting, Approved, Cancelled> value;

  // By the state, compared exactly: "waiting", "cancelled", or "approved" with a usable code.
  static std::expected<PairAnswer, WireError> from_response(const PairResponse& response);

  friend bool operator==(const PairAnswer&, const PairAnswer&) = default;
};

struct LeaveRequest {
  std::string reason = "left";

  static constexpr auto json_fields() {
    return json::fields<LeaveRequest>("struct LeaveRequest", json::field("reason", &LeaveRequest::reason));
  }
  std::string to_json() const;
};

struct LeaveResponse {
  bool left = false;

  static constexpr auto json_fields() {
    return json::fields<LeaveResponse>("struct LeaveResponse", json::defaulted("left", &LeaveResponse::left));
  }
  static json::Result<LeaveResponse> from_json(const json::Value& v);
  static json::Result<LeaveResponse> read(std::string_view text);
};

// The pairing secret's form: exactly 64 characters of 0-9 and a-f.
bool valid_pairing_secret(std::string_view secret);

// The processor's word in the updater's version query: "x86_64" stays, "arm64" and "aarch64"
// are "arm64"; none for any other.
std::optional<std::string_view> updater_arch(std::string_view processor);

// A brand in the updater's version query: 1 to 64 characters of a-z, 0-9 and "-", the first
// not "-".
bool valid_updater_brand(std::string_view brand);

}  // namespace tolvaran::wire
