// Speed checks: when one is due, waits, is deferred, skipped or started on the "content-check"
// worker; taking its answer (discarded across a network or VPN change, stored as a test record,
// confirmed when low, retried once when failed); the asks of the panel and the assistant; the
// speed history of this network and the load floor that marks probe samples as loaded.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/platform/vpn_sighting.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/core/record/records.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {
namespace {

// Each tick first lets the schedule start a check and then polls the running job, so start and
// answer share the one job slot. Asks, retries and confirmations steer the schedule only by
// setting next_content_due; starting or skipping a check clears that time and moves
// last_content_ts to now, so the interval counts from the last attempt. An answer is compared with
// the network, tunnel and band noted at its start before it is stored. The load floor and the
// tests for low results then read the stored checks back through speed_history and its cache.
std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::daemon"); }

constexpr double history_span_s = 2'592'000.0;  // 30 days
constexpr double history_cache_s = 60.0;
constexpr double metered_kept_s = 60.0;
// In bytes per second: 125'000 B/s is 1 Mbps, so a tenth of the capacity rises above this minimum
// only for networks faster than 10 Mbps.
constexpr double floor_minimum = 125'000.0;
// In minutes, unlike the constants in seconds around it. A shorter configured interval, zero
// included, is raised to this.
constexpr double shortest_interval_min = 15.0;
// An ask is accepted with a time from 600 s before now to 60 s after it, both ends included, so a
// writer whose clock runs slightly ahead is still heard.
constexpr double ask_oldest_s = 600.0;
constexpr double ask_newest_s = 60.0;
constexpr double watch_gap_wait_s = 120.0;
constexpr double busy_recent_s = 30.0;
constexpr double busy_longest_s = 1800.0;
constexpr double link_settle_s = 60.0;
constexpr double deferral_longest_s = 600.0;
constexpr double window_tail_s = 3.0;
constexpr double retry_after_s = 300.0;
constexpr double confirm_after_s = 600.0;
// A result is low when strictly under this share of its reference: against 100 Mbps, 59 is low and
// 60 is not.
constexpr double low_share = 0.6;
constexpr double idle_window_s = 60.0;

// The middle of the figures after sorting them; of an even count, the lower of the two middle ones.
std::optional<double> lower_median(std::vector<double> values) {
  // The empty case has to leave first: size() is unsigned, so size() - 1 would wrap round to a
  // huge index.
  if (values.empty()) return std::nullopt;
  std::ranges::sort(values);
  // Four figures give index 3 / 2 = 1, the second lowest; three give index 1, the true middle.
  return values[(values.size() - 1) / 2];
}

// The Wi-Fi band of a channel frequency: 2.4, 5 or 6 GHz.
int band_of(std::uint32_t mhz) { return mhz < 4900 ? 0 : mhz < 5955 ? 1 : 2; }

}  // namespace

// ---- the history of this network ----

store::Result<std::vector<score::SpeedCheck>> Daemon::speed_history(const std::string& fingerprint,
                                                                     const std::optional<std::string>& vpn,
                                                                     double now) {
  const std::int64_t generation = store.generation();
  // The kept list serves only the same network, VPN identity and store generation, and only for
  // less than 60 s. A clock set back puts now before the time of the cache, which forces a fresh
  // read as well.
  if (speed_checks_cache && speed_checks_cache->network == fingerprint && speed_checks_cache->vpn == vpn &&
      speed_checks_cache->generation == generation && now >= speed_checks_cache->at &&
      now - speed_checks_cache->at < history_cache_s) {
    // The kept list, cut to the 30 days up to now (whole seconds, both ends included).
    const std::int64_t from = whole_seconds_floor(now - history_span_s);
    const std::int64_t to = whole_seconds_floor(now);
    std::vector<score::SpeedCheck> kept;
    // The list may have been read up to a minute ago, so a check that has since passed the 30-day
    // edge, or lies after now, is left out of the copy.
    for (const score::SpeedCheck& check : speed_checks_cache->checks) {
      const std::int64_t at = whole_seconds_floor(check.at);
      if (at >= from && at <= to) kept.push_back(check);
    }
    return kept;
  }
  auto checks = store.speed_history(fingerprint, vpn ? std::optional<std::string_view>(*vpn) : std::nullopt, now);
  // An error goes up to the caller and leaves the earlier cache as it was. An empty list is a
  // success and is cached like any other.
  if (!checks) return std::unexpected(checks.error());
  speed_checks_cache = SpeedChecksCache{fingerprint, vpn, generation, now, *checks};
  return checks;
}

