// The support report: a small, private JSON document for the provider's support desk, sent
// directly or saved to a file and attached by hand.
//
// It carries the user's topic and own words, the window of time it covers, the enrolled device
// id, and the program's own state (version, platform, a digest of the live snapshot, classified
// log events, what became of each file that collection tried to read, the last panic record),
// or the state of a web page, or both.
//
// Two written forms share one field list per record: the pretty form (`Report::bytes`: saved
// files, the preview, the upload body) and the compact form (`Report::to_json`: the `support`
// member of a report file; the panic record alone is `support-panic.json`). The reader is
// strict: every record refuses keys it does not list and keys given twice, integers are JSON
// integers within their widths, null is taken only where a key is optional. Word lists are
// checked by `validate`, not by the reader, so an unknown word is "invalid", not "unreadable".
//
// Every operation runs on the caller's thread; failures are one sentence for the user that never
// names the underlying cause. `now` is always the caller's reference time in Unix seconds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::support {

struct Error {
  std::string message;
  // For a terminal, beside the sentence: what the reader of a state file said, the file's path
  // last, so that the person knows what to mend or move; empty for every other failure.
  std::string detail = {};
  const std::string& text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- limits ----

// The pretty text that `bytes` makes, the input `parse` takes and the file `load_report` reads.
inline constexpr std::uint64_t max_report_bytes = 262144;
inline constexpr std::int64_t max_age_s = 604800;      // created_at at most seven days before now
inline constexpr std::int64_t future_slack_s = 300;    // and at most five minutes after it
inline constexpr std::int64_t max_window_s = 86400;    // to − from
inline constexpr std::size_t max_events = 500;
inline constexpr std::size_t max_files = 8;
inline constexpr std::size_t max_browser_errors = 30;
inline constexpr std::size_t max_description_bytes = 4000;
inline constexpr std::size_t min_description_bytes = 5;  // after trimming white space
inline constexpr std::int64_t max_queue_len = 1000000000;
inline constexpr double max_latency_ms = 1000000.0;

// ---- the closed word lists, in the program's order ----

enum class Category : std::uint8_t { installation, app, connection, dashboard, other };
inline constexpr json::Words<Category, 5> category_words{{"installation", "app", "connection", "dashboard", "other"}};
constexpr const auto& json_words(Category) { return category_words; }

enum class Os : std::uint8_t { windows, macos, linux_, unknown };
inline constexpr json::Words<Os, 4> os_words{{"windows", "macos", "linux", "unknown"}};
constexpr const auto& json_words(Os) { return os_words; }

enum class Arch : std::uint8_t { x86_64, aarch64, x86, arm, unknown };
inline constexpr json::Words<Arch, 5> arch_words{{"x86_64", "aarch64", "x86", "arm", "unknown"}};
constexpr const auto& json_words(Arch) { return arch_words; }

// The state words a report carries; the agent's other words are reported as unknown.
inline constexpr std::array<StateWord, 7> live_states{StateWord::ok,       StateWord::local_down, StateWord::wan_down,
                                                     StateWord::tunnel_down, StateWord::no_route, StateWord::starting,
                                                     StateWord::unknown};
bool is_live_state(const OpenStateWord& word);

enum class EventLevel : std::uint8_t { error, warn, info };
inline constexpr json::Words<EventLevel, 3> event_level_words{{"error", "warn", "info"}};
constexpr const auto& json_words(EventLevel) { return event_level_words; }

enum class EventComponent : std::uint8_t { agent, upload, enrolment, startup, network, panel, other };
inline constexpr json::Words<EventComponent, 7> event_component_words{
    {"agent", "upload", "enrolment", "startup", "network", "panel", "other"}};
constexpr const auto& json_words(EventComponent) { return event_component_words; }

enum class EventKind : std::uint8_t {
  upload_failed,
  enrolment_failed,
  startup_failed,
  permission_denied,
  network_change,
  stopped,
  started,
  error,
  warning,
  notice
};
inline constexpr json::Words<EventKind, 10> event_kind_words{
    {"upload_failed", "enrolment_failed", "startup_failed", "permission_denied", "network_change", "stopped",
     "started", "error", "warning", "notice"}};
constexpr const auto& json_words(EventKind) { return event_kind_words; }

enum class FileName : std::uint8_t { live, logs, identity, panic };
inline constexpr json::Words<FileName, 4> file_name_words{{"live", "logs", "identity", "panic"}};
constexpr const auto& json_words(FileName) { return file_name_words; }

enum class FileState : std::uint8_t { included, missing, unreadable, truncated, invalid };
inline constexpr json::Words<FileState, 5> file_status_words{
    {"included", "missing", "unreadable", "truncated", "invalid"}};
constexpr const auto& json_words(FileState) { return file_status_words; }

enum class PanicComponent : std::uint8_t { agent, panel };
inline constexpr json::Words<PanicComponent, 2> panic_component_words{{"agent", "panel"}};
constexpr const auto& json_words(PanicComponent) { return panic_component_words; }

enum class PanicSource : std::uint8_t { daemon, network, upload, startup, panel, other };
inline constexpr json::Words<PanicSource, 6> panic_source_words{
    {"daemon", "network", "upload", "startup", "panel", "other"}};
constexpr const auto& json_words(PanicSource) { return panic_source_words; }

enum class BrowserPage : std::uint8_t { home, device, fleet, support, other };
inline constexpr json::Words<BrowserPage, 5> browser_page_words{{"home", "device", "fleet", "support", "other"}};
constexpr const auto& json_words(BrowserPage) { return browser_page_words; }

enum class BrowserErrorKind : std::uint8_t { javascript, unhandled_promise, request };
inline constexpr json::Words<BrowserErrorKind, 3> browser_error_kind_words{
    {"javascript", "unhandled-promise", "request"}};
constexpr const auto& json_words(BrowserErrorKind) { return browser_error_kind_words; }

// Whether `text` is one of the table's words, byte for byte (case matters, no white space around it).
template <class E, std::size_t N>
bool is_word(const json::Words<E, N>& words, std::string_view text) {
  return words.from_word(text).has_value();
}

// ---- text forms ----

// "sr_" and 32 lower-case hexadecimal digits: 35 bytes.
bool valid_id(std::string_view id);
// Empty, or "d_" and 1 to 64 ASCII letters or digits.
bool valid_device_id(std::string_view id);
// 1 to 64 bytes of ASCII letters, digits, ".", "_", "+" and "-": a version or a build text.
bool identifier(std::string_view text);
// The user's words: at least 5 bytes once Unicode white space is trimmed from both ends, at most
// 4000 bytes as stored, no control character but tab, line feed and carriage return.
bool valid_description(std::string_view text);

// ---- the records ----

// A digest of the live snapshot.
struct Live {
  std::int64_t ts = 0;
  OpenStateWord state;  // any word reads; `validate` refuses one outside `live_states`
  bool fresh = false;
  bool paused = false;
  std::int64_t queue_len = 0;
  std::optional<std::int64_t> last_upload;
  std::uint32_t upload_failures = 0;
  bool revoked = false;
  bool too_old = false;
  std::optional<double> local_p50;
  std::optional<double> local_p95;
  std::optional<double> internet_p50;
  std::optional<double> internet_p95;

