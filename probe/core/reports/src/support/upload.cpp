/*
 * Delivers a report to the sink this device is enrolled with and hands back the sink's receipt.
 * `send` loads the identity, matches the report's device against it, reduces the sink address to a
 * plain base and builds the body, so a failure in these steps means nothing was sent. One
 * `send_time` serves both the report check and the request's clock. After the post, success needs
 * a 200 and a receipt naming the same report. `destination` finds the base address from the stored
 * identity without sending, through the same `sink_base`.
 */
#include "tolvaran/core/support/upload.hpp"

#include <optional>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/support/collect.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::support {

namespace {

constexpr std::string_view unreadable_identity = "Cannot read this device's enrollment.";
constexpr std::string_view not_enrolled =
    "This device is not enrolled. Save the report and attach it in your home dashboard.";
constexpr std::string_view other_device =
    "This report belongs to a different device. Attach it through the matching home dashboard.";
constexpr std::string_view invalid_sink = "The assigned sink address is invalid.";
constexpr std::string_view undelivered = "Could not confirm delivery. Retry the same report or save it for later.";
constexpr std::string_view unconfirmed = "Could not confirm delivery. Retry the same report.";

std::unexpected<Error> fail(std::string_view sentence) { return std::unexpected(Error{std::string(sentence)}); }

// The sentence of every status but 200.
std::string_view status_sentence(std::uint16_t status) {
  switch (status) {
    case 400:
    case 413:
      return "The sink could not accept this report. Save it and contact support.";
    case 401:
    case 403:
      return "The sink refused this device's enrollment. Save the report and attach it in your home dashboard.";
    case 404:
      return "This sink does not support reports yet. Save the report for now.";
    case 409:
      return "This report ID was already used. Prepare a new report.";
    case 429:
      return "Too many reports. Keep this report and try again later.";
    default:
      // Redirects and server errors included: the report may or may not have arrived.
      return undelivered;
  }
}

// A clock that reads the send time, so that the client's X-Timestamp and signature carry exactly
// the time the report was checked against. Nothing waits on it.
class SendTime final : public clock::Source {
 public:
  // Whole seconds stay exact in a double up to 2^53, so the conversion does not alter the time.
  explicit SendTime(std::int64_t t) : t_(static_cast<double>(t)) {}
  double wall() const override { return t_; }
  double awake() const override { return t_; }
  clock::Instant mono() const override { return clock::Instant{}; }

 private:
  double t_;
};

bool has_white_space(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (utf8::is_space(utf8::next(s, at))) return true;
  }
  return false;
}

}  // namespace

// Returns the address without trailing slashes, ready for a path such as `upload_path` to be
// joined to it.
Result<std::string> sink_base(std::string_view sink_url) {
  if (!wire::check_sink_url(sink_url)) return fail(invalid_sink);
  const std::size_t scheme_end = sink_url.find("://");
  if (scheme_end == std::string_view::npos) return fail(invalid_sink);
  std::string_view base = sink_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string_view host = base.substr(std::min(scheme_end + 3, base.size()));
  // A slash still present here means the address has a path, so the base is scheme and host only.
  // A colon is not in the list, so a port is not refused at this point.
  if (host.empty() || host.find_first_of("@?#/\\") != std::string_view::npos || has_white_space(host)) {
    return fail(invalid_sink);
  }
  return std::string(base);
}

// An unreadable file, broken JSON and an invalid address give the same empty result; a caller that
// needs the reason cannot get it here.
std::optional<std::string> destination(const StateDir& state_dir) {
  const StateFile& file = StateDir::identity_meta;
  auto bytes = statefile::read_small_file(state_dir / file, identity_cap, file.links);
  if (!bytes) return std::nullopt;
  return destination_of(*bytes);
}

// The member's presence and type are tested before `as_string`, so an identity without a sink
// address, or with a null one, gives nothing.
std::optional<std::string> destination_of(std::string_view identity_json) {
  auto root = json::parse(identity_json);
  if (!root || !root->is_object()) return std::nullopt;
  const json::Value* sink_url = root->find("sink_url");
  if (sink_url == nullptr || !sink_url->is_string()) return std::nullopt;
  auto base = sink_base(sink_url->as_string());
  if (!base) return std::nullopt;
  return std::move(*base);
}

Result<Receipt> send(const Report& report, const StateDir& state_dir, std::int64_t send_time,
                     const SendOptions& options) {
  auto loaded = identity::Identity::load(state_dir);
  // Two different failures: the identity could not be loaded, which keeps the underlying error as
  // detail, or it loaded but there is none or it is not enrolled. The dereferences of
  // `device_id()` and `sink_url()` further down rely on the `enrolled()` test.
  if (!loaded) return std::unexpected(Error{std::string(unreadable_identity), loaded.error().text()});
  if (!*loaded || !(*loaded)->enrolled()) return fail(not_enrolled);
  const identity::Identity& id = **loaded;
  // An empty id is never this computer's, even beside an identity that holds an empty one.
  if (report.device_id.empty() || report.device_id != *id.device_id()) return fail(other_device);
  const std::string base = TOLVARAN_TRY(sink_base(*id.sink_url()));
  // Checks the report again at the send time, so one prepared earlier and kept for a retry can be
  // refused here for its age.
  const std::string body = TOLVARAN_TRY(report.bytes(send_time));

  // The client is given a pointer to this clock, so it has to be declared first and outlive the
  // client.
  const SendTime clock(send_time);
  const wire::Client client =
      wire::Client::with_timeout(base, build::agent_version, build::os, build::arch, upload_timeout,
                                 wire::ClientOptions{.root_ca_pem = options.root_ca_pem, .clock = &clock});
  auto answer = client.post(upload_path, body, "application/json", false, &id, *id.device_id());
  if (!answer) {
    // An answer over the client's own cap: a 200 body past ours as well, another status its own
    // sentence.
    if (const auto* decode = answer.error().get<wire::WireError::Decode>()) {
      // A missing status is treated like a 200: the sink may have taken the report, but nothing
      // proves it.
      return fail(decode->status && *decode->status != 200 ? status_sentence(*decode->status) : unconfirmed);
    }
    // The connection may have failed after the sink received the body, so the sentence speaks of
    // unconfirmed delivery, not of a report that did not arrive.
    return fail(undelivered);
  }
  // Other success codes do not count: a 204 falls to the default sentence, since it brings no
  // receipt to check.
  if (answer->status != 200) return fail(status_sentence(answer->status));

  if (answer->body.size() > max_receipt_bytes) return fail(unconfirmed);
  auto receipt = Receipt::read(answer->body);
  // The id must match, so a well-formed receipt for some other report is not taken as proof of
  // this one. The length of `expires_at` is bounded before it is passed on to the caller.
  if (!receipt || receipt->id != report.id || receipt->expires_at.size() > max_expires_at_bytes) {
    return fail(unconfirmed);
  }
  return std::move(*receipt);
}

// Checks the shape only; `send` adds the size limits and the comparison of ids.
json::Result<Receipt> Receipt::read(std::string_view text) { return json::read<Receipt>(text); }
json::Result<Receipt> Receipt::from_json(const json::Value& v) { return json::read_record<Receipt>(v); }
std::string Receipt::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::support
