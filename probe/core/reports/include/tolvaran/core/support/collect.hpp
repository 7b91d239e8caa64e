// Collecting a support report on this computer, from the files the program already keeps: the
// identity file and the live snapshot in the state directory, the agent's log and its three
// rotated copies in the log folder, and the last panic record.
//
// No log text goes into the report: each log line inside the window becomes an event of four
// words (time, level, component, kind), and the live snapshot is reduced to a digest of thirteen
// fields. The live snapshot is taken through the one reader of `live.json`, every other file
// through `read_file_capped` with its own cap; a file that cannot be read is no failure, its
// status word in the report's file list says what became of it.
//
// Everything here runs on the caller's thread, reads files only and writes nothing. `now` is the
// caller's reading of the current time in Unix seconds; nothing here reads a clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/support/report.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::support {

// The caps of the four inputs, in bytes.
inline constexpr std::uint64_t identity_cap = 16384;
inline constexpr std::uint64_t live_cap = StateDir::live.cap;
inline constexpr std::uint64_t log_cap = StateDir::agent_log.cap;  // each of the four log files, read from the end
inline constexpr std::uint64_t panic_cap = StateDir::support_panic.cap;

// The longest log line that is parsed; longer ones are skipped.
inline constexpr std::size_t max_log_line_bytes = 8192;
// A snapshot at most this many seconds old is fresh.
inline constexpr double fresh_limit_s = 30.0;

inline constexpr std::string_view panic_file = StateDir::support_panic.name;
inline constexpr std::string_view live_file = StateDir::live.name;

// Builds a support report over the last `hours` hours (1, 6 or 24), checked against `now`. The
// report's id is new for every call. Failures: "Choose 1, 6 or 24 hours." before any file is read,
// and the check's own sentence when the assembled report fails it (an unknown category, a
// description too short or too long).
Result<Report> collect(const StateDir& state_dir, const std::filesystem::path& log_dir,
                       std::string_view agent_version, std::string_view category, std::string_view description,
                       std::uint32_t hours, std::int64_t now);

// The event component of a log target, by the target's last "::"-separated segment (the whole
// target when it has none), matched exactly: "wire" is "upload", "daemon" "agent", "enrol" and
// "enroldialog" "enrolment", "power", "probe" and "linkwatch" "network", "autostart" "startup",
// "panel" "panel", anything else "other".
std::string_view classify_line(std::string_view target);

// The event kind of a log line, by the first rule that holds: "upload_failed", "startup_failed",
// "enrolment_failed", "permission_denied", "network_change", "stopped", "started", then by level
// "error", "warning" or "notice". `level` is the event's level word ("error", "warn", "info").
std::string_view classify_kind(std::string_view message, std::string_view level, std::string_view component);

// One line of the agent's log ("<unix seconds> <LEVEL padded to 5> <target>: <message>") as an
// event, when it is at most 8192 bytes, its time lies in [from, to], its level is ERROR, WARN or
// INFO and a target is followed by ": ". Anything else is skipped (none). The message is never
// kept.
std::optional<Event> log_event(std::string_view line, std::int64_t from, std::int64_t to);

// The digest of the live snapshot as its lenient reading takes it, or none when a member that the
// digest cannot do without is absent or breaks its rule (the time, `paused`, and the queue length,
// failure count and flags of `upload`); a document that is no object has none of them. A digest
// given here always passes the report's check for a report created at `now`.
std::optional<Live> live_digest(const live::Snapshot& snapshot, std::int64_t now);

// The word of a platform constant when it is one of `words`, else "unknown".
template <class E, std::size_t N>
std::string_view platform_word(const json::Words<E, N>& words, std::string_view constant) {
  return is_word(words, constant) ? constant : std::string_view("unknown");
}

}  // namespace tolvaran::support
