/*
 * Builds what the tray shows from one snapshot: the tooltip, the menu rows in order and the score.
 * view is the main entry; it calls tooltip, takes the figure rows from status_lines, appends the
 * actions the options allow and lastly moves or inserts rows at the top. The tooltip and the menu
 * share round_trip_line and sparkline, so their figures match. All functions work from their
 * arguments and fixed rules, without state of their own.
 */
#include "tolvaran/agent/tray/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/tray/verdict.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/model/figures.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::tray {

namespace {

constexpr std::string_view dash = "\u2014";

// Counts characters, not bytes, since the menu budget is in characters: the dash above is one
// character but three bytes. utf8::next moves at forward past each one.
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) utf8::next(text, at);
  return n;
}

// Only a comparison result of 1 counts as newer; no notice, or any other result, means no update
// is offered.
bool update_newer(const TraySnapshot& s) {
  return s.update_notice && update::compare_versions(s.update_notice->latest, build::agent_version) == 1;
}

// The tooltip's word for the connection's state.
std::string state_word(const TraySnapshot& s) {
  const tolvaran::verdict::ShortSentences& t = tolvaran::verdict::rules().sentences_short;
  // The first match wins. A pause hides everything else, and the load words come last because they
  // mean little while the connection is down.
  if (s.paused) return "Paused";
  if (s.router_blocked) return "Router blocked on this machine";
  if (!s.state) return "Starting";
  if (s.state == StateWord::captive) return t.captive;
  if (s.state == StateWord::wan_down) return "No internet";
  if (s.state == StateWord::no_route) return "No network";
  if (s.state == StateWord::local_down) return "Router unreachable";
  if (s.state == StateWord::tunnel_down) return vpn::strings().strings.state_tunnel_down;
  if (s.lookups_failing_since) return s.lookups_cause ? s.lookups_cause->short_form() : t.lookups_failing;
  if (s.internet_blocked) return t.internet_blocked;
  if (s.part_unreachable_since) return t.part_unreachable;
  if (s.pressure == score::PressureState::busy) return "Line loaded";
  if (s.pressure == score::PressureState::congested) return "Congested";
  return "OK";
}

// "This computer: 40 Mbps down · most of your line", only while it uses the line.
std::optional<std::string> own_traffic_line(const TraySnapshot& s) {
  // No figures or a quiet machine give no line at all, which the tooltip then leaves out.
  if (!s.own_traffic || s.own_traffic->level == score::OwnLevel::quiet) return std::nullopt;
  const OwnTraffic& o = *s.own_traffic;
  const tolvaran::verdict::OwnTrafficWords& w = tolvaran::verdict::rules().own_traffic;
  std::string rates;
  // Each direction appears only when it is busy, and the comma is added only when a download rate
  // already stands before the upload rate.
  if (o.down_busy) rates = vpn::fill(w.down, "{mbps}", figures::quote(o.down_mbps));
  if (o.up_busy) {
    if (!rates.empty()) rates += ", ";
    rates += vpn::fill(w.up, "{mbps}", figures::quote(o.up_mbps));
  }
  if (o.level == score::OwnLevel::most) {
    return vpn::fill(vpn::fill(w.tooltip_most, "{rates}", rates), "{most}", s.tether ? w.most_tether : w.most);
  }
  return vpn::fill(w.tooltip, "{rates}", rates);
}

// "You →3.1→ Router →12→ ISP →20→ Internet"
std::string path_line(const TraySnapshot& s) {
  std::string line = "You \u2192" + hop_ms(s.near_ms) + "\u2192 ";
  // Through a VPN everything past the router is one measured stretch to the tunnel, so the ISP hop
  // is left out even when it has a figure. The dots mark the part beyond, for which no time is
  // given.
  if (s.vpn && s.through_vpn) {
    line += s.tether ? "Phone hotspot" : "Router";
    line += " \u2192" + hop_ms(s.far_ms) + "\u2192 " + vpn::strings().strings.node_vpn_title + " " + s.vpn->iface +
            " \u00b7\u00b7\u00b7 Internet";
    return line;
  }
  if (s.tether) return line + "Phone hotspot \u2192" + hop_ms(s.far_ms) + "\u2192 Internet";
  line += "Router";
  // Without an ISP figure the hop disappears instead of showing a dash, and the far figure then
  // follows the router directly.
  if (s.isp_ms) line += " \u2192" + hop_ms(s.isp_ms) + "\u2192 ISP";
  return line + " \u2192" + hop_ms(s.far_ms) + "\u2192 Internet";
}

