/*
 * Averages per-minute network figures, judges application profiles by them and puts the evidence
 * into words. measure sorts the usable minutes into quiet, busy and any bases. verdicts_with and
 * withheld_with then walk the same table of profiles and both ask input_of for each dimension, so
 * a profile with a missing input gets a withheld entry instead of a verdict. because and
 * withheld_text later fill sentence templates from such results. The _with forms take the caller's
 * table, while the two text functions read their words from the shared spec().
 */
#include "tolvaran/model/apps.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "tolvaran/model/builtin.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::apps {

using utf8::fill;

// ---- the table ----

namespace {

// constinit rules out dynamic initialisation, so code that runs during another file's static
// initialisation can't meet this object before it is constructed.
constinit builtin::Table<AppsSpec> table{"apps.json", "spec/apps.json is valid: ", "tolvaran_model::apps"};

}  // namespace

AppsSpec read_builtin_or_stop(std::string_view text) {
  return builtin::read_or_stop<AppsSpec>(text, "spec/apps.json is valid: ", "tolvaran_model::apps");
}

const AppsSpec& spec() { return table.get(); }

int builtin_parse_count() { return table.parse_count(); }

// The verdicts keep the order of the span, and an empty span gives an empty array.
std::string to_json(std::span<const Verdict> verdicts) {
  json::Writer w;
  w.begin_array();
  for (const Verdict& v : verdicts) w.put(v);
  w.end_array();
  return w.take();
}

// The switch has no default, so a compiler can warn when a new basis is left out; a value that
// matches no case gets the figures of the any basis.
const BasisFigures& Measured::of(Basis b) const {
  switch (b) {
    case Basis::quiet: return quiet;
    case Basis::busy: return busy;
    case Basis::any: break;
  }
  return any;
}

// ---- measuring the bases ----

namespace {

// NaN and infinity count as not measured here, because one such value added to a running sum would
// spoil the mean of the whole basis.
bool finite(const std::optional<double>& x) { return x.has_value() && std::isfinite(*x); }

// Running sums for one basis. Each figure has a count of its own, so a minute that lacks one
// figure doesn't dilute its mean: with ten minutes of which four have a latency, the latency sum
// is divided by 4.
struct Accumulator {
  std::uint64_t minutes = 0;
  double latency_sum = 0.0;
  std::uint64_t latency_count = 0;
  double loss_sum = 0.0;
  std::uint64_t loss_count = 0;
  // Minutes split into three legs and minutes split into two are summed apart, so that the leg
  // means of one result all come from the same minutes.
  double three_local = 0.0, three_isp = 0.0, three_beyond = 0.0;
  std::uint64_t three_count = 0;
  double two_local = 0.0, two_far = 0.0;
  std::uint64_t two_count = 0;

  void add(const MinuteFigures& m) {
    ++minutes;
    if (finite(m.internet_p95_ms)) {
      latency_sum += *m.internet_p95_ms;
      ++latency_count;
    }
    // The optional is read without a test: the caller must pass only minutes that have a loss
    // figure, as measure does.
    if (std::isfinite(*m.internet_loss)) {
      loss_sum += *m.internet_loss;
      ++loss_count;
    }
    // Without a local figure there is no split to add, but the minute's latency and loss have
    // already been counted.
    if (!finite(m.local_p95_ms)) return;
    // A minute goes into one split only: the full one when both the isp and beyond figures are
    // there, otherwise the two-way one if it has a far figure.
    if (finite(m.isp_p95_ms) && finite(m.beyond_p95_ms)) {
      three_local += *m.local_p95_ms;
      three_isp += *m.isp_p95_ms;
      three_beyond += *m.beyond_p95_ms;
      ++three_count;
    } else if (finite(m.far_p95_ms)) {
      two_local += *m.local_p95_ms;
      two_far += *m.far_p95_ms;
      ++two_count;
    }
  }

