// Speed checks: when one is due, waits, is deferred, skipped or started on the "content-check"
// worker; taking its answer (discarded across a network or VPN change, stored as a test record,
// confirmed when low, retried once when failed); the asks of the panel and the assistant; the
// speed history of this network and the load floor that marks probe samples as loaded.
#include "tolvaran/agent/daemon/speed_checks/speed_checks.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/report/figures.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

// The daemon drives this through step, which schedules and then polls the one job; what it needs
// to know of the outside comes through the view passed into each call. due_ is the shared lever:
// the first run, an ask, a band change, a retry and a confirmation set it, while starting or
// skipping a check clears it and restarts the interval from last_attempt_. A finished check is
// compared with the notes from its start, stored, and then read back as history for the load floor
// and the low tests. All kept times are wall times, which is why shift_wall has to follow a jump
// of the clock.
constexpr double history_span_s = 2'592'000.0;  // 30 days
constexpr double history_cache_s = 60.0;
constexpr double metered_kept_s = 60.0;
// In minutes, where its neighbours are in seconds; it is the lower limit for the configured
// interval.
constexpr double shortest_interval_min = 15.0;
constexpr double ask_oldest_s = 600.0;
constexpr double ask_newest_s = 60.0;
constexpr double watch_gap_wait_s = 120.0;
constexpr double busy_recent_s = 30.0;
constexpr double busy_longest_s = 1800.0;
constexpr double deferral_longest_s = 600.0;
constexpr double retry_after_s = 300.0;
constexpr double confirm_after_s = 600.0;
// Strictly under this share counts as low: with a reference of 50 Mbps, 29 is low and 31 is not.
constexpr double low_share = 0.6;
constexpr double idle_window_s = 60.0;
constexpr double first_check_after_s = 90.0;
// Measured from the last attempt of whatever kind, so a link that hops between bands causes at
// most one check per 15 minutes by this path.
constexpr double band_check_spacing_s = 900.0;

// The Wi-Fi band of a channel frequency: 2.4, 5 or 6 GHz.
int band_of(std::uint32_t mhz) { return mhz < 4900 ? 0 : mhz < 5955 ? 1 : 2; }

std::vector<double> downloads(std::span<const score::SpeedCheck> checks) {
  std::vector<double> downs;
  downs.reserve(checks.size());
  for (const score::SpeedCheck& check : checks) downs.push_back(check.down_mbps);
  return downs;
}

}  // namespace

// Acts only while no attempt is known, which 0.0 stands for. Without it the time since the last
// attempt would exceed the interval at once; instead the interval starts now and a set time brings
// the first check after 90 s.
void SpeedChecks::first_run(double now) {
  if (last_attempt_ != 0.0) return;
  last_attempt_ = now;
  due_ = now + first_check_after_s;
}

// ---- the history of this network ----

store::Result<std::vector<score::SpeedCheck>> SpeedChecks::history(SpeedCheckView& view, const std::string& fingerprint,
                                                                   double now) {
  // The VPN identity is read here and not handed in, so the cache key and the query are sure to
  // use the same one.
  const std::optional<std::string> vpn = view.vpn_identity();
  store::Store& store = view.store();
  const std::int64_t generation = store.data_generation();
  // A different network, VPN identity or data generation, an age of 60 s, or a clock that now
  // reads earlier than the cache each force a new read from the store.
  if (history_cache_ && history_cache_->network == fingerprint && history_cache_->vpn == vpn &&
      history_cache_->generation == generation && now >= history_cache_->at &&
      now - history_cache_->at < history_cache_s) {
    // The kept list, cut to the 30 days up to now (whole seconds, both ends included).
    const std::int64_t from = whole_seconds_floor(now - history_span_s);
    const std::int64_t to = whole_seconds_floor(now);
    std::vector<score::SpeedCheck> kept;
    // The kept list was cut to 30 days when it was read; cutting it again drops what has aged out
    // since, without touching the cache itself.
    for (const score::SpeedCheck& check : history_cache_->checks) {
      const std::int64_t at = whole_seconds_floor(check.at);
      if (at >= from && at <= to) kept.push_back(check);
    }
    return kept;
  }
  auto checks = store.speed_history(fingerprint, vpn ? std::optional<std::string_view>(*vpn) : std::nullopt, now);
  // A store error leaves the previous cache in place, and its own tests decide whether a later
  // call may use it.
  if (!checks) return std::unexpected(checks.error());
  history_cache_ = HistoryCache{fingerprint, vpn, generation, now, *checks};
  return checks;
}