// Takes whole seconds and rounds down: 3599 gives "59 min ago", 3600 gives "1 h ago" and 90000
// gives "1 d ago".
std::string age_text(std::int64_t a) {
  if (a < 60) return "just now";
  if (a < 3600) return fmt::format("{} min ago", a / 60);
  if (a < 86400) return fmt::format("{} h ago", a / 3600);
  return fmt::format("{} d ago", a / 86400);
}

std::string speed_line(const TraySnapshot& s) {
  const SpeedReading& r = s.speed;
  // A speed needs its time as well, since the line states how old it is. A missing upload figure
  // only turns into a dash.
  if (r.down_mbps && r.at) {
    std::string line = fmt::format("Speed {:.0f} \u2193 / ", *r.down_mbps);
    line += r.up_mbps ? fmt::format("{:.0f}", *r.up_mbps) : std::string(dash);
    // A reading stamped later than the snapshot gets age zero and so reads "just now".
    line += " \u2191 Mbps \u00b7 " + age_text(std::max<std::int64_t>(whole_seconds(s.at - *r.at), 0));
    if (!r.counts) line += " \u00b7 unconfirmed";
    if (s.through_vpn) line += vpn::strings().strings.band_suffix;
    return line;
  }
  // Reached only without a usable speed. The pause explains the gap better than an earlier
  // failure, so it is tested first.
  if (s.checks_paused) {
    const tolvaran::verdict::ChecksPaused& p = tolvaran::verdict::rules().checks_paused;
    return s.tether ? p.tether : p.metered;
  }
  std::optional<std::string> failure;
  if (s.check_failure) failure = figures::failure_words(*s.check_failure);
  return "Speed " + std::string(dash) + " \u00b7 " + failure.value_or("no check yet");
}

std::string tooltip(const TraySnapshot& s, std::string_view brand_name) {
  std::string text = fmt::format("{} \u00b7 {}", brand_name, state_word(s));
  // The enrolment note goes above the state line, so the notes appended below still end up behind
  // the state.
  if (!s.enrolled) {
    const std::string enrolment = s.removal ? s.removal->note() : std::string("not enrolled");
    text = fmt::format("{}: {}\n{}", brand_name, enrolment, text);
  }
  // At most one of these notes appears, the most pressing first: a required update hides both a
  // refusal and an available update.
  if (s.update_required) {
    text += " \u00b7 update required";
  } else if (s.not_accepted) {
    text += " \u00b7 not accepted by the sink";
  } else if (update_newer(s)) {
    text += " \u00b7 update available";
  }
  // Outside the chain above, so it can stand beside any of those notes.
  if (s.sink_unreachable) text += " \u00b7 " + *s.sink_unreachable;
  // Without enrolment the tooltip ends here and shows no measurement lines.
  if (!s.enrolled) return text;

  auto line = [&text](const std::string& l) { text += "\n" + l; };
  line(tray::verdict::sentence(s));
  if (auto own = own_traffic_line(s)) line(*own);
  line(path_line(s));
  line(round_trip_line(s, true));
  line(sparkline(s).caption);
  line(speed_line(s));
  if (s.checking) line("Checking speed\u2026");
  if (s.tenant && s.device_id) line(*s.tenant + " \u00b7 " + device_tail(*s.device_id));
  return text;
}