// No network, a store error and an empty history all come back as an empty list, so a caller that
// must tell them apart has to use speed_history.
std::vector<score::SpeedCheck> Daemon::speed_checks_here(double now) {
  const std::optional<wire::Network> network = network_record();
  if (!network) return {};
  auto checks = speed_history(network->fingerprint, vpn_identity(), now);
  return checks ? std::move(*checks) : std::vector<score::SpeedCheck>{};
}

// A sighted VPN counts only once content is known to pass through it; while content_through_tunnel
// is unset, the answer is no tunnel.
std::optional<std::string> Daemon::tunnel_in_use() const {
  if (vpn_sighting && content_through_tunnel.value_or(false)) return vpn_sighting->iface;
  return std::nullopt;
}

// The identity is built from the tunnel interface and, when known, the public address. Learning an
// address can therefore change it, and with it the key under which speed_history caches and
// queries.
std::optional<std::string> Daemon::vpn_identity() const {
  const std::optional<std::string> tunnel = tunnel_in_use();
  if (!tunnel) return std::nullopt;
  // The view borrows text held in public_addr, so it must not outlive this call.
  std::optional<std::string_view> exit;
  if (public_addr) exit = public_addr->addr.ip;
  return vpn::identity(*tunnel, exit);
}

// Gives nothing without a network, on a store error or with an empty history. Otherwise the score
// works from the whole list, told of the last band change and the present band.
std::optional<score::SpeedReading> Daemon::speed_figure(double now) {
  const std::optional<wire::Network> network = network_record();
  if (!network) return std::nullopt;
  auto checks = speed_history(network->fingerprint, vpn_identity(), now);
  if (!checks) {
    logger()->debug("store: speed_history: {}", checks.error().text());
    return std::nullopt;
  }
  if (checks->empty()) return std::nullopt;
  return score::speed_from_history(*checks, now, last_band_change(now), link_record().band_mhz);
}

// ---- the load floor ----

void Daemon::refresh_load_floor(double now) {
  // The capacity is the lower median of the downloads of the first three checks in the order the
  // store gives them, or of fewer when fewer exist: 40, 200 and 300 Mbps give 200. Without a
  // network or on a store error it stays unset, and the floor falls back to the minimum instead of
  // keeping its last value.
  std::optional<double> capacity;
  if (const std::optional<wire::Network> network = network_record()) {
    if (auto checks = speed_history(network->fingerprint, vpn_identity(), now)) {
      std::vector<double> downs;
      for (std::size_t i = 0; i < checks->size() && i < 3; ++i) downs.push_back((*checks)[i].down_mbps);
      capacity = lower_median(std::move(downs));
    }
  }
  // A tenth of the capacity, in bytes per second.
  double floor = floor_minimum;
  // Mbps become bits, then bytes by 0.125, then a tenth: 80 Mbps gives 1'000'000 B/s, while 8 Mbps
  // would give 100'000 and is raised to the minimum.
  if (capacity && *capacity > 0.0) floor = std::max(*capacity * 1'000'000.0 * 0.125 * 0.1, floor_minimum);
  // The same history gives exactly the same product, so a plain comparison keeps the log to real
  // changes.
  if (floor == load_floor) return;
  load_floor = floor;
  logger()->info("load floor: {:.0f} B/s (capacity {} Mbps)", floor, log::optional_text(capacity));
}

bool Daemon::speed_check_running() const { return speed_job.has_value(); }

// ---- asks ----

void Daemon::answer_ask(live::CheckResult word, double now) {
  // Without an open ask the last answer stays untouched. With one, the outcome keeps the ask's own
  // time beside the time of the answer, and closing the ask means that it gets a single word.
  if (ask) ask_answer = AskAnswer{word, *ask, now};
  ask.reset();
}

