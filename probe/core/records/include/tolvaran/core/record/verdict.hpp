// The agent's part of the verdict rulebook (the built-in spec/verdict.json): the rule numbers and
// the words with which the tray, the daemon's live snapshot and the notices word a reading.
//
// The reader takes the keys it declares, each required and given once, and skips every other key
// (notes, the sections other readers take), even a skipped key given twice. Integers refuse a
// fraction or an exponent ("80.0"), unsigned integers refuse a sign, floats take integers too, and
// a title-and-body pair is exactly two texts. The table is parsed once per process at its first
// use; one that does not read is a fault of the build and stops the program with
// "spec/verdict.json is valid: " and the reader's error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/model/json.hpp"

namespace tolvaran::verdict {

// When a leg may be blamed: only below `blame_below_index`, and only the one leg whose share of
// the legs' summed 95th percentiles reaches `min_share_of_total`.
struct Dominance {
  std::int64_t blame_below_index = 0;
  double min_share_of_total = 0.0;

  static constexpr auto json_fields() {
    return json::fields<Dominance>("struct Dominance",
                                   json::field("blame_below_index", &Dominance::blame_below_index),
                                   json::field("min_share_of_total", &Dominance::min_share_of_total));
  }
  static json::Result<Dominance> from_json(const json::Value& v);
  friend bool operator==(const Dominance&, const Dominance&) = default;
};

// The menu-label budget in characters.
struct MenuBudget {
  std::uint64_t max_chars = 0;

  static constexpr auto json_fields() {
    return json::fields<MenuBudget>("struct MenuBudget", json::field("max_chars", &MenuBudget::max_chars));
  }
  static json::Result<MenuBudget> from_json(const json::Value& v);
  friend bool operator==(const MenuBudget&, const MenuBudget&) = default;
};

// The long verdict sentences. Placeholders: {since} (wan_outage, lookups_failing, captive), {loss}
// (the three loss forms), {down}, {usual}, {wifi_band} (the speed forms).
struct Sentences {
  std::string local, local_wired, isp, beyond, beyond_no_edge, local_outage, wan_outage, wan_outage_unknown,
      tether_local, tether, tether_local_outage, local_loss, local_loss_wired, tether_local_loss, tunnel_outage,
      lookups_failing, lookups_failing_unknown, captive, captive_unknown, healthy, degraded, degraded_unsplit,
      degraded_unprobed, degraded_withheld, speed_low, speed_low_usual, speed_low_band, unreliable, busy, busy_tether,
      no_network, internet_blocked, part_unreachable, unknown;

  static constexpr auto json_fields() {
    using S = Sentences;
    return json::fields<S>(
        "struct Sentences", json::field("local", &S::local), json::field("local_wired", &S::local_wired),
        json::field("isp", &S::isp), json::field("beyond", &S::beyond),
        json::field("beyond_no_edge", &S::beyond_no_edge), json::field("local_outage", &S::local_outage),
        json::field("wan_outage", &S::wan_outage), json::field("wan_outage_unknown", &S::wan_outage_unknown),
        json::field("tether_local", &S::tether_local), json::field("tether", &S::tether),
        json::field("tether_local_outage", &S::tether_local_outage), json::field("local_loss", &S::local_loss),
        json::field("local_loss_wired", &S::local_loss_wired),
        json::field("tether_local_loss", &S::tether_local_loss), json::field("tunnel_outage", &S::tunnel_outage),
        json::field("lookups_failing", &S::lookups_failing),
        json::field("lookups_failing_unknown", &S::lookups_failing_unknown), json::field("captive", &S::captive),
        json::field("captive_unknown", &S::captive_unknown), json::field("healthy", &S::healthy),
        json::field("degraded", &S::degraded), json::field("degraded_unsplit", &S::degraded_unsplit),
        json::field("degraded_unprobed", &S::degraded_unprobed),
        json::field("degraded_withheld", &S::degraded_withheld), json::field("speed_low", &S::speed_low),
        json::field("speed_low_usual", &S::speed_low_usual), json::field("speed_low_band", &S::speed_low_band),
        json::field("unreliable", &S::unreliable), json::field("busy", &S::busy),
        json::field("busy_tether", &S::busy_tether), json::field("no_network", &S::no_network),
        json::field("internet_blocked", &S::internet_blocked), json::field("part_unreachable", &S::part_unreachable),
        json::field("unknown", &S::unknown));
  }
  static json::Result<Sentences> from_json(const json::Value& v);
  friend bool operator==(const Sentences&, const Sentences&) = default;
};

// The short verdicts of the menu's first row; each fits the menu budget once filled. {since} in
// wan_outage.
struct ShortSentences {
  std::string local, local_wired, isp, beyond, beyond_no_edge, local_outage, wan_outage, wan_outage_unknown,
      tether_local, tether, tether_local_outage, local_loss, local_loss_wired, tether_local_loss, tunnel_outage,
      lookups_failing, captive, healthy, degraded, degraded_unsplit, degraded_unprobed, degraded_withheld, speed_low,
      unreliable, busy, no_network, internet_blocked, part_unreachable, unknown, not_enrolled, removed, no_data,
      paused;

