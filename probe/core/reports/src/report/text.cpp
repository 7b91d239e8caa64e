/*
 * Builds the plain-text report, one line at a time, from a single Input. report() sets the order
 * of the sections; the helpers above it reduce minutes, spans and events to figures and turn those
 * into text. Path legs go through summarise() with a picker that chooses which Stats of a minute
 * to read, then through leg_line(). Absent figures are printed as a dash, so a gap in the data
 * never stops the report. The minute rows must come oldest first, since the tunnel spans and the
 * newest network line depend on that order.
 */
#include "tolvaran/core/report/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::report {
namespace {

constexpr std::string_view dash = "\u2014";
constexpr std::string_view dot = " \u00B7 ";
constexpr std::int64_t day_s = 86400;

// A double as whole seconds, held inside the 64-bit range (NaN reads as 0).
std::int64_t whole(double x) {
  // NaN has to be caught before the clamp, which would hand it on to the cast. The bound lies just
  // under 2^63, about 9.223e18, so the cast stays defined for infinities too.
  if (std::isnan(x)) return 0;
  constexpr double top = 9.2e18;
  return static_cast<std::int64_t>(std::clamp(x, -top, top));
}

std::int64_t floor_div(std::int64_t x, std::int64_t step) {
  const std::int64_t q = x / step;
  // Integer division truncates towards zero, which would put the second before the epoch in day 0.
  // Here -1 over 86400 gives -1, the day before. `step` must not be zero.
  return (x % step != 0 && (x < 0) != (step < 0)) ? q - 1 : q;
}

// The local day number of a moment, for telling today from other days.
std::int64_t local_day(std::int64_t ts, std::int32_t offset_s) {
  std::int64_t local = 0;
  // If the shift to local time would overflow, the unshifted time is used.
  if (__builtin_add_overflow(ts, static_cast<std::int64_t>(offset_s), &local)) local = ts;
  return floor_div(local, day_s);
}

// Left-aligned in `width` characters; longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // Characters are counted rather than bytes, so the columns line up: "You→Router" is 10
  // characters in 12 bytes and still gets two spaces at width 12.
  for (std::size_t at = 0; at < text.size(); ++chars) utf8::next(text, at);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Every value weighs the same. An empty list gives no mean, which also avoids dividing by zero.
std::optional<double> mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

const Stats* pick_local(const MinuteRow& m) { return &m.local; }
// The edge leg is optional in a minute; null tells summarise() to pass over that minute.
const Stats* pick_edge(const MinuteRow& m) { return m.edge ? &*m.edge : nullptr; }
const Stats* pick_internet(const MinuteRow& m) { return &m.internet; }

struct VpnSpan {
  std::string iface;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Minutes through the same tunnel that follow each other without a gap make one span.
std::vector<VpnSpan> vpn_spans(std::span<const MinuteRow> minutes) {
  std::vector<VpnSpan> spans;
  for (const MinuteRow& m : minutes) {
    if (!m.vpn) continue;
    if (!spans.empty() && spans.back().iface == m.vpn->iface && spans.back().end == m.ts) {
      spans.back().end = m.ts + 60;
    } else {
      spans.push_back(VpnSpan{m.vpn->iface, m.ts, m.ts + 60});
    }
  }
  return spans;
}

// "over 24 h" for a window of whole hours, else "over 1 h 30 min".
std::string window_note(double window_s) {
  // Up to a second beyond whole hours still counts as whole, so 86400.4 s reads "over 24 h". Just
  // short of it does not: 7199.9 s goes to span_text() and reads "over 2 h 0 min".
  if (window_s >= 3600.0 && std::fmod(window_s, 3600.0) < 1.0) {
    return fmt::format("over {} h", whole(std::round(window_s / 3600.0)));
  }
  return "over " + span_text(window_s);
}

std::optional<std::string> reliability_note(const Input& in) {
  // A missing reliability figure gets a note only while less than an hour was watched; after that
  // the note is left out along with the figure.
  if (!in.watched_s || (!in.reliability && *in.watched_s >= 3600.0)) return std::nullopt;
  if (auto words = score::watched_words(in.dropouts, *in.watched_s, static_cast<double>(day_s))) return words;
  // The whole day was watched: say so rather than leave the figure bare.
  const double watched = round_half_even(0, std::min(*in.watched_s, static_cast<double>(day_s)) / 3600.0);
  const std::string& sentence = score::watched_words_spec().short_;
  return vpn::fill(vpn::fill(sentence, "{watched}", std::to_string(whole(watched))), "{window}", "24");
}

std::optional<std::string> speed_note(const Input& in) {
  if (!in.speed) return std::nullopt;
  const std::string checks = in.speed_checks == 1 ? "1 check" : fmt::format("{} checks", in.speed_checks);
  return fmt::format("{} in the last {} h", checks, 3);
}

// The test's time: the clock time on the report's own day, else month and day before it.
std::string test_time(std::int64_t ts, std::int64_t now, std::int32_t offset_s) {
  const std::int64_t day = local_day(ts, offset_s);
  // Days are compared in local time. With an offset of -7200, a test at 3600 falls on day -1 and
  // is written with "12-31" before its clock time, unless the report was taken that same day.
  if (day == local_day(now, offset_s)) return clock_text(ts, offset_s);
  // Past the calendar's range the day stays what it is; only its name is clamped.
  const auto days = std::clamp<std::int64_t>(day, -100000000, 100000000);
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:02}-{:02} {}", static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock_text(ts, offset_s));
}

std::string link_line(const wire::Link& link) {
  std::string line = "  " + std::string(link.kind.word());
  // Each figure brings its own separator, so absent ones leave no empty slot in the line.
  auto part = [&line](const std::string& text) {
    line += dot;
    line += text;
  };
  if (link.band_mhz) part(fmt::format("{} MHz", *link.band_mhz));
  if (link.width_mhz) part(fmt::format("{} MHz wide", *link.width_mhz));
  if (link.rssi_dbm) part(fmt::format("{} dBm", *link.rssi_dbm));
  if (link.noise_dbm) part(fmt::format("noise {} dBm", *link.noise_dbm));
  if (link.tx_rate_mbps) part(fmt::format("{} Mbps", *link.tx_rate_mbps));
  if (link.phy) part(fmt::format("802.11{}", *link.phy));
  return line;
}

std::string traffic_line(const minute::MinuteTraffic& t) {
  // Only the peaks can be absent; the means and totals are plain numbers.
  auto peak = [](const std::optional<double>& bps) { return bps ? rate_text(*bps) : std::string(dash); };
  return fmt::format("  traffic {} down / {} up over {:.0f} s · mean {} / {} · peak {} / {}", bytes_text(t.rx_bytes),
                     bytes_text(t.tx_bytes), t.span_s, rate_text(t.rx_mean_bps), rate_text(t.tx_mean_bps),
                     peak(t.rx_peak_bps), peak(t.tx_peak_bps));
}

// " (ongoing)", nothing for an event whose end was lost, else " (1 min 0 s)" of a positive length.
std::string event_suffix(const store::Event& e) {
  if (!e.ended_ts) return " (ongoing)";
  // This matches the closing words of the event's detail exactly, so a change to that wording
  // where events are written must be made here too. Otherwise a length would be shown for an end
  // nobody knows.
  if (e.detail.ends_with(", so when it ended is not known")) return {};
  std::int64_t length = 0;
  // A subtraction that overflows, or an end at or before the start, gives no suffix rather than a
  // false length.
  if (__builtin_sub_overflow(*e.ended_ts, e.ts, &length) || length <= 0) return {};
  return fmt::format(" ({})", span_text(static_cast<double>(length)));
}

}  // namespace

