// Per-app verdicts: whether the measured line is good enough for a few everyday applications
// (video calls, fast games, web browsing, video streaming), and the sentences that explain each
// answer or say why none can be given.
//
// Every number and word the verdicts use comes from the built-in table spec/apps.json, parsed
// once per process at first use (`spec()`) and read-only afterwards. The computations are pure
// functions of their arguments and that table, safe to call from any thread at once.
//
// Calling order: `measure` once per period; `verdicts` and `withheld` on its result (a profile is
// in exactly one of the two lists, unless it has no dimensions or its inputs are all present
// while a dimension's anchors are unusable, when it is in neither); then `because` per verdict
// and `withheld_text` per withheld entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"
#include "tolvaran/model/load.hpp"
#include "tolvaran/model/state_word.hpp"

namespace tolvaran::apps {

// ---- enumerations shared by the table and the verdicts ----

// The figure a dimension judges: internet-leg delay at the 95th percentile (ms), internet-leg
// loss (percent), download and upload speed (Mbit/s).
enum class Metric : std::uint8_t { latency_p95_ms, loss_pct, down_mbps, up_mbps };
// The minutes a figure is taken over: idle minutes, busy (loaded or mixed) minutes, all of them.
enum class Basis : std::uint8_t { quiet, busy, any };
// The verdict, worst last. Only written, never read from the table.
enum class Level : std::uint8_t { good, at_risk, bad };
// The part of the path blamed: up to the router; the provider's network up to its edge; past
// that edge (or, with no edge figure, everything past the router).
enum class Leg : std::uint8_t { local, isp, beyond };

inline constexpr json::Words<Metric, 4> metric_words{{"latency_p95_ms", "loss_pct", "down_mbps", "up_mbps"},
                                                     "enum Metric"};
inline constexpr json::Words<Basis, 3> basis_words{{"quiet", "busy", "any"}, "enum Basis"};
inline constexpr json::Words<Level, 3> level_words{{"good", "at-risk", "bad"}, "enum Level"};
inline constexpr json::Words<Leg, 3> leg_words{{"local", "isp", "beyond"}, "enum Leg"};
constexpr const auto& json_words(Metric) { return metric_words; }
constexpr const auto& json_words(Basis) { return basis_words; }
constexpr const auto& json_words(Level) { return level_words; }
constexpr const auto& json_words(Leg) { return leg_words; }

// ---- the table ----
//
// Every listed key is required and may stand once; other keys (the table's documentation) are
// skipped. A count is an unsigned integer written without a fraction.

// How a headroom becomes a level and how it is reported.
struct Headroom {
  std::uint64_t decimals = 0;      // places of the reported headroom, rounded half to even
  double good_at_or_above = 0.0;   // an unrounded headroom at or above this is good
  double bad_at_or_below = 0.0;    // at or below this bad; at-risk between the two

  static constexpr auto json_fields() {
    return json::fields<Headroom>("struct Headroom", json::field("decimals", &Headroom::decimals),
                                  json::field("good_at_or_above", &Headroom::good_at_or_above),
                                  json::field("bad_at_or_below", &Headroom::bad_at_or_below));
  }
  friend bool operator==(const Headroom&, const Headroom&) = default;
};

struct Coverage {
  // A basis with fewer measured minutes yields nothing; its dimensions are withheld as thin.
  std::uint64_t min_basis_minutes = 0;

  static constexpr auto json_fields() {
    return json::fields<Coverage>("struct Coverage", json::field("min_basis_minutes", &Coverage::min_basis_minutes));
  }
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

// When a verdict names the leg that caused it.
struct BlameRule {
  double min_share_of_total = 0.0;  // a leg's least share of the summed leg figures
  Metric metric = Metric::latency_p95_ms;  // the deciding dimension's metric that allows blame

  static constexpr auto json_fields() {
    return json::fields<BlameRule>("struct BlameRule",
                                   json::field("min_share_of_total", &BlameRule::min_share_of_total),
                                   json::field("metric", &BlameRule::metric));
  }
  friend bool operator==(const BlameRule&, const BlameRule&) = default;
};

// The headline of a verdict, one per level. The middle key is spelled "at-risk".
struct Sentences {
  std::string good;
  std::string at_risk;
  std::string bad;

