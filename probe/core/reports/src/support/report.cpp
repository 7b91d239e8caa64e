/*
 * Decides whether a report may be written out or taken in, and converts it to and from JSON text.
 * `valid_report` is the gate: `validate` wraps it, `bytes` and `parse` call `validate`, and `save`
 * and `load_report` go through those two. The caller passes in `now`, so a report that passes
 * today can be refused later for its age. The report's own times are settled first, because the
 * agent and browser parts are then measured against them. A refusal carries one fixed sentence and
 * does not say which field failed.
 */
#include "tolvaran/core/support/report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/support/capped.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::support {

namespace {

constexpr std::string_view invalid_message = "The report is invalid, too old or contains unsupported fields.";
// Returned when text exceeds `max_report_bytes`; the limit is spelled out in the wording, so the
// two have to change together.
constexpr std::string_view too_large_message = "Reports are limited to 256 KiB.";
constexpr std::string_view unsupported_message = "This is not a supported JSON report.";
constexpr std::string_view unreadable_message = "Cannot read this report file.";
constexpr std::string_view unsaved_message = "Cannot save the report here; choose a new file name.";

std::unexpected<Error> fail(std::string_view message) { return std::unexpected(Error{std::string(message)}); }

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An empty string passes, so callers fix the length themselves. Capital A to F are refused.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool within(std::int64_t x, std::int64_t lo, std::int64_t hi) { return lo <= x && x <= hi; }

// A latency figure: finite, from 0 to 1000000 (negative zero is zero).
bool valid_latency(const std::optional<double>& ms) {
  return !ms || (std::isfinite(*ms) && *ms >= 0.0 && *ms <= max_latency_ms);
}

// Times are held against the report's creation time, not the current clock, so the verdict on a
// snapshot does not shift as the report ages. The window's `from` is not applied: a snapshot taken
// before it still passes. `last_upload` may be 0, while `ts` starts at 1.
bool valid_live(const Live& live, std::int64_t created_at) {
  const std::int64_t latest = add_saturating(created_at, future_slack_s);
  if (!within(live.ts, 1, latest)) return false;
  if (!within(live.queue_len, 0, max_queue_len)) return false;
  if (!is_live_state(live.state)) return false;
  if (live.last_upload && !within(*live.last_upload, 0, latest)) return false;
  return valid_latency(live.local_p50) && valid_latency(live.local_p95) && valid_latency(live.internet_p50) &&
         valid_latency(live.internet_p95);
}

// Events and the panic must fall inside the report's window, ends included, so `from` and `to`
// have to be checked before this runs.
bool valid_agent(const Agent& agent, const Report& r) {
  if (!identifier(agent.version) || !identifier(agent.spec_version)) return false;
  // These word types can hold a word outside their table, so a report may read well and still
  // carry one; the `known()` tests are what refuse it.
  if (!agent.os.known() || !agent.arch.known()) return false;
  // Both counts before any entry is looked at.
  if (agent.events.size() > max_events || agent.files.size() > max_files) return false;
  for (const FileStatus& f : agent.files) {
    if (!f.name.known() || !f.status.known()) return false;
  }
  for (const Event& e : agent.events) {
    if (!within(e.ts, r.from, r.to)) return false;
    if (!e.level.known() || !e.component.known() || !e.kind.known()) return false;
  }
  if (agent.live && !valid_live(*agent.live, r.created_at)) return false;
  if (agent.panic) {
    const Panic& p = *agent.panic;
    if (!within(p.ts, r.from, r.to)) return false;
    if (!p.component.known() || !p.source.known()) return false;
  }
  return true;
}

bool valid_browser(const Browser& browser, const Report& r) {
  if (!identifier(browser.build) || !browser.page.known()) return false;
  if (browser.errors.size() > max_browser_errors) return false;
  for (const BrowserError& e : browser.errors) {
    if (!within(e.ts, r.from, r.to)) return false;
    // Only the upper end of the status is bounded, so 0 passes.
    if (!e.kind.known() || e.status >= 600) return false;
    // The request id is optional: empty passes, anything else must be exactly 32 lowercase hex
    // digits.
    if (!e.request_id.empty() && (e.request_id.size() != 32 || !lower_hex(e.request_id))) return false;
  }
  return true;
}

bool valid_report(const Report& r, std::int64_t now) {
  if (r.version != 1 || !valid_id(r.id)) return false;
  // The creation time may lie ahead of `now` by up to `future_slack_s`, which tolerates clocks
  // that disagree a little.
  if (!within(r.created_at, add_saturating(now, -max_age_s), add_saturating(now, future_slack_s))) return false;
  // With 1 <= from <= to <= created_at none of the differences below can overflow.
  if (r.from < 1 || r.from > r.to || r.to > r.created_at) return false;
  // Age is counted from `created_at` here, not from `now`. A report created `max_age_s` ago may
  // therefore reach back another `max_age_s`, twice that span before `now`.
  if (r.to - r.from > max_window_s || r.created_at - r.from > max_age_s) return false;
  if (!valid_device_id(r.device_id) || !r.category.known()) return false;
  if (!valid_description(r.description)) return false;
  // Either part alone is enough, but a report with neither is refused.
  if (!r.agent && !r.browser) return false;
  if (r.agent && !valid_agent(*r.agent, r)) return false;
  if (r.browser && !valid_browser(*r.browser, r)) return false;
  return true;
}

}  // namespace

