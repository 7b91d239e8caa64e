/*
 * Answers three commands that ask about the agent on this computer. The status command gathers the
 * identity, the store's meta values and whether an agent is running into one StatusAnswer and
 * prints it as JSON. The live command prints the snapshot file, and the enrolled command prints
 * one line. Errors that end a command go to err with a non-zero exit code.
 */
#include "tolvaran/agent/cli/status.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"
#include "tolvaran/model/record_value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <map>
#include <ostream>
#include <system_error>

#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/model/sorted_json.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/live/running.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;

// An absent text stays absent and does not become an empty one. JSON has to be valid UTF-8, which
// stored text need not be.
std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return utf8::lossy(*text);
}

// A meta value as text: a read error, a missing key and an empty value are all none.
std::optional<std::string> meta_text(store::Store& store, std::string_view key) {
  auto got = store.meta_get(key);
  // Three layers are tested in order: the read's result, the optional inside it, then the string.
  // Each dereference relies on the test before it.
  if (!got || !*got || (*got)->empty()) return std::nullopt;
  return std::move(**got);
}

// The `version` member of the stored probe plan, as it stands.
json::Value plan_version(const std::optional<std::string>& plan) {
  if (!plan) return json::Value::make_null();
  auto parsed = json::parse(*plan);
  if (!parsed || !parsed->is_object()) return json::Value::make_null();
  const json::Value* version = nullptr;
  for (const json::Member& m : parsed->members()) {
    // No break here, so the last of repeated keys wins: {"version":1,"version":2} gives 2, the
    // same rule the sorted writer follows.
    if (m.key == "version") version = m.value.get();
  }
  // Returned as a copy, because the parsed document that owns the value ends with this function.
  return version != nullptr ? *version : json::Value::make_null();
}

}  // namespace

std::string sink_unreachable_text(std::optional<std::int64_t> since, std::uint32_t failures) {
  // Without a start time only the count can be told: 5 failures give "sink unreachable (5 failed
  // uploads)".
  if (!since) return fmt::format("sink unreachable ({} failed uploads)", failures);
  return live::unreachable_since_text(*since, failures);
}

StatusUpdate StatusUpdate::of(const update::UpdateNotice& notice) {
  StatusUpdate u;
  u.available = update::compare_versions(notice.latest, build::agent_version) > 0;
  u.checked_ts = notice.checked_ts;
  u.download_url = lossy(notice.download_url);
  u.latest = notice.latest;
  u.min_supported = lossy(notice.min_supported);
  // A notice that names no minimum never makes the update required. The comparison takes the
  // notice's raw text, not the lossy copy made for display.
  u.required = notice.min_supported && update::compare_versions(build::agent_version, *notice.min_supported) < 0;
  return u;
}

// Builds on the same StatusUpdate::of as status_command, so both describe a given notice alike.
json::Value update_member(const std::optional<update::UpdateNotice>& notice) {
  if (!notice) return json::Value::make_null();
  // The record's own text read back: the value is the answer's member, byte for byte.
  return json::to_value(StatusUpdate::of(*notice));
}