// Errors and a missing network both turn into an empty list. Callers that need to report an error
// go to history directly.
std::vector<score::SpeedCheck> SpeedChecks::history_here(SpeedCheckView& view, double now) {
  const std::optional<wire::Network> network = view.network();
  if (!network) return {};
  auto checks = history(view, network->fingerprint, now);
  return checks ? std::move(*checks) : std::vector<score::SpeedCheck>{};
}

// Without a network both hints are empty. A store error reaches sizing_hint as an empty history,
// so it does not prevent a check from starting.
std::pair<std::optional<double>, std::optional<double>> SpeedChecks::sizing(SpeedCheckView& view, double now) {
  if (!view.network()) return {};
  return probe::content::sizing_hint(history_here(view, now));
}

std::optional<score::SpeedReading> SpeedChecks::speed_figure(SpeedCheckView& view, double now) {
  const std::optional<wire::Network> network = view.network();
  if (!network) return std::nullopt;
  auto checks = history(view, network->fingerprint, now);
  if (!checks) {
    daemon_log()->debug("store: speed_history: {}", checks.error().text());
    return std::nullopt;
  }
  // An empty history ends here, so the score is asked only when there is at least one check to
  // rest on.
  if (checks->empty()) return std::nullopt;
  return score::speed_from_history(*checks, now, view.last_band_change(now), view.band_mhz());
}

// ---- the load floor ----

void SpeedChecks::refresh_load_floor(SpeedCheckView& view, double now) {
  // Stays unset without a network or on a store error, and the floor then returns to its minimum.
  std::optional<double> capacity;
  if (const std::optional<wire::Network> network = view.network()) {
    if (auto checks = history(view, network->fingerprint, now)) {
      // first() requires a count no larger than the span, hence the min. Leading downloads of 90,
      // 30 and 60 Mbps give 60, and so a floor of 750'000 B/s.
      capacity = reportfile::lower_median(downloads(std::span(*checks).first(std::min<std::size_t>(checks->size(), 3))));
    }
  }
  // A tenth of the capacity, in bytes per second.
  double floor = floor_minimum;
  // The factors turn Mbps into bytes per second and take a tenth, which is 12'500 B/s for each
  // Mbps; at 10 Mbps or less the minimum holds.
  if (capacity && *capacity > 0.0) floor = std::max(*capacity * 1'000'000.0 * 0.125 * 0.1, floor_minimum);
  if (floor == load_floor_) return;
  load_floor_ = floor;
  daemon_log()->info("load floor: {:.0f} B/s (capacity {} Mbps)", floor, log::optional_text(capacity));
}

// ---- asks ----

void SpeedChecks::asked(double t) {
  // A new ask drops the outcome of the one before, so an old answer is not shown as if it belonged
  // to this ask.
  ask_ = t;
  ask_answer_.reset();
}

void SpeedChecks::answer_ask(live::CheckResult word, double now) {
  // Does nothing to the kept answer when no ask is open, which lets the schedule and take_answer
  // call it without checking first.
  if (ask_) ask_answer_ = AskAnswer{word, *ask_, now};
  ask_.reset();
}

// Both conditions matter: checks also stay off when the plan names an engine other than the
// default one.
bool SpeedChecks::enabled(const SpeedCheckView& view) {
  return view.plan().enabled && view.plan().engine == wire::default_engine();
}