// `minutes` counts the minutes that hold samples, while each mean uses only those that have that
// figure, so a mean may rest on fewer minutes than the count. Minutes weigh equally whatever their
// sample count: p50 values of 10 and 20 give 15.
LegSummary summarise(std::span<const MinuteRow> minutes, LegPicker pick) {
  LegSummary out;
  std::vector<double> p50;
  std::vector<double> p95;
  std::vector<double> loss;
  for (const MinuteRow& m : minutes) {
    const Stats* s = pick(m);
    if (s == nullptr || s->count == 0) continue;
    ++out.minutes;
    if (s->p50) p50.push_back(*s->p50);
    if (s->p95) p95.push_back(*s->p95);
    if (s->loss) loss.push_back(*s->loss);
  }
  out.p50 = mean(p50);
  out.p95 = mean(p95);
  out.loss = mean(loss);
  return out;
}

std::string figure_text(std::optional<double> value, unsigned decimals) {
  if (!value) return std::string(dash);
  return apps::fixed(*value, decimals);
}

std::string clock_text(std::int64_t ts, std::int32_t offset_s) { return reportfile::clock(ts, offset_s); }

std::string span_text(double seconds) {
  // Rounding comes before the choice of unit, so 59.6 becomes "1 min 0 s" and never "60 s".
  // Negative lengths read as "0 s". From an hour up the seconds are dropped: 3661 gives "1 h 1
  // min".
  const std::int64_t s = std::max<std::int64_t>(whole(std::round(seconds)), 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
}

// Takes bytes and prints bits in decimal units: 125000 bytes per second is 1000000 bits and prints
// as "1.0 Mbit/s".
std::string rate_text(double bytes_per_second) {
  const double bits = bytes_per_second * 8.0;
  if (bits >= 1e6) return fmt::format("{:.1f} Mbit/s", bits / 1e6);
  if (bits >= 1e3) return fmt::format("{:.0f} kbit/s", bits / 1e3);
  return fmt::format("{:.0f} bit/s", bits);
}

// Units are decimal: 999 prints as "999 B" and 2500000 as "2.5 MB".
std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= 1000000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  if (bytes < 1000) return fmt::format("{} B", bytes);
  return fmt::format("{:.0f} kB", static_cast<double>(bytes) / 1e3);
}

