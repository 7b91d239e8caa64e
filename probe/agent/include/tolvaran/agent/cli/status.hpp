// The read-mostly commands for a person or a script: `status` (one JSON object about this
// computer's agent), `live` (the running agent's live snapshot), `enrolled` (an exit status), and
// the sorted pretty printer they and `doctor` share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/model/sorted_json.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/platform/agent_service.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::cli {

// The doctor check's object as pretty text.
inline std::string doctor_print(const json::Value& value) { return json::pretty_sorted(value); }

// The daemon's "sink unreachable since HH:MM UTC (N failed uploads)"; without a failing-since
// time, "sink unreachable (N failed uploads)" rather than a made-up time.
std::string sink_unreachable_text(std::optional<std::int64_t> since, std::uint32_t failures);

// Meta values as numbers, from the store.
using store::meta_signed;
using store::meta_unsigned;

// The `update` member of `status`: the newest version the sink named, whether it is newer than
// this build and whether this build is older than the oldest the sink still accepts.
struct StatusUpdate {
  bool available = false;
  std::int64_t checked_ts = 0;
  std::optional<std::string> download_url;
  std::string latest;
  std::optional<std::string> min_supported;
  bool required = false;

  static StatusUpdate of(const update::UpdateNotice& notice);
  // Keys in byte order, as every answer of `status` is printed.
  static constexpr auto json_fields() {
    using T = StatusUpdate;
    return json::fields<T>("struct StatusUpdate", json::field("available", &T::available),
                           json::field("checked_ts", &T::checked_ts),
                           json::null_if_none("download_url", &T::download_url), json::field("latest", &T::latest),
                           json::null_if_none("min_supported", &T::min_supported),
                           json::field("required", &T::required));
  }
  friend bool operator==(const StatusUpdate&, const StatusUpdate&) = default;
};

// The answer of `status`: one object about this computer's agent, printed pretty with its keys in
// byte order (the order of the field list).
struct StatusAnswer {
  std::string agent_version;
  std::string brand;
  std::optional<std::string> dashboard_url;
  std::optional<std::string> device_id;
  bool enrolled = false;
  std::optional<std::int64_t> last_content_ts;
  std::optional<std::int64_t> last_minute_ts;
  std::optional<std::string> last_upload_error;
  std::optional<std::int64_t> last_upload_ts;
  json::Value probe_config_version;  // the stored plan's `version` as it stands, or null
  std::string public_key;
  std::int64_t queue_len = 0;
  bool running = false;
  std::optional<std::string> sink;
  std::optional<std::string> sink_unreachable;
  std::string spec_version;
  std::string state_dir;
  std::optional<std::string> tenant;
  std::optional<StatusUpdate> update;
  std::optional<std::int64_t> upload_failing_since;
  std::uint32_t upload_failures = 0;

  static constexpr auto json_fields() {
    using T = StatusAnswer;
    return json::fields<T>(
        "struct StatusAnswer", json::field("agent_version", &T::agent_version), json::field("brand", &T::brand),
        json::null_if_none("dashboard_url", &T::dashboard_url), json::null_if_none("device_id", &T::device_id),
        json::field("enrolled", &T::enrolled), json::null_if_none("last_content_ts", &T::last_content_ts),
        json::null_if_none("last_minute_ts", &T::last_minute_ts),
        json::null_if_none("last_upload_error", &T::last_upload_error),
        json::null_if_none("last_upload_ts", &T::last_upload_ts),
        json::field("probe_config_version", &T::probe_config_version), json::field("public_key", &T::public_key),
        json::field("queue_len", &T::queue_len), json::field("running", &T::running),
        json::null_if_none("sink", &T::sink), json::null_if_none("sink_unreachable", &T::sink_unreachable),
        json::field("spec_version", &T::spec_version), json::field("state_dir", &T::state_dir),
        json::null_if_none("tenant", &T::tenant), json::null_if_none("update", &T::update),
        json::null_if_none("upload_failing_since", &T::upload_failing_since),
        json::field("upload_failures", &T::upload_failures));
  }
  // The pretty text `status` prints.
  std::string to_json() const;
};

// The `update` member of `status` as a value: null without a notice.
json::Value update_member(const std::optional<update::UpdateNotice>& notice);

// The commands; each gives the exit status. `status` asks `agent_service` whether an agent holds
// the state directory's lock.
int status_command(std::string_view brand_name, const StateDir& state_dir, std::ostream& out,
                   std::ostream& err,
                   platform::AgentService& agent_service = platform::system_agent_service());
int live_command(const StateDir& state_dir, std::ostream& out, std::ostream& err);
int enrolled_command(const StateDir& state_dir, std::ostream& out, std::ostream& err);

// The largest live snapshot `live` shows.
inline constexpr std::uint64_t live_cap = StateDir::live.cap;

}  // namespace tolvaran::cli