// There are two kinds of update row. With a working updater it is present and enabled in every
// case; otherwise it appears only when an update is required or newer, and can be clicked only
// when there is a download address.
std::optional<TrayRow> update_row(const TraySnapshot& s, const ViewOptions& options) {
  const bool newer = update_newer(s);
  // The updater path needs an enrolled agent and a sink reached over https; if either is missing,
  // the choice falls to the download row below.
  if (options.updater && s.enrolled && s.sink_url && s.sink_url->starts_with("https://")) {
    const char* text = s.update_required ? "Update required" : newer ? "Update and restart" : "Check for updates";
    return TrayRow{text, true, RowKind::update};
  }
  const bool downloadable = s.update_notice && s.update_notice->download_url;
  if (s.update_required) return TrayRow{"Update required", downloadable, RowKind::update};
  if (newer) return TrayRow{"Update available", downloadable, RowKind::update};
  return std::nullopt;
}

}  // namespace

std::string hop_ms(std::optional<double> ms) { return ms ? figures::quote(*ms) : std::string(dash); }

// Shows the last six characters, or the whole id when it is that short. "a1b2c3d4e5" has ten, so
// four are skipped and "c3d4e5" follows the ellipsis, which is added in both cases. Skipping by
// character avoids cutting inside a multi-byte one.
std::string device_tail(std::string_view device_id) {
  const std::size_t n = chars(device_id);
  std::size_t at = 0;
  for (std::size_t skip = n > 6 ? n - 6 : 0; skip > 0; --skip) utf8::next(device_id, at);
  return "\u2026" + std::string(device_id.substr(at));
}

std::string round_trip_line(const TraySnapshot& s, bool wide) {
  std::string rt = std::string(dash);
  if (s.round_trip_ms) {
    // One decimal below 100, none from there on: 12.34 gives "12.3" and 123.4 gives "123". The
    // test uses the unrounded value, so 99.97 prints as "100.0".
    rt = *s.round_trip_ms < 100.0 ? fmt::format("{:.1f}", *s.round_trip_ms) : fmt::format("{:.0f}", *s.round_trip_ms);
  }
  rt += " ms";
  const std::string loss = s.loss ? fmt::format("{:.1f}%", *s.loss * 100.0) : std::string(dash);
  const std::string suffix = s.pressure == score::PressureState::busy        ? " \u00b7 busy"
                             : s.pressure == score::PressureState::congested ? " \u00b7 congested"
                                                         : "";
  std::string full = "Round trip " + rt + " \u00b7 loss " + loss + suffix;
  if (wide) return full;
  // A narrow menu drops parts until the text fits: first the loss, then the pressure word. The
  // bare round trip is returned even if it is still over the budget.
  const std::uint64_t budget = tolvaran::verdict::rules().menu_budget.max_chars;
  if (chars(full) <= budget) return full;
  std::string middle = "Round trip " + rt + suffix;
  if (chars(middle) <= budget) return middle;
  return "Round trip " + rt;
}