  static constexpr auto json_fields() {
    return json::fields<Sentences>("struct Sentences", json::field("good", &Sentences::good),
                                   json::field("at-risk", &Sentences::at_risk), json::field("bad", &Sentences::bad));
  }
  friend bool operator==(const Sentences&, const Sentences&) = default;
};

// One figure an application needs. Its direction comes from the anchors alone: `fail` above
// `ok` means less is better (delay, loss), `fail` below `ok` more is better (download).
struct Dimension {
  Metric metric = Metric::latency_p95_ms;
  Basis basis = Basis::any;
  double ok = 0.0;    // fully sufficient here: headroom 1
  double fail = 0.0;  // the application stops working here: headroom 0
  std::string source;  // citation prose for the anchors; carried, never shown

  static constexpr auto json_fields() {
    return json::fields<Dimension>("struct Dimension", json::field("metric", &Dimension::metric),
                                   json::field("basis", &Dimension::basis), json::field("ok", &Dimension::ok),
                                   json::field("fail", &Dimension::fail), json::field("source", &Dimension::source));
  }
  friend bool operator==(const Dimension&, const Dimension&) = default;
};

struct Profile {
  std::string id;        // copied into each verdict as `profile`
  std::string name;
  std::string question;  // carried, not used
  std::string rationale;  // carried, never used or shown
  Sentences sentences;
  std::vector<Dimension> dimensions;  // declaration order breaks ties

  static constexpr auto json_fields() {
    return json::fields<Profile>("struct Profile", json::field("id", &Profile::id), json::field("name", &Profile::name),
                                 json::field("question", &Profile::question),
                                 json::field("rationale", &Profile::rationale),
                                 json::field("sentences", &Profile::sentences),
                                 json::field("dimensions", &Profile::dimensions));
  }
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The noun phrase of each metric: the `{what}` of the evidence line.
struct MetricWords {
  std::string latency_p95_ms;
  std::string loss_pct;
  std::string down_mbps;
  std::string up_mbps;

  static constexpr auto json_fields() {
    return json::fields<MetricWords>("struct MetricWords", json::field("latency_p95_ms", &MetricWords::latency_p95_ms),
                                     json::field("loss_pct", &MetricWords::loss_pct),
                                     json::field("down_mbps", &MetricWords::down_mbps),
                                     json::field("up_mbps", &MetricWords::up_mbps));
  }
  friend bool operator==(const MetricWords&, const MetricWords&) = default;
};

// The evidence-line templates, by level and direction.
struct AnchorWords {
  std::string good_less_is_better;
  std::string good_more_is_better;
  std::string at_risk_less_is_better;
  std::string at_risk_more_is_better;
  std::string bad_less_is_better;
  std::string bad_more_is_better;

  static constexpr auto json_fields() {
    using T = AnchorWords;
    return json::fields<T>("struct AnchorWords", json::field("good_less_is_better", &T::good_less_is_better),
                           json::field("good_more_is_better", &T::good_more_is_better),
                           json::field("at_risk_less_is_better", &T::at_risk_less_is_better),
                           json::field("at_risk_more_is_better", &T::at_risk_more_is_better),
                           json::field("bad_less_is_better", &T::bad_less_is_better),
                           json::field("bad_more_is_better", &T::bad_more_is_better));
  }
  friend bool operator==(const AnchorWords&, const AnchorWords&) = default;
};

// The word that names a basis inside a reason.
struct WithheldBasisWords {
  std::string quiet;
  std::string busy;
  std::string any;

  static constexpr auto json_fields() {
    using T = WithheldBasisWords;
    return json::fields<T>("struct WithheldBasisWords", json::field("quiet", &T::quiet),
                           json::field("busy", &T::busy), json::field("any", &T::any));
  }
  friend bool operator==(const WithheldBasisWords&, const WithheldBasisWords&) = default;
};

// The reasons a profile has no verdict. The `_samples` forms serve a caller whose basis is
// counted in the samples of one check rather than in minutes.
struct WithheldWords {
  WithheldBasisWords basis;
  std::string thin_none;
  std::string thin_none_samples;
  std::string thin_some;
  std::string thin_some_samples;
  std::string no_content_check;
  std::string no_content_check_samples;
  std::string speed_not_scored;
  std::string no_measurement_latency;
  std::string no_measurement_latency_samples;
  std::string no_measurement_default;