  BasisFigures figures() const {
    BasisFigures b;
    b.minutes = minutes;
    if (latency_count > 0) b.latency_p95_ms = latency_sum / static_cast<double>(latency_count);
    // Loss comes in as a fraction and leaves as a percentage: minutes of 0.01 and 0.03 give 0.04 /
    // 2 * 100 = 2 percent.
    if (loss_count > 0) b.loss_pct = loss_sum / static_cast<double>(loss_count) * 100.0;
    // A single three-way minute is enough to set all two-way minutes aside. In the two-way case
    // the far mean is stored as beyond_ms and isp_ms stays empty, which blame reads as zero.
    if (three_count > 0) {
      const auto n = static_cast<double>(three_count);
      b.local_ms = three_local / n;
      b.isp_ms = three_isp / n;
      b.beyond_ms = three_beyond / n;
    } else if (two_count > 0) {
      const auto n = static_cast<double>(two_count);
      b.local_ms = two_local / n;
      b.beyond_ms = two_far / n;
    }
    return b;
  }
};

}  // namespace

// Outage minutes and minutes without a loss figure are dropped before they are counted, so they
// don't help a basis reach its minimum number of minutes. The speeds belong to no basis and are
// passed on unchanged.
Measured measure(std::span<const MinuteFigures> minutes, std::optional<double> down_mbps,
                 std::optional<double> up_mbps, bool speed_counted) {
  Accumulator quiet, busy, any;
  for (const MinuteFigures& m : minutes) {
    if (is_outage(m.state)) continue;
    if (!m.internet_loss.has_value()) continue;
    // A minute whose load is none of these three tags counts in the any basis alone, so its
    // minutes can exceed quiet and busy together.
    if (m.load == load::Tag::idle) quiet.add(m);
    else if (m.load == load::Tag::loaded || m.load == load::Tag::mixed) busy.add(m);
    any.add(m);
  }
  Measured out;
  out.quiet = quiet.figures();
  out.busy = busy.figures();
  out.any = any.figures();
  out.down_mbps = down_mbps;
  out.up_mbps = up_mbps;
  out.speed_counted = speed_counted;
  return out;
}

// ---- verdicts and withheld entries ----

