// The three pillars of the quality index: Response from the lag figure, Speed from the speed
// check's score, Reliability from the history's outages and disruptions. The scores come from the
// scoring model's own functions; this file only words them.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tolvaran/model/figures.hpp"
#include "tolvaran/model/score.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/text.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

// A speed check that failed this recently still explains a missing speed score.
constexpr double failure_remembered_s = 10800.0;

// The lag the scoring model gives when the internet does not answer at all.
constexpr double no_reply_lag_ms = 1500.0;

std::string lag_line(double lag_ms) { return fmt::format("Lag {:.1f} ms", lag_ms); }

// What the lag of the scoring window is made of, or that nothing answered in it.
std::vector<std::string> scored_tip(const ScoredFrom& from, const std::string& period) {
  const auto parts = score::lag_parts(from.internet);
  if (!parts) return {fmt::format("No reply from the internet \u00B7 {}", period)};
  std::vector<std::string> tip{
      fmt::format("{} \u00B7 {}", lag_line(parts->lag_ms), period),
      fmt::format("= {:.1f} ms round trip (p75)", parts->base_ms),
      fmt::format("+ {:.1f} ms for jitter {:.1f} ms", parts->jitter_part_ms, parts->jitter_ms),
  };
  if (parts->loss_part_ms > 0.0) {
    tip.push_back(fmt::format("+ {:.1f} ms for loss {:.1f}%", parts->loss_part_ms, parts->loss * 100.0));
  }
  return tip;
}

Pillar response(const LiveFile& live) {
  const std::optional<double> lag = live.scored_lag ? live.scored_lag : live.lag;
  const std::string_view missing = live.tray.internet_blocked ? "blocked on this machine" : "nothing measured yet";
  if (!lag) return pillar("Response", std::nullopt, missing);
  Pillar p = pillar("Response", score::responsiveness(*lag), missing);
  if (live.scored_lag && live.scored_from) {
    const double window = live.scored_from->window_s;
    p.period = std::abs(window - 60.0) <= 1.0 ? std::string("last minute") : fmt::format("last {:.0f} s", window);
    p.tip = scored_tip(*live.scored_from, *p.period);
  } else if (live.scored_lag) {
    p.tip = {*live.scored_lag == no_reply_lag_ms ? std::string("No reply from the internet") : lag_line(*lag)};
  } else {
    p.tip = {live.internet.p75 ? lag_line(*lag) : std::string("No reply from the internet")};
  }
  return p;
}

Pillar speed(const LiveContent& content, double now) {
  std::string missing = "no check yet";
  if (!content.score && content.last_ts && content.last_failure &&
      now - static_cast<double>(*content.last_ts) <= failure_remembered_s) {
    if (auto words = figures::failure_words(*content.last_failure)) missing = std::move(*words);
  }
  Pillar p = pillar("Speed", content.score, missing);
  if (content.samples > 0) {
    const std::string count =
        content.samples == 1 ? std::string("1 check") : fmt::format("{} checks", content.samples);
    if (!content.scored) {
      p.period = fmt::format("{} \u00B7 not counted yet", count);
    } else if (content.score_at) {
      p.period = fmt::format("{} \u00B7 {}", count, age_text(now - *content.score_at));
    } else {
      p.period = count;
    }
  } else if (content.score_at) {
    const double age = now - *content.score_at;
    p.period = age > failure_remembered_s ? fmt::format("last check {} \u00B7 too old to count", age_text(age))
                                          : std::string("not counted since the Wi-Fi band changed");
  }
  return p;
}

std::int64_t signed_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

Pillar reliability(const LiveFile& live, const std::optional<ReliabilityFigures>& figures) {
  constexpr std::string_view name = "Reliability";
  constexpr std::string_view no_history = "no history yet";
  if (live.state == StateWord::captive) {
    return pillar(name, std::nullopt, captive_words().captive.withheld);
  }
  if (live.tray.router_blocked) return pillar(name, std::nullopt, "withheld: the router probe is refused");
  if (!figures) return pillar(name, std::nullopt, no_history);
  // The watched time is the window the score is charged over, so under an hour gives no score.
  const std::optional<double> score = score::reliability(signed_count(figures->disruptions), figures->watched_s,
                                                         figures->outage_share, figures->disruption_share);
  std::optional<std::string> caption =
      score::watched_words(signed_count(figures->events), figures->watched_s, figures->window_s);
  if (caption && !score) return pillar(name, std::nullopt, *caption);
  Pillar p = pillar(name, score, no_history);
  if (score) p.period = std::move(caption);
  return p;
}

}  // namespace

std::vector<Pillar> pillars_of(const SummaryInput& input, const LiveFile& live, double now) {
  return {response(live), speed(live.content, now), reliability(live, input.reliability)};
}

}  // namespace tolvaran::panel::view
