/*
 * Gathers a support report from the agent's identity, live snapshot, logs and last panic record.
 * collect() fixes the time window, then runs one step per source; each outcome is recorded as a
 * file status, so a file that cannot be read does not stop the rest. Log lines are not copied:
 * log_event() reduces each to its time, level, component and kind, all but the time being words
 * from fixed sets. The finished report is validated as a whole before it is returned.
 */
#include "tolvaran/core/support/collect.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/random.hpp"
#include "tolvaran/core/support/capped.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::support {

namespace {

constexpr std::string_view hours_message = "Choose 1, 6 or 24 hours.";
constexpr std::string_view invalid_message = "The report is invalid, too old or contains unsupported fields.";


// 2^63: the first double that no longer converts to a signed 64-bit integer.
constexpr double i64_limit = 9223372036854775808.0;

// "sr_" and 32 lower-case hexadecimal digits of 16 bytes from the system's random source.
std::string new_report_id() { return platform::random_id("sr_", "support"); }

std::string_view trim_start(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    // The step is made on a copy of the position, so the first character that is not a space stays
    // in the result.
    std::size_t next = at;
    if (!utf8::is_space(utf8::next(s, next))) break;
    at = next;
  }
  return s.substr(at);
}

// A decimal integer, optionally led by "+" or "-", within the signed 64-bit range.
std::optional<std::int64_t> parse_time(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // std::from_chars takes a minus but no plus. Once the plus is removed, "+-5" would be read as
    // -5, so it is refused here.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12x" and an empty text are both refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Matching is exact and in upper case. Lines of any other level are dropped by log_event().
std::optional<std::string_view> level_word(std::string_view level) {
  if (level == "ERROR") return "error";
  if (level == "WARN") return "warn";
  if (level == "INFO") return "info";
  return std::nullopt;
}

void record(Agent& agent, std::string_view name, std::string_view status) {
  agent.files.push_back(FileStatus{json::OpenWord<FileName>(name), json::OpenWord<FileState>(status)});
}

// The identity: only its device id is taken, and only in the form a report may carry.
void collect_identity(Report& report, const std::filesystem::path& state_dir) {
  // report.agent must already hold a value; collect() creates it before calling this.
  Agent& agent = *report.agent;
  auto got = read_file_capped(state_dir / identity::meta_file, identity_cap, CapMode::whole);
  if (!got) return record(agent, "identity", word(got.error()));
  auto root = json::parse(got->bytes);
  if (!root) return record(agent, "identity", "invalid");
  // A missing or malformed id leaves the device id unset, yet the file still counts as included,
  // because the status speaks of reading the file and not of the id.
  if (root->is_object()) {
    const json::Value* id = root->find("device_id");
    if (id != nullptr && id->is_string() && valid_device_id(id->as_string())) report.device_id = id->as_string();
  }
  record(agent, "identity", "included");
}

void collect_live(Agent& agent, const StateDir& state_dir, std::int64_t now) {
  auto got = live::read_snapshot(state_dir);
  if (!got) {
    switch (got.error()) {
      case live::Unread::missing: return record(agent, "live", word(ReadStatus::missing));
      case live::Unread::unreadable: return record(agent, "live", word(ReadStatus::unreadable));
      default: return record(agent, "live", word(ReadStatus::invalid));  // not a regular file, too long, not JSON
    }
  }
  agent.live = live_digest(*got, now);
  // A snapshot that was read but fails the digest's checks is recorded as invalid.
  record(agent, "live", agent.live ? "included" : "invalid");
}

// The events of the four log files, oldest file first; gives the logs status.
std::string_view collect_logs(Agent& agent, const std::filesystem::path& log_dir, std::int64_t from,
                              std::int64_t to) {
  // The status sums up several files. A read failure replaces only "missing", and any file read
  // later replaces that failure. Once one file was truncated, later good reads keep "truncated"; a
  // failure after a good read changes nothing.
  std::string_view status = "missing";
  // The log and its rotated copies, oldest first.
  for (int n = StateDir::log_copies; n >= 0; --n) {
    const std::filesystem::path path = n == 0 ? StateDir::log_file(log_dir) : StateDir::log_copy(log_dir, n);
    auto got = read_file_capped(path, log_cap, CapMode::tail);
    if (!got) {
      if (status == "missing") status = word(got.error());
      continue;
    }
    status = got->truncated || status == "truncated" ? "truncated" : "included";
    // `rest` and `line` are views into this string, so it has to live until the inner loop is
    // done.
    const std::string text = utf8::lossy(got->bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // A carriage return is dropped only in front of a line feed; one at the end of an unfinished
      // last line stays.
      if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (auto e = log_event(line, from, to)) agent.events.push_back(std::move(*e));
    }
  }
  // Oldest first; lines of one second keep the order they were read in.
  std::stable_sort(agent.events.begin(), agent.events.end(),
                   [](const Event& a, const Event& b) { return a.ts < b.ts; });
  // This must follow the sort: erasing from the front then drops the oldest events and keeps the
  // newest `max_events`.
  if (agent.events.size() > max_events) {
    agent.events.erase(agent.events.begin(), agent.events.end() - static_cast<std::ptrdiff_t>(max_events));
    status = "truncated";
  }
  return status;
}

// The last panic record, taken only inside the window; the file is left where it is.
void collect_panic(Agent& agent, const std::filesystem::path& state_dir, std::int64_t from, std::int64_t to) {
  auto got = read_file_capped(state_dir / panic_file, panic_cap, CapMode::whole);
  if (!got) return record(agent, "panic", word(got.error()));
  auto panic = Panic::read(got->bytes);
  // Both ends of the window count as inside. A readable record from outside it, or one with an
  // unknown component or source word, is reported as invalid, just like one that does not parse.
  if (!panic || panic->ts < from || panic->ts > to || !panic->component.known() || !panic->source.known()) {
    return record(agent, "panic", "invalid");
  }
  agent.panic = std::move(*panic);
  record(agent, "panic", "included");
}

}  // namespace

