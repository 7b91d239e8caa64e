// The Wi-Fi link watch: one pass a tick, the event texts and the signal history.
#include "tolvaran/agent/linkwatch/link_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/record/wifi.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent::linkwatch {
namespace {

std::shared_ptr<spdlog::logger> linkwatch_log() { return log::get("tolvaran_agent::linkwatch"); }

// To the nearest whole number, halves away from zero, held to the 64-bit range (not a number: 0).
std::int64_t whole(double x) {
  if (std::isnan(x)) return 0;
  // The double 2^63 is one past the highest 64-bit value, which a double cannot hold exactly, so
  // reaching it already counts as too large. Its negative is exactly the lowest value and still
  // converts, hence the strict comparison on that side.
  constexpr double top = 9223372036854775808.0;
  const double r = std::round(x);
  if (r >= top) return std::numeric_limits<std::int64_t>::max();
  if (r < -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::optional<std::string> band_of(const platform::WifiReading& r) {
  if (!r.band_mhz) return std::nullopt;
  return band_name(*r.band_mhz);
}

// The channels of two readings when both frequencies are known, differ and both have a channel.
std::optional<std::pair<std::uint32_t, std::uint32_t>> channel_move(const platform::WifiReading& from,
                                                                    const platform::WifiReading& to) {
  if (!from.band_mhz || !to.band_mhz || *from.band_mhz == *to.band_mhz) return std::nullopt;
  const auto a = wifi::freq_to_channel(*from.band_mhz);
  const auto b = wifi::freq_to_channel(*to.band_mhz);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

bool access_point_changed(const platform::WifiReading& from, const platform::WifiReading& to) {
  // An empty identifier counts as unknown, so gaining or losing one between two readings is not a
  // change of access point.
  return from.access_point && to.access_point && !from.access_point->empty() && !to.access_point->empty() &&
         *from.access_point != *to.access_point;
}

// How many access-point changes the platform counted between two readings; 0 when either count
// is missing or the count went back (the platform's watch started again).
std::uint64_t access_point_delta(const platform::WifiReading& from, const platform::WifiReading& to) {
  if (!from.ap_changes || !to.ap_changes || *to.ap_changes < *from.ap_changes) return 0;
  return *to.ap_changes - *from.ap_changes;
}

}  // namespace

// ---- texts ----

std::string band_name(std::uint32_t mhz) {
  // Each limit is the first frequency of the next band: 4899 still reads as 2.4 GHz, 5180 as 5 GHz
  // and 5955 as 6 GHz.
  if (mhz < 4900) return "2.4 GHz";
  if (mhz < 5955) return "5 GHz";
  return "6 GHz";
}

// Seconds are rounded first and the larger units then cut down: 59.6 becomes 60 and reads "1 min",
// 3599 reads "59 min" and 3725 reads "1 h 2 min". Anything under a second, negative or not a
// number reads "1 s".
std::string duration_text(double seconds) {
  const std::int64_t s = std::max<std::int64_t>(whole(seconds), 1);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string signed_number_text(std::int64_t n) {
  if (n >= 0) return fmt::format("{}", n);
  // The magnitude of the most negative value does not fit a signed number.
  const auto magnitude = static_cast<std::uint64_t>(-(n + 1)) + 1;
  return fmt::format("\u2212{}", magnitude);
}

// Gives an empty text when either side is unknown, so callers append it without a check. The
// leading separator belongs to the text: -60 and -72 give " · −60 → −72 dBm".
std::string rssi_change_text(std::optional<std::int32_t> old_dbm, std::optional<std::int32_t> new_dbm) {
  if (!old_dbm || !new_dbm) return {};
  return fmt::format(" · {} → {} dBm", signed_number_text(*old_dbm), signed_number_text(*new_dbm));
}

std::string connected_text(const platform::WifiReading& reading) {
  std::string out = "Connected";
  if (reading.band_mhz) out += " · " + band_name(*reading.band_mhz);
  // An infinite rate would otherwise be printed as the highest 64-bit number, and one that is not
  // a number as 0.
  if (reading.tx_rate_mbps && std::isfinite(*reading.tx_rate_mbps)) {
    out += fmt::format(" · {} Mbps", whole(*reading.tx_rate_mbps));
  }
  return out;
}

void record_link_event(store::Store& store, EventKind kind, std::string_view detail, double at) {
  auto id = store.open_event(whole_seconds(at), kind, Severity::info, EventLeg::local, detail);
  if (!id) {
    linkwatch_log()->error("store: link event: {}", id.error().text());
    return;
  }
  // A point event: its close failing leaves nothing to do.
  (void)store.close_event(*id, whole_seconds(at));
  linkwatch_log()->info("link event: {}: {}", word(kind), detail);
}

// Either value is enough, since a platform may give only one of them. A band or a rate without
// them still counts as a miss in pass().
bool shows_association(const platform::WifiReading& reading) {
  return reading.access_point.has_value() || reading.rssi_dbm.has_value();
}

// Relies on readings being added in time order: everything before the first one at or after the
// cut is stale. A reading exactly signal_history_s old is kept.
void add_signal(SignalHistory& history, double now, std::int32_t rssi_dbm) {
  history.push_back(recent::SignalReading{now, rssi_dbm});
  const double cut = now - signal_history_s;
  const auto first_kept = std::ranges::find_if(history, [&](const recent::SignalReading& r) { return r.at >= cut; });
  history.erase(history.begin(), first_kept);
}

// ---- the watch ----

void LinkWatch::close_rate_drop(store::Store& store, double at) {
  // The id leaves the member before the store is called, so an event is closed at most once even
  // when the store fails.
  if (rate_drop_event) {
    const std::int64_t id = *std::exchange(rate_drop_event, std::nullopt);
    (void)store.close_event(id, whole_seconds(at));
    linkwatch_log()->info("link event: rate-drop closed");
  }
  // Cleared even when no event is open: a drop still waiting out its hold time must start again
  // from the next low reading.
  drop_since.reset();
  drop_low.reset();
}

// Does nothing when no event is open, which is also the case after a failed open, so callers need
// not check. A failed close is logged and not tried again, because the id has already been given
// up.
void LinkWatch::close_disassociation(store::Store& store, double at, double gap, std::string_view rssi_text) {
  if (!disassociation_event) return;
  const std::int64_t id = *std::exchange(disassociation_event, std::nullopt);
  const std::string detail = fmt::format("Disconnected · {}{}", duration_text(gap), rssi_text);
  if (auto closed = store.close_event_with_detail(id, whole_seconds(at), detail); !closed) {
    linkwatch_log()->error("store: close disassociate: {}", closed.error().text());
    return;
  }
  linkwatch_log()->info("link event: {}", detail);
}

// Both open events must be closed before the state is replaced, since their ids are lost with it
// and the store would keep them open. Afterwards the next reading counts as a first one and is
// compared with nothing.
void LinkWatch::reset(store::Store& store, double at) {
  close_rate_drop(store, at);
  if (disassociation_event) {
    const std::int64_t id = *std::exchange(disassociation_event, std::nullopt);
    if (auto closed = store.close_event_with_detail(id, whole_seconds(at), stopped_watching_detail); !closed) {
      linkwatch_log()->error("store: close disassociate: {}", closed.error().text());
    }
  }
  *this = LinkWatch{};
}

// Records a disconnection that began and ended between two readings, so no miss was ever seen.
// With the earlier reading at 100 and this one at 110, the event opens at 100, closes at 110 with
// "Disconnected · 10 s", and an associate event follows at 110. If the open fails, the associate
// event is still recorded.
void LinkWatch::rejoined(store::Store& store, const platform::WifiReading& previous_reading,
                         std::optional<double> previous_seen, const platform::WifiReading& reading, double now) {
  const double start = previous_seen.value_or(now);
  if (auto id = store.open_event(whole_seconds(start), EventKind::disassociate, Severity::warn, EventLeg::local,
                                 "Disconnected");
      id) {
    disassociation_event = *id;
  } else {
    linkwatch_log()->error("store: disassociate: {}", id.error().text());
  }
  close_disassociation(store, now, now - start, rssi_change_text(previous_reading.rssi_dbm, reading.rssi_dbm));
  record_link_event(store, EventKind::associate, connected_text(reading), now);
  // The peak belongs to the old association; kept, it could make a normal rate on the new one look
  // like a drop.
  peak_rate = 0.0;
  settled_since = now;
  close_rate_drop(store, now);
}

void LinkWatch::miss(store::Store& store, double now) {
  // Equality makes this fire once in a run of misses: later misses push the count past the
  // threshold and return here. Only a good reading or a reset sets it back to zero.
  if (++misses != misses_to_disassociate) return;
  // Set whether or not the store accepts the event, so the next good reading is still handled as a
  // return. `previous` and `last_seen` are kept for that moment, to give the signal change and the
  // gap.
  disassociated = true;
  close_rate_drop(store, now);
  peak_rate = 0.0;
  current.reset();
  // The event is dated from the last good reading, not from the miss that reached the threshold.
  // When the link was never seen, the present time stands in for it.
  const double at = last_seen.value_or(now);
  if (auto id =
          store.open_event(whole_seconds(at), EventKind::disassociate, Severity::warn, EventLeg::local, "Disconnected");
      id) {
    disassociation_event = *id;
    disassociated_at = at;
    linkwatch_log()->info("link event: disassociate");
  } else {
    linkwatch_log()->error("store: disassociate: {}", id.error().text());
  }
}

// Returns true when a read was attempted, even if it gave nothing, and false when the route is not
// Wi-Fi or the last read is less than read_period_s old.
bool LinkWatch::pass(store::Store& store, Machine& machine, SignalHistory& signal_history,
                     const std::optional<platform::Route>& route, double traffic_bps, double now) {
  if (!route || route->kind != platform::IfaceKind::wifi || now - last_read < read_period_s) return false;
  const std::optional<platform::WifiReading> reading = machine.wifi_link(*route);
  if (reading && reading->rssi_dbm) add_signal(signal_history, now, *reading->rssi_dbm);
  // Moved on for failed reads too, so a link that gives no reading is still asked only once a
  // period, and the misses are spaced by it.
  last_read = now;

  if (!reading || !shows_association(*reading)) {
    miss(store, now);
    return true;
  }
  misses = 0;
  current = reading;
  // The members take the new values here while the old ones go to association_change(), which
  // needs both sides to compare. Calling it with the members would compare the reading with
  // itself.
  const std::optional<double> old_last_seen = std::exchange(last_seen, now);
  const std::optional<platform::WifiReading> old_previous = std::exchange(previous, reading);
  // True means the association is new or has changed and its peak starts over, so this reading is
  // not judged for a rate drop.
  if (association_change(store, old_previous, old_last_seen, *reading, now)) return true;
  rate_drop(store, *reading, traffic_bps, now);
  return true;
}

// The first matching case wins, so one reading is reported as one kind of change: a first reading,
// a return, a band change, a roam, a quick rejoin, then a channel change.
bool LinkWatch::association_change(store::Store& store, const std::optional<platform::WifiReading>& old_previous,
                                   std::optional<double> old_last_seen, const platform::WifiReading& reading,
                                   double now) {
  // First reading since the start or a reset: nothing to compare with. A disassociation declared
  // before the link was ever seen is still open, though, and ends here like any other.
  if (!old_previous && !disassociated) {
    settled_since = now;
    return true;
  }
  const std::optional<std::int32_t> old_rssi = old_previous ? old_previous->rssi_dbm : std::nullopt;

  // Back after a disassociation.
  if (disassociated) {
    disassociated = false;
    settled_since = now;
    // `disassociated_at` matters only when the link had never been seen before the misses;
    // otherwise the gap runs from the last good reading.
    const double since = old_last_seen ? *old_last_seen : disassociated_at.value_or(now);
    disassociated_at.reset();
    close_disassociation(store, now, now - since, rssi_change_text(old_rssi, reading.rssi_dbm));
    record_link_event(store, EventKind::associate, connected_text(reading), now);
    peak_rate = 0.0;
    close_rate_drop(store, now);
    return true;
  }

  const platform::WifiReading& before = *old_previous;
  const std::optional<std::string> old_band = band_of(before);
  const std::optional<std::string> new_band = band_of(reading);
  const std::uint64_t delta = access_point_delta(before, reading);

  // Tested before the roam because a band change often brings a new access point too: going from
  // 2437 to 5180 MHz gives only "Moved to 5 GHz from 2.4 GHz".
  if (old_band && new_band && *old_band != *new_band) {
    record_link_event(store, EventKind::band_change, fmt::format("Moved to {} from {}", *new_band, *old_band), now);
    peak_rate = 0.0;
    settled_since = now;
    band_changed_at = now;
    close_rate_drop(store, now);
    return true;
  }

  // A count of one reveals a roam even when the identifiers are unknown. Two identifiers that
  // differ also make it a roam when the count rose by more, so the rejoin case below is left with
  // changes that show no new access point.
  if (access_point_changed(before, reading) || delta == 1) {
    const double gap = old_last_seen ? now - *old_last_seen : 0.0;
    std::string detail = "Roamed to another access point";
    if (gap > roam_gap_shown_s) detail += fmt::format(" · {} gap", duration_text(gap));
    if (const auto move = channel_move(before, reading)) detail += fmt::format(" · channel {} → {}", move->first, move->second);
    detail += rssi_change_text(old_rssi, reading.rssi_dbm);
    record_link_event(store, EventKind::roam, detail, now);
    peak_rate = 0.0;
    settled_since = now;
    close_rate_drop(store, now);
    return true;
  }

  if (delta >= 2) {
    rejoined(store, before, old_last_seen, reading, now);
    return true;
  }

  if (delta == 0) {
    // A move within the band, such as 2412 to 2437 MHz, from channel 1 to 6. Missing counts also
    // give a delta of 0 and so come here.
    if (const auto move = channel_move(before, reading)) {
      record_link_event(store, EventKind::channel_change,
                        fmt::format("Changed channel · {} → {}", move->first, move->second), now);
    }
  }
  // A channel change alone keeps the peak and any running drop, so the rate is still judged in
  // this pass.
  return false;
}

void LinkWatch::rate_drop(store::Store& store, const platform::WifiReading& reading, double traffic_bps, double now) {
  // Written as a negated comparison so that a rate that is not a number is refused along with zero
  // and negatives. Drop state stays untouched.
  if (!reading.tx_rate_mbps || !(*reading.tx_rate_mbps > 0.0)) return;
  const double r = *reading.tx_rate_mbps;
  // With too little traffic the rate is not judged: an open drop ends and a waiting one is
  // forgotten, while the peak stays as it was.
  if (traffic_bps < traffic_floor_bps) {
    close_rate_drop(store, now);
    return;
  }
  const double decayed = peak_rate * peak_decay;
  // A faster reading raises the peak at once; otherwise the peak is the old one times peak_decay.
  // This happens once for each reading with enough traffic, not by elapsed time.
  peak_rate = std::isnan(decayed) ? r : std::max(r, decayed);
  if (peak_rate < peak_floor_mbps) return;

  // A rate that is neither below drop_share nor at recovery_share of the peak changes nothing: an
  // open drop stays open and a waiting one keeps its start time. This keeps a rate near the limit
  // from opening and closing events in turn.
  if (r < drop_share * peak_rate) {
    drop_low = drop_low ? std::min(*drop_low, r) : r;
    if (!drop_since) {
      drop_since = now;
      return;
    }
    // Later low readings still lower `drop_low`, but the stored detail keeps the figure from the
    // moment the event opened.
    if (rate_drop_event || now - *drop_since < drop_hold_s) return;
    const std::string detail = fmt::format("Tx rate dropped to {} Mbps", whole(*drop_low));
    if (auto id =
            store.open_event(whole_seconds(*drop_since), EventKind::rate_drop, Severity::warn, EventLeg::local, detail);
        id) {
      rate_drop_event = *id;
      linkwatch_log()->info("link event: rate-drop: {}", detail);
    } else {
      // `drop_since` is kept and no id is set, so the next low reading tries to open the event
      // again.
      linkwatch_log()->error("store: rate-drop: {}", id.error().text());
    }
  } else if (r >= recovery_share * peak_rate) {
    close_rate_drop(store, now);
  }
}

}  // namespace tolvaran::agent::linkwatch
