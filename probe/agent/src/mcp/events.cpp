/*
 * Answers a call for the events of a period, read from the history store. The stored events are
 * filtered by kind and turned newest first, and each is matched to the network of a minute row
 * near it. Counts by kind and by network cover every event found, while the listing holds at most
 * 100, chosen by priority. The steps after the read work with pointers and views into the `read`
 * and `minutes` vectors, so neither may change once filled. The finished answer goes through
 * `fit_answer`, which is given a writer that can shorten the list of events.
 */
#include "tolvaran/agent/mcp/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "tolvaran/agent/mcp/clock.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/store/rows.hpp"

namespace tolvaran::mcp::tools {
namespace {

// Limit on the rows read from the store. The note in `events` spells the number out as text, so
// the two must change together.
constexpr std::int64_t events_read = 5000;
constexpr std::size_t events_listed = 100;
// How old live.json may be for the agent to count as running.
constexpr double running_within_s = 20.0;
// How far around the found events the minute networks are read.
constexpr std::int64_t network_margin_s = 360;
// `answer_of` looks for this at the very end of a stored detail to tell that the stored end was
// not observed. The match is exact, down to the comma and the space.
constexpr std::string_view end_not_seen = ", so when it ended is not known";
constexpr std::string_view kinds_error = "`kinds` must be a list of kinds of event.";

// Only kinds in `event_kinds` can be asked for, and the word has to match exactly.
std::optional<EventKind> listed_kind(std::string_view word) {
  for (const ListedKind& k : event_kinds) {
    if (tolvaran::word(k.kind) == word) return k.kind;
  }
  return std::nullopt;
}

// Built from the same table that `listed_kind` searches, so the error message names just the words
// that are accepted.
std::string kind_names() {
  std::string names;
  for (const ListedKind& k : event_kinds) {
    if (!names.empty()) names += ", ";
    names += tolvaran::word(k.kind);
  }
  return names;
}

// The kinds asked for; an empty list asks for every kind.
std::expected<std::vector<EventKind>, std::string> kinds_filter(const json::Value& arguments) {
  std::vector<EventKind> kinds;
  const json::Value* given = arguments.find("kinds");
  // Missing, null and an empty array all end as an empty vector, which the filter in `events`
  // takes as every kind.
  if (given == nullptr || given->is_null()) return kinds;
  std::vector<const json::Value*> items;
  // A lone string is treated as a list of one.
  if (given->is_string()) {
    items.push_back(given);
  } else if (given->is_array()) {
    for (const json::Value& v : given->items()) items.push_back(&v);
  } else {
    return std::unexpected(std::string(kinds_error));
  }
  // One bad item refuses the whole call. A kind given twice is kept twice, which changes nothing
  // because the filter only asks whether any entry matches.
  for (const json::Value* v : items) {
    if (!v->is_string()) return std::unexpected(std::string(kinds_error));
    const std::optional<EventKind> kind = listed_kind(v->as_string());
    if (!kind) {
      return std::unexpected(
          fmt::format("{} is not a kind of event. The kinds are {}.", utf8::quoted(v->as_string()), kind_names()));
    }
    kinds.push_back(*kind);
  }
  return kinds;
}

// Gives no phrase for a leg that `known()` does not recognise, and the event is then listed
// without one.
std::optional<std::string_view> leg_phrase(const OpenEventLeg& leg) {
  const std::optional<EventLeg> known = leg.known();
  if (!known) return std::nullopt;
  switch (*known) {
    case EventLeg::local: return "to the router";
    case EventLeg::wan:
    case EventLeg::internet: return "past the router";
    case EventLeg::isp:
    case EventLeg::edge: return "to the provider's edge";
    case EventLeg::beyond: return "past the provider's edge";
    case EventLeg::tunnel: return "the VPN tunnel";
  }
  return std::nullopt;
}

// Whether live.json was written within 20 seconds of the call.
bool agent_running(const ToolContext& context) {
  // A snapshot that can't be read, or that has no finite time, counts as not running.
  auto live = live::read_snapshot(StateDir(context.state_dir));
  if (!live || !live->has(&live::LiveFile::t) || !std::isfinite(live->file.t)) return false;
  // A snapshot stamped later than `now` gets age 0 instead of a negative one, so it counts as
  // fresh.
  return std::max(context.now - live->file.t, 0.0) <= running_within_s;
}

// The kinds whose event starts a network: they take the network of the minute after them first.
bool looks_ahead(const OpenEventKind& kind) {
  return kind == EventKind::network_change || kind == EventKind::associate || kind == EventKind::tether ||
         kind == EventKind::vpn || kind == EventKind::captive;
}

// The minute row whose network an event happened on, or none.
const store::MinuteNetwork* network_of(const store::Event& e, std::span<const store::MinuteNetwork> rows) {
  // These two kinds are not tied to a network. For the others `rows` must be sorted by time, and
  // the result points into it.
  if (e.kind == EventKind::agent_update || e.kind == EventKind::away) return nullptr;
  // Rounds down to the minute, for times before 1970 too: 125 gives 120, and -30 gives -60, where
  // plain division would give 0.
  const std::int64_t m = (e.ts / 60 - (e.ts % 60 < 0 ? 1 : 0)) * 60;
  // Finds the first row later than `m`, so the row just before it is the latest one at or before
  // `m`.
  const auto after = std::ranges::upper_bound(rows, m, {}, &store::MinuteNetwork::ts);
  const store::MinuteNetwork* prev = after == rows.begin() ? nullptr : &*(after - 1);
  const store::MinuteNetwork* next = after == rows.end() ? nullptr : &*after;
  // A row of the very same minute wins for every kind, including those that look ahead.
  if (prev != nullptr && prev->ts == m) return prev;
  // A neighbour counts up to 299 s back and 300 s ahead. An event can lie 59 s into its minute, so
  // the row used may be 358 s before the event, which `network_margin_s` still covers.
  if (prev != nullptr && m - prev->ts > 299) prev = nullptr;
  if (next != nullptr && next->ts - m > 300) next = nullptr;
  if (looks_ahead(e.kind)) return next != nullptr ? next : prev;
  return prev != nullptr ? prev : next;
}

// Rounds to whole seconds. A start in the future or a time that is not a number gives 0, and a
// value too large for 64 bits gives the maximum, because casting it would be undefined.
std::int64_t so_far_seconds(double now, std::int64_t ts) {
  const double d = std::round(now - static_cast<double>(ts));
  if (!(d > 0.0)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

EventAnswer answer_of(const store::Event& e, const std::optional<std::string>& network, bool running,
                      const ToolContext& context) {
  EventAnswer a;
  a.start = time_text(context, e.ts);
  a.kind = OpenEventKind(one_line(e.kind.word()));
  a.leg = leg_phrase(e.leg);
  a.network = network;
  a.severity = OpenSeverity(one_line(e.severity.word()));
  std::string detail = one_line(e.detail);
  if (!detail.empty()) a.detail = std::move(detail);
  if (e.ended_ts) {
    // Tested before the end time is used: such an event has a stored end, but neither it nor a
    // duration is shown.
    if (e.detail.ends_with(end_not_seen)) {
      a.open = "its end was not seen";
    } else if (*e.ended_ts > e.ts) {
      a.end = time_text(context, *e.ended_ts);
      a.lasted = reportfile::fmt_duration(*e.ended_ts - e.ts);
    }
  } else if (running) {
    a.lasted = reportfile::fmt_duration(so_far_seconds(context.now, e.ts)) + " so far";
    a.open = "still going";
  } else {
    a.open = "the agent stopped before it ended";
  }
  return a;
}

}  // namespace

// A lower number is listed earlier. A kind that is not in `event_kinds` gets 2.
int event_priority(const OpenEventKind& kind) {
  for (const ListedKind& k : event_kinds) {
    if (kind == k.kind) return k.priority;
  }
  return 2;
}

// Works on a copy, so the full answer stays intact for another try with a different `kept`. Events
// are dropped from the back, which is the oldest end, while `found` and `by_kind` keep their full
// counts. The `min` matters because `resize` would otherwise add blank events.
std::optional<std::string> write_events_answer(const EventsAnswer& a, std::size_t kept,
                                               const std::optional<std::string>& left_out) {
  EventsAnswer shown = a;
  shown.events.resize(std::min(kept, a.events.size()));
  shown.left_out = left_out;
  return json::to_string(shown);
}

ToolResult events(const ToolContext& context, const json::Value& arguments) {
  auto period = parse_period(arguments, context, day_seconds);
  if (!period) return std::unexpected(period.error());
  // Checked before the history is opened, so a wrong `kinds` is refused without touching the
  // store.
  auto kinds = kinds_filter(arguments);
  if (!kinds) return std::unexpected(kinds.error());
  auto opened = open_history(context.state_dir);
  if (!opened) return std::unexpected(opened.error());
  // Opening can succeed without giving a store. The pointer is then null, and the answer is built
  // with no events instead of failing.
  store::Store* store = *opened ? &**opened : nullptr;

  EventsAnswer answer;
  answer.from = time_text(context, period->from);
  answer.to = time_text(context, period->to);
  answer.notes = std::move(period->notes);

  std::vector<store::Event> read;
  if (store != nullptr) {
    auto got = store->events_between(period->from, period->to, events_read);
    if (!got) return std::unexpected(history_read_failed(got.error()));
    read = std::move(*got);
  }
  // A read that filled the limit is taken as a sign that older events may have been cut off.
  if (read.size() == static_cast<std::size_t>(events_read)) {
    answer.notes.emplace_back("Only the newest 5000 events of the period were read.");
  }

  // Newest first, only the kinds asked for.
  std::vector<const store::Event*> found;
  // The read is walked backwards because it runs oldest first. The network groups and the listing
  // below both rely on `found` being newest first.
  for (auto it = read.rbegin(); it != read.rend(); ++it) {
    if (kinds->empty() || std::ranges::any_of(*kinds, [&](EventKind k) { return it->kind == k; })) {
      found.push_back(&*it);
    }
  }
  answer.found = found.size();
  for (const store::Event* e : found) ++answer.by_kind[one_line(e->kind.word())];

  const bool running = agent_running(context);

  std::vector<store::MinuteNetwork> minutes;
  if (!found.empty() && store != nullptr) {
    // `minmax` needs at least one element, hence the check for an empty list. The margins are
    // added with saturation so that extreme times can't overflow.
    const auto [low, high] = std::ranges::minmax(found, {}, [](const store::Event* e) { return e->ts; });
    auto got = store->minute_networks_between(clock::add_saturating(low->ts, -network_margin_s),
                                              clock::add_saturating(high->ts, network_margin_s));
    if (!got) return std::unexpected(history_read_failed(got.error()));
    minutes = std::move(*got);
  }
  // Runs parallel to `found`: entry i belongs to event i and is null when no network was matched.
  std::vector<const store::MinuteNetwork*> matched;
  matched.reserve(found.size());
  for (const store::Event* e : found) matched.push_back(network_of(*e, minutes));

  auto known = known_networks(store);
  if (!known) return std::unexpected(known.error());
  const std::optional<std::string> current = newest_network(store);

  // Networks by fingerprint: the count of their events and the kind matched to the newest.
  struct Group {
    std::uint64_t events = 0;
    wire::NetworkKind kind = wire::NetworkKind::private_;
  };
  // The keys are views, not copies, so `minutes` has to stay as it is while this map is used.
  std::map<std::string_view, Group> groups;
  for (const store::MinuteNetwork* m : matched) {
    if (m == nullptr) continue;
    auto [at, added] = groups.try_emplace(m->network);
    if (added) at->second.kind = m->kind;  // the found list runs newest first
    ++at->second.events;
  }
  for (const auto& [fingerprint, group] : groups) {
    NetworkAnswer n = network_answer(*known, fingerprint, group.kind, current, context);
    n.events = group.events;
    answer.networks.push_back(std::move(n));
  }
  // Most events first, equal counts by id. Both counts can be dereferenced because the loop above
  // sets one on every entry.
  std::ranges::stable_sort(answer.networks, [](const NetworkAnswer& a, const NetworkAnswer& b) {
    if (*a.events != *b.events) return *a.events > *b.events;
    return a.id < b.id;
  });

  // The listing: lower classes first, newest first within a class, shown newest first.
  std::vector<std::size_t> order(found.size());
  // Holds indexes into `found`. Being stable, the sort keeps newest first within a priority:
  // priorities 2, 0, 2, 0 give the order 1, 3, 0, 2.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return event_priority(found[i]->kind); });
  const std::size_t listed = std::min(found.size(), events_listed);
  if (found.size() > listed) {
    std::map<std::string_view, std::size_t> left;
    // Counts the tail by kind, so it has to run before `resize` cuts that tail off. With 130
    // events found, the note says that 30 of 130 are not listed.
    for (std::size_t i = listed; i < order.size(); ++i) ++left[found[order[i]]->kind.word()];
    std::string parts;
    for (const auto& [kind, n] : left) {
      if (!parts.empty()) parts += ", ";
      parts += fmt::format("{} {}", n, one_line(kind));
    }
    answer.notes.push_back(fmt::format(
        "{} of {} are not listed: {}. Outages and disruptions are listed first, then failed name lookups, then the "
        "other kinds, and rate drops and quiet probes last, the newest first within each; `by_kind` counts them all. "
        "Ask with `kinds` or for a shorter period for the rest.",
        found.size() - listed, found.size(), parts));
  }
  order.resize(listed);
  // Sorting the kept indexes brings back newest first. Were three kept of 1, 3, 0, 2, they would
  // be shown as 0, 1, 3.
  std::ranges::sort(order);
  for (const std::size_t i : order) {
    std::optional<std::string> network;
    if (matched[i] != nullptr) {
      // A fingerprint missing from the known networks leaves the event without a network.
      const auto k = known->find(matched[i]->network);
      if (k != known->end()) network = k->second.id;
    }
    answer.events.push_back(answer_of(*found[i], network, running, context));
  }

  return fit_answer(answer.events.size(), "events", context.answer_cap,
                    [&](std::size_t kept, const std::optional<std::string>& note) {
                      return write_events_answer(answer, kept, note);
                    });
}

}  // namespace tolvaran::mcp::tools