std::string device_tail(std::string_view device_id) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < device_id.size();) {
    starts.push_back(at);
    utf8::next(device_id, at);
  }
  // The start of each character was noted so the cut never splits one. Ids of six characters or
  // fewer are shown whole, still behind the ellipsis.
  const std::size_t from = starts.size() > 6 ? starts[starts.size() - 6] : 0;
  return fmt::format("\u2026{}", utf8::lossy(device_id.substr(from)));
}

std::string leg_line(std::string_view label, const LegSummary& leg) {
  if (leg.minutes == 0) return fmt::format("  {} not measured", pad(label, 12));
  // Loss is held as a fraction and printed in percent: 0.0125 becomes 1.25.
  const std::optional<double> loss_pct = leg.loss ? std::optional(*leg.loss * 100.0) : std::nullopt;
  return fmt::format("  {} p50 {} ms   p95 {} ms   loss {}%   ({} min)", pad(label, 12), figure_text(leg.p50, 1),
                     figure_text(leg.p95, 1), figure_text(loss_pct, 2), leg.minutes);
}

std::string pillar_line(std::string_view label, std::optional<double> figure,
                        const std::optional<std::string>& note) {
  if (note) return fmt::format("  {} {}{}{}", label, figure_text(figure, 1), dot, *note);
  return fmt::format("  {} {}", label, figure_text(figure, 1));
}