// Only the part after the last "::" decides, so "a::wire" and plain "wire" both give "upload". The
// match is exact and anything else is "other".
std::string_view classify_line(std::string_view target) {
  const std::size_t cut = target.rfind("::");
  const std::string_view last = cut == std::string_view::npos ? target : target.substr(cut + 2);
  if (last == "wire") return "upload";
  if (last == "daemon") return "agent";
  if (last == "enrol" || last == "enroldialog") return "enrolment";
  if (last == "power" || last == "probe" || last == "linkwatch") return "network";
  if (last == "autostart") return "startup";
  if (last == "panel") return "panel";
  return "other";
}

// The first rule that matches wins, so the order carries meaning. "upload: Permission denied" at
// warn level is "upload_failed"; at info level the upload rule does not apply and it becomes
// "permission_denied". The level alone decides only when nothing else matched.
std::string_view classify_kind(std::string_view message, std::string_view level, std::string_view component) {
  const bool serious = level == "error" || level == "warn";
  auto contains = [&](std::string_view s) { return message.find(s) != std::string_view::npos; };
  if (serious && message.starts_with("upload")) return "upload_failed";
  if (serious && component == "startup") return "startup_failed";
  if (serious && component == "enrolment") return "enrolment_failed";
  if (contains("Permission denied") || contains("Access is denied")) return "permission_denied";
  if (message.starts_with("route changed") || message.starts_with("network changed")) return "network_change";
  if (message.starts_with("stopping") || message.starts_with("stopped") || message.starts_with("shutting down")) {
    return "stopped";
  }
  if (message.starts_with("starting")) return "started";
  if (level == "error") return "error";
  if (level == "warn") return "warning";
  return "notice";
}

// Reads "<seconds> <LEVEL> <target>: <message>". For example, "120 WARN a::wire: upload refused"
// gives time 120, level "warn", component "upload" and kind "upload_failed", provided 120 lies in
// the window. Lines of another shape are skipped, including those that begin with a blank, since
// their time field is then empty.
std::optional<Event> log_event(std::string_view line, std::int64_t from, std::int64_t to) {
  if (line.size() > max_log_line_bytes) return std::nullopt;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto ts = parse_time(line.substr(0, blank));
  if (!ts || *ts < from || *ts > to) return std::nullopt;

  std::string_view rest = trim_start(line.substr(blank + 1));
  const std::size_t level_end = rest.find(' ');
  if (level_end == std::string_view::npos) return std::nullopt;
  const auto level = level_word(rest.substr(0, level_end));
  if (!level) return std::nullopt;

  rest = trim_start(rest.substr(level_end + 1));
  // The blank after the colon is part of the search, so the "::" inside a target does not end it.
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view component = classify_line(rest.substr(0, colon));
  const std::string_view kind = classify_kind(rest.substr(colon + 2), *level, component);
  return Event{*ts, json::OpenWord<EventLevel>(*level), json::OpenWord<EventComponent>(component),
               json::OpenWord<EventKind>(kind)};
}

namespace {

// A latency figure a report may carry: finite, from 0 to 1000000 (negative zero is zero).
std::optional<double> latency(std::optional<double> x) {
  // Finiteness is tested first, because NaN would pass both range comparisons.
  if (!x || !std::isfinite(*x) || *x < 0.0 || *x > max_latency_ms) return std::nullopt;
  return *x == 0.0 ? 0.0 : *x;  // negative zero is written as zero
}

}  // namespace

