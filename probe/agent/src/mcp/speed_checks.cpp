/*
 * Answers a request for the speed checks of a period. The stored tests are read once, cut down to
 * content checks, grouped by network and written as JSON through a size cap. The records live in
 * one vector, and the check pointers and group fingerprints refer into it, so it has to stay
 * unchanged until the answer is built. Checks are read oldest first but listed newest first, so
 * shortening the list drops the oldest.
 */
#include "tolvaran/agent/mcp/speed_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "tolvaran/agent/mcp/status.hpp"
#include "tolvaran/core/report/figures.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::mcp::tools {
namespace {

// A missing figure, NaN and infinity all count as no figure, so a caller may dereference after a
// true result.
bool finite(const std::optional<double>& x) { return x && std::isfinite(*x); }

// The checks of one network: how many, the newest time and the newest check.
struct Group {
  // Views the text inside a record, so a group must not outlive the records it was built from.
  std::string_view fingerprint;
  std::uint64_t count = 0;
  std::int64_t newest_ts = 0;
  const TestRecord* newest = nullptr;
};

// One group per network fingerprint, most checks first, then the newest check first, then the
// fingerprint in byte order. `checks` runs oldest first, so of two checks in the same second the
// later one read is the group's newest.
std::vector<Group> groups_of(const std::vector<const TestRecord*>& checks) {
  std::map<std::string_view, Group> by_fingerprint;
  for (const TestRecord* c : checks) {
    Group& g = by_fingerprint[c->network.fingerprint];
    g.fingerprint = c->network.fingerprint;
    // The count test lets the first check in whatever its time, since newest_ts starts at 0 and is
    // no real time yet. With times 100, 100 and 90, the second check ends up as the newest.
    if (g.count == 0 || c->ts >= g.newest_ts) {
      g.newest_ts = c->ts;
      g.newest = c;
    }
    ++g.count;
  }
  std::vector<Group> groups;
  groups.reserve(by_fingerprint.size());
  for (const auto& entry : by_fingerprint) groups.push_back(entry.second);
  std::ranges::stable_sort(groups, [](const Group& a, const Group& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.newest_ts != b.newest_ts) return a.newest_ts > b.newest_ts;
    return a.fingerprint < b.fingerprint;
  });
  return groups;
}

// The typical speed of the top network: nothing when none of its checks passed outside a VPN
// with a download.
std::optional<TypicalSpeed> typical_of(const std::vector<const TestRecord*>& checks, const Group& top,
                                       const KnownNetworks& known) {
  std::vector<double> downs;
  std::vector<double> ups;
  for (const TestRecord* c : checks) {
    // Only the download is required here. A check without an upload figure still counts, so ups
    // can be shorter than downs or empty.
    if (!c->ok || c->vpn || c->network.fingerprint != top.fingerprint || !finite(c->down_mbps)) continue;
    downs.push_back(*c->down_mbps);
    if (finite(c->up_mbps)) ups.push_back(*c->up_mbps);
  }
  // The median of the downloads is dereferenced below without a test, so an empty list has to
  // leave here.
  if (downs.empty()) return std::nullopt;
  TypicalSpeed t;
  const auto id = known.find(top.fingerprint);
  t.network = id == known.end() ? std::string("n?") : id->second.id;
  // Read before downs is moved from in the next statement; afterwards its size can't be relied on.
  t.checks = downs.size();
  t.down_mbps = round_half_even(1, *reportfile::lower_median(std::move(downs)));
  t.up_mbps = one_decimal(reportfile::lower_median(std::move(ups)));
  return t;
}

}  // namespace

