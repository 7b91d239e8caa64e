// What collection reads of outside text: each line as a log line and the whole input as a live
// snapshot. Whatever they give must make a report that passes its check, is written and parses
// back unchanged: a log line or a snapshot can never make collection fail.
#include <limits>
#include <vector>

#include "support.hpp"
#include "tolvaran/core/support/collect.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
namespace support = tolvaran::support;

namespace {

constexpr std::int64_t now = 1772870400;

// A one-day report at `now` with the given agent part.
support::Report report_of(support::Agent agent) {
  support::Report r;
  r.id = "sr_0123456789abcdef0123456789abcdef";
  r.created_at = now;
  r.from = now - 86400;
  r.to = now;
  r.category = support::Category::other;
  r.description = "fuzzed input";
  agent.version = "0.1.81";
  agent.spec_version = "1.3.5";
  agent.os = support::Os::linux_;
  agent.arch = support::Arch::x86_64;
  r.agent = std::move(agent);
  return r;
}

void check_report(const support::Report& r, std::string_view what) {
  if (!r.validate(now)) fuzz::fail(what, "fails the report's check");
  auto bytes = r.bytes(now);
  if (!bytes) fuzz::fail(what, bytes.error().text());
  auto back = support::Report::parse(*bytes, now);
  if (!back || !(*back == r)) fuzz::fail(what, *bytes);
}

}  // namespace

TOLVARAN_FUZZ_TARGET(support_collect) {
  const std::string_view text = fuzz::text_of(data, size);
  if (size > support::live_cap) return 0;  // collection reads no more of either

  support::Agent agent;
  std::string_view rest = text;
  while (!rest.empty() && agent.events.size() < support::max_events) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // Any time at all, then the report's window.
    const auto anywhere = support::log_event(line, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max());
    const auto inside = support::log_event(line, now - 86400, now);
    if (inside && (!anywhere || !(*anywhere == *inside))) fuzz::fail("a line in the window reads otherwise outside it");
    if (inside) agent.events.push_back(*inside);
  }
  check_report(report_of(agent), "log events");

  if (auto root = json::parse(text)) {
    support::Agent with_live;
    with_live.live = support::live_digest(tolvaran::live::Snapshot::read(*root), now);
    if (with_live.live) check_report(report_of(with_live), "a live digest");
  }
  return 0;
}