// Gives nothing when the time or a required member is absent or out of range. Optional figures
// that fail their check are left out one by one and the rest is kept.
std::optional<Live> live_digest(const live::Snapshot& snapshot, std::int64_t now) {
  using live::LiveFile;
  using live::LiveUpload;
  const LiveFile& file = snapshot.file;
  // Saturating, so a `now` near the top of the range does not wrap to a negative limit.
  const std::int64_t latest = add_saturating(now, future_slack_s);
  Live live;

  if (!snapshot.has(&LiveFile::t)) return std::nullopt;
  const double at = file.t;
  // The test against 2^63 is still needed after the one against `latest`: turned into a double, a
  // `latest` near the top of the range can round up to 2^63 and let that value reach the cast.
  if (!std::isfinite(at) || at <= 0.0 || at > static_cast<double>(latest) || at >= i64_limit) return std::nullopt;
  live.ts = static_cast<std::int64_t>(at);
  // A time below one second keeps no whole second that a report may carry.
  if (live.ts < 1 || live.ts > latest) return std::nullopt;
  const double age = static_cast<double>(now) - at;
  // A snapshot time ahead of `now` that the slack admits is accepted but not fresh, because its
  // age is negative.
  live.fresh = age >= 0.0 && age <= fresh_limit_s;

  // An unrecognised state is reported as unknown instead of failing the digest.
  live.state = is_live_state(file.state) ? file.state : OpenStateWord(StateWord::unknown);

  // The members the digest cannot do without.
  const LiveUpload& upload = file.upload;
  // Presence is asked of the snapshot because the members hold plain values: a count of 0 or a
  // false flag alone would not show whether the agent wrote it.
  if (!snapshot.has(&LiveFile::paused) || !snapshot.has(&LiveFile::upload, &LiveUpload::queue_len) ||
      !snapshot.has(&LiveFile::upload, &LiveUpload::failures) || !snapshot.has(&LiveFile::upload, &LiveUpload::revoked) ||
      !snapshot.has(&LiveFile::upload, &LiveUpload::too_old)) {
    return std::nullopt;
  }
  if (upload.queue_len < 0 || upload.queue_len > max_queue_len) return std::nullopt;
  live.paused = file.paused;
  live.queue_len = upload.queue_len;
  live.upload_failures = upload.failures;
  live.revoked = upload.revoked;
  live.too_old = upload.too_old;
  // An upload time that is negative or beyond the slack is left out, and the digest goes on
  // without it.
  if (upload.last_upload_ts && *upload.last_upload_ts >= 0 && *upload.last_upload_ts <= latest) {
    live.last_upload = upload.last_upload_ts;
  }

  live.local_p50 = latency(file.local.p50);
  live.local_p95 = latency(file.local.p95);
  live.internet_p50 = latency(file.internet.p50);
  live.internet_p95 = latency(file.internet.p95);
  return live;
}

Result<Report> collect(const StateDir& state_dir, const std::filesystem::path& log_dir,
                       std::string_view agent_version, std::string_view category, std::string_view description,
                       std::uint32_t hours, std::int64_t now) {
  // Checked before any file is read, so a refused choice costs nothing.
  if (hours != 1 && hours != 6 && hours != 24) return std::unexpected(Error{std::string(hours_message)});

  Report report;
  report.version = 1;
  report.id = new_report_id();
  report.created_at = now;
  // The window runs from `hours` before `now` up to `now`: with 6 hours it starts 21600 s earlier.
  // The log and panic steps both use these two ends.
  report.to = now;
  // A `now` so early that the window starts before the range is no time a report can carry.
  if (__builtin_sub_overflow(now, static_cast<std::int64_t>(hours) * 3600, &report.from)) {
    return std::unexpected(Error{std::string(invalid_message)});
  }
  report.category = json::OpenWord<Category>(category);
  report.description = std::string(description);

  // Created before the collecting steps, which dereference it or write through this reference.
  // Replacing report.agent later would leave the reference dangling.
  Agent& agent = report.agent.emplace();
  agent.version = std::string(agent_version);
  agent.spec_version = std::string(build::spec_version);
  agent.os = json::OpenWord<Os>(platform_word(os_words, build::os));
  agent.arch = json::OpenWord<Arch>(platform_word(arch_words, build::arch));

  // The identity and the panic record are taken with the report's own caps and outcome words.
  collect_identity(report, state_dir.folder());
  collect_live(agent, state_dir, now);
  record(agent, "logs", collect_logs(agent, log_dir, report.from, report.to));
  collect_panic(agent, state_dir.folder(), report.from, report.to);

  // Runs last because it judges the report with everything collected in it; on failure the caller
  // gets the error and no partial report.
  TOLVARAN_TRY(report.validate(now));
  return report;
}

}  // namespace tolvaran::support