  static constexpr auto json_fields() {
    using T = WithheldWords;
    return json::fields<T>(
        "struct WithheldWords", json::field("basis", &T::basis), json::field("thin_none", &T::thin_none),
        json::field("thin_none_samples", &T::thin_none_samples), json::field("thin_some", &T::thin_some),
        json::field("thin_some_samples", &T::thin_some_samples), json::field("no_content_check", &T::no_content_check),
        json::field("no_content_check_samples", &T::no_content_check_samples),
        json::field("speed_not_scored", &T::speed_not_scored),
        json::field("no_measurement_latency", &T::no_measurement_latency),
        json::field("no_measurement_latency_samples", &T::no_measurement_latency_samples),
        json::field("no_measurement_default", &T::no_measurement_default));
  }
  friend bool operator==(const WithheldWords&, const WithheldWords&) = default;
};

// How a figure is printed: `decimals` digits after the point, then `suffix` (its leading space
// included).
struct UnitFormat {
  std::uint64_t decimals = 0;
  std::string suffix;

  static constexpr auto json_fields() {
    return json::fields<UnitFormat>("struct UnitFormat", json::field("decimals", &UnitFormat::decimals),
                                    json::field("suffix", &UnitFormat::suffix));
  }
  friend bool operator==(const UnitFormat&, const UnitFormat&) = default;
};

// Download and upload use `default_` (key "default").
struct UnitWords {
  UnitFormat latency_p95_ms;
  UnitFormat loss_pct;
  UnitFormat default_;

  static constexpr auto json_fields() {
    return json::fields<UnitWords>("struct UnitWords", json::field("latency_p95_ms", &UnitWords::latency_p95_ms),
                                   json::field("loss_pct", &UnitWords::loss_pct),
                                   json::field("default", &UnitWords::default_));
  }
  friend bool operator==(const UnitWords&, const UnitWords&) = default;
};

// All sentence pieces of the explanations.
struct Words {
  MetricWords metric;
  std::string metric_quiet_latency;  // the `{what}` of a latency dimension on the quiet basis
  AnchorWords anchor;
  WithheldWords withheld;
  UnitWords unit;

  static constexpr auto json_fields() {
    return json::fields<Words>("struct Words", json::field("metric", &Words::metric),
                               json::field("metric_quiet_latency", &Words::metric_quiet_latency),
                               json::field("anchor", &Words::anchor), json::field("withheld", &Words::withheld),
                               json::field("unit", &Words::unit));
  }
  friend bool operator==(const Words&, const Words&) = default;
};

// The whole table.
struct AppsSpec {
  std::string version;  // kept, never compared
  Headroom headroom;
  Coverage coverage;
  BlameRule blame;
  Words words;
  std::vector<Profile> profiles;  // output order

  static constexpr auto json_fields() {
    return json::fields<AppsSpec>("struct AppsSpec", json::field("version", &AppsSpec::version),
                                  json::field("headroom", &AppsSpec::headroom),
                                  json::field("coverage", &AppsSpec::coverage),
                                  json::field("blame", &AppsSpec::blame), json::field("words", &AppsSpec::words),
                                  json::field("profiles", &AppsSpec::profiles));
  }
  // Reads a table text strictly: every listed key required and given once, other keys skipped,
  // nothing but white space after the object.
  static json::Result<AppsSpec> read(std::string_view text);
  friend bool operator==(const AppsSpec&, const AppsSpec&) = default;
};

// Reads a built-in table text, or stops the program with "spec/apps.json is valid: " and the
// reader's error: a built-in table that does not read is a fault of the build.
AppsSpec read_builtin_or_stop(std::string_view text);

// The process-wide table, parsed from the built-in text at the first call (exactly once, even
// when several threads ask at once) and kept for the life of the process.
const AppsSpec& spec();

// How many times this process has parsed the built-in table (0 or 1), for tests.
int builtin_parse_count();

// ---- the verdict ----

// One answered profile, decided by its weakest dimension.
struct Verdict {
  std::string profile;  // the profile's id
  std::string name;
  Level level = Level::good;
  std::string sentence;  // the profile's sentence for the level
  Metric metric = Metric::latency_p95_ms;
  Basis basis = Basis::any;
  double measured = 0.0;  // unrounded
  double ok = 0.0;
  double fail = 0.0;
  double headroom = 0.0;  // rounded half to even to the table's places
  std::uint64_t minutes = 0;  // measured minutes of the deciding basis
  std::optional<Leg> blame;   // left out when no leg is blamed