void SpeedChecks::panel_request(SpeedCheckView& view, double now) {
  // A non-blocking open of regular files only: a FIFO or a device is refused at once. Nearly
  // always there is no file, which costs one open.
  auto read = statefile::read_file_capped_if_present(request_path_, panel_files::request_cap);
  // The outer test covers a failed read, the inner one an absent file.
  if (!read || !*read) return;
  std::error_code ignored;
  // Removing the file before reading its contents makes the request count once, whether it turns
  // out valid or not.
  std::filesystem::remove(request_path_, ignored);
  auto request = panel_files::Request::read((*read)->bytes);
  // A NaN time would slip through both range comparisons, so it is refused before them. The range
  // itself runs from 600 s ago to 60 s ahead.
  if ((*read)->over || !request || request->kind != panel_files::RequestKind::content_check ||
      !std::isfinite(request->t) || request->t < now - ask_oldest_s || request->t > now + ask_newest_s) {
    return;
  }
  daemon_log()->info("content check asked for from the panel");
  asked(request->t);
  // With the ask noted first, a refusal has something to answer. If a check is running, nothing
  // more is done here and its end settles the ask.
  if (!enabled(view)) {
    answer_ask(live::CheckResult::disabled, now);
  } else if (view.paused()) {
    answer_ask(live::CheckResult::paused, now);
  } else if (!running()) {
    due_ = now;
  }
}

void SpeedChecks::band_changed(double now) {
  // A running check notes a band change itself when it ends, so none is queued here.
  if (running() || now - last_attempt_ < band_check_spacing_s) return;
  daemon_log()->info("band changed: checking again");
  due_ = now + after_change_s;
}

// ---- the schedule ----

void SpeedChecks::step(SpeedCheckView& view, double now) {
  // Only the scheduling depends on the setting; a job already in flight is still collected after
  // checks are turned off.
  if (enabled(view)) schedule(view, now);
  take_answer(view, now);
}

void SpeedChecks::schedule(SpeedCheckView& view, double now) {
  // 1. Due by the interval or by a set time.
  const double interval_s = std::max(static_cast<double>(view.plan().interval_min), shortest_interval_min) * 60.0;
  // A configured 10 minutes counts as 15, so the next check is due 900 s after the last attempt. A
  // set time works beside the interval and can only make a check come sooner.
  const bool due_by_interval = now - last_attempt_ >= interval_s;
  const bool due_by_time = due_ && now >= *due_;
  if (!due_by_interval && !due_by_time) return;

  // 2. Waits for an outage, a running check, an unusable route, refused sends.
  if (view.outage()) return;
  // Leaving here, as in the other waits of this step, changes neither due_ nor last_attempt_, so
  // the check is still due on the next pass.
  if (running()) return;
  if (!view.route_usable()) return;
  if (view.all_sends_refused()) return;

  // 3. Shortly after a gap in watching, only an ask goes ahead.
  const bool is_asked = ask_.has_value();
  const std::optional<double> watching_since = view.watching_since();
  if (!is_asked && watching_since && now - *watching_since < watch_gap_wait_s) return;

  // 4. Metered: skipped, logged once a spell.
  if (metered(view, now)) {
    // Later skips in the same spell stay silent; the flag falls only when a due check gets past
    // this step.
    if (!metered_logged_) {
      daemon_log()->info("content check skipped: metered connection");
      metered_logged_ = true;
    }
    // The ask is closed with its reason and the attempt counts as made, so the path is not judged
    // again until the next interval or set time.
    answer_ask(live::CheckResult::metered, now);
    due_.reset();
    deferred_since_.reset();
    last_attempt_ = now;
    return;
  }
  metered_logged_ = false;

  // 5. The computer's own traffic: a regular check waits for it, for 30 minutes at most.
  if (!is_asked) {
    if (now - view.busy_since() < busy_recent_s) {
      // Marks the first busy pass of an unbroken wait; a quiet pass clears it below. A wait begun
      // at 5000 ends at 6800 with the check skipped and the interval restarted.
      if (!busy_wait_since_) busy_wait_since_ = now;
      if (now - *busy_wait_since_ >= busy_longest_s) {
        daemon_log()->info("content check skipped: this machine stayed busy");
        busy_wait_since_.reset();
        due_.reset();
        deferred_since_.reset();
        last_attempt_ = now;
      }
      return;
    }
    busy_wait_since_.reset();
  }

  // 6. A Wi-Fi link that has not settled defers the check, for 600 s at most.
  if (!view.link_settled(now, link_settle_s) && !(deferred_since_ && now - *deferred_since_ >= deferral_longest_s)) {
    // The first deferral fixes the start of the 600 s, and later passes must not move it, or an
    // unsteady link could put the check off for good.
    if (!deferred_since_) {
      daemon_log()->debug("content check deferred: the link has not settled");
      deferred_since_ = now;
    }
    return;
  }

  start(view, now);
}

