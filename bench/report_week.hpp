// The week of history the report and assistant benchmarks read: a state directory whose
// history.db holds a minute every minute, a speed check every two hours and a journal event every
// 40 minutes, made once per process and removed at exit.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/store/store.hpp"
#include "support/test_files.hpp"
#include "week.hpp"

namespace tolvaran::bench_week {

// Minutes and speed checks both carry this fingerprint, so the whole week belongs to one network.
inline const std::string home_network(64, 'a');

// Each draw advances the shared generator, so adding, removing or reordering one changes every
// later minute of the week.
inline MinuteRow minute_at(std::mt19937_64& rng, std::int64_t ts) {
  MinuteRow m;
  m.ts = ts;
  m.local = stats_of(rng, 2.0);
  m.edge = stats_of(rng, 8.0);
  m.internet = stats_of(rng, 18.0);
  m.instruments = {"icmp-anchor", "tcp-a", "quic-b", "dns-system", "http-z"};
  for (const char* key : {"dns-system", "http-z", "quic-b", "tcp-a"}) {
    ObservedStats o;
    o.stats = stats_of(rng, 20.0);
    m.observed[key] = o;
  }
  m.load = rng() % 3 == 0 ? load::Tag::loaded : load::Tag::idle;
  m.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  // The remainder is 0 to 29, giving -50 to -79 dBm; the cast keeps the subtraction signed, as
  // rng() returns an unsigned type.
  m.link.rssi_dbm = -50 - static_cast<std::int32_t>(rng() % 30);
  m.link.band_mhz = 5500;
  m.link.tx_rate_mbps = 866;
  wire::Network n;
  n.fingerprint = home_network;
  n.gateway = "192.168.1.1";
  n.public_addr = wire::PublicAddr{.ip = "203.0.113.7", .country = "DE", .colo = "FRA"};
  m.network = n;
  return m;
}

class Week {
 public:
  // The store is local to the constructor, so it is gone before a benchmark opens the folder. A
  // failed write aborts, so no figure comes from a partial week.
  Week() {
    auto s = Store::open(StateDir(dir_.path()) / StateDir::history);
    if (!s) std::abort();
    std::mt19937_64 rng(7);
    // Oldest first: i runs from 10079 to 0, so the last row falls exactly on end_ts.
    for (std::int64_t i = week_minutes - 1; i >= 0; --i) {
      if (!s->put_minute(minute_at(rng, end_ts - i * 60))) std::abort();
    }
    for (std::int64_t ts = end_ts - 7 * 86400 + 600, k = 0; ts <= end_ts; ts += 7200, ++k) {
      TestRecord t;
      t.kind = wire::TestKind::content;
      t.ts = ts;
      t.engine = "cloudflare";
      t.down_mbps = 250.0 + static_cast<double>(k % 17);
      t.up_mbps = 40.0;
      t.ok = true;
      t.network.fingerprint = home_network;
      t.band_mhz = 5500;
      if (!s->put_test(t)) std::abort();
    }
    const char* kinds[] = {"outage", "disruption", "roam", "band-change", "disassociate"};
    const EventLeg legs[] = {EventLeg::local, EventLeg::wan, EventLeg::isp, EventLeg::beyond};
    // An event lasts 30 to 230 s (k = 3 gives 90), well under the 2400 s step, so no two overlap.
    for (std::int64_t ts = end_ts - 7 * 86400 + 300, k = 0; ts < end_ts; ts += 2400, ++k) {
      // Five kinds against four legs pair differently for 20 events: k = 5 is an outage again, now
      // on wan.
      auto id = s->open_event(ts, OpenEventKind(kinds[k % 5]), Severity::warn, legs[k % 4], "bench");
      if (!id || !s->close_event(*id, ts + 30 + (k % 11) * 20)) std::abort();
    }
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  test_support::TempDir dir_{"tolvaran-report-bench"};
};

// Built on the first call, then shared by every later caller in the process.
inline Week& week() {
  static Week w;
  return w;
}

}  // namespace tolvaran::bench_week