// The engine counts as much as the switch: a configuration that names another engine turns these
// checks off too.
bool Daemon::speed_checks_enabled() const {
  return probe_config.content_check.enabled && probe_config.content_check.engine == wire::default_engine();
}

void Daemon::panel_request(double now) {
  const std::filesystem::path path = state_dir / panel_files::request_file;
  // A non-blocking open of regular files only: a FIFO or a device is refused at once.
  auto read = statefile::read_file_capped(path, panel_files::request_cap);
  if (!read) return;
  // The file is removed before its contents are judged, so a malformed, stale or oversized request
  // is dropped instead of being read again on later ticks.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  auto asked = panel_files::Request::read(read->bytes);
  // The test for a finite time has to precede the range: comparisons with NaN are false, so a NaN
  // time would pass both bounds.
  if (read->over || !asked || asked->kind != panel_files::content_check_kind || !std::isfinite(asked->t) ||
      asked->t < now - ask_oldest_s || asked->t > now + ask_newest_s) {
    return;
  }
  logger()->info("content check asked for from the panel");
  ask = asked->t;
  ask_answer.reset();
  // A refused ask gets its word at once. When a check is already running, the ask stays open and
  // no time is set, because the end of that run will answer it.
  if (!speed_checks_enabled()) {
    answer_ask(live::CheckResult::disabled, now);
  } else if (paused) {
    answer_ask(live::CheckResult::paused, now);
  } else if (!speed_check_running()) {
    // Making the check due, not starting it here, sends the ask through the schedule, where an
    // outage, a metered path or an unsettled link can still hold or refuse it.
    next_content_due = now;
  }
}

// ---- the schedule ----

bool Daemon::link_settled(double now) const {
  // Only a Wi-Fi route has to settle; another kind of route, or none, counts as settled.
  if (!route || route->kind != platform::IfaceKind::wifi) return true;
  return wifi_.settled(now, link_settle_s);
}

// The answer is taken even while checks are disabled, so a job started before the setting changed
// is still collected. Scheduling first cannot displace a running job, since the schedule leaves
// when the slot is filled.
void Daemon::speed_checks(double now) {
  if (speed_checks_enabled()) schedule_speed_check(now);
  take_speed_answer(now);
}

void Daemon::schedule_speed_check(double now) {
  // 1. Due by the interval or by a set time.
  const double interval_s =
      std::max(static_cast<double>(probe_config.content_check.interval_min), shortest_interval_min) * 60.0;
  // With 5 minutes configured the interval is 15, so a check is due 900 s after the last attempt.
  // Either cause is enough: a set time can bring a check forward but cannot hold back one that the
  // interval makes due.
  const bool due_by_interval = now - last_content_ts >= interval_s;
  const bool due_by_time = next_content_due && now >= *next_content_due;
  if (!due_by_interval && !due_by_time) return;

  // 2. Waits for an outage, a running check, an unusable route, refused sends.
  if (legs.local.outage() || legs.far.outage()) return;
  // The returns in this step leave the due times alone, so the check remains due and is tried
  // again on a later tick without counting as an attempt.
  if (speed_check_running()) return;
  if (!route || !route_usable) return;
  if (all_sends_refused()) return;

  // 3. Shortly after a gap in watching, only an ask goes ahead.
  const bool asked = ask.has_value();
  if (!asked && watching_since && now - *watching_since < watch_gap_wait_s) return;

  // 4. Metered: skipped, logged once a spell.
  if (is_metered(now, false)) {
    // The flag stays set across later skips and is cleared only when a due check finds the path
    // not metered, which ends the spell.
    if (!metered_logged) {
      logger()->info("content check skipped: metered connection");
      metered_logged = true;
    }
    // The skip uses up the attempt: an ask is refused now instead of being left waiting, and the
    // next regular check is a full interval away.
    answer_ask(live::CheckResult::metered, now);
    next_content_due.reset();
    deferred_since.reset();
    last_content_ts = now;
    return;
  }
  metered_logged = false;

  // 5. The computer's own traffic: a regular check waits for it, for 30 minutes at most.
  if (!asked) {
    // The wait begins at the first due pass that finds the machine busy, and a pass that finds it
    // quiet clears it. Waiting from 1000 on, the check is given up at 2800 and the interval starts
    // again from there.
    if (now - traffic.busy_since < busy_recent_s) {
      if (!busy_wait_since) busy_wait_since = now;
      if (now - *busy_wait_since >= busy_longest_s) {
        logger()->info("content check skipped: this machine stayed busy");
        busy_wait_since.reset();
        next_content_due.reset();
        deferred_since.reset();
        last_content_ts = now;
      }
      return;
    }
    busy_wait_since.reset();
  }

  // 6. A Wi-Fi link that has not settled defers the check, for 600 s at most.
  if (!link_settled(now) && !(deferred_since && now - *deferred_since >= deferral_longest_s)) {
    // Set only once, so the 600 s count from the first deferral. After them the check goes ahead
    // on the unsettled link.
    if (!deferred_since) {
      logger()->debug("content check deferred: the link has not settled");
      deferred_since = now;
    }
    return;
  }

  start_speed_check(now);
}