// Draws one block per bucket and picks the caption. Buckets without a finite value become gaps and
// do not affect the scale.
Sparkline sparkline(const TraySnapshot& s) {
  const tolvaran::verdict::SparkSpec& spec = tolvaran::verdict::rules().sparkline;
  // A value that is not a finite number draws as a bucket without a minute.
  auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
  std::optional<double> max;
  std::optional<double> min;
  for (const auto& v : s.spark) {
    if (!usable(v)) continue;
    max = max ? std::max(*max, *v) : *v;
    min = min ? std::min(*min, *v) : *v;
  }
  Sparkline out;
  const std::size_t levels = spec.blocks.size();
  // No bucket was usable, so the line is all gaps but keeps its full length.
  if (!max) {
    for (std::size_t i = 0; i < s.spark.size(); ++i) out.blocks += spec.empty_bucket;
  } else {
    // Small wobbles are drawn level so that they do not look like a change. With flat_within 0.1,
    // a maximum of 50 and a minimum of 46, 5 >= 4 holds and the line is flat. The test for a
    // maximum of zero or less also keeps the division below from dividing by zero.
    const bool flat = *max <= 0.0 || *max * spec.flat_within >= *max - *min;
    for (const auto& v : s.spark) {
      if (!usable(v) || levels == 0) {
        out.blocks += spec.empty_bucket;
      } else if (flat) {
        // The branch above has already caught an empty block list, so front has an element to
        // return.
        out.blocks += spec.blocks.front();
      } else {
        const double r = std::clamp(*v / *max, 0.0, 1.0);
        // Heights are relative to the largest value, not to the range. With eight levels, 25 out
        // of 80 is 0.3125, times eight is 2.5, rounded up to 3, so the third block is used. A zero
        // would give level 0, and the lower bound lifts it to 1 so that k - 1 stays a valid index.
        const auto k = static_cast<std::size_t>(std::clamp(std::ceil(r * static_cast<double>(levels)), 1.0,
                                                           static_cast<double>(levels)));
        out.blocks += spec.blocks[k - 1];
      }
    }
  }
  // The event caption needs both a time and something to count; if either is missing the plain one
  // is used.
  if (!s.last_event_at || (s.drops == 0 && s.outages == 0)) {
    out.caption = spec.caption;
    return out;
  }
  const tolvaran::verdict::EventWords& w = spec.event_words;
  std::string words;
  // Outages take precedence: when there are both, drops are not mentioned.
  if (s.outages > 0) {
    words = s.outages == 1 ? w.one_outage : vpn::fill(w.outages, "{n}", std::to_string(s.outages));
  } else {
    words = s.drops == 1 ? w.one_drop : vpn::fill(w.drops, "{n}", std::to_string(s.drops));
  }
  out.caption = vpn::fill(vpn::fill(spec.caption_with_event, "{events}", words), "{at}",
                          tray::verdict::hhmm(*s.last_event_at, s.tz_offset_s));
  return out;
}

// Returns the rows that report figures, in menu order: verdict, notes, two or three hops, round
// trip and sparkline. The first hop is the near leg in every case.
std::vector<std::pair<RowKind, std::string>> status_lines(const TraySnapshot& s, bool wide) {
  const tolvaran::verdict::RouteTemplates& route = tolvaran::verdict::rules().route;
  std::vector<std::pair<RowKind, std::string>> rows;
  rows.emplace_back(RowKind::experience, tray::verdict::short_sentence(s));
  if (s.updated) rows.emplace_back(RowKind::updated, *s.updated);
  if (s.checking) rows.emplace_back(RowKind::checking, "Checking speed\u2026");

  auto filled = [](const std::string& tmpl, std::optional<double> ms) { return vpn::fill(tmpl, "{ms}", hop_ms(ms)); };
  std::vector<std::string> hops;
  // With a tether the near template is used even without a figure, and hop_ms then puts in a dash.
  // The branches below have separate texts for a router that was not probed and one that stayed
  // silent.
  if (s.tether) {
    hops.push_back(filled(s.wifi ? route.wifi : route.phone, s.near_ms));
  } else if (s.near_ms) {
    hops.push_back(filled(s.wifi ? route.wifi : route.wired, s.near_ms));
  } else if (s.wifi) {
    hops.push_back(s.router_unprobed ? route.wifi_unprobed : route.wifi_silent);
  } else {
    hops.push_back(s.router_unprobed ? route.wired_unprobed : route.wired_silent);
  }
  if (s.vpn && s.through_vpn) {
    // When fewer probes went through the tunnel than were made, the partial wording is used.
    hops.push_back(filled(s.vpn->via < s.vpn->probed ? route.vpn_partial : route.vpn, s.far_ms));
  } else if (s.tether) {
    hops.push_back(filled(route.past_phone, s.far_ms));
  } else if (s.isp_ms) {
    hops.push_back(filled(route.isp, s.isp_ms));
    // This is the only branch that adds two hops, which is what makes the list three long.
    hops.push_back(filled(route.internet, s.far_ms));
  } else if (!s.near_ms && s.round_trip_ms) {
    // With no router figure there is nothing to split the path at, so the whole round trip stands
    // for the rest of it.
    hops.push_back(filled(route.round_trip, s.round_trip_ms));
  } else {
    hops.push_back(filled(route.past_router, s.far_ms));
  }
  const RowKind three[] = {RowKind::hop_near, RowKind::hop_isp, RowKind::hop_internet};
  const RowKind two[] = {RowKind::hop_near, RowKind::hop_internet};
  for (std::size_t i = 0; i < hops.size(); ++i) {
    // The kind depends on the number of hops, because in a list of two the second hop is already
    // the internet and not the ISP.
    rows.emplace_back(hops.size() == 3 ? three[i] : two[i], std::move(hops[i]));
  }

  rows.emplace_back(RowKind::round_trip, round_trip_line(s, wide));
  rows.emplace_back(RowKind::spark, sparkline(s).blocks);
  return rows;
}