// Being a known word is not enough; it must also stand in `live_states`. The `known()` test comes
// first because its result is dereferenced next.
bool is_live_state(const OpenStateWord& word) {
  return word.known() && std::ranges::find(live_states, *word.known()) != live_states.end();
}

// The 35 characters are the 3 of `sr_` plus 32 hex digits.
bool valid_id(std::string_view id) { return id.size() == 35 && id.starts_with("sr_") && lower_hex(id.substr(3)); }

// Empty is valid and means the report names no device; `send` refuses such a report later.
// Otherwise `d_` is followed by 1 to 64 ASCII letters or digits, hence the sizes 3 to 66: `d_a`
// passes and `d_` alone does not.
bool valid_device_id(std::string_view id) {
  if (id.empty()) return true;
  if (id.size() < 3 || id.size() > 66 || !id.starts_with("d_")) return false;
  return std::all_of(id.begin() + 2, id.end(), ascii_alnum);
}

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
}

// The upper limit counts the raw text and the lower one the trimmed text, so padding uses up room
// without helping to reach the minimum.
bool valid_description(std::string_view text) {
  if (text.size() > max_description_bytes) return false;
  if (utf8::trim(text).size() < min_description_bytes) return false;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = utf8::next(text, at);
    // The test is on decoded characters, not bytes. `É` is stored as C3 89, and 89 taken alone
    // would fall in the 7F to 9F control range, but it decodes to U+00C9 and passes.
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control && c != U'\t' && c != U'\n' && c != U'\r') return false;
  }
  return true;
}

Result<void> Report::validate(std::int64_t now) const {
  if (!valid_report(*this, now)) return fail(invalid_message);
  return {};
}

// The size is measured on the finished text, against the same cap that `parse` applies, so what
// this returns is not refused there for its length.
Result<std::string> Report::bytes(std::int64_t now) const {
  TOLVARAN_TRY(validate(now));
  // The writer cannot fail on a record: it writes every string (bytes that are not UTF-8 as
  // U+FFFD) and every number (non-finite ones as null, which the check has already refused).
  std::string text = json::to_string(*this, true);
  if (text.size() > max_report_bytes) return fail(too_large_message);
  return text;
}

// The size is checked before parsing, so oversized input costs no parsing work. Text that does not
// read as a report gets the unsupported sentence; one that reads but breaks a rule gets the
// invalid one.
Result<Report> Report::parse(std::string_view bytes, std::int64_t now) {
  if (bytes.size() > max_report_bytes) return fail(too_large_message);
  auto report = read(bytes);
  if (!report) return fail(unsupported_message);
  TOLVARAN_TRY(report->validate(now));
  return std::move(*report);
}

// A file cut off at the cap is refused before `parse` is reached, so it gets the unreadable
// sentence, not the one about size.
Result<Report> load_report(const std::filesystem::path& path, std::int64_t now) {
  auto got = read_file_capped(path, max_report_bytes, CapMode::whole);
  // A file that grew past the cap while it was read is as much too large as one that was.
  if (!got || got->truncated) return fail(unreadable_message);
  return Report::parse(got->bytes, now);
}

// The text is built and checked before the disk is touched, so a refused report leaves no file.
// With `replace` off an existing file is not overwritten; the user is asked for another name
// instead.
Result<void> save(const Report& report, const std::filesystem::path& path, std::int64_t now) {
  const std::string text = TOLVARAN_TRY(report.bytes(now));
  if (!statefile::write_atomic(path, text, statefile::WriteMode{.replace = false, .flush = true})) {
    return fail(unsaved_message);
  }
  return {};
}

std::string Panic::to_json() const { return json::to_string(*this); }
json::Result<Panic> Panic::read(std::string_view text) { return json::read<Panic>(text); }
std::string Report::to_json() const { return json::to_string(*this); }
// Reads the shape only; limits, times and words are checked in `validate`, which `parse` adds.
json::Result<Report> Report::read(std::string_view text) { return json::read<Report>(text); }
json::Result<Report> Report::from_json(const json::Value& v) { return json::read_record<Report>(v); }

}  // namespace tolvaran::support