  static constexpr auto json_fields() {
    using T = Live;
    return json::fields<T>("struct Live", json::field("ts", &T::ts), json::field("state", &T::state),
                           json::field("fresh", &T::fresh), json::field("paused", &T::paused),
                           json::field("queue_len", &T::queue_len), json::omit_if_none("last_upload", &T::last_upload),
                           json::field("upload_failures", &T::upload_failures), json::field("revoked", &T::revoked),
                           json::field("too_old", &T::too_old), json::omit_if_none("local_p50", &T::local_p50),
                           json::omit_if_none("local_p95", &T::local_p95),
                           json::omit_if_none("internet_p50", &T::internet_p50),
                           json::omit_if_none("internet_p95", &T::internet_p95))
        .deny_unknown();
  }
  friend bool operator==(const Live&, const Live&) = default;
};

// One classified log line.
struct Event {
  std::int64_t ts = 0;
  json::OpenWord<EventLevel> level;
  json::OpenWord<EventComponent> component;
  json::OpenWord<EventKind> kind;

  static constexpr auto json_fields() {
    using T = Event;
    return json::fields<T>("struct Event", json::field("ts", &T::ts), json::field("level", &T::level),
                           json::field("component", &T::component), json::field("kind", &T::kind))
        .deny_unknown();
  }
  friend bool operator==(const Event&, const Event&) = default;
};

// What became of one input file of collection.
struct FileStatus {
  json::OpenWord<FileName> name;
  json::OpenWord<FileState> status;

  static constexpr auto json_fields() {
    using T = FileStatus;
    return json::fields<T>("struct FileStatus", json::field("name", &T::name), json::field("status", &T::status))
        .deny_unknown();
  }
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// The last panic: part of a report, and the whole of `support-panic.json` (compact form).
struct Panic {
  std::int64_t ts = 0;
  json::OpenWord<PanicComponent> component;
  json::OpenWord<PanicSource> source;
  std::uint32_t line = 0;

