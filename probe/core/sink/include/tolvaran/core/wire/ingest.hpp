// The records of the upload (`Client::ingest`): the envelope line that opens every batch, and
// the sink's answer with its parts.
//
// The body of a batch is the envelope, then for each line a line feed and the line's bytes as
// they were queued, then one final line feed; gzip-compressed and signed. The answer is read in
// any key order, unknown keys skipped (an `upload` key among them); a key given twice, a value
// of the wrong type or anything but white space after the object makes it unreadable. Keys with
// a default refuse null; optional keys read null as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/core/wire/error.hpp"
#include "tolvaran/core/wire/plan.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::wire {

// Whether this agent may update itself: unattended, only by notice, or not at all.
enum class CanUpdate : std::uint8_t { unattended, notify, off };
inline constexpr json::Words<CanUpdate, 3> can_update_words{{"unattended", "notify", "off"}};
constexpr const auto& json_words(CanUpdate) { return can_update_words; }

// The first line of every batch, written compactly in this key order.
struct Envelope {
  std::string type = "envelope";
  std::uint32_t protocol_version = 0;
  std::string device_id;  // the same text goes in X-Device-Id
  std::string agent_version;
  std::string spec_version;
  std::uint64_t probe_config_version = 0;  // the sink plan's version in force, or 0
  std::int64_t sent_at = 0;                // whole Unix seconds when the envelope was made
  std::optional<CanUpdate> can_update;     // left out when none
  std::optional<std::string> dashboard_token_hash;  // left out when none

  static constexpr auto json_fields() {
    using T = Envelope;
    return json::fields<T>("struct Envelope", json::field("type", &T::type),
                           json::field("protocol_version", &T::protocol_version), json::field("device_id", &T::device_id),
                           json::field("agent_version", &T::agent_version), json::field("spec_version", &T::spec_version),
                           json::field("probe_config_version", &T::probe_config_version),
                           json::field("sent_at", &T::sent_at), json::omit_if_none("can_update", &T::can_update),
                           json::omit_if_none("dashboard_token_hash", &T::dashboard_token_hash));
  }
  static json::Result<Envelope> from_json(const json::Value& v);
  std::string to_json() const;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A line the sink refused: the number by which the sink names it, and its reason.
struct RejectedLine {
  std::uint64_t line = 0;
  std::string error;

  static constexpr auto json_fields() {
    return json::fields<RejectedLine>("struct RejectedLine", json::field("line", &RejectedLine::line),
                                      json::field("error", &RejectedLine::error));
  }
  static json::Result<RejectedLine> from_json(const json::Value& v);
  friend bool operator==(const RejectedLine&, const RejectedLine&) = default;
};

// The sink's words for a network, named by its fingerprint.
struct NowOn {
  std::string network;
  std::string kind;  // empty when absent
  std::string words;

  static constexpr auto json_fields() {
    return json::fields<NowOn>("struct NowOn", json::field("network", &NowOn::network),
                               json::defaulted("kind", &NowOn::kind), json::field("words", &NowOn::words));
  }
  static json::Result<NowOn> from_json(const json::Value& v);
  friend bool operator==(const NowOn&, const NowOn&) = default;
};

// How the sink asks for an update to be installed; a word outside the table is kept as text and
// ignored by the daemon.
enum class InstallMode : std::uint8_t { now, auto_ };
inline constexpr json::Words<InstallMode, 2> install_mode_words{{"now", "auto"}};
constexpr const auto& json_words(InstallMode) { return install_mode_words; }

// A request to install an update: mode "now" or "auto" (others are the caller's to ignore), and
// when it was made, which tells one request from the next.
struct InstallDirective {
  json::OpenWord<InstallMode> mode;
  std::optional<std::int64_t> requested_at;

  static constexpr auto json_fields() {
    return json::fields<InstallDirective>("struct InstallDirective", json::field("mode", &InstallDirective::mode),
                                          json::omit_if_none("requested_at", &InstallDirective::requested_at));
  }
  static json::Result<InstallDirective> from_json(const json::Value& v);
  friend bool operator==(const InstallDirective&, const InstallDirective&) = default;
};

// What the sink says of the dashboard link: make a new one, or the one this batch carried is
// registered. A word outside the table is kept as text and means neither.
enum class DashboardLink : std::uint8_t { renew, registered };
inline constexpr json::Words<DashboardLink, 2> dashboard_link_words{{"renew", "registered"}};
constexpr const auto& json_words(DashboardLink) { return dashboard_link_words; }
using OpenDashboardLink = json::OpenWord<DashboardLink>;

// The sink's answer to a batch. `probe_config` has passed ProbeConfig::validate (a refused plan
// is dropped by Client::ingest); `sink_url` is not checked here.
struct IngestResponse {
  std::uint32_t protocol_version = 0;  // above 1: this agent is too old
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::vector<RejectedLine> rejected;
  std::optional<ProbeConfig> probe_config;
  std::optional<AgentVersion> agent;
  std::optional<InstallDirective> install;
  std::optional<std::string> sink_url;
  std::optional<OpenDashboardLink> dashboard_link;
  std::optional<NowOn> now_on;
  std::optional<std::string> badge;

  static constexpr auto json_fields() {
    using T = IngestResponse;
    return json::fields<T>("struct IngestResponse", json::defaulted("protocol_version", &T::protocol_version),
                           json::defaulted("accepted", &T::accepted), json::defaulted("duplicates", &T::duplicates),
                           json::defaulted("rejected", &T::rejected), json::omit_if_none("probe_config", &T::probe_config),
                           json::omit_if_none("agent", &T::agent), json::omit_if_none("install", &T::install),
                           json::omit_if_none("sink_url", &T::sink_url),
                           json::omit_if_none("dashboard_link", &T::dashboard_link),
                           json::omit_if_none("now_on", &T::now_on), json::omit_if_none("badge", &T::badge));
  }
  static json::Result<IngestResponse> from_json(const json::Value& v);
  static json::Result<IngestResponse> read(std::string_view text);
  std::string to_json() const;
  friend bool operator==(const IngestResponse&, const IngestResponse&) = default;
};

// The batch body before compression: the envelope's text, then a line feed and each line, then
// one final line feed.
std::string ingest_body(std::string_view envelope, std::span<const std::string> lines);

}  // namespace tolvaran::wire
