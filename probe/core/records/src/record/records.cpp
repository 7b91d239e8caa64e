/*
 * Builds event records and carries test and event records to and from JSON. `EventRecord::make`
 * fills the fields that its caller passes, and `EventRecord::away` builds on it for absences.
 */
#include "tolvaran/core/record/records.hpp"

#include <cstddef>

namespace tolvaran::wire {

std::string_view default_engine() { return "cloudflare"; }

// ---- EventRecord ----

EventRecord EventRecord::make(OpenEventKind kind, OpenEventLeg leg, std::int64_t ts,
                              std::optional<std::int64_t> ended_ts, OpenSeverity severity, std::string detail) {
  // The reason is not among the arguments and keeps its default; a caller that needs one sets it
  // afterwards.
  EventRecord e;
  e.kind = std::move(kind);
  e.leg = std::move(leg);
  e.ts = ts;
  e.ended_ts = ended_ts;
  e.severity = std::move(severity);
  e.detail = std::move(detail);
  return e;
}

// An absence has an empty leg and severity ok. Without an end time, `ended_ts` stays unset in the
// record.
EventRecord EventRecord::away(std::int64_t ts, std::optional<std::int64_t> ended_ts, std::string reason,
                              std::string detail) {
  EventRecord e = make(EventKind::away, {}, ts, ended_ts, Severity::ok, std::move(detail));
  e.reason = std::move(reason);
  return e;
}

std::string TestRecord::to_json() const { return json::to_string(*this); }
json::Result<TestRecord> TestRecord::from_json(const json::Value& v) { return json::read_record<TestRecord>(v); }
json::Result<TestRecord> TestRecord::read(std::string_view text) { return json::read<TestRecord>(text); }
std::string EventRecord::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::wire