// Reached only through the gates of schedule, so no job is running when the slot is filled below.
// The attempt is booked before the worker is called and thus counts whatever comes of it.
void SpeedChecks::start(SpeedCheckView& view, double now) {
  deferred_since_.reset();
  due_.reset();
  last_attempt_ = now;
  (void)view.store().meta_set(store::meta_key::last_content_ts, std::to_string(whole_seconds_floor(now)));

  // A snapshot of the surroundings that goes with the job; take_answer discards the run if the
  // network or the tunnel no longer matches it.
  Start start;
  if (const std::optional<wire::Network> network = view.network()) start.network = network->fingerprint;
  start.tunnel = view.tunnel_in_use();
  daemon_log()->info("content check starting");

  probe::content::Sizing sizing;
  // The this-> is needed: the local variable sizing hides the method of the same name.
  std::tie(sizing.down_hint, sizing.up_hint) = this->sizing(view, now);
  sizing.down_max = 8'000'000;
  sizing.up_max = 2'000'000;
  sizing.down_streams = 4;
  sizing.up_rounds = 3;
  sizing.up_streams = 2;
  sizing.target_s = view.plan().sustain_target_s;
  auto [answer, progress] = view.content_check(ContentPlan{view.speed_test_host(), sizing});

  started_ = now;
  // Notes whether an ask was open at the start. The ask itself is not cleared, since only the
  // outcome can answer it.
  start.context = view.context(now, ask_.has_value());
  start.band_mhz = view.band_mhz();
  job_.emplace(Job<probe::content::ContentTest, Start>{std::move(answer), now, std::move(start), std::move(progress)});
}

// ---- the answer ----

