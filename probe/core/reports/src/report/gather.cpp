/*
 * Collects the raw material of a report: history rows, the live snapshot, the recent points and
 * details of the agent and platform. gather opens the history read-only and passes it to
 * gather_from, which does the reading. A failed row query fails the whole call, while an
 * unreadable live snapshot, recent file or reliability figure is just left out. networks_of then
 * folds minute rows into a ranked list of networks, using older rows only for public addresses.
 */
#include "tolvaran/core/report/gather.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/core/store/history_open.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/base/seconds.hpp"

namespace tolvaran::reportfile {

namespace {

constexpr std::string_view history_unread = "Cannot read the local history.";

// How far before the window older rows may fill in a network's public address.
constexpr std::int64_t public_lookback_s = 86400;

// The start of that lookback, held to the signed 64-bit range.
std::int64_t lookback_from(const Window& w) { return add_saturating(w.from, -public_lookback_s); }

std::unexpected<Error> fail(std::string_view message) { return std::unexpected(Error{std::string(message)}); }

// A failure of the state folder's history, which names the file.
std::unexpected<Error> history_failed(std::string_view message, const StateDir& state_dir) {
  return std::unexpected(Error{std::string(message), state_dir / StateDir::history});
}

bool valid_hours(std::uint32_t hours) { return hours == 1 || hours == 6 || hours == 24; }

// Every failure reads as no snapshot, since a report can be made without one. read_live is the
// variant that tells the causes apart.
std::optional<live::Snapshot> live_or_none(const StateDir& state_dir) {
  auto read = live::read_snapshot(state_dir);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<RecentInput> recent_or_none(const StateDir& state_dir) {
  // The whole file under its cap, or nothing: missing, refused, or grown past the cap while read.
  auto text = state_dir.read_small(StateDir::recent);
  if (!text) return std::nullopt;
  auto file = recent::RecentFile::read(*text);
  if (!file) return std::nullopt;
  return RecentInput{std::move(file->points), file->bucket_s};
}

// Takes the event by value so that its text can be moved into the result instead of copied.
ReportEvent report_event(store::Event e) {
  return ReportEvent{e.ts, e.ended_ts, std::move(e.kind), std::move(e.severity), std::move(e.leg),
                     std::move(e.detail)};
}

// One tally of words, each with its count and the latest time it was seen.
struct Tally {
  struct Seen {
    std::uint32_t count = 0;
    std::int64_t latest = 0;
  };
  std::map<std::string, Seen> words;

  void add(const std::string& word, std::int64_t ts) {
    auto [it, fresh] = words.try_emplace(word);
    // A new word takes ts outright; comparing it with the default of 0 would give a wrong time for
    // anything before 1970.
    it->second.latest = fresh ? ts : std::max(it->second.latest, ts);
    ++it->second.count;
  }

  // The word seen most often; a tie goes to the one seen most recently, then to the one that
  // sorts last.
  std::optional<std::string> top() const {
    const std::pair<const std::string, Seen>* best = nullptr;
    for (const auto& entry : words) {
      // Compares count, then latest time, then the word. If two words were each seen 5 times, last
      // at 100 and at 200, the second wins. Map keys differ, so two entries never compare equal.
      if (best == nullptr ||
          std::tie(entry.second.count, entry.second.latest, entry.first) >=
              std::tie(best->second.count, best->second.latest, best->first)) {
        best = &entry;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->first;
  }
};

// What the window's rows say about one fingerprint. first and last mean nothing until networks_of
// has set them from the first row.
struct NetworkTally {
  std::uint32_t minutes = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  Tally kinds;
  Tally links;
  std::optional<PublicSeen> public_seen;

  // A row's public address replaces the recorded one unless that one was seen later.
  void offer_public(const wire::PublicAddr& addr, std::int64_t ts) {
    // With equal times the address offered last wins; otherwise the order in which rows arrive
    // makes no difference.
    if (public_seen && ts < public_seen->seen_at) return;
    public_seen = PublicSeen{addr.ip, addr.country, addr.colo, ts};
  }
};

}  // namespace

// The hours are checked before the disk is touched. gather_from checks them again because it can
// be called directly with a store.
Result<Gathered> gather(const StateDir& state_dir, GatherArgs args) {
  if (!valid_hours(args.hours)) return fail("Choose 1, 6 or 24 hours.");
  auto history = store::open_history_read_only(state_dir / StateDir::history);
  if (!history) {
    if (history.error().refusal == store::HistoryRefusal::not_regular) {
      return history_failed("The local history is not a regular file, so it was not read.", state_dir);
    }
    return history_failed(history_unread, state_dir);
  }
  // Opening can succeed and still yield no history. That is not an error: the report is gathered
  // without rows.
  if (!*history) return gather_from(nullptr, state_dir, std::move(args));
  // The store stays owned by history here, so the pointer is good until gather_from returns.
  return gather_from(&**history, state_dir, std::move(args));
}

Result<Gathered> gather_from(store::Store* history, const StateDir& state_dir, GatherArgs args) {
  if (!valid_hours(args.hours)) return fail("Choose 1, 6 or 24 hours.");
  Gathered g;
  std::optional<double> reliability;
  if (history != nullptr) {
    // Built from the same now and hours that are stored in the result below, so the window can be
    // worked out again from exported_at and hours.
    const Window w = Window::of(args.now, args.hours);
    auto minutes = history->minutes_between(w.from, w.to);
    // These rows end where the window starts, so none of them is also in minutes.
    auto public_minutes = history->public_minutes_between(lookback_from(w), w.from);
    auto events = history->events_between(w.from, w.to, max_events);
    auto tests = history->tests_between(w.from, w.to);
    // The four queries stand or fall together, so a report never rests on part of the history
    // without saying so.
    if (!minutes || !public_minutes || !events || !tests) return history_failed(history_unread, state_dir);
    g.minutes = std::move(*minutes);
    g.public_minutes = std::move(*public_minutes);
    g.events.reserve(events->size());
    for (store::Event& e : *events) g.events.push_back(report_event(std::move(e)));
    g.tests = std::move(*tests);
    // Only the "Reliability" figure rests on this query; its failure leaves that figure out.
    if (auto figure = history->reliability(static_cast<double>(args.now))) reliability = figure->score;
  }
  const std::optional<live::Snapshot> live = live_or_none(state_dir);
  g.recent = recent_or_none(state_dir);
  g.id = new_id();
  g.agent.version = std::move(args.agent_version);
  g.agent.brand = std::move(args.brand);
  g.platform = PlatformInfo::of_this_build(platform::system_host().os_version());
  g.enrolment = enrolment_from_live(live);
  // reliability is empty here both when there is no history and when its query failed.
  g.now = now_from_live(live, reliability, static_cast<double>(args.now));
  g.support = std::move(args.support);
  g.exported_at = args.now;
  g.tz_offset_s = args.tz_offset_s;
  g.hours = args.hours;
  return g;
}

// A missing file is a success with an empty value, not an error, so callers must check the result
// first and the optional inside it second.
Result<std::optional<json::Value>> read_live(const StateDir& state_dir) {
  auto read = live::read_value(state_dir);
  if (read) return std::optional<json::Value>(std::move(*read));
  switch (read.error()) {
    case live::Unread::missing: return std::optional<json::Value>();
    case live::Unread::not_json: return fail("The agent's live snapshot is there but is not valid JSON.");
    default: return fail("The agent's live snapshot is there but cannot be read.");
  }
}

// Keeps the outcomes of read_live and parses only when a value is there; the first star opens the
// result and the second the optional.
Result<std::optional<live::Snapshot>> read_live_snapshot(const StateDir& state_dir) {
  auto read = read_live(state_dir);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<live::Snapshot>();
  return std::optional<live::Snapshot>(live::Snapshot::read(**read));
}

// Rows are grouped by fingerprint, and those without a network are skipped. Only rows of the
// window create an entry, so a network known just from the older rows is not listed. The position
// in the final order gives each entry its id.
std::vector<NetworkEntry> networks_of(std::span<const MinuteRow> minutes, std::span<const MinuteRow> public_minutes,
                                      const Window& window) {
  std::map<std::string, NetworkTally> by_fingerprint;
  for (const MinuteRow& row : minutes) {
    if (!row.network) continue;
    auto [it, fresh] = by_fingerprint.try_emplace(row.network->fingerprint);
    NetworkTally& n = it->second;
    // Without this the default of 0 would win every comparison for first.
    if (fresh) {
      n.first = row.ts;
      n.last = row.ts;
    }
    ++n.minutes;
    n.first = std::min(n.first, row.ts);
    n.last = std::max(n.last, row.ts);
    n.kinds.add(std::string(json_words(row.network->kind).word(row.network->kind)), row.ts);
    // Rows with an empty link word are not tallied, so that word cannot win; if no row had one,
    // the entry's link becomes "other" below.
    if (!row.link.kind.word().empty()) n.links.add(std::string(row.link.kind.word()), row.ts);
    if (row.network->public_addr) n.offer_public(*row.network->public_addr, row.ts);
  }
  // Older rows only fill in a network the window saw without a public address.
  const std::int64_t before = lookback_from(window);
  for (const MinuteRow& row : public_minutes) {
    // Limiting these rows to times before the window means they always lose to an address seen
    // inside it, because offer_public keeps the later sighting.
    if (row.ts < before || row.ts >= window.from || !row.network || !row.network->public_addr) continue;
    const auto it = by_fingerprint.find(row.network->fingerprint);
    if (it != by_fingerprint.end()) it->second.offer_public(*row.network->public_addr, row.ts);
  }

  // Sorts pointers rather than copies of the tallies. They stay valid because the map is not
  // changed after this point.
  std::vector<std::pair<const std::string*, const NetworkTally*>> order;
  order.reserve(by_fingerprint.size());
  for (const auto& [fingerprint, tally] : by_fingerprint) order.emplace_back(&fingerprint, &tally);
  // Most minutes first, then the latest seen, then the fingerprint. Fingerprints are unique, so
  // the order, and with it the ids, is the same on every run. With A at 40 minutes and B and C at
  // 15, C seen later, the ids are A n1, C n2 and B n3.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second->minutes != b.second->minutes) return a.second->minutes > b.second->minutes;
    if (a.second->last != b.second->last) return a.second->last > b.second->last;
    return *a.first < *b.first;
  });

  std::vector<NetworkEntry> out;
  out.reserve(order.size());
  for (const auto& [fingerprint, tally] : order) {
    NetworkEntry e;
    // out has not grown yet, so its size plus one numbers the entries from n1.
    e.id = "n" + std::to_string(out.size() + 1);
    e.fingerprint = *fingerprint;
    // Every tallied row had a network, so a kind word is always there.
    e.kind = wire::network_kind_words.from_word(tally->kinds.top().value_or("private")).value_or(wire::NetworkKind::private_);
    e.link = wire::LinkKind(tally->links.top().value_or("other"));
    e.minutes = tally->minutes;
    e.first = tally->first;
    e.last = tally->last;
    e.public_seen = tally->public_seen;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tolvaran::reportfile