  static constexpr auto json_fields() {
    using S = ShortSentences;
    return json::fields<S>(
        "struct ShortSentences", json::field("local", &S::local), json::field("local_wired", &S::local_wired),
        json::field("isp", &S::isp), json::field("beyond", &S::beyond),
        json::field("beyond_no_edge", &S::beyond_no_edge), json::field("local_outage", &S::local_outage),
        json::field("wan_outage", &S::wan_outage), json::field("wan_outage_unknown", &S::wan_outage_unknown),
        json::field("tether_local", &S::tether_local), json::field("tether", &S::tether),
        json::field("tether_local_outage", &S::tether_local_outage), json::field("local_loss", &S::local_loss),
        json::field("local_loss_wired", &S::local_loss_wired),
        json::field("tether_local_loss", &S::tether_local_loss), json::field("tunnel_outage", &S::tunnel_outage),
        json::field("lookups_failing", &S::lookups_failing), json::field("captive", &S::captive),
        json::field("healthy", &S::healthy), json::field("degraded", &S::degraded),
        json::field("degraded_unsplit", &S::degraded_unsplit),
        json::field("degraded_unprobed", &S::degraded_unprobed),
        json::field("degraded_withheld", &S::degraded_withheld), json::field("speed_low", &S::speed_low),
        json::field("unreliable", &S::unreliable), json::field("busy", &S::busy),
        json::field("no_network", &S::no_network), json::field("internet_blocked", &S::internet_blocked),
        json::field("part_unreachable", &S::part_unreachable), json::field("unknown", &S::unknown),
        json::field("not_enrolled", &S::not_enrolled), json::field("removed", &S::removed),
        json::field("no_data", &S::no_data), json::field("paused", &S::paused));
  }
  static json::Result<ShortSentences> from_json(const json::Value& v);
  friend bool operator==(const ShortSentences&, const ShortSentences&) = default;
};

// The status rows' templates, one leg each; {ms} is the leg's figure or "—".
struct RouteTemplates {
  std::string wifi, wired, isp, internet, phone, past_phone, past_router, wifi_silent, wired_silent, wifi_unprobed,
      wired_unprobed, round_trip, vpn, vpn_partial;

  static constexpr auto json_fields() {
    using R = RouteTemplates;
    return json::fields<R>(
        "struct RouteTemplates", json::field("wifi", &R::wifi), json::field("wired", &R::wired),
        json::field("isp", &R::isp), json::field("internet", &R::internet), json::field("phone", &R::phone),
        json::field("past_phone", &R::past_phone), json::field("past_router", &R::past_router),
        json::field("wifi_silent", &R::wifi_silent), json::field("wired_silent", &R::wired_silent),
        json::field("wifi_unprobed", &R::wifi_unprobed), json::field("wired_unprobed", &R::wired_unprobed),
        json::field("round_trip", &R::round_trip), json::field("vpn", &R::vpn),
        json::field("vpn_partial", &R::vpn_partial));
  }
  static json::Result<RouteTemplates> from_json(const json::Value& v);
  friend bool operator==(const RouteTemplates&, const RouteTemplates&) = default;
};

// How the sparkline's caption counts events; {n} is the count.
struct EventWords {
  std::string one_drop, drops, one_outage, outages;