// The attempt is booked before the worker is called, so a run that later fails or is discarded
// still counts towards the interval. Its time also goes to the store in whole seconds, and a
// failed write there does not stop the check.
void Daemon::start_speed_check(double now) {
  deferred_since.reset();
  next_content_due.reset();
  last_content_ts = now;
  (void)store.meta_set(store::meta_key::last_content_ts, std::to_string(whole_seconds_floor(now)));

  // These notes travel with the job and come back with its answer, which lets take_speed_answer
  // compare the surroundings at both ends of the run.
  SpeedStart start;
  if (const std::optional<wire::Network> network = network_record()) start.network = network->fingerprint;
  // Only the interface is noted, not the VPN identity, so a public address learned during the run
  // does not by itself count as a change of VPN.
  start.tunnel = tunnel_in_use();
  logger()->info("content check starting");

  probe::content::Sizing sizing;
  std::tie(sizing.down_hint, sizing.up_hint) = speed_check_sizing(now);
  sizing.down_max = 8'000'000;
  sizing.up_max = 2'000'000;
  sizing.down_streams = 4;
  sizing.up_rounds = 3;
  sizing.up_streams = 2;
  sizing.target_s = probe_config.content_check.sustain_target_s;
  // The worker hands back two things: the answer, which later ticks poll for, and a progress
  // counter, from which speed_check_live reads the phase.
  auto [answer, progress] = deps.checks->content_check(ContentPlan{config.speed_test_host, sizing});

  speed_check_started = now;
  // The ask stays open until the answer; only its presence is noted here. An ask that arrives
  // during the run is answered by it but does not turn it into an asked check.
  start.context = speed_check_context(now, ask.has_value());
  start.band_mhz = link_record().band_mhz;
  speed_job.emplace(Job<probe::content::ContentTest, SpeedStart>{std::move(answer), now, std::move(start),
                                                                  std::move(progress)});
}

// ---- the answer ----