std::string report(const Input& in) {
  // Floored, so a moment before the epoch with a fraction goes to the earlier second instead of
  // towards zero.
  const std::int64_t now = whole(std::floor(in.now));
  const std::int32_t off = in.tz_offset_s;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };

  line(fmt::format("{} report · agent {}", in.name, in.agent_version));
  line(fmt::format("Taken {} local time, window {}", clock_text(now, off), span_text(in.window_s)));
  // The device line needs both the flag and an id; if either is absent the other branch is taken.
  if (in.enrolled && in.device_id) {
    if (in.tenant) line(fmt::format("Device {}{}{}", device_tail(*in.device_id), dot, *in.tenant));
    else line(fmt::format("Device {}", device_tail(*in.device_id)));
  } else {
    line("Not enrolled (measuring locally only)");
  }
  line(fmt::format("Spec {}", in.spec_version));
  line("");

  line("Path, round trips from this machine (means of the minutes' own percentiles)");
  line(leg_line("You\u2192Router", summarise(in.minutes, pick_local)));
  // An unmeasured edge leaves no line at all, whereas the router and internet legs then say "not
  // measured".
  if (const LegSummary edge = summarise(in.minutes, pick_edge); edge.minutes > 0) {
    line(leg_line("You\u2192ISP edge", edge));
  }
  line(leg_line("You\u2192Internet", summarise(in.minutes, pick_internet)));
  for (const VpnSpan& span : vpn_spans(in.minutes)) {
    const std::string& sentence = vpn::strings().strings.report_vpn_span;
    // The interface name goes in last, so braces inside it are not taken for the start or end
    // placeholder.
    line(vpn::fill(vpn::fill(vpn::fill(sentence, "{start}", clock_text(span.start, off)), "{end}",
                             clock_text(span.end, off)),
                   "{iface}", span.iface));
  }
  line("");

  if (in.index) {
    line(fmt::format("Experience: {} ({})", *in.index, score::band(static_cast<double>(*in.index))));
  } else {
    // The reason the index was withheld takes the place of the band word, with a default when none
    // was given.
    line(fmt::format("Experience: {} ({})", dash, in.withheld.value_or("nothing measured yet")));
  }
  line(pillar_line("Responsiveness", in.responsiveness,
                   in.responsiveness ? std::optional(window_note(in.window_s)) : std::nullopt));
  line(pillar_line("Reliability", in.reliability, reliability_note(in)));
  std::string speed = pillar_line("Speed", in.speed, speed_note(in));
  if (in.speed && !in.speed_counted) speed += " (too few checks, not counted)";
  line(speed);
  line("");

  line("Speed checks");
  // The first five tests are shown in the order given; no sorting happens here, so the caller
  // decides which five those are.
  const std::size_t shown = std::min<std::size_t>(in.tests.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    const TestRecord& t = in.tests[i];
    line(fmt::format("  {}  {} down / {} up Mbps{}", test_time(t.ts, now, off), figure_text(t.down_mbps, 0),
                     figure_text(t.up_mbps, 0), t.vpn ? vpn::strings().strings.band_suffix : std::string()));
  }
  if (in.tests.empty()) line("  none in this window");
  line("");

  line("Network");
  if (in.minutes.empty()) {
    line("  no minutes measured in this window");
  } else {
    // The last row is taken as the newest, and back() is valid only because the empty case went
    // the other way.
    const MinuteRow& newest = in.minutes.back();
    if (newest.network) {
      line(fmt::format("  fingerprint {}{}{}", newest.network->fingerprint, dot,
                       wire::network_kind_words.word(newest.network->kind)));
    } else {
      line("  no gateway known");
    }
    line(link_line(newest.link));
    if (newest.traffic) line(traffic_line(*newest.traffic));
  }
  line("");

  line("Events");
  // Pointers are sorted instead of the events, which leaves the input untouched and copies no
  // text. The stable sort keeps events of the same second in their given order.
  std::vector<const store::Event*> events;
  events.reserve(in.events.size());
  for (const store::Event& e : in.events) events.push_back(&e);
  std::stable_sort(events.begin(), events.end(),
                   [](const store::Event* a, const store::Event* b) { return a->ts < b->ts; });
  for (const store::Event* e : events) {
    line(fmt::format("  {}  {} {}{}", clock_text(e->ts, off), pad(e->kind.word(), 14), e->detail, event_suffix(*e)));
  }
  if (events.empty()) line("  none");
  return out;
}

}  // namespace tolvaran::report