  static constexpr auto json_fields() {
    return json::fields<EventWords>("struct EventWords", json::field("one_drop", &EventWords::one_drop),
                                    json::field("drops", &EventWords::drops),
                                    json::field("one_outage", &EventWords::one_outage),
                                    json::field("outages", &EventWords::outages));
  }
  static json::Result<EventWords> from_json(const json::Value& v);
  friend bool operator==(const EventWords&, const EventWords&) = default;
};

// The last hour's sparkline: its cells, their characters from lowest to highest, and captions
// ({events} and {at} in `caption_with_event`).
struct SparkSpec {
  double flat_within = 0.0;
  std::uint64_t buckets = 0;
  std::int64_t minutes_per_bucket = 0;
  std::vector<std::string> blocks;
  std::string empty_bucket;
  std::string caption;
  std::string caption_with_event;
  EventWords event_words;

  static constexpr auto json_fields() {
    return json::fields<SparkSpec>(
        "struct SparkSpec", json::field("flat_within", &SparkSpec::flat_within),
        json::field("buckets", &SparkSpec::buckets), json::field("minutes_per_bucket", &SparkSpec::minutes_per_bucket),
        json::field("blocks", &SparkSpec::blocks), json::field("empty_bucket", &SparkSpec::empty_bucket),
        json::field("caption", &SparkSpec::caption),
        json::field("caption_with_event", &SparkSpec::caption_with_event),
        json::field("event_words", &SparkSpec::event_words));
  }
  static json::Result<SparkSpec> from_json(const json::Value& v);
  friend bool operator==(const SparkSpec&, const SparkSpec&) = default;
};

// The speed line while speed checks are paused.
struct ChecksPaused {
  std::string tether, metered;

  static constexpr auto json_fields() {
    return json::fields<ChecksPaused>("struct ChecksPaused", json::field("tether", &ChecksPaused::tether),
                                      json::field("metered", &ChecksPaused::metered));
  }
  static json::Result<ChecksPaused> from_json(const json::Value& v);
  friend bool operator==(const ChecksPaused&, const ChecksPaused&) = default;
};

// The detail of a journal event (failing lookups, a sign-in page, part of the internet down).
struct EventDetail {
  std::string event;

  static constexpr auto json_fields() {
    return json::fields<EventDetail>("struct EventDetail", json::field("event", &EventDetail::event));
  }
  static json::Result<EventDetail> from_json(const json::Value& v);
  friend bool operator==(const EventDetail&, const EventDetail&) = default;
};
using LookupWords = EventDetail;
using CaptiveWords = EventDetail;
using PartWords = EventDetail;

// A desktop notice's title and body: in the rulebook a JSON array of exactly these two texts.
struct TitleBody {
  std::string title;
  std::string body;

  static json::Result<TitleBody> from_json(const json::Value& v);
  void write_json(json::Writer& w) const;
  friend bool operator==(const TitleBody&, const TitleBody&) = default;
};

// One notice: said once its case held long enough, and when it ends after that.
struct NoticeForm {
  TitleBody alert;
  TitleBody recovered;

  static constexpr auto json_fields() {
    return json::fields<NoticeForm>("struct NoticeForm", json::field("alert", &NoticeForm::alert),
                                    json::field("recovered", &NoticeForm::recovered));
  }
  static json::Result<NoticeForm> from_json(const json::Value& v);
  friend bool operator==(const NoticeForm&, const NoticeForm&) = default;
};

// The desktop notices; the daemon numbers them 0 (`wifi`) to 10 (`part_wired`) in this order.
struct NoticeWords {
  NoticeForm wifi, wifi_wired, wifi_tether, internet, internet_wired, internet_tether, internet_vpn, speed, websites,
      part, part_wired;