int status_command(std::string_view brand_name, const StateDir& state_dir, std::ostream& out, std::ostream& err,
                   platform::AgentService& agent_service) {
  auto identity = identity::Identity::load_or_create(state_dir);
  if (!identity) {
    err << "identity: " << identity.error().text() << '\n' << std::flush;
    return 1;
  }
  auto opened = store::Store::open(history_db_path(state_dir));
  if (!opened) {
    err << "store: " << opened.error().text() << '\n' << std::flush;
    return 1;
  }
  // From here on no failed read ends the command: a meta value becomes none, a count becomes 0,
  // and the exit code stays 0.
  store::Store& store = *opened;
  // The newest version the sink named, as the daemon keeps it; one it cannot read is none.
  const std::optional<update::UpdateNotice> notice = store::load_update_notice(store);

  const std::optional<std::string> device_id = identity->device_id();
  const std::optional<std::string> sink = identity->sink_url();
  // Both halves are needed; with only one of them the answer says not enrolled but still shows the
  // one that is there.
  const bool enrolled = device_id.has_value() && sink.has_value();

  auto meta_int = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto text = meta_text(store, key);
    return text ? meta_signed(*text) : std::nullopt;
  };
  const std::optional<std::string> failures_text = meta_text(store, "upload_failures");
  // A missing or unreadable count is 0, which also keeps it below the limit for sink_unreachable
  // further down.
  const std::uint32_t failures = failures_text ? meta_unsigned(*failures_text).value_or(0) : 0;
  const std::optional<std::int64_t> failing_since = meta_int("upload_failing_since");
  const auto queue_len = store.queue_len();
  std::optional<std::int64_t> last_minute_ts;
  // Stays none both when the read fails and when the store holds no minute yet.
  if (auto last = store.last_minute(); last && *last) last_minute_ts = (*last)->ts;
  const bool running = live::agent_running(agent_service, state_dir);

  StatusAnswer s;
  s.agent_version = std::string(build::agent_version);
  s.brand = std::string(brand_name);
  s.dashboard_url = lossy(meta_text(store, "dashboard_url"));
  s.device_id = lossy(device_id);
  s.enrolled = enrolled;
  s.last_content_ts = meta_int("last_content_ts");
  s.last_minute_ts = last_minute_ts;
  s.last_upload_error = lossy(meta_text(store, "last_upload_error"));
  s.last_upload_ts = meta_int("last_upload_ts");
  // The version may be any JSON value, an object included, so its keys are put in order as well.
  s.probe_config_version = json::sorted(plan_version(meta_text(store, "probe_config")));
  s.public_key = identity->public_key_text();
  s.queue_len = queue_len ? *queue_len : 0;
  s.running = running;
  s.sink = lossy(sink);
  // Three failures still leave this unset; the fourth sets it, with or without a known start time.
  if (failures > 3) s.sink_unreachable = sink_unreachable_text(failing_since, failures);
  s.spec_version = std::string(build::spec_version);
  s.state_dir = utf8::lossy(state_dir.folder().string());
  s.tenant = store::load_tenant(store);
  if (notice) s.update = StatusUpdate::of(*notice);
  s.upload_failing_since = failing_since;
  s.upload_failures = failures;

  // This plain line goes to out ahead of the JSON, so a program reading the output of a computer
  // that is not enrolled must expect it.
  if (!enrolled) out << "not enrolled (state dir: " << state_dir.folder().string() << ")\n";
  out << s.to_json() << '\n' << std::flush;
  return 0;
}

int live_command(const StateDir& state_dir, std::ostream& out, std::ostream& err) {
  const StateDir state(state_dir);
  const fs::path path = state / StateDir::live;
  const std::string missing = fmt::format("no live snapshot at {}; is the agent running?", path.string());
  auto read = live::read_text(state);
  // Tested first because an oversized snapshot does exist and gets its own message; every other
  // read error, and text that is not UTF-8, is reported as no snapshot.
  if (!read && read.error() == live::Unread::too_large) {
    err << fmt::format("the live snapshot at {} is larger than {} KB; not shown", path.string(), live_cap / 1024)
        << '\n'
        << std::flush;
    return 1;
  }
  if (!read || !utf8::valid(*read)) {
    err << missing << '\n' << std::flush;
    return 1;
  }
  // Text that does not parse as JSON is printed as it was read, and the exit code is 0 either way.
  if (auto parsed = json::parse(*read)) out << json::pretty_sorted(*parsed) << '\n';
  else out << *read << '\n';
  out << std::flush;
  return 0;
}

int enrolled_command(const StateDir& state_dir, std::ostream& out, std::ostream& err) {
  auto identity = identity::Identity::load(state_dir);
  if (!identity) {
    err << "identity: " << identity.error().text() << '\n' << std::flush;
    return 1;
  }
  // Loading can succeed and still find no identity. That case and an identity that is not enrolled
  // both exit with 3, so a caller can tell them from a failed load, which exits with 1.
  if (!*identity || !(*identity)->enrolled()) {
    err << "not enrolled\n" << std::flush;
    return 3;
  }
  // Both dereferences rely on enrolled() having held just above.
  out << "enrolled as " << *(*identity)->device_id() << " with " << *(*identity)->sink_url() << '\n' << std::flush;
  return 0;
}

std::string StatusAnswer::to_json() const { return json::to_string(*this, true); }

}  // namespace tolvaran::cli