void SpeedChecks::take_answer(SpeedCheckView& view, double now) {
  // A job that is absent or still working leaves at once, before any state is touched.
  auto polled = poll(job_, now, job_limit::none, OnClosed::fail);
  if (std::holds_alternative<Idle>(polled) || std::holds_alternative<Waiting>(polled)) return;

  // 1. The window of the check; the confirmation it owes.
  if (started_) {
    // Comes before the outcome is looked at, so discarded and failed runs are covered too.
    // started_ is then cleared, which keeps windows from adding a provisional window for the same
    // run.
    windows_.push_back({*started_, now + window_tail_s});
    started_.reset();
  }
  // A confirmation is owed to the next check that ends, whatever its outcome, so it is taken and
  // cleared together.
  const std::optional<std::string> confirming_on = std::exchange(confirm_on_, std::nullopt);

  if (std::holds_alternative<Closed<Start>>(polled)) {
    // The worker ended without an answer: a failed check with no record and no figures.
    answer_ask(live::CheckResult::failed, now);
    failed(std::nullopt, now);
    return;
  }
  if (!std::holds_alternative<Answered<probe::content::ContentTest, Start>>(polled)) return;
  auto& answered = std::get<Answered<probe::content::ContentTest, Start>>(polled);
  probe::content::ContentTest& result = answered.answer;
  Start start = std::move(answered.context);
  // Without the first test, a run that started with no network would match an absent confirmation,
  // as two empty optionals are equal.
  const bool confirms = confirming_on && start.network == confirming_on;

  // 2. The network changed during the run.
  const std::optional<wire::Network> network = view.network();
  const std::optional<std::string> fingerprint = network ? std::optional(network->fingerprint) : std::nullopt;
  // An identity still pending is treated as a change even if the fingerprints agree. The ask is
  // told, but no failure is counted and no retry set.
  if (fingerprint != start.network || view.identity_pending()) {
    daemon_log()->info("content check discarded: the network changed during the run");
    answer_ask(live::CheckResult::discarded, now);
    return;
  }

  // 3. The band changed during the run: the check then belongs to neither band.
  const std::optional<std::uint32_t> band_now = view.band_mhz();
  // Moving from 2437 to 5180 MHz is a change of band, moving from 5180 to 5500 is not. The time
  // test below adds a switch that was undone before the end, and counts one in the very second of
  // the start.
  bool band_changed = start.band_mhz && band_now && band_of(*start.band_mhz) != band_of(*band_now);
  if (const std::optional<double> changed = view.last_band_change(now);
      changed && whole_seconds_floor(*changed) >= whole_seconds_floor(answered.started)) {
    band_changed = true;
  }

  // 4. The VPN changed during the run.
  if (view.tunnel_in_use() != start.tunnel) {
    daemon_log()->info("content check discarded: the VPN changed during the run");
    answer_ask(live::CheckResult::discarded, now);
    return;
  }

  // 5.–6. The ask, the public address.
  answer_ask(result.ok ? live::CheckResult::ok : live::CheckResult::failed, now);
  // Done for failed checks as well, and before the record is built, so that the network and VPN
  // identity read below can reflect the new address.
  if (result.trace && network && !view.identity_pending()) view.traced_address(network->fingerprint, *result.trace);

  // 7.–8. The record, on the network as it stands now (with the public address just learned).
  if (const std::optional<wire::Network> current = view.network()) {
    TestRecord record;
    record.kind = wire::TestKind::content;
    record.ts = whole_seconds_floor(answered.started);
    record.engine = result.engine;
    record.bytes = result.bytes;
    record.ok = result.ok;
    record.network = *current;
    record.vpn = view.vpn_identity();
    // A run across two bands is stored without one and so is not credited to either.
    if (!band_changed) record.band_mhz = start.band_mhz;
    record.quiet_s = start.context.quiet_s;
    record.awake_s = start.context.awake_s;
    record.asked = start.context.asked;
    record.failure = result.failure;
    if (result.ok) {
      record.down_mbps = result.down_mbps;
      record.up_mbps = result.up_mbps;
      // Covers the idle minute before the start as well as the run: started at 500 and answered at
      // 530, the span is 530 - 440 + 1 = 91 s. It cannot fall below 1 s, even if the clock was set
      // back.
      const double span = std::max((now - (answered.started - idle_window_s)) + 1.0, 1.0);
      const probe::content::WindowPings pings =
          probe::content::window_pings(view.internet_samples(span, now), result.started, result.finished);
      // Tagged with the network so that live shows these pings only there. A failed check leaves
      // the earlier figures standing.
      last_window_ = WindowFigures{network->fingerprint, pings};
      record.ping_idle = pings.idle_rtt;
      record.ping_loaded = pings.loaded_rtt;
      record.jitter = pings.loaded_jitter;
      if (result.phases) {
        const probe::content::RecordPhases phases = probe::content::phases_for_record(*result.phases, pings.idle_rtt);
        record.dns_ms = phases.dns_ms;
        record.connect_ms = phases.connect_ms;
        record.tls_ms = phases.tls_ms;
        record.wait_ms = phases.wait_ms;
        record.ttfb_ms = phases.ttfb_ms;
      }
    }
    // An error here costs only the record; the confirmation, the load floor and the retry are
    // still dealt with.
    if (auto stored = view.store().put_test(record); !stored) {
      daemon_log()->error("store: put_test: {}", stored.error().text());
    } else if (result.ok) {
      daemon_log()->info("content check{}: down {} up {} Mbps, {} bytes", confirms ? " (confirming a low one)" : "",
                     log::optional_text(result.down_mbps), log::optional_text(result.up_mbps), result.bytes);
    }
  }

  if (result.ok && network) {
    // Runs after the record is stored, since the low tests read the history. A regular check can
    // ask for a confirmation, but the confirming check cannot ask for another.
    if (!start.context.asked && !confirms) confirm_if_low(view, result, answered.started, network->fingerprint, now);
    refresh_load_floor(view, now);
    retry_pending_ = false;
  } else if (!result.ok) {
    failed(result.failure, now);
  }
  // The result is given away only here because the calls above take it by reference.
  last_result_ = std::move(result);
}