void Daemon::take_speed_answer(double now) {
  // Idle and Waiting leave without changing anything, so this can be called on each tick. No time
  // limit is set for the job here.
  auto polled = poll(speed_job, now, job_limit::none, OnClosed::fail);
  if (std::holds_alternative<Idle>(polled) || std::holds_alternative<Waiting>(polled)) return;

  // 1. The window of the check; the confirmation it owes.
  if (speed_check_started) {
    // Recorded before the outcome is judged, so failed and discarded runs leave a window too. A
    // check started at 1000 and answered at 1020 gets 1000 to 1023.
    check_windows.push_back({*speed_check_started, now + window_tail_s});
    speed_check_started.reset();
  }
  // Read and cleared in one step: the next check to end uses up the confirmation, even if it fails
  // or is discarded.
  const std::optional<std::string> confirming_on = std::exchange(confirm_on, std::nullopt);

  if (std::holds_alternative<Closed<SpeedStart>>(polled)) {
    // The worker ended without an answer: a failed check with no record and no figures.
    answer_ask(live::CheckResult::failed, now);
    speed_check_failed(std::nullopt, now);
    return;
  }
  if (!std::holds_alternative<Answered<probe::content::ContentTest, SpeedStart>>(polled)) return;
  auto& answered = std::get<Answered<probe::content::ContentTest, SpeedStart>>(polled);
  probe::content::ContentTest& result = answered.answer;
  SpeedStart start = std::move(answered.context);
  // The first test is needed because two empty optionals compare equal: a run without a network
  // would otherwise pass for a confirmation when none was owed.
  const bool confirms = confirming_on && start.network == confirming_on;

  // 2. The network changed during the run.
  const std::optional<wire::Network> network = network_record();
  const std::optional<std::string> fingerprint = network ? std::optional(network->fingerprint) : std::nullopt;
  // A pending identity candidate discards the run even while the fingerprint still matches. A
  // discard is not a failure, so it arranges no retry.
  if (fingerprint != start.network || identity_candidate) {
    logger()->info("content check discarded: the network changed during the run");
    answer_ask(live::CheckResult::discarded, now);
    return;
  }

  // 3. The band changed during the run: the check then belongs to neither band.
  const std::optional<std::uint32_t> band_now = link_record().band_mhz;
  // The two frequencies are compared by band: 5180 and 5745 MHz are the same one. The time of the
  // last change also catches a switch away and back, which the readings at the two ends would
  // miss.
  bool band_changed = start.band_mhz && band_now && band_of(*start.band_mhz) != band_of(*band_now);
  if (const std::optional<double> changed = last_band_change(now);
      changed && whole_seconds_floor(*changed) >= whole_seconds_floor(answered.started)) {
    band_changed = true;
  }

  // 4. The VPN changed during the run.
  if (tunnel_in_use() != start.tunnel) {
    logger()->info("content check discarded: the VPN changed during the run");
    answer_ask(live::CheckResult::discarded, now);
    return;
  }

  // 5.–6. The ask, the public address.
  answer_ask(result.ok ? live::CheckResult::ok : live::CheckResult::failed, now);
  // A failed check can still bring a trace. It has to be kept before the record is built, because
  // vpn_identity reads public_addr.
  if (result.trace && network && !identity_candidate &&
      (!public_addr || public_addr->identity != network->fingerprint || !(public_addr->addr == *result.trace))) {
    logger()->info("public address: {}", result.trace->ip);
    public_addr = PublicAddrRecord{network->fingerprint, *result.trace};
  }

  // 7.–8. The record, on the network as it stands now (with the public address just learned).
  if (const std::optional<wire::Network> current = network_record()) {
    TestRecord record;
    record.kind = "content";
    record.ts = whole_seconds_floor(answered.started);
    record.engine = result.engine;
    record.bytes = result.bytes;
    record.ok = result.ok;
    record.network = *current;
    record.vpn = vpn_identity();
    // With the band left empty, the record claims neither of the two bands it ran on.
    if (!band_changed) record.band_mhz = start.band_mhz;
    record.quiet_s = start.context.quiet_s;
    record.awake_s = start.context.awake_s;
    record.asked = start.context.asked;
    record.failure = result.failure;
    if (result.ok) {
      record.down_mbps = result.down_mbps;
      record.up_mbps = result.up_mbps;
      // The samples reach back to 60 s before the start, with 1 s to spare: started at 1000 and
      // answered at 1020, the span is 1020 - 940 + 1 = 81 s. The lower bound of 1 covers a clock
      // set back during the run.
      const double span = std::max((now - (answered.started - idle_window_s)) + 1.0, 1.0);
      const probe::content::WindowPings pings =
          probe::content::window_pings(internet_samples(span, now), result.started, result.finished);
      last_window = WindowFigures{network->fingerprint, pings};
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
    // A store error is logged and the steps below still run. Failed checks are stored as well,
    // with their failure but without speeds.
    if (auto stored = store.put_test(record); !stored) {
      logger()->error("store: put_test: {}", stored.error().text());
    } else if (result.ok) {
      logger()->info("content check{}: down {} up {} Mbps, {} bytes", confirms ? " (confirming a low one)" : "",
                     log::optional_text(result.down_mbps), log::optional_text(result.up_mbps), result.bytes);
    }
  }

  // This follows the storing so that the new check can be part of the history read here. Asked and
  // confirming checks set off no confirmation, which keeps confirmations from following one
  // another without end.
  if (result.ok && network) {
    if (!start.context.asked && !confirms) confirm_if_low(result, answered.started, network->fingerprint, now);
    refresh_load_floor(now);
    retry_pending = false;
  } else if (!result.ok) {
    speed_check_failed(result.failure, now);
  }
  // Moved last, because the steps above still read the result.
  last_result = std::move(result);
}

// The first failure arms one retry: failed at 1000, tried again from 1300. A second in a row
// clears the flag without setting a time, and so does a success, after which a new failure earns a
// retry again.
void Daemon::speed_check_failed(const std::optional<std::string>& failure, double now) {
  const std::string word = failure.value_or("unknown");
  if (retry_pending) {
    logger()->warn("content check failed again ({}); next at the regular interval", word);
    retry_pending = false;
    return;
  }
  retry_pending = true;
  next_content_due = now + retry_after_s;
  logger()->warn("content check failed ({}); one retry in {:.0f} s", word, retry_after_s);
}

// ---- low results ----

std::optional<double> Daemon::low_reference(double started, double now) {
  // The yardstick for a result is the history without that result, which would otherwise pull down
  // its own reference. The score's figure is preferred, and the lower median of the downloads
  // stands in when there is none.
  const std::optional<wire::Network> network = network_record();
  if (!network) return std::nullopt;
  auto history = speed_history(network->fingerprint, vpn_identity(), now);
  if (!history) return std::nullopt;
  std::vector<score::SpeedCheck> earlier;
  for (const score::SpeedCheck& check : *history) {
    // Stored times are whole seconds, so a check started at 1000.7 is found again as 1000 only
    // after both sides are floored.
    if (whole_seconds_floor(check.at) != whole_seconds_floor(started)) earlier.push_back(check);
  }
  if (earlier.empty()) return std::nullopt;
  const score::SpeedReading reading =
      score::speed_from_history(earlier, now, last_band_change(now), link_record().band_mhz);
  if (reading.down_mbps) return reading.down_mbps;
  std::vector<double> downs;
  for (const score::SpeedCheck& check : earlier) downs.push_back(check.down_mbps);
  return lower_median(std::move(downs));
}

// Without a download figure or a reference above zero the check is not low, so the first one on a
// network has nothing to fall short of.
bool Daemon::is_low_check(const probe::content::ContentTest& result, double started, double now) {
  if (!result.down_mbps) return false;
  const std::optional<double> reference = low_reference(started, now);
  return reference && *reference > 0.0 && *result.down_mbps < low_share * *reference;
}

// The counterpart of is_low_check: this result is normal, but the Speed figure is still low. With
// a reference of 100, Speed 40 and a result of 90 give the pair 40 and 100; a result of 50 gives
// nothing.
std::optional<std::pair<double, double>> Daemon::speed_rests_on_low(const probe::content::ContentTest& result,
                                                                    double now) {
  if (!result.down_mbps) return std::nullopt;
  const std::optional<score::SpeedReading> figure = speed_figure(now);
  if (!figure || !figure->down_mbps) return std::nullopt;
  const double speed = *figure->down_mbps;
  std::optional<double> reference = figure->usual_down_mbps;
  if (!reference) {
    const std::optional<wire::Network> network = network_record();
    auto history = network ? speed_history(network->fingerprint, vpn_identity(), now)
                           : store::Result<std::vector<score::SpeedCheck>>{};
    if (!history) return std::nullopt;
    std::vector<double> downs;
    for (const score::SpeedCheck& check : *history) downs.push_back(check.down_mbps);
    reference = lower_median(std::move(downs));
  }
  // Written as a negated comparison so that a NaN reference leaves here too.
  if (!reference || !(*reference > 0.0)) return std::nullopt;
  const double line = *reference;
  if (speed < low_share * line && *result.down_mbps >= low_share * line) return std::pair{speed, line};
  return std::nullopt;
}

void Daemon::confirm_if_low(const probe::content::ContentTest& result, double started, const std::string& network,
                            double now) {
  bool confirm = false;
  if (is_low_check(result, started, now)) {
    logger()->info("content check read {:.0f} Mbps, under {:.0f} % of this network's {:.0f}: checking again in {:.0f} min",
                   result.down_mbps.value_or(0.0), low_share * 100.0, low_reference(started, now).value_or(0.0),
                   confirm_after_s / 60.0);
    confirm = true;
  } else if (const std::optional<std::pair<double, double>> resting = speed_rests_on_low(result, now)) {
    logger()->info(
        "content check read {:.0f} Mbps, normal again, but Speed still rests on earlier low ones ({:.0f} of this "
        "network's {:.0f}): checking again in {:.0f} min",
        result.down_mbps.value_or(0.0), resting->first, resting->second, confirm_after_s / 60.0);
    confirm = true;
  }
  if (!confirm) return;
  confirm_on = network;
  const double at = now + confirm_after_s;
  // An earlier time is kept: a check already due in 300 s stays there, while one due in 900 s is
  // brought forward to 600.
  if (!next_content_due || *next_content_due > at) next_content_due = at;
}

// ---- the path cost ----

bool Daemon::is_metered(double now, bool force) {
  // The platform's answer is kept for 60 s for one interface, gateway and kind; a change of route,
  // a clock set back or force asks again.
  if (!route) return false;
  const bool stale = !metered_kept || metered_kept->iface != route->iface || metered_kept->gateway != route->gateway ||
                     metered_kept->kind != route->kind || now - metered_kept->at >= metered_kept_s ||
                     now < metered_kept->at;
  if (force || stale) metered_kept = MeteredKept{route->iface, route->gateway, route->kind, now, deps.machine->metered()};
  // Anything but a clear yes falls through to the kind of network, so a tether counts as metered
  // whatever the platform says.
  if (metered_kept->answer == platform::Metered::yes) return true;
  const std::optional<wire::Network> network = network_record();
  return network && network->kind == wire::NetworkKind::tether;
}

// ---- what live.json shows ----

void Daemon::speed_check_live(live::LiveContent& content, StateWord state) const {
  content.running = speed_check_running();
  if (last_result) content.last_failure = last_result->failure;
  const std::optional<wire::Network> network = network_record();
  // Pings measured on another network are held back until a check succeeds on this one or the
  // daemon returns to the old one.
  if (last_window && network && last_window->network == network->fingerprint) {
    content.last_ping_idle_ms = last_window->pings.idle_rtt;
    content.last_ping_loaded_ms = last_window->pings.loaded_rtt;
  }
  content.waiting_since = deferred_since;
  content.boost_at = next_content_due;
  if (speed_job) {
    content.running_since = speed_check_started;
    // The counter is capped at the last known phase, so a larger value cannot index past the phase
    // words. A job without a counter shows phase 0.
    const std::uint8_t at = speed_job->progress ? speed_job->progress->load() : 0;
    content.phase = static_cast<live::CheckPhase>(std::min<std::size_t>(at, live::check_phase_words.words.size() - 1));
  }
  content.asked = ask;
  // Only an ask that is still waiting gets a reason, and the first match wins: paused during an
  // outage reads as paused.
  if (ask && !speed_job) {
    if (paused) {
      content.waiting_for = live::CheckWait::paused;
    } else if (legs.local.outage() || legs.far.outage()) {
      content.waiting_for = live::CheckWait::outage;
    } else if (state == StateWord::no_route) {
      content.waiting_for = live::CheckWait::no_network;
    } else {
      content.waiting_for = deferred_since ? live::CheckWait::settling : live::CheckWait::starting;
    }
  }
  if (ask_answer) content.outcome = live::LiveCheckOutcome{ask_answer->asked, ask_answer->at, ask_answer->word};
}

}  // namespace tolvaran::agent