  static constexpr auto json_fields() {
    using T = Panic;
    return json::fields<T>("struct Panic", json::field("ts", &T::ts), json::field("component", &T::component),
                           json::field("source", &T::source), json::field("line", &T::line))
        .deny_unknown();
  }
  std::string to_json() const;
  static json::Result<Panic> read(std::string_view text);
  friend bool operator==(const Panic&, const Panic&) = default;
};

// The program's own state.
struct Agent {
  std::string version;
  std::string spec_version;
  json::OpenWord<Os> os;
  json::OpenWord<Arch> arch;
  std::optional<Live> live;
  std::vector<Event> events;
  std::vector<FileStatus> files;
  std::optional<Panic> panic;

  static constexpr auto json_fields() {
    using T = Agent;
    return json::fields<T>("struct Agent", json::field("version", &T::version),
                           json::field("spec_version", &T::spec_version), json::field("os", &T::os),
                           json::field("arch", &T::arch), json::omit_if_none("live", &T::live),
                           json::field("events", &T::events), json::field("files", &T::files),
                           json::omit_if_none("panic", &T::panic))
        .deny_unknown();
  }
  friend bool operator==(const Agent&, const Agent&) = default;
};

// One error a web page saw.
struct BrowserError {
  std::int64_t ts = 0;
  json::OpenWord<BrowserErrorKind> kind;
  std::uint16_t status = 0;  // the HTTP status of a failed request, below 600
  std::string request_id;    // empty, or 32 lower-case hexadecimal digits

  static constexpr auto json_fields() {
    using T = BrowserError;
    return json::fields<T>("struct BrowserError", json::field("ts", &T::ts), json::field("kind", &T::kind),
                           json::field("status", &T::status), json::omit_if_default("request_id", &T::request_id))
        .deny_unknown();
  }
  friend bool operator==(const BrowserError&, const BrowserError&) = default;
};

// A web page's state. No part of this program fills it; it arrives only in a document made
// elsewhere, which is read, checked, saved, embedded or sent unchanged.
struct Browser {
  std::string build;
  json::OpenWord<BrowserPage> page;
  std::vector<BrowserError> errors;

  static constexpr auto json_fields() {
    using T = Browser;
    return json::fields<T>("struct Browser", json::field("build", &T::build), json::field("page", &T::page),
                           json::field("errors", &T::errors))
        .deny_unknown();
  }
  friend bool operator==(const Browser&, const Browser&) = default;
};

struct Report {
  std::uint32_t version = 1;
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  json::OpenWord<Category> category;
  std::string description;  // untrimmed
  std::string device_id;    // empty when not enrolled; left out when empty
  std::optional<Agent> agent;
  std::optional<Browser> browser;

  static constexpr auto json_fields() {
    using T = Report;
    return json::fields<T>("struct Report", json::field("version", &T::version), json::field("id", &T::id),
                           json::field("created_at", &T::created_at), json::field("from", &T::from),
                           json::field("to", &T::to), json::field("category", &T::category),
                           json::field("description", &T::description),
                           json::omit_if_default("device_id", &T::device_id), json::omit_if_none("agent", &T::agent),
                           json::omit_if_none("browser", &T::browser))
        .deny_unknown();
  }

  // Every rule of the check against the reference time `now`; the first that fails gives
  // "The report is invalid, too old or contains unsupported fields.", never which one.
  Result<void> validate(std::int64_t now) const;

  // The pretty form, after the check: two-space indent, one member or element a line, no line
  // break at the end; at most 262144 bytes ("Reports are limited to 256 KiB.").
  Result<std::string> bytes(std::int64_t now) const;

  // Reads the pretty or the compact form, then checks it. Input over 262144 bytes is refused
  // before it is read; any reading failure is "This is not a supported JSON report.".
  static Result<Report> parse(std::string_view bytes, std::int64_t now);

  // The compact form (no white space), unchecked: what a report file embeds.
  std::string to_json() const;
  // The strict reader alone, without the check.
  static json::Result<Report> read(std::string_view text);
  static json::Result<Report> from_json(const json::Value& v);

  friend bool operator==(const Report&, const Report&) = default;
};

// Reads a saved report (whole file, at most 262144 bytes, no symbolic link, regular files only)
// and parses it; a file that cannot be read so is "Cannot read this report file.".
Result<Report> load_report(const std::filesystem::path& path, std::int64_t now);

// Writes the pretty form to a new file at `path`: create-only, flushed with its folder, mode
// 0600; never in place of an existing file. Any failure of the write is "Cannot save the report
// here; choose a new file name." and leaves nothing behind.
Result<void> save(const Report& report, const std::filesystem::path& path, std::int64_t now);

}  // namespace tolvaran::support