namespace {

// The input of one dimension: its value with the basis's minutes, or why it is missing.
struct Input {
  double value = 0.0;
  std::uint64_t minutes = 0;
};
using InputOrReason = std::variant<Input, WithheldReason>;

// The order of the checks decides which reason is given when several apply.
InputOrReason input_of(const AppsSpec& table, const Measured& m, const Dimension& d) {
  const BasisFigures& b = m.of(d.basis);
  // This comes first and holds for the speeds too: a speed that was measured is still withheld as
  // thin when the dimension's basis has too few minutes.
  if (b.minutes < table.coverage.min_basis_minutes) return WithheldReason::thin;
  switch (d.metric) {
    case Metric::down_mbps:
    case Metric::up_mbps: {
      const auto& speed = d.metric == Metric::down_mbps ? m.down_mbps : m.up_mbps;
      // An absent speed is reported before the scoring flag is looked at, but a NaN or infinite
      // one only after it, so with speed_counted false the latter gives speed_not_scored.
      if (!speed.has_value()) return WithheldReason::no_content_check;
      if (!m.speed_counted) return WithheldReason::speed_not_scored;
      if (!std::isfinite(*speed)) return WithheldReason::no_content_check;
      return Input{*speed, b.minutes};
    }
    case Metric::latency_p95_ms:
    case Metric::loss_pct: {
      const auto& figure = d.metric == Metric::latency_p95_ms ? b.latency_p95_ms : b.loss_pct;
      if (!finite(figure)) return WithheldReason::not_measured;
      return Input{*figure, b.minutes};
    }
  }
  return WithheldReason::not_measured;
}

const std::string& sentence_of(const Sentences& s, Level level) {
  switch (level) {
    case Level::good: return s.good;
    case Level::at_risk: return s.at_risk;
    case Level::bad: break;
  }
  return s.bad;
}

// The table's places as the rounding takes them; a count past its range keeps every digit.
unsigned places(std::uint64_t decimals) {
  return decimals > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                         : static_cast<unsigned>(decimals);
}

// A profile is judged by its weakest dimension alone. One missing input withholds the whole
// verdict, since the missing dimension might have been the weakest.
std::optional<Verdict> verdict_of(const AppsSpec& table, const Measured& m, const Profile& p) {
  if (p.dimensions.empty()) return std::nullopt;
  const Dimension* weakest = nullptr;
  double weakest_headroom = 0.0;
  double weakest_measured = 0.0;
  std::uint64_t weakest_minutes = 0;
  for (const Dimension& d : p.dimensions) {
    const InputOrReason in = input_of(table, m, d);
    const Input* input = std::get_if<Input>(&in);
    if (input == nullptr) return std::nullopt;
    // Equal anchors would make the division below one by zero, and a NaN headroom would compare
    // false with everything.
    if (!std::isfinite(d.ok) || !std::isfinite(d.fail) || d.ok == d.fail) return std::nullopt;
    // Headroom is 1 at ok and 0 at fail, whichever of the two is larger. With ok 50 and fail 150,
    // a latency of 75 gives 75 / 100 = 0.75; with ok 25 and fail 5, a speed of 20 gives -15 / -20
    // = 0.75. Values better than ok exceed 1, and values worse than fail are negative.
    const double headroom = (d.fail - input->value) / (d.fail - d.ok);
    // Only a strictly smaller headroom replaces the current weakest: a tie keeps the earlier.
    if (weakest == nullptr || headroom < weakest_headroom) {
      weakest = &d;
      weakest_headroom = headroom;
      weakest_measured = input->value;
      weakest_minutes = input->minutes;
    }
  }

  // The level is taken from the unrounded headroom, and rounding is for the report only. With a
  // good threshold of 0.5 and two decimals, 0.496 is reported as 0.50 but isn't good.
  const Level level = weakest_headroom >= table.headroom.good_at_or_above ? Level::good
                      : weakest_headroom <= table.headroom.bad_at_or_below ? Level::bad
                                                                            : Level::at_risk;
  Verdict v;
  v.profile = p.id;
  v.name = p.name;
  v.level = level;
  v.sentence = sentence_of(p.sentences, level);
  v.metric = weakest->metric;
  v.basis = weakest->basis;
  v.measured = weakest_measured;
  v.ok = weakest->ok;
  v.fail = weakest->fail;
  v.headroom = round_half_even(places(table.headroom.decimals), weakest_headroom);
  v.minutes = weakest_minutes;
  // The legs are taken from the basis of the weakest dimension, so the blame rests on the same
  // kind of minutes as the figure it explains.
  if (level != Level::good && weakest->metric == table.blame.metric) v.blame = blame(table, m.of(weakest->basis));
  return v;
}

}  // namespace