// Failures alternate between arming a retry and giving up: one at 2000 sets the next try for 2300,
// and if that fails too no time is set and the interval decides. A success in between resets the
// count.
void SpeedChecks::failed(const std::optional<std::string>& failure, double now) {
  const std::string word = failure.value_or("unknown");
  if (retry_pending_) {
    daemon_log()->warn("content check failed again ({}); next at the regular interval", word);
    retry_pending_ = false;
    return;
  }
  retry_pending_ = true;
  due_ = now + retry_after_s;
  daemon_log()->warn("content check failed ({}); one retry in {:.0f} s", word, retry_after_s);
}

// ---- low results ----

std::optional<double> SpeedChecks::low_reference(SpeedCheckView& view, double started, double now) {
  // Answers what this network usually gives, leaving out the check being judged. The score's
  // figure comes first; if it has none, the lower median of the earlier downloads is used.
  const std::optional<wire::Network> network = view.network();
  if (!network) return std::nullopt;
  auto checks = history(view, network->fingerprint, now);
  if (!checks) return std::nullopt;
  std::vector<score::SpeedCheck> earlier;
  for (const score::SpeedCheck& check : *checks) {
    // The start is compared in whole seconds because that is how the record was stored; a raw
    // comparison would miss the check's own entry.
    if (whole_seconds_floor(check.at) != whole_seconds_floor(started)) earlier.push_back(check);
  }
  if (earlier.empty()) return std::nullopt;
  const score::SpeedReading reading =
      score::speed_from_history(earlier, now, view.last_band_change(now), view.band_mhz());
  if (reading.down_mbps) return reading.down_mbps;
  return reportfile::lower_median(downloads(earlier));
}

// Nothing to compare with means not low, so a lone first check is not repeated on this ground.
bool SpeedChecks::is_low(SpeedCheckView& view, const probe::content::ContentTest& result, double started, double now) {
  if (!result.down_mbps) return false;
  const std::optional<double> reference = low_reference(view, started, now);
  return reference && *reference > 0.0 && *result.down_mbps < low_share * *reference;
}

// Finds the case where the check itself is fine but the Speed figure has not recovered. Against a
// reference of 200, Speed 100 and a result of 150 give the pair 100 and 200; a result of 110 is
// itself under 120 and gives nothing.
std::optional<std::pair<double, double>> SpeedChecks::rests_on_low(SpeedCheckView& view,
                                                                   const probe::content::ContentTest& result,
                                                                   double now) {
  if (!result.down_mbps) return std::nullopt;
  const std::optional<score::SpeedReading> figure = speed_figure(view, now);
  if (!figure || !figure->down_mbps) return std::nullopt;
  const double speed = *figure->down_mbps;
  std::optional<double> reference = figure->usual_down_mbps;
  if (!reference) {
    const std::optional<wire::Network> network = view.network();
    // Without a network the default result is a success holding an empty list, whose median is
    // empty, so the method ends at the next test.
    auto checks = network ? history(view, network->fingerprint, now) : store::Result<std::vector<score::SpeedCheck>>{};
    if (!checks) return std::nullopt;
    reference = reportfile::lower_median(downloads(*checks));
  }
  // The negated form also turns away a NaN reference.
  if (!reference || !(*reference > 0.0)) return std::nullopt;
  const double line = *reference;
  if (speed < low_share * line && *result.down_mbps >= low_share * line) return std::pair{speed, line};
  return std::nullopt;
}

void SpeedChecks::confirm_if_low(SpeedCheckView& view, const probe::content::ContentTest& result, double started,
                                 const std::string& network, double now) {
  bool confirm = false;
  // The two cases exclude each other by order: the Speed figure is looked at only when the check
  // itself is not low.
  if (is_low(view, result, started, now)) {
    daemon_log()->info("content check read {:.0f} Mbps, under {:.0f} % of this network's {:.0f}: checking again in {:.0f} min",
                   result.down_mbps.value_or(0.0), low_share * 100.0, low_reference(view, started, now).value_or(0.0),
                   confirm_after_s / 60.0);
    confirm = true;
  } else if (const std::optional<std::pair<double, double>> resting = rests_on_low(view, result, now)) {
    daemon_log()->info(
        "content check read {:.0f} Mbps, normal again, but Speed still rests on earlier low ones ({:.0f} of this "
        "network's {:.0f}): checking again in {:.0f} min",
        result.down_mbps.value_or(0.0), resting->first, resting->second, confirm_after_s / 60.0);
    confirm = true;
  }
  if (!confirm) return;
  confirm_on_ = network;
  const double at = now + confirm_after_s;
  // Only moves the time forward: a check due in 200 s stays, one due in 1200 s is moved to 600.
  if (!due_ || *due_ > at) due_ = at;
}

