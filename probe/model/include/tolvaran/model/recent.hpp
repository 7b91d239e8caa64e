// Recent points and the recent-points file: the last 30 minutes of the connection as 360 points
// of 5 seconds each, which the panel draws as its chart.
//
// `fold_paired` folds the legs' recent samples into the points and `attach_signal` adds the Wi-Fi
// signal; the daemon writes the result as `recent.json` in the state directory (atomically, every
// 60 seconds, every 5 while the panel is open). The panel reads it for its chart, and the report
// builder reads it into the report file's recent section, which carries the same point records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/series.hpp"

namespace tolvaran::recent {

// Buckets in the file, and their length in seconds.
inline constexpr std::size_t bucket_count = 360;
inline constexpr double bucket_seconds = 5.0;

// One 5-second bucket. Figures in ms have 2 decimals, loss shares 3.
struct RecentPoint {
  double t = 0.0;                         // start of the bucket, a multiple of 5, 1 decimal
  std::optional<double> local;            // mean round trip to the router
  std::optional<double> total;            // mean over the internet instruments of their means
  std::optional<double> wan;              // the part beyond the router
  std::optional<double> loss;             // lost share of router and internet probes together
  bool vpn = false;                       // the bucket overlaps a span with a VPN up
  std::optional<double> isp;              // between the router and the provider's edge
  std::optional<double> beyond;           // beyond the provider's edge
  std::optional<double> local_loss;       // lost share of router probes
  std::optional<double> total_loss;       // lost share of internet probes
  std::optional<std::int32_t> sig;        // Wi-Fi signal in dBm read during the bucket

  // `t` and the figures up to `total_loss` are always written (null when absent); `vpn` only
  // when true, `isp`, `beyond` and `sig` only when present. Only `t` is required; `vpn` reads
  // false when missing and refuses null.
  static constexpr auto json_fields() {
    using T = RecentPoint;
    return json::fields<T>("struct RecentPoint", json::field("t", &T::t), json::null_if_none("local", &T::local),
                           json::null_if_none("total", &T::total), json::null_if_none("wan", &T::wan),
                           json::null_if_none("loss", &T::loss), json::omit_if_default("vpn", &T::vpn),
                           json::omit_if_none("isp", &T::isp), json::omit_if_none("beyond", &T::beyond),
                           json::null_if_none("local_loss", &T::local_loss),
                           json::null_if_none("total_loss", &T::total_loss), json::omit_if_none("sig", &T::sig));
  }
  static json::Result<RecentPoint> from_json(const json::Value& v);

  friend bool operator==(const RecentPoint&, const RecentPoint&) = default;
};

// The whole recent.json document.
struct RecentFile {
  std::uint32_t v = 1;                  // format version, always 1
  double t = 0.0;                       // the time of folding, Unix seconds, not rounded
  double bucket_s = bucket_seconds;     // always 5.0
  std::vector<RecentPoint> points;      // 360 points, oldest first

  static constexpr auto json_fields() {
    using T = RecentFile;
    return json::fields<T>("struct RecentFile", json::field("v", &T::v), json::field("t", &T::t),
                           json::field("bucket_s", &T::bucket_s), json::field("points", &T::points));
  }
  // The strict reader: all four keys required, a repeated key refused, a value of the wrong type
  // refused, unknown keys skipped; no partial file on a failure.
  static json::Result<RecentFile> read(std::string_view text);
  static json::Result<RecentFile> from_json(const json::Value& v);
  // The compact JSON text of the file.
  std::string to_json() const;

  friend bool operator==(const RecentFile&, const RecentFile&) = default;
};

// A span of time during which a VPN was up.
struct VpnSpan {
  double from = 0.0;
  double to = 0.0;
};

// A Wi-Fi signal reading: when, and the signal in dBm.
struct SignalReading {
  double at = 0.0;
  std::int32_t dbm = 0;
};

// Folds the legs' samples into the 360 buckets that end at the last full 5 seconds ending at
// least 3 seconds before `now` (so probes still waiting for their reply are not counted lost).
// `local` is the router leg, `internet` one list per internet instrument, `edge` one list per
// provider-edge instrument (may be none), `far` the paired probe's far-leg values when there is a
// paired probe. The daemon passes the last 1800 seconds of each series.
RecentFile fold_paired(std::span<const Sample> local, std::span<const std::vector<Sample>> internet,
                       std::span<const std::vector<Sample>> edge, std::span<const VpnSpan> vpn_spans,
                       std::optional<std::span<const Sample>> far, double now);

// Sets each point's `sig` to the latest-recorded reading whose time lies within the point's
// bucket, [t, t + bucket_s); empty when none does. `readings` are in the order they were taken.
void attach_signal(RecentFile& file, std::span<const SignalReading> readings);

}  // namespace tolvaran::recent

namespace tolvaran {
using recent::RecentFile;
using recent::RecentPoint;
}  // namespace tolvaran