// Verdicts follow the table's order; profiles without one leave no gap or placeholder.
std::vector<Verdict> verdicts_with(const AppsSpec& table, const Measured& m) {
  std::vector<Verdict> out;
  for (const Profile& p : table.profiles) {
    if (auto v = verdict_of(table, m, p)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<Verdict> verdicts(const Measured& m) { return verdicts_with(spec(), m); }

// Gives at most one entry per profile, for its first dimension in table order that has no input.
// As verdict_of gives up on any missing input, no profile entry gets both a verdict and a withheld
// entry for the same measurements.
std::vector<Withheld> withheld_with(const AppsSpec& table, const Measured& m) {
  std::vector<Withheld> out;
  for (const Profile& p : table.profiles) {
    for (const Dimension& d : p.dimensions) {
      const InputOrReason in = input_of(table, m, d);
      if (const auto* reason = std::get_if<WithheldReason>(&in)) {
        out.push_back(Withheld{p.id, p.name, m.of(d.basis).minutes, d.basis, d.metric, *reason});
        break;
      }
    }
  }
  return out;
}

std::vector<Withheld> withheld(const Measured& m) { return withheld_with(spec(), m); }

// Names the leg that holds at least the table's minimum share of the total latency. The local and
// beyond legs are required; a missing isp leg counts as zero, as after a two-way split.
std::optional<Leg> blame(const AppsSpec& table, const BasisFigures& b) {
  if (!b.local_ms.has_value() || !b.beyond_ms.has_value()) return std::nullopt;
  const double local = *b.local_ms;
  const double isp = b.isp_ms.value_or(0.0);
  const double beyond = *b.beyond_ms;
  if (!std::isfinite(local) || !std::isfinite(isp) || !std::isfinite(beyond)) return std::nullopt;
  const double sum = local + isp + beyond;
  // Written as a negated comparison so that NaN is refused along with zero and negative sums.
  if (!(sum > 0.0) || !std::isfinite(sum)) return std::nullopt;
  std::optional<Leg> chosen;
  const std::pair<Leg, double> legs[] = {{Leg::local, local}, {Leg::isp, isp}, {Leg::beyond, beyond}};
  for (const auto& [leg, value] : legs) {
    // With legs of 30, 5 and 15 the shares are 0.6, 0.1 and 0.3. A minimum of 0.5 names the local
    // leg; a minimum of 0.25 is met by two legs, so none is named.
    if (value / sum >= table.blame.min_share_of_total) {
      if (chosen.has_value()) return std::nullopt;  // two legs share the blame: name neither
      chosen = leg;
    }
  }
  return chosen;
}

// ---- the sentences ----

namespace {

// The most digits after the point that a figure is printed with (a 16-bit precision).
constexpr std::uint64_t max_decimals = 65535;

const std::string& basis_word(const WithheldBasisWords& w, Basis b) {
  switch (b) {
    case Basis::quiet: return w.quiet;
    case Basis::busy: return w.busy;
    case Basis::any: break;
  }
  return w.any;
}

const UnitFormat& unit_of(const UnitWords& u, Metric metric) {
  switch (metric) {
    case Metric::latency_p95_ms: return u.latency_p95_ms;
    case Metric::loss_pct: return u.loss_pct;
    case Metric::down_mbps:
    case Metric::up_mbps: break;
  }
  return u.default_;
}

// Latency is the one metric whose wording depends on the basis: quiet has its own words, while
// busy and any share the general ones.
const std::string& what_of(const Words& w, Metric metric, Basis basis) {
  switch (metric) {
    case Metric::latency_p95_ms: return basis == Basis::quiet ? w.metric_quiet_latency : w.metric.latency_p95_ms;
    case Metric::loss_pct: return w.metric.loss_pct;
    case Metric::down_mbps: return w.metric.down_mbps;
    case Metric::up_mbps: break;
  }
  return w.metric.up_mbps;
}

const std::string& template_of(const AnchorWords& a, Level level, bool less_is_better) {
  switch (level) {
    case Level::good: return less_is_better ? a.good_less_is_better : a.good_more_is_better;
    case Level::at_risk: return less_is_better ? a.at_risk_less_is_better : a.at_risk_more_is_better;
    case Level::bad: break;
  }
  return less_is_better ? a.bad_less_is_better : a.bad_more_is_better;
}

// The at-risk evidence never reads equal to an anchor: when the measured text matches the first
// anchor that it matches (ok, then fail), one more digit is shown, and when that still matches,
// the anchor moved one unit of that digit toward the measured value.
std::string at_risk_measured(const Verdict& v, const UnitFormat& u, std::string measured_text) {
  for (const double anchor : {v.ok, v.fail}) {
    if (fixed(anchor, u.decimals) + u.suffix != measured_text) continue;
    // The cap is applied before the addition, so the sum can't overflow and p stays within the
    // precision that fixed accepts without clamping.
    const std::uint64_t p = std::min<std::uint64_t>(u.decimals, max_decimals - 1) + 1;
    const std::string finer = fixed(v.measured, p);
    // Take an ok anchor of 100 and no decimals. A measured 100.3 first reads 100 and is shown as
    // 100.3; a measured 100.04 still reads 100.0, so the step of 0.1 makes it 100.1.
    if (finer != fixed(anchor, p)) return finer + u.suffix;
    const double step = std::pow(10.0, -static_cast<double>(p));
    return fixed(anchor < v.measured ? anchor + step : anchor - step, p) + u.suffix;
  }
  return measured_text;
}

}  // namespace

std::string fixed(double x, std::uint64_t decimals) {
  // NaN is tested first because it also fails x < 0 and would otherwise be printed as inf.
  if (!std::isfinite(x)) return std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf");
  // A precision the library cannot take is clamped; the table's units use 0 and 2.
  const int precision = static_cast<int>(std::min<std::uint64_t>(decimals, max_decimals));
  // The whole part of a double has at most 309 digits, plus sign and point.
  std::string buf(static_cast<std::size_t>(precision) + 320, '\0');
  // With a precision, to_chars writes the exact binary value rounded to it, exact ties to even.
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, precision);
  if (r.ec != std::errc{}) return {};
  // to_chars writes no terminating zero, so the end of the text is known only from the pointer it
  // returns.
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

// samples selects the wording only: the number shown is w.minutes either way. needed appears only
// in the sentence for a basis that has some minutes, but too few.
std::string withheld_text(const Withheld& w, std::uint64_t needed, bool samples) {
  const WithheldWords& words = spec().words.withheld;
  const std::string& basis = basis_word(words.basis, w.basis);
  switch (w.reason) {
    case WithheldReason::thin:
      if (w.minutes == 0) return fill(samples ? words.thin_none_samples : words.thin_none, "{basis}", basis);
      return fill(fill(fill(samples ? words.thin_some_samples : words.thin_some, samples ? "{samples}" : "{minutes}",
                            std::to_string(w.minutes)),
                       "{basis}", basis),
                  "{needed}", std::to_string(needed));
    case WithheldReason::not_measured:
      // Only latency has a sentence that names the basis; any other metric that wasn't measured
      // gets the general one.
      if (w.metric == Metric::latency_p95_ms) {
        return fill(samples ? words.no_measurement_latency_samples : words.no_measurement_latency, "{basis}", basis);
      }
      return words.no_measurement_default;
    case WithheldReason::no_content_check:
      return samples ? words.no_content_check_samples : words.no_content_check;
    case WithheldReason::speed_not_scored:
      break;
  }
  return words.speed_not_scored;
}

std::string because(const Verdict& v) {
  const Words& words = spec().words;
  const UnitFormat& u = unit_of(words.unit, v.metric);
  std::string measured = fixed(v.measured, u.decimals) + u.suffix;
  // Only this level lies strictly between the anchors, so only here could rounding make the
  // evidence contradict the verdict. Good and bad figures are shown as rounded.
  if (v.level == Level::at_risk) measured = at_risk_measured(v, u, std::move(measured));
  // The direction follows from the anchors and not from the metric: a fail above ok, such as 150
  // against 50, means that less is better.
  const std::string& line = template_of(words.anchor, v.level, v.fail > v.ok);
  return fill(fill(fill(fill(line, "{measured}", measured), "{what}", what_of(words, v.metric, v.basis)), "{ok}",
                   fixed(v.ok, u.decimals) + u.suffix),
              "{fail}", fixed(v.fail, u.decimals) + u.suffix);
}

json::Result<AppsSpec> AppsSpec::read(std::string_view text) { return json::read<AppsSpec>(text); }
std::string Verdict::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::apps