// ---- the path cost ----

bool SpeedChecks::metered(SpeedCheckView& view, double now) {
  const std::optional<platform::Route>& route = view.route();
  if (!route) return false;
  // The platform is asked again after 60 s, after a change of interface, gateway or kind, or when
  // the clock has gone back behind the kept answer.
  const bool stale = !metered_kept_ || metered_kept_->iface != route->iface ||
                     metered_kept_->gateway != route->gateway || metered_kept_->kind != route->kind ||
                     now - metered_kept_->at >= metered_kept_s || now < metered_kept_->at;
  if (stale) metered_kept_ = MeteredKept{route->iface, route->gateway, route->kind, now, view.path_cost()};
  // An unclear answer is not taken as free: the network's own kind is looked at next, and a tether
  // counts as metered.
  if (metered_kept_->answer == platform::Metered::yes) return true;
  const std::optional<wire::Network> network = view.network();
  return network && network->kind == wire::NetworkKind::tether;
}

// ---- what the minute rows and live.json show ----

std::vector<CheckWindow> SpeedChecks::windows(double now, double kept_s) {
  while (!windows_.empty() && windows_.front().end < now - kept_s) windows_.pop_front();
  // Windows are appended as checks end, so the old ones gather at the front and trimming there is
  // enough. The caller gets a copy.
  std::vector<CheckWindow> out(windows_.begin(), windows_.end());
  // A running check has no end yet, so it gets a provisional one 3 s past now. It is not kept, and
  // each call works it out afresh.
  if (started_ && running()) out.push_back({*started_, now + window_tail_s});
  return out;
}

void SpeedChecks::live(live::LiveContent& content, const std::optional<wire::Network>& network,
                       std::optional<live::CheckWait> held) const {
  // Copies state out without changing any, so it can be called at any point between steps.
  content.running = running();
  if (last_result_) content.last_failure = last_result_->failure;
  if (last_window_ && network && last_window_->network == network->fingerprint) {
    content.last_ping_idle_ms = last_window_->pings.idle_rtt;
    content.last_ping_loaded_ms = last_window_->pings.loaded_rtt;
  }
  content.waiting_since = deferred_since_;
  content.boost_at = due_;
  if (job_) {
    content.running_since = started_;
    // The value is held to the last entry of the phase words; without a counter the first phase is
    // shown.
    const std::uint8_t at = job_->progress ? job_->progress->load() : 0;
    content.phase = static_cast<live::CheckPhase>(std::min<std::size_t>(at, live::check_phase_words.words.size() - 1));
  }
  content.asked = ask_;
  if (ask_ && !job_) {
    // A reason the daemon already knows takes precedence over settling or starting, which are told
    // apart by whether a deferral is running.
    if (held) {
      content.waiting_for = *held;
    } else {
      content.waiting_for = deferred_since_ ? live::CheckWait::settling : live::CheckWait::starting;
    }
  }
  if (ask_answer_) content.outcome = live::LiveCheckOutcome{ask_answer_->asked, ask_answer_->at, ask_answer_->word};
}

// Moves the kept times along with the clock so that their distances from now stay the same.
// Otherwise a jump of an hour ahead would end waits and deferrals at once and could make a check
// due, while a jump back would stretch them.
void SpeedChecks::shift_wall(const WallShift& shift) {
  shift(last_attempt_);
  shift(due_);
  shift(deferred_since_);
  shift(busy_wait_since_);
  shift(started_);
  // The windows are compared with the minutes to come, so they keep their place before now.
  for (CheckWindow& window : windows_) {
    shift(window.start);
    shift(window.end);
  }
  // The check in flight keeps the time it has left before it is given up.
  shift(job_);
  // The ages of both caches are tested against now, so their times have to move as well to stay
  // meaningful.
  if (history_cache_) shift(history_cache_->at);
  if (metered_kept_) shift(metered_kept_->at);
}

}  // namespace tolvaran::agent