// Rows appear in the order they are pushed, apart from those put at the front near the end. There
// each insertion lands above the earlier ones, so with a score row the top reads score, update,
// compatibility note, then the verdict.
TrayView view(const TraySnapshot& s, std::string_view brand_name, const ViewOptions& options) {
  TrayView v;
  v.tooltip = tooltip(s, brand_name);
  v.update_required = s.update_required;
  v.update_available = update_newer(s);

  std::vector<TrayRow>& rows = v.rows;
  for (auto& [kind, text] : status_lines(s, options.wide_menu)) {
    // Status rows are disabled because they only inform. The updated text is skipped here since
    // the about row or the quit row carries it below.
    if (kind != RowKind::updated) rows.push_back({std::move(text), false, kind});
  }
  if (!s.enrolled && (options.enrol_row || options.panel)) rows.push_back({"Enter link or code", true, RowKind::enrol});
  if (options.allow_router_row && s.router_blocked) {
    rows.push_back({"Allow router access\u2026", true, RowKind::allow_router});
  }
  if (options.panel) rows.push_back({"Show details", true, RowKind::panel});
  rows.push_back({"Download a report", true, RowKind::download_report});
  // The row stays in the menu without a dashboard address but cannot be clicked.
  rows.push_back({"Open dashboard", s.dashboard_url.has_value(), RowKind::open});
  if (s.paused) {
    rows.push_back({"Resume", true, RowKind::resume});
  } else {
    rows.push_back({"Pause 1 h", true, RowKind::pause});
  }
  if (auto update = update_row(s, options)) rows.push_back(std::move(*update));
  // Disabled while leaving is under way, so the request is not made again from this row.
  if (s.enrolled && options.leave_row) rows.push_back({"Leave this service", !s.leaving, RowKind::leave});
  const std::string version(build::agent_version);
  if (options.about_row) {
    // Without an about row the version has no place of its own, which is why the quit row carries
    // it in the other branch.
    rows.push_back({s.updated ? *s.updated : fmt::format("{} {}", brand_name, version), false, RowKind::about});
    rows.push_back({"Quit", true, RowKind::quit});
  } else {
    rows.push_back({s.updated ? fmt::format("Quit ({}, updated)", version) : fmt::format("Quit ({})", version), true,
                    RowKind::quit});
  }

  // A score is given only for an enrolled, running agent with a real reading; otherwise it stays
  // empty and the score row says paused or waiting.
  if (s.enrolled && s.has_reading && s.index && !s.paused) v.score = s.index;
  if (s.update_required) rows.insert(rows.begin(), {"Update to send results", false, RowKind::compatibility});
  if (options.score_row) {
    if (s.update_required || v.update_available) {
      auto update = std::find_if(rows.begin(), rows.end(), [](const TrayRow& r) { return r.kind == RowKind::update; });
      // Lifts the update row to the front while the others keep their order: a, b, update, c
      // becomes update, a, b, c.
      if (update != rows.end()) std::rotate(rows.begin(), update, update + 1);
    }
    std::string text;
    if (v.score) {
      text = fmt::format("Score {} \u00b7 {}", *v.score, score::band(static_cast<double>(*v.score)));
    } else if (s.paused) {
      text = "Score \u2014 paused";
    } else {
      text = "Score \u2014 waiting";
    }
    // Inserted last so that it ends up on top of everything else. It can be clicked only when
    // there is a panel.
    rows.insert(rows.begin(), {std::move(text), options.panel, RowKind::score});
  }
  return v;
}

}  // namespace tolvaran::tray