  static constexpr auto json_fields() {
    return json::fields<Verdict>(
        "struct Verdict", json::field("profile", &Verdict::profile), json::field("name", &Verdict::name),
        json::field("level", &Verdict::level), json::field("sentence", &Verdict::sentence),
        json::field("metric", &Verdict::metric), json::field("basis", &Verdict::basis),
        json::field("measured", &Verdict::measured), json::field("ok", &Verdict::ok), json::field("fail", &Verdict::fail),
        json::field("headroom", &Verdict::headroom), json::field("minutes", &Verdict::minutes),
        json::omit_if_none("blame", &Verdict::blame));
  }
  // Compact JSON, keys in the order above.
  std::string to_json() const;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// A list of verdicts as one compact JSON array, in list order.
std::string to_json(std::span<const Verdict> verdicts);

// ---- inputs and the measured bases ----

// One minute as the verdicts see it, filled by the caller from one stored minute row.
struct MinuteFigures {
  std::optional<double> internet_p95_ms;  // p95 of the row's internet statistics (ms)
  std::optional<double> internet_loss;    // loss fraction of the internet statistics, 0 to 1
  std::optional<double> local_p95_ms;     // p95 of the router leg
  std::optional<double> isp_p95_ms;       // p95 of edge less local; absent without an edge
  std::optional<double> beyond_p95_ms;    // p95 of internet less edge; absent likewise
  std::optional<double> far_p95_ms;       // p95 of the far leg (wan, else internet less local)
  load::OpenTag load = load::Tag::idle;  // a word outside the table goes into neither basis
  StateWord state = StateWord::ok;  // ok, or the outage that covers the minute
};

// The figures of one basis. The means are of per-minute figures, not the period's percentiles.
struct BasisFigures {
  std::uint64_t minutes = 0;
  std::optional<double> latency_p95_ms;  // mean of the counted minutes' internet p95 (ms)
  std::optional<double> loss_pct;        // mean internet loss, in percent
  std::optional<double> local_ms;        // leg split for blame: mean local p95
  std::optional<double> isp_ms;          // mean provider p95; absent in a two-leg split
  std::optional<double> beyond_ms;       // mean past the edge, or of the whole far leg
  friend bool operator==(const BasisFigures&, const BasisFigures&) = default;
};

struct Measured {
  BasisFigures quiet;
  BasisFigures busy;
  BasisFigures any;
  std::optional<double> down_mbps;  // the period's speed figures, as the caller computed them
  std::optional<double> up_mbps;
  bool speed_counted = false;  // false: the speed figure is only shown, not counted
  friend bool operator==(const Measured&, const Measured&) = default;

  const BasisFigures& of(Basis b) const;
};

// Why a profile has no verdict, in this order.
enum class WithheldReason : std::uint8_t {
  thin,              // the basis has fewer than the table's minimum minutes
  not_measured,      // enough minutes, but no usable figure for the metric
  no_content_check,  // a speed dimension without a speed figure
  speed_not_scored,  // a speed figure exists but is not counted
};

// A profile without a verdict, named by the first dimension whose input is missing.
struct Withheld {
  std::string profile;
  std::string name;
  std::uint64_t minutes = 0;  // minutes of that dimension's basis
  Basis basis = Basis::any;
  Metric metric = Metric::latency_p95_ms;
  WithheldReason reason = WithheldReason::thin;
  friend bool operator==(const Withheld&, const Withheld&) = default;
};

// ---- operations ----

// The three bases of a period's minutes, in one pass without allocation. Minutes inside an
// outage and minutes without an internet loss figure count in no basis; non-finite figures are
// left out of the sums while their minute still counts.
Measured measure(std::span<const MinuteFigures> minutes, std::optional<double> down_mbps,
                 std::optional<double> up_mbps, bool speed_counted);

// The verdicts of every profile whose inputs are all present, in profile order.
std::vector<Verdict> verdicts(const Measured& m);
std::vector<Verdict> verdicts_with(const AppsSpec& table, const Measured& m);

// The profiles that have a missing input, in profile order.
std::vector<Withheld> withheld(const Measured& m);
std::vector<Withheld> withheld_with(const AppsSpec& table, const Measured& m);

// The reason sentence of a withheld entry. `needed` fills "{needed}"; `samples` chooses the
// wording for a basis counted in samples of one check.
std::string withheld_text(const Withheld& w, std::uint64_t needed, bool samples);

// The evidence line of a verdict, such as "61 ms delay when the line was busy, past the 60 ms it
// wants, short of the 400 ms where it fails".
std::string because(const Verdict& v);

// The leg that carries most of the delay: the one leg whose share of the summed leg figures
// reaches the table's minimum while no other leg's does; none otherwise.
std::optional<Leg> blame(const AppsSpec& table, const BasisFigures& b);

// `x` as fixed-point text with `decimals` digits after the point (no point when 0): the exact
// value of the double rounded half to even, no grouping. At most 65535 digits are written.
std::string fixed(double x, std::uint64_t decimals);

}  // namespace tolvaran::apps