  static constexpr auto json_fields() {
    using N = NoticeWords;
    return json::fields<N>(
        "struct NoticeWords", json::field("wifi", &N::wifi), json::field("wifi_wired", &N::wifi_wired),
        json::field("wifi_tether", &N::wifi_tether), json::field("internet", &N::internet),
        json::field("internet_wired", &N::internet_wired), json::field("internet_tether", &N::internet_tether),
        json::field("internet_vpn", &N::internet_vpn), json::field("speed", &N::speed),
        json::field("websites", &N::websites), json::field("part", &N::part),
        json::field("part_wired", &N::part_wired));
  }
  static json::Result<NoticeWords> from_json(const json::Value& v);
  // The form of a notice kind numbered 0 to 10; null for any other number.
  const NoticeForm* form(std::size_t kind) const;
  friend bool operator==(const NoticeWords&, const NoticeWords&) = default;
};

// This computer's own traffic: the rule numbers and the tooltip's words ({mbps} in `down` and
// `up`, {rates} and {most} in the tooltips).
struct OwnTrafficWords {
  double most_share = 0.0;
  double sustained_s = 0.0;
  std::string most, most_tether, down, up, tooltip, tooltip_most;

  static constexpr auto json_fields() {
    using O = OwnTrafficWords;
    return json::fields<O>("struct OwnTrafficWords", json::field("most_share", &O::most_share),
                           json::field("sustained_s", &O::sustained_s), json::field("most", &O::most),
                           json::field("most_tether", &O::most_tether), json::field("down", &O::down),
                           json::field("up", &O::up), json::field("tooltip", &O::tooltip),
                           json::field("tooltip_most", &O::tooltip_most));
  }
  static json::Result<OwnTrafficWords> from_json(const json::Value& v);
  friend bool operator==(const OwnTrafficWords&, const OwnTrafficWords&) = default;
};

// The agent's record of the rulebook: thirteen sections, every one required.
struct VerdictSpec {
  Dominance dominance;
  MenuBudget menu_budget;
  Sentences sentences;
  ShortSentences sentences_short;
  RouteTemplates route;
  std::string healthy_suffix;  // appended to the healthy sentence; {index}
  SparkSpec sparkline;
  ChecksPaused checks_paused;
  LookupWords lookups;
  CaptiveWords captive;
  PartWords part;
  NoticeWords notices;
  OwnTrafficWords own_traffic;

  static constexpr auto json_fields() {
    using V = VerdictSpec;
    return json::fields<V>(
        "struct VerdictSpec", json::field("dominance", &V::dominance), json::field("menu_budget", &V::menu_budget),
        json::field("sentences", &V::sentences), json::field("sentences_short", &V::sentences_short),
        json::field("route", &V::route), json::field("healthy_suffix", &V::healthy_suffix),
        json::field("sparkline", &V::sparkline), json::field("checks_paused", &V::checks_paused),
        json::field("lookups", &V::lookups), json::field("captive", &V::captive), json::field("part", &V::part),
        json::field("notices", &V::notices), json::field("own_traffic", &V::own_traffic));
  }
  static json::Result<VerdictSpec> from_json(const json::Value& v);
  // A whole rulebook text: one JSON object, nothing but white space after it.
  static json::Result<VerdictSpec> read(std::string_view text);
  friend bool operator==(const VerdictSpec&, const VerdictSpec&) = default;
};

// Reads a rulebook text, or stops the program with "spec/verdict.json is valid: " and the reader's
// error.
VerdictSpec read_builtin_or_stop(std::string_view text);

// The built-in rulebook, parsed at the first call (exactly once, even when several threads ask at
// once) and kept read-only for the rest of the process; one that does not read stops the program.
const VerdictSpec& rules();

// How many times this process has parsed the built-in rulebook for `rules` (0 or 1).
int rules_parse_count();

}  // namespace tolvaran::verdict