CheckAnswer check_answer(const TestRecord& check, const KnownNetworks& known, const ToolContext& context) {
  CheckAnswer a;
  a.at = time_text(context, check.ts);
  a.ok = check.ok;
  a.down_mbps = one_decimal(check.down_mbps);
  a.up_mbps = one_decimal(check.up_mbps);
  a.idle_latency_ms = one_decimal(check.ping_idle);
  a.loaded_latency_ms = one_decimal(check.ping_loaded);
  if (const auto id = known.find(check.network.fingerprint); id != known.end()) a.network = id->second.id;
  a.through_vpn = check.vpn.has_value();
  a.asked_by_person = check.asked;
  if (check.failure) {
    a.failure = one_line(*check.failure);
    a.why = failed_words(*check.failure);
  }
  return a;
}

std::optional<std::string> write_speed_checks_answer(const SpeedChecksAnswer& a, std::size_t kept,
                                                     const std::optional<std::string>& left_out) {
  // Works on a copy, so the full answer stays whole and can be written again with another count.
  // The min keeps resize from adding blank checks when kept is larger than the list.
  SpeedChecksAnswer shown = a;
  shown.checks.resize(std::min(kept, a.checks.size()));
  shown.left_out = left_out;
  return json::to_string(shown);
}

ToolResult speed_checks(const ToolContext& context, const json::Value& arguments) {
  auto period = parse_period(arguments, context, week_seconds);
  if (!period) return std::unexpected(period.error());
  auto opened = open_history(context.state_dir);
  if (!opened) return std::unexpected(opened.error());
  // Stays null when there is no history to open. The rows are then empty and the totals come out
  // as zero.
  store::Store* store = *opened ? &**opened : nullptr;

  std::vector<TestRecord> rows;
  if (store != nullptr) {
    auto read = store->tests_between(period->from, period->to);
    if (!read) return std::unexpected(history_read_failed(read.error()));
    rows = std::move(*read);
  }
  std::vector<const TestRecord*> checks;  // oldest first
  for (const TestRecord& row : rows) {
    if (row.kind == wire::TestKind::content) checks.push_back(&row);
  }

  SpeedChecksAnswer answer;
  answer.from = time_text(context, period->from);
  answer.to = time_text(context, period->to);
  answer.notes = std::move(period->notes);
  answer.total = checks.size();
  answer.passed = static_cast<std::uint64_t>(std::ranges::count_if(checks, [](const TestRecord* c) { return c->ok; }));
  // Cannot wrap below zero, because passed is counted over the same list that gives the total.
  answer.failed = answer.total - answer.passed;

  const std::vector<Group> groups = groups_of(checks);
  const std::optional<std::string> current = newest_network(store);
  auto known = known_networks(store);
  if (!known) return std::unexpected(known.error());
  for (const Group& g : groups) {
    // A network's kind is taken from its newest check, so an older check with another kind does
    // not matter.
    NetworkAnswer n = network_answer(*known, g.fingerprint, g.newest->network.kind, current, context);
    n.checks = g.count;
    answer.networks.push_back(std::move(n));
  }
  // The groups are sorted by count, so the front one is the network with the most checks. An empty
  // list has no front, hence the test.
  if (!groups.empty()) answer.typical = typical_of(checks, groups.front(), *known);

  if (checks.size() > checks_listed) {
    answer.notes.push_back(fmt::format("The newest {} of {} checks are listed; ask for a shorter period for the rest.",
                                       checks_listed, checks.size()));
  }
  const std::size_t listed = std::min(checks.size(), checks_listed);
  // Walks from the back of the oldest-first list. Capping listed at the list's size keeps the end
  // iterator in range.
  for (auto it = checks.rbegin(); it != checks.rbegin() + static_cast<std::ptrdiff_t>(listed); ++it) {
    answer.checks.push_back(check_answer(**it, *known, context));
  }

  // Since the list is newest first, the first `kept` checks are the most recent ones. The totals
  // and network counts still cover the whole period.
  return fit_answer(answer.checks.size(), "checks", context.answer_cap,
                    [&](std::size_t kept, const std::optional<std::string>& note) {
                      return write_speed_checks_answer(answer, kept, note);
                    });
}

}  // namespace tolvaran::mcp::tools
