// The keys of history.db's `meta` table: settings and remembered state, one text value a key.
// Every reader and writer names a key through these constants, so a key is spelt once.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace tolvaran::store::meta_key {

// "on" or "off"; updates are off only when it says "off".
inline constexpr std::string_view updates_allowed = "updates_allowed";
// The sink's tenant name, badge text and dashboard link, from enrolment and the upload pass.
inline constexpr std::string_view tenant = "tenant";
inline constexpr std::string_view badge = "badge";
inline constexpr std::string_view dashboard_url = "dashboard_url";
// A dashboard token waiting to be registered, or empty.
inline constexpr std::string_view dashboard_pending = "dashboard_pending";
// JSON text of the probe plan, and the agent version that stored it.
inline constexpr std::string_view probe_config = "probe_config";
inline constexpr std::string_view probe_config_agent = "probe_config_agent";
// JSON text of the upload limits.
inline constexpr std::string_view upload_limits = "upload_limits";
// Unix seconds, decimal: lines measured before it are not sent.
inline constexpr std::string_view upload_from_ts = "upload_from_ts";
// Failed uploads in a row, decimal; since when they fail (Unix seconds, or empty).
inline constexpr std::string_view upload_failures = "upload_failures";
inline constexpr std::string_view upload_failing_since = "upload_failing_since";
// Total count of queued lines dropped, decimal.
inline constexpr std::string_view upload_dropped_lines = "upload_dropped_lines";
// Unix seconds of the last accepted upload, decimal; the last upload error's text, or empty.
inline constexpr std::string_view last_upload_ts = "last_upload_ts";
inline constexpr std::string_view last_upload_error = "last_upload_error";
// Unix seconds of the last content check, decimal.
inline constexpr std::string_view last_content_ts = "last_content_ts";
// Wall-clock seconds, decimal, a fraction allowed: when the agent was last known to run.
inline constexpr std::string_view last_alive = "last_alive";
// The agent version the sink refused, or empty.
inline constexpr std::string_view incompatible_agent_version = "incompatible_agent_version";
// JSON texts of the automatic-update state, the update notice and the desktop-notice switches.
inline constexpr std::string_view auto_update_state = "auto_update_state";
inline constexpr std::string_view update_notice = "update_notice";
inline constexpr std::string_view notices = "notices";
// JSON list of the blocked-probe notices already shown (the one key spelt with a hyphen).
inline constexpr std::string_view blocked_notices = "blocked-notices";
// JSON text of the sink's removal record.
inline constexpr std::string_view removed = "removed";
// JSON list of two-text lists.
inline constexpr std::string_view same_network = "same_network";

// The keys a leave deletes, one after another in this order.
inline constexpr std::array<std::string_view, 14> deleted_on_leave = {
    probe_config,
    probe_config_agent,
    upload_limits,
    tenant,
    badge,
    dashboard_url,
    update_notice,
    incompatible_agent_version,
    last_upload_ts,
    last_upload_error,
    upload_failures,
    upload_failing_since,
    upload_dropped_lines,
    upload_from_ts,
};

}  // namespace tolvaran::store::meta_key

namespace tolvaran::store {

namespace detail {
template <class T>
std::optional<T> meta_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T n{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}
}  // namespace detail

// Meta values as numbers: decimal, the signed form with one optional "+" or "-", the unsigned
// form with one optional "+"; anything else, or a value out of range, is none.
inline std::optional<std::int64_t> meta_signed(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.starts_with('+') || (plus && text.starts_with('-'))) return std::nullopt;
  return detail::meta_decimal<std::int64_t>(text);
}

inline std::optional<std::uint32_t> meta_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  return detail::meta_decimal<std::uint32_t>(text);
}

}  // namespace tolvaran::store
