// The sections of the status answer built from the history and the hour's report: the apps, the
// Speed figure, the newest speed check and the service this computer reports to.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "tolvaran/agent/mcp/clock.hpp"
#include "tolvaran/agent/mcp/status.hpp"
#include "tolvaran/agent/mcp/toolbox.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/report/figures.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/model/apps.hpp"
#include "tolvaran/model/figures.hpp"
#include "tolvaran/model/round.hpp"
#include "tolvaran/model/score.hpp"

namespace tolvaran::mcp::tools {
namespace {

// The figures of the Speed rule the two speed sentences describe. They are words about the
// scoring model's rule, not read from it.
constexpr int newest_checks = 3;
// Used in two texts, the rule in speed_answer and the window sentence in apps_answer, so a change
// shows in both.
constexpr int speed_hours = 3;
constexpr int counts_from = 2;
constexpr int usual_days = 7;
constexpr int usual_percentile = 90;
constexpr int usual_needs = 5;
// Measured against the network's own normal: with a normal of 100 Mbps the sentence puts the mark
// at 60 Mbps.
constexpr int usual_under_pct = 60;
constexpr int usual_costs = 35;
// Seven days of 86400 seconds; how far back last_check_answer looks.
constexpr std::int64_t week_s = 604800;

// Starts with a space because it is appended straight after a finished sentence.
constexpr std::string_view enrolment_words =
    " That is where this computer is enrolled, not necessarily who provides the network it is on: the agent here does "
    "not know a network's provider.";
// Worded as what the history shows, since it is used when no fresh reading can confirm it. The
// sentence below it is kept for a fresh reading.
constexpr std::string_view no_service =
    "No service is recorded in its history, so as far as it shows it measures on its own and uploads nothing.";
constexpr std::string_view on_its_own = "Measures on its own: nothing is uploaded, and the history stays on this computer.";

std::string ago(const ToolContext& context, double t) {
  // A time ahead of the clock is held at zero, so a small clock difference never gives a negative
  // age.
  return reportfile::fmt_duration(whole_seconds(std::round(std::max(context.now - t, 0.0))));
}

std::string_view cause_words(const apps::Verdict& v, const reportfile::Report& report) {
  // Dereferences the blame without a test, so the caller must call this only for a verdict that
  // has one, as apps_answer does.
  switch (*v.blame) {
    case apps::Leg::local: return "inside the home: this computer's Wi-Fi or cable to the router";
    case apps::Leg::isp: return "the provider's network, between the router and its edge";
    // Leaves the switch to reach the shared return below, where the wording depends on whether the
    // report could split off the provider's part.
    case apps::Leg::beyond: break;
  }
  return report.summary.figures.latency.isp ? "past the provider's edge" : "past the router";
}

std::string_view vpn_words(const std::optional<std::string>& vpn) {
  return vpn ? "through the same VPN" : "outside any VPN";
}

// The VPN the scored check ran through: the first content check of the second the live reading
// says the index scored. Nothing without such a check or when the read fails.
std::optional<std::string> scored_vpn(store::Store& history, const LiveReading& live) {
  // Has to come before the snapshot is touched: only a fresh reading guarantees that the pointer
  // is not null.
  if (!live.fresh) return std::nullopt;
  const std::optional<double> at = live.snapshot->file.content.score_at;
  if (!at) return std::nullopt;
  const std::int64_t second = whole_seconds(*at);
  // The search covers the one second of the scored check. The saturating add keeps the end from
  // overflowing when the time is already at the top of its range.
  auto tests = history.tests_between(second, clock::add_saturating(second, 1));
  if (!tests) return std::nullopt;
  for (TestRecord& t : *tests) {
    // The record is local to this function, so its text can be moved out. An empty result means
    // either a check outside a VPN or no check found, and speed_answer treats both as outside any
    // VPN.
    if (t.kind == wire::TestKind::content) return std::move(t.vpn);
  }
  return std::nullopt;
}

// The Wi-Fi band of a fresh reading, whole MHz.
std::optional<std::uint32_t> live_band(const LiveReading& live) {
  // The band may still be missing from a fresh link, so an empty result covers a stale reading, no
  // link and no band alike.
  if (!live.fresh || !live.snapshot->has(&live::LiveFile::link)) return std::nullopt;
  return live.snapshot->file.link.band_mhz;
}

}  // namespace

AppsAnswer apps_answer(const reportfile::Report& report, const ToolContext& context) {
  // A report without a speed figure counts as 0 checks, and the sentence below is then still well
  // formed; only a count of 1 takes the singular.
  const std::uint32_t checks = report.summary.figures.speed ? report.summary.figures.speed->checks : 0;
  AppsAnswer a;
  a.reads = fmt::format(
      "{} to {}: the minutes and the speed checks in that window only ({} {}). The index's Speed reads the last {} "
      "hours (`speed`).",
      time_text(context, report.window.from), time_text(context, report.window.to), checks,
      checks == 1 ? "check" : "checks", speed_hours);
  for (const apps::Verdict& v : report.summary.figures.apps) {
    AppAnswered answered{v.name, apps::level_words.word(v.level), v.sentence, apps::because(v), std::nullopt};
    // The cause stays empty for a verdict that blames no part of the way.
    if (v.blame) answered.cause = cause_words(v, report);
    a.answered.push_back(std::move(answered));
  }
  // Apps without a verdict are listed apart, each with the reason it was withheld, so a missing
  // answer isn't taken for a good one.
  for (const apps::Withheld& w : apps::withheld(reportfile::apps_measured(report))) {
    a.not_answered.push_back({w.name, apps::withheld_text(w, apps::spec().coverage.min_basis_minutes, false)});
  }
  return a;
}

std::optional<SpeedAnswer> speed_answer(store::Store* history, const std::optional<std::string>& fingerprint,
                                        const LiveReading& live, const ToolContext& context) {
  // Without a history or a known network there is nothing to look up, so the section is left out.
  if (history == nullptr || !fingerprint) return std::nullopt;
  const std::optional<std::string> vpn = scored_vpn(*history, live);
  // Asks for checks made under the same VPN condition as the scored one, so speeds inside and
  // outside a VPN are not mixed in one figure.
  auto checks = history->speed_history(*fingerprint, vpn, context.now);
  if (!checks) {
    // The returned words are not used. A failed read leaves out this section and does not fail the
    // whole status.
    history_read_failed(checks.error());
    return std::nullopt;
  }
  auto band_changed = history->last_event_ts(EventKind::band_change, context.now);
  if (!band_changed) {
    history_read_failed(band_changed.error());
    return std::nullopt;
  }
  const std::optional<std::uint32_t> band = live_band(live);
  // The time, the band change and the band given here must be the same ones given to
  // speed_check_counts below; otherwise taken_from could name checks that the figure was not made
  // from.
  const score::SpeedReading figure = score::speed_from_history(*checks, context.now, *band_changed, band);

  SpeedAnswer a;
  a.down_mbps = one_decimal(figure.down_mbps);
  a.up_mbps = one_decimal(figure.up_mbps);
  a.counts_for_the_index = figure.counts_for_the_index;
  for (const score::SpeedCheck& check : *checks) {
    // Stops at the number of checks the figure says it used. The ones that don't count are skipped
    // without using up a place.
    if (a.taken_from.size() >= figure.checks) break;
    if (!score::speed_check_counts(check, context.now, *band_changed, band)) continue;
    a.taken_from.push_back({time_text(context, whole_seconds(check.at)), round_half_even(1, check.down_mbps),
                            one_decimal(check.up_mbps)});
  }
  a.rule = fmt::format(
      "The lower middle of this network's newest passed checks, {}: at most {}, from the last {} hours and on the "
      "Wi-Fi band this computer is on now (a check that does not say its band counts only since the Wi-Fi last "
      "changed band). Of two it is the lower, so one good check cannot flatter the line. It counts for the index "
      "from {} checks.",
      vpn_words(vpn), newest_checks, speed_hours, counts_from);
  a.usual_down_mbps = one_decimal(figure.usual_down_mbps);
  // The count is of all checks the history returned for this network and VPN condition, not just
  // the few behind the present figure.
  a.usual = fmt::format(
      "This network's own normal, from its {} passed checks {} over the last {} days: their {}th percentile, once "
      "there are {} of them. A figure under {}% of it costs the Speed pillar up to {} points.",
      checks->size(), vpn_words(vpn), usual_days, usual_percentile, usual_needs, usual_under_pct, usual_costs);
  return a;
}

std::optional<LastCheckAnswer> last_check_answer(store::Store* history, const LiveReading& live,
                                                 const ToolContext& context) {
  if (history == nullptr) return std::nullopt;
  const std::int64_t now = whole_now(context.now);
  // The end lies one second past now so that a check stored in the current second is found. Both
  // bounds saturate, so an extreme clock value cannot overflow them.
  auto tests = history->tests_between(clock::add_saturating(now, -week_s), clock::add_saturating(now, 1));
  if (!tests) return std::nullopt;
  const TestRecord* newest = nullptr;
  for (const TestRecord& t : *tests) {
    // Each content check replaces the one before, so the last in reading order wins. This relies
    // on tests_between giving the oldest first. The pointer refers into `tests`, which lives to
    // the end of the function.
    if (t.kind == wire::TestKind::content) newest = &t;
  }
  // A week without a content check looks the same to the caller as a failed read: no section.
  if (newest == nullptr) return std::nullopt;

  LastCheckAnswer a;
  a.at = time_text(context, newest->ts);
  a.down_mbps = one_decimal(newest->down_mbps);
  a.up_mbps = one_decimal(newest->up_mbps);
  // Stays empty when the check did not fail, and also when there are no words for the failure.
  if (newest->failure) a.failed = failed_words(*newest->failure);
  a.idle_latency_ms = one_decimal(newest->ping_idle);
  a.loaded_latency_ms = one_decimal(newest->ping_loaded);
  a.through_vpn = newest->vpn.has_value();
  // The normal speed and the running check describe the present, so a stale reading gives neither,
  // while the stored figures above stand on their own.
  if (live.fresh) {
    const live::LiveContent& content = live.snapshot->file.content;
    a.normal_down_mbps = one_decimal(content.baseline_down_mbps);
    if (content.running) {
      // Only a phase of the agent's own words is named here.
      const std::optional<live::CheckPhase> phase = content.phase ? content.phase->known() : std::nullopt;
      a.running_now = phase ? fmt::format("A speed check is running now ({}).",
                                          one_line(live::check_phase_words.word(*phase)))
                            : std::string("A speed check is running now.");
    }
  }
  return a;
}

std::string service_sentence(store::Store* history, const LiveReading& live, const ToolContext& context) {
  // A fresh reading settles the matter and returns in every branch. The history is consulted only
  // without one.
  if (live.fresh) {
    const live::LiveFile& v = live.snapshot->file;
    // Either mark is enough to count as enrolled. The revoked case is tested first, because the
    // sentence after it says that uploads go on.
    if (v.upload.enrolled || v.tray.enrolled) {
      if (v.upload.revoked) return "The provider's service has stopped this device: nothing is uploaded.";
      const std::optional<std::string> service = reportfile::enrolment_from_live(*live.snapshot);
      std::optional<double> last;
      // Kept as an optional so that an agent that has not uploaded yet gets a sentence without an
      // upload time, not an age counted from zero.
      if (v.upload.last_upload_ts) last = static_cast<double>(*v.upload.last_upload_ts);
      return fmt::format("Reports to {} Tolvaran service: the agent uploads a summary of each minute there{}.{}",
                         service ? fmt::format("{}'s", *service) : std::string("a provider's"),
                         last ? fmt::format("; the last upload was {} ago", ago(context, *last)) : std::string(),
                         enrolment_words);
    }
    // Comes after the enrolled case, so the note of a removal is given only when neither mark says
    // the computer is enrolled.
    if (v.upload.removed) return fmt::format("{} {}", v.upload.removed->note(), on_its_own);
    return std::string(on_its_own);
  }
  if (history == nullptr) return std::string(no_service);
  // A recorded tenant says the computer is enrolled; its name is shown only through the one reader
  // of it, which refuses a name an earlier version kept with control characters or escape
  // sequences. Such a name is "a provider's", as a live reading without a name says.
  auto tenant = history->meta_get(store::meta_key::tenant);
  // A failed read, a missing key and a blank value all end in the same sentence, which claims no
  // more than the history shows.
  if (!tenant || !*tenant || utf8::trim(**tenant).empty()) return std::string(no_service);
  const std::optional<std::string> name = store::load_tenant(*history);
  std::string upload;
  // Optional detail: if the value is missing, doesn't parse, is no number or isn't finite,
  // `upload` stays empty and the sentence is written without it.
  if (auto last = history->meta_get(store::meta_key::last_upload_ts); last && *last) {
    // Stored as a JSON number; read by the strict reader, which every standard library has
    // (not all have a floating-point from_chars).
    if (auto number = json::parse(**last); number && number->is_number() && std::isfinite(number->as_f64())) {
      upload = fmt::format(" The last upload was {} ago.", ago(context, number->as_f64()));
    }
  }
  return fmt::format(
      "Enrolled with {} Tolvaran service, by its history; with the agent not running, nothing is uploading now.{}{}",
      name ? fmt::format("{}'s", one_line(*name)) : std::string("a provider's"), upload, enrolment_words);
}

std::optional<std::string> failed_words(std::string_view failure) {
  std::optional<std::string> words = figures::failure_words(failure);
  constexpr std::string_view lead = "last check ";
  // Cuts the lead so the words can stand in a field that already belongs to a check: "last check "
  // followed by a reason leaves just the reason. Words without that lead are returned unchanged,
  // and a failure without words stays empty.
  if (words && words->size() >= lead.size() && words->starts_with(lead)) words->erase(0, lead.size());
  return words;
}

}  // namespace tolvaran::mcp::tools
