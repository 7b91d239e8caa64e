// The sink client: the agent's one road to its sink, and the small wire functions other parts
// share (the signed text and its header, SHA-256 hex, the Unix seconds of a clock, gzip, the
// capped read, the sink-URL rule, the local-address test and the device-id form).
//
// `Client` is a blocking HTTP/1.1 client (libcurl) over TLS 1.2 or later, or over plain HTTP
// for a development sink on the local network. Each request has one overall deadline; redirects
// are never followed; error statuses come back as answers; answers are capped while they are
// read; the proxy is chosen here from the environment and handed to libcurl explicitly. A
// request whose security settings (protocols, redirects, TLS version, peer checks, roots) libcurl
// refuses is not sent.
//
// Hashing and signing need `crypto::init()`: `sha256_hex`, `signing_message`,
// `signature_header`, and `Client::post` with an identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/curl/settings.hpp"
#include "tolvaran/core/wire/exchanges.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/core/wire/ingest.hpp"

namespace tolvaran::wire {

// The sink protocol this agent speaks, and the version of the record formats it reports.
inline constexpr std::uint32_t PROTOCOL_VERSION = build::protocol;
inline constexpr std::string_view SPEC_VERSION = build::spec_version;

// The first line of every signed text; the sink expects exactly this.
inline constexpr std::string_view SIGNING_LABEL = "tolvaran-v1";

// The largest answer read from the sink, and from the version query.
inline constexpr std::uint64_t ANSWER_CAP = 1048576;
inline constexpr std::uint64_t VERSION_ANSWER_CAP = 65536;

// ---- signing ----

// Five lines joined by line feeds: the label, the method, the path (never the full URL), the
// timestamp and the SHA-256 hex of the body.
std::string signing_message(std::string_view method, std::string_view path, std::int64_t timestamp,
                            std::string_view body);
// "ed25519:" and the padded Base64 of the signature of the signing message: 96 characters.
std::string signature_header(const identity::Identity& id, std::string_view method, std::string_view path,
                             std::int64_t timestamp, std::string_view body);

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes, from the base library.
using crypto::sha256_hex;

// Whole seconds since 1970 of the source's wall clock, truncated; 0 before 1970.
std::int64_t unix_seconds(const clock::Source& clocks);

// One gzip member at level 6 with a default header (no file name, no time).
statefile::IoResult<std::string> gzip(std::string_view bytes);

// The capped read (see statefile.hpp).
using statefile::Capped;
using statefile::read_capped;

// ---- address rules ----

// true: a plain-http development sink on this machine or the local network; false: https.
// Otherwise the refusal sentence.
std::expected<bool, std::string> check_sink_url(std::string_view url);

// Whether an address is local (private, loopback, link-local, shared, multicast, unspecified
// or broadcast); an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool is_lan_address(const platform::IpAddr& a);
// The same for an address written as text; false for text that is not an address.
bool is_lan_address(std::string_view text);

// "d_" and 26 characters of 0-9 and A-Z without I, L, O and U: 28 bytes.
bool valid_device_id(std::string_view id);

// The seconds of a Retry-After header value, or none for anything but a plain decimal number
// (an HTTP date, a negative number, a fraction, a number past 2^64 - 1).
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// ---- the client ----

struct ClientOptions {
  // PEM text of the only root certificates to trust; empty means the system's public roots.
  // Tests pass the certificate authority they made.
  std::string root_ca_pem;
  // The clock that dates signatures (its wall clock in whole Unix seconds); none means
  // `clock::system()`. It must outlive the client.
  const clock::Source* clock = nullptr;
};

class Client {
 public:
  // A client of the sink at `base` (every trailing "/" removed), with one overall deadline per
  // request. The proxy is read from the environment here. Never fails.
  static Client with_timeout(std::string_view base, std::string_view agent_version, std::string_view os,
                             std::string_view arch, std::chrono::milliseconds timeout, ClientOptions options = {});

  // POSTs `body` to base + path. With an identity the request is signed (X-Timestamp,
  // X-Signature); with a device id it carries X-Device-Id; with `gzipped` it carries
  // Content-Encoding: gzip (the caller has compressed the body). Any status is an answer.
  std::expected<RawAnswer, WireError> post(std::string_view path, std::string_view body,
                                           std::string_view content_type, bool gzipped,
                                           const identity::Identity* identity,
                                           std::optional<std::string_view> device_id) const;

  // GETs a version answer from a full URL, unsigned.
  std::expected<AgentVersion, WireError> fetch_version(std::string_view url) const;

  // ---- the exchanges (exchanges.hpp, ingest.hpp) ----
  // Local refusals (a code, a pairing secret, a brand or processor) are InvalidRequest and send
  // nothing; error statuses are the WireError of `answer_error`; an answer that is not the
  // expected record is Decode. Nothing here retries, waits or stores.

  // Enrols the key of `identity` with an enrolment code as the person gave it (signed, no
  // device id). The answer's protocol, probe plan and upload limits are checked.
  std::expected<EnrolResponse, WireError> enrol(const identity::Identity& identity, std::string_view code,
                                                const Platform& platform, std::string_view agent_version) const;
  // One pairing poll (unsigned) with a secret of 64 lower-case hexadecimal digits.
  std::expected<PairAnswer, WireError> pair(std::string_view secret) const;
  // Tells the sink this device leaves (signed, with the device id); gives the answer's `left`.
  std::expected<bool, WireError> leave(const identity::Identity& identity, std::string_view device_id) const;
  // The agent's version query: base + "/v1/version?platform={}&arch={}", the texts as given.
  std::expected<AgentVersion, WireError> version(std::string_view platform, std::string_view processor) const;
  // The updater's version query: base + "/v1/version?platform=<this OS>&arch={}&brand={}&updater=1"
  // with the processor's query word ("aarch64" and "arm64" are "arm64").
  std::expected<std::string, WireError> mac_update_url(std::string_view brand, std::string_view processor) const;
  std::expected<AgentVersion, WireError> mac_update_version(std::string_view brand, std::string_view processor) const;

  // Sends one batch of upload lines (signed, gzip-compressed NDJSON, with the device id) behind
  // an envelope dated by the client's clock. A probe plan in the answer that breaks a plan rule
  // is dropped with a warning and the rest of the answer stands.
  std::expected<IngestResponse, WireError> ingest(const identity::Identity& identity, std::string_view device_id,
                                                  std::string_view agent_version, std::uint64_t probe_config_version,
                                                  std::optional<CanUpdate> can_update,
                                                  std::optional<std::string_view> dashboard_token_hash,
                                                  std::span<const std::string> lines) const;

  const std::string& base() const;
  const std::string& user_agent() const;
  const curl::ProxyChoice& proxy() const;
  // The clock that dates signatures and envelopes.
  const clock::Source& clock() const;

 private:
  struct Agent;
  explicit Client(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}
  std::shared_ptr<Agent> agent_;
};

}  // namespace tolvaran::wire
