/*
 * Uploads a batch of lines to the sink as one gzip-compressed, newline-delimited body and reads
 * its answer. Client::ingest fills an envelope describing the agent, ingest_body puts it ahead of
 * the lines, and the compressed result is posted with the identity and device id. The answer then
 * passes checks in order: error status, parsing, protocol version and finally the probe config,
 * the one part that can be dropped without failing the call.
 */
#include "tolvaran/core/wire/ingest.hpp"

#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::wire {

// Ends every record with a newline, the last one included. Lines are not escaped, so a line must
// not contain a newline or it would count as two.
std::string ingest_body(std::string_view envelope, std::span<const std::string> lines) {
  // Counts the exact length so the body is allocated once: envelope "{}" with lines "a" and "b"
  // needs 3 + 2 + 2 = 7 bytes. With no lines the body is the envelope and its newline.
  std::size_t size = envelope.size() + 1;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string body;
  body.reserve(size);
  body.append(envelope);
  for (const std::string& line : lines) {
    body += '\n';
    body.append(line);
  }
  body += '\n';
  return body;
}

std::expected<IngestResponse, WireError> Client::ingest(const identity::Identity& identity, std::string_view device_id,
                                                        std::string_view agent_version,
                                                        std::uint64_t probe_config_version,
                                                        std::optional<CanUpdate> can_update,
                                                        std::optional<std::string_view> dashboard_token_hash,
                                                        std::span<const std::string> lines) const {
  Envelope envelope;
  envelope.protocol_version = PROTOCOL_VERSION;
  envelope.device_id = std::string(device_id);
  envelope.agent_version = std::string(agent_version);
  envelope.spec_version = std::string(SPEC_VERSION);
  envelope.probe_config_version = probe_config_version;
  // Taken from the client's clock when the body is built, so it dates the upload and not the lines
  // in it.
  envelope.sent_at = unix_seconds(clock());
  envelope.can_update = can_update;
  if (dashboard_token_hash) envelope.dashboard_token_hash = std::string(*dashboard_token_hash);

  auto compressed = gzip(ingest_body(envelope.to_json(), lines));
  // A compression failure is reported before anything is sent.
  if (!compressed) return std::unexpected(WireError::InvalidRequest{compressed.error().text()});

  const RawAnswer answer =
      TOLVARAN_TRY(post("/v1/ingest", *compressed, "application/x-ndjson", true, &identity, device_id));
  if (auto e = answer_error(answer)) return std::unexpected(std::move(*e));
  auto response = IngestResponse::read(answer.body);
  if (!response) return std::unexpected(WireError::Decode{response.error().text()});

  // A newer protocol turns down the whole answer, before its probe config is looked at.
  if (response->protocol_version > PROTOCOL_VERSION)
    return std::unexpected(WireError::ProtocolRetired{response->protocol_version});
  if (response->probe_config) {
    if (auto ok = response->probe_config->validate(); !ok) {
      log::get("tolvaran_core::wire")
          ->warn("sink sent an invalid probe config, keeping the current one: {}", ok.error());
      // Only the config is dropped, so the caller still gets the rest of the answer. It then sees
      // the same as if no config had been sent; the warning is the sole trace.
      response->probe_config.reset();
    }
  }
  return std::move(*response);
}

json::Result<Envelope> Envelope::from_json(const json::Value& v) { return json::read_record<Envelope>(v); }
std::string Envelope::to_json() const { return json::to_string(*this); }
json::Result<RejectedLine> RejectedLine::from_json(const json::Value& v) { return json::read_record<RejectedLine>(v); }
json::Result<NowOn> NowOn::from_json(const json::Value& v) { return json::read_record<NowOn>(v); }
json::Result<InstallDirective> InstallDirective::from_json(const json::Value& v) { return json::read_record<InstallDirective>(v); }
json::Result<IngestResponse> IngestResponse::from_json(const json::Value& v) { return json::read_record<IngestResponse>(v); }
json::Result<IngestResponse> IngestResponse::read(std::string_view text) { return json::read<IngestResponse>(text); }
std::string IngestResponse::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::wire
