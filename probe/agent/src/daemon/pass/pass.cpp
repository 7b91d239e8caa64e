// The pass every 2 s: the 30 s figures and scores, the own-traffic level, the index, the blocked
// reasons, the tray snapshot published to the status item, its words, and `live.json`.
//
// The pass holds one lock at a time: each series' lock only while its samples are copied, the
// snapshot's lock only while the snapshot is replaced or copied.
#include <algorithm>
#include <cmath>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/tray/verdict.hpp"
#include "tolvaran/agent/tray/view.hpp"
#include "tolvaran/core/platform/vpn_sighting.hpp"
#include "tolvaran/core/probe/content.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/model/load.hpp"
#include "tolvaran/model/merged.hpp"

namespace tolvaran::agent {
namespace {

// Gathers one reading of the daemon's state every two seconds and passes it through a fixed chain
// of steps that fill a live file and a few working figures. From these it builds the tray
// snapshot, publishes it, and derives the tray words, the written file and the notices from the
// published copy, so that they agree. The order of steps matters: the own-traffic level is judged
// before it is copied into the file, the link record is read before the speed score, and the lag
// and speed figures come before the index. Store figures that cost a query are cached by data
// generation and age.
constexpr double pass_period = 2.0;
constexpr double stats_window_s = 30.0;
constexpr double load_window_s = 300.0;
constexpr double short_load_window_s = 60.0;
constexpr double minute_fresh_s = 90.0;
constexpr std::uint64_t paired_minimum = 10;
constexpr std::uint64_t pressure_minimum = 10;
constexpr double own_window_s = 12.0;
constexpr double no_line_busy_mbps = 5.0;
constexpr double context_cap_s = 3600.0;

constexpr std::string_view permission_sentence = "Needs permission to see your router";

// A reason shown for a refusal: one for lack of permission always, any other only while some
// probe of `answering` has replied since the refusal began.
std::optional<std::string> shown_reason(const std::optional<probe::Blocked>& blocked,
                                        std::span<const probe::SeriesRef* const> answering) {
  if (!blocked) return std::nullopt;
  if (blocked->error.for_permission()) return blocked->error.text;
  // A slot may have no series, and such a slot proves nothing. A reply after the refusal began
  // shows that this computer can still send elsewhere, so the refusal belongs to this leg.
  for (const probe::SeriesRef* series : answering) {
    if (*series && (*series)->replied_after(blocked->since)) return blocked->error.text;
  }
  return std::nullopt;
}

// The product name the tooltip carries; the brand pack is fixed for the life of the process.
const std::string& brand_name() {
  static const std::string name = config::brand_pack().name;
  return name;
}

}  // namespace

// Only slots seated on the bench count, so probes on trial or set aside do not move the merged
// figures. With none seated the list is empty.
std::vector<std::vector<Sample>> Daemon::internet_samples(double window, double now) const {
  const std::vector<std::string> seated = probes_.bench().active_keys();
  std::vector<std::vector<Sample>> out;
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    if (std::ranges::find(seated, slot.key()) == seated.end()) continue;
    out.push_back(slot_samples(slot.series, window, now));
  }
  return out;
}

std::int64_t PassCaches::queue_len(store::Store& store, double now) {
  const std::int64_t generation = store.data_generation();
  // The cached figure holds while the store's data is unchanged, it is younger than cache_s and
  // the clock has not gone back past it.
  if (queue_ && queue_->generation == generation && now - queue_->at < cache_s && now >= queue_->at) {
    return queue_->value;
  }
  auto len = store.queue_len();
  // A failed read is kept as 0 for as long as the cache holds, so a failing store is not asked on
  // every pass.
  queue_ = StoreFigure<std::int64_t>{generation, now, len ? *len : 0};
  return queue_->value;
}

std::optional<double> PassCaches::reliability(store::Store& store, double now) {
  const std::int64_t generation = store.data_generation();
  if (reliability_ && reliability_->generation == generation && now - reliability_->at < cache_s &&
      now >= reliability_->at) {
    return reliability_->value;
  }
  auto figure = store.reliability(now);
  // No score is cached too, whether the store failed or had none to give.
  reliability_ = StoreFigure<std::optional<double>>{generation, now, figure ? figure->score : std::nullopt};
  return reliability_->value;
}

std::optional<double> PassCaches::last_band_change(store::Store& store, double now) {
  BandChangeCache& cache = *band_change_;
  // The lock is held through the store read, so a second caller waits and then finds the fresh
  // answer instead of asking again.
  std::lock_guard hold(cache.lock);
  const std::int64_t generation = store.data_generation();
  const double age = now - cache.filled_at;
  // A cached change later than now is dropped as well: with an answer of 1000 and now at 990, the
  // store is asked again for changes up to 990.
  if (cache.filled && cache.generation == generation && age >= 0.0 && age < cache_s &&
      !(cache.answer && *cache.answer > now)) {
    return cache.answer;
  }
  std::optional<double> answer;
  if (auto got = store.last_event_ts(EventKind::band_change, now)) {
    answer = *got;
  } else {
    daemon_log()->debug("store: last band change: {}", got.error().text());
  }
  // A failed read is marked as filled with no answer, so it is not tried again until the cache
  // runs out.
  cache.filled = true;
  cache.generation = generation;
  cache.filled_at = now;
  cache.answer = answer;
  return answer;
}

void PassCaches::own_level_is(std::optional<live::LiveOwnTraffic> level, double now) {
  if (level && level->level == score::OwnLevel::most) {
    // The start of a run of "most" is carried from level to level. A level of busy or quiet, or
    // none, breaks the run, and the next "most" starts at now.
    level->most_since = own_level_ && own_level_->most_since ? own_level_->most_since : now;
  }
  own_level_ = std::move(level);
}

void PassCaches::shift_wall(const WallShift& shift) {
  if (queue_) shift(queue_->at);
  if (reliability_) shift(reliability_->at);
  // This lock is needed because the band change cache can be read by callers outside the pass; the
  // other two caches have none.
  std::lock_guard hold(band_change_->lock);
  shift(band_change_->filled_at);
}

std::optional<double> Daemon::last_band_change(double now) { return pass_caches_.last_band_change(store_, now); }

Daemon::SpeedCheckContext Daemon::speed_check_context(double now, bool asked) const {
  auto seconds = [&](double since) {
    // Clamped before the cast: a start in the future gives 0 and not a negative number, and
    // anything beyond an hour gives 3600.
    return static_cast<std::uint32_t>(std::clamp(now - since, 0.0, context_cap_s));
  };
  SpeedCheckContext context;
  context.asked = asked;
  const OwnTrafficWatch& traffic = minute_rows_.traffic();
  // Quiet time starts at the later of the last busy reading and the first reading, so time before
  // counters were read is not claimed as quiet. With no reading yet it stays unset.
  if (traffic.first_counter_at) context.quiet_s = seconds(std::max(traffic.busy_since, *traffic.first_counter_at));
  if (const std::optional<double> first = schedule_.first_tick_at()) {
    // Counted from the later of the first tick and the latest resumption of watching, so time
    // asleep or away is left out.
    context.awake_s = seconds(std::max(*first, away_.watching_since().value_or(*first)));
  }
  return context;
}

void Daemon::two_second_pass(double now) {
  // Returns at once unless the period has passed.
  if (!schedule_.take(&Cadences::two_second, now, pass_period)) return;

  PassReading reading;
  reading.now = now;
  reading.network = network_record();
  reading.file = live::LiveFile::start(now);
  own_traffic_level(reading);
  window_figures(reading);
  surroundings(reading);
  speed_reading(reading);
  index_and_reasons(reading);
  spark_and_events(reading);

  tray_->publish(tray_snapshot(reading));
  // The words come from the copy the tray will read.
  const tray::TraySnapshot published = tray_->snapshot();
  reading.file.tray = live_tray(published);
  reading.file.notifications = notices_.newest_titles();
  live::write(state_dir_, reading.file);
  // The file is moved away here, so it must be written first, and nothing after this line may read
  // it.
  pass_caches_.wrote(std::move(reading.file));

  notice_pass(now, published);
}

// 1. The own-traffic level, from the 12 s rates. Without a line from a recent speed check each
// direction is busy from 5 Mbps and never "most".
void Daemon::own_traffic_level(const PassReading& r) {
  const OwnTrafficWatch& traffic = minute_rows_.traffic();
  // There is no link rate while a speed check runs or until the window is long enough. Clearing
  // the level also ends a run of "most".
  if (!traffic.link_rate || schedule_.paused()) {
    pass_caches_.own_level_is(std::nullopt, r.now);
    return;
  }
  const double now = r.now;
  live::LiveOwnTraffic level;
  level.window_s = own_window_s;
  level.down_mbps = traffic.link_rate->first;
  level.up_mbps = traffic.link_rate->second;
  if (r.network) {
    // The line: the newest check of this network and VPN identity that still counts.
    const std::optional<double> band_changed = last_band_change(now);
    const std::optional<std::uint32_t> band = link_record().band_mhz;
    for (const score::SpeedCheck& check : speed_checks_here(now)) {
      // The first check that counts is taken and the rest are ignored, so the line depends on the
      // newest coming first.
      if (!score::speed_check_counts(check, now, band_changed, band)) continue;
      level.line_down_mbps = check.down_mbps;
      level.line_up_mbps = check.up_mbps;
      level.line_at = check.at;
      break;
    }
  }
  const double most_share = verdict::rules().own_traffic.most_share;
  auto judge = [&](double own, std::optional<double> line, std::optional<double>& share) {
    // A tenth of the line, but at least 1 Mbps: a line of 100 Mbps is busy from 10, and one of 4
    // Mbps from 1 and not from 0.4.
    const double threshold = line && *line > 0.0 ? std::max(*line * 0.1, 1.0) : no_line_busy_mbps;
    if (line && *line > 0.0) share = own / *line;
    // The share is tested as well because on a very slow line the 1 Mbps floor can lie above the
    // whole line; own traffic that fills it is still busy.
    return own >= threshold || (share && *share >= most_share);
  };
  level.down_busy = judge(level.down_mbps, level.line_down_mbps, level.down_share);
  level.up_busy = judge(level.up_mbps, level.line_up_mbps, level.up_share);
  // One direction is enough: a full upload makes the level "most" even when the download is idle.
  const bool most =
      (level.down_share && *level.down_share >= most_share) || (level.up_share && *level.up_share >= most_share);
  level.level = most                                ? score::OwnLevel::most
                : (level.down_busy || level.up_busy) ? score::OwnLevel::busy
                                                     : score::OwnLevel::quiet;
  pass_caches_.own_level_is(std::move(level), now);
}

// 2. The statistics of the last 30 s.
void Daemon::window_figures(PassReading& r) {
  const double now = r.now;
  live::LiveFile& file = r.file;
  file.local = probes_.router_series() ? probes_.router_series()->stats(stats_window_s, now) : Stats{};
  file.internet = merged::merged_stats(internet_samples(stats_window_s, now));
  if (edge_leg_usable() && !probes_.edge_slots().empty()) {
    std::vector<std::vector<Sample>> lists;
    for (const InstrumentSlot& slot : probes_.edge_slots()) lists.push_back(slot_samples(slot.series, stats_window_s, now));
    const Stats edge = merged::merged_stats(lists);
    // The edge stays unset when it has no samples, so the legs below are never split at an edge
    // that did not answer.
    if (edge.count > 0) file.edge = edge;
  }
  if (probes_.paired_probe()) {
    // With a paired probe the far leg is measured from pairs, given enough of them
    // (paired_minimum); otherwise it is derived from the two separate sets of statistics.
    file.wan = score::paired_leg(slot_samples(probes_.pair_series(), stats_window_s, now), paired_minimum);
  } else {
    file.wan = score::wan_from(file.internet, file.local);
  }
  if (file.edge) {
    // The way is split in two at the edge: router to edge is the provider's part, and edge to the
    // internet targets is what lies beyond.
    file.edge_legs = live::LiveEdgeLegs{score::wan_from(*file.edge, file.local), score::wan_from(file.internet, *file.edge)};
  }
  if (file.internet.count > 0) file.lag = score::lag_ms(file.internet);
  {
    const std::optional<MinuteFigures>& minute_internet = minute_rows_.internet();
    // Minute figures dated after now, as when the clock was set back, are not fresh, nor are those
    // older than 90 s.
    const bool minute_fresh =
        minute_internet && minute_internet->at <= now && now - minute_internet->at <= minute_fresh_s;
    // The score prefers the last full minute to the 30 s window, because more samples make it
    // steadier. The window length is recorded with the figures, 60 or 30, to show which was used.
    live::ScoredFrom from{minute_fresh ? 60.0 : stats_window_s, minute_fresh ? minute_internet->internet : file.internet};
    if (from.internet.count > 0) {
      if (auto scored = score::lag_ms(from.internet)) {
        file.scored_lag = scored;
        file.scored_from = std::move(from);
      }
    }
  }
  // Scored from scored_lag and not from lag, so the score and the 30 s lag shown beside it can
  // differ.
  if (file.scored_lag) file.responsiveness = score::responsiveness(*file.scored_lag);
  file.lag_band = score::lag_band(file.internet);
  if (const auto icmp = slot_samples(probes_.first_icmp_series(), stats_window_s, now); !icmp.empty()) {
    file.lag_icmp = score::lag_ms(Series::stats(icmp));
  }
  {
    const load::Bufferbloat long_reading = pass_caches_.long_load().update(internet_samples(load_window_s, now));
    const load::Bufferbloat short_reading = pass_caches_.short_load().update(internet_samples(short_load_window_s, now));
    file.inflation = long_reading.ratio;
    // Pressure sets the last minute under load against the idle level of five minutes. During a
    // long download the short window may hold no idle samples, so idle has to come from the long
    // one. Each side needs ten samples, or no pressure is given.
    if (short_reading.loaded_count >= pressure_minimum && long_reading.idle_count >= pressure_minimum) {
      file.pressure = score::pressure(std::nullopt, short_reading.loaded_p50, long_reading.idle_p50);
    }
  }
  if (r.network) {
    // The fingerprint is passed so that pair minutes can be told apart by network; without a
    // network there is no local loss figure.
    file.local_loss = score::local_loss(minute_rows_.recent_pair_minutes(), std::string_view(r.network->fingerprint), now);
  }
  for (const bench::InstrumentView& view : probes_.bench().snapshot(probes_.bench_stats(now), now)) {
    file.instruments.push_back(live::LiveInstrument::of(view));
  }
  for (const InstrumentSlot& slot : probes_.internet_slots()) {
    // Observed probes are reported under their own keys.
    if (slot.instrument.observed && slot.series) file.observed[slot.key()] = slot.series->stats(stats_window_s, now);
  }
}

// 3. State and surroundings.
void Daemon::surroundings(PassReading& r) {
  live::LiveFile& file = r.file;
  r.state = leg_state_word();
  file.state = r.state;
  file.paused = schedule_.paused();
  if (probes_.route()) {
    live::LiveRoute lr;
    lr.iface = probes_.route()->iface;
    lr.kind = probes_.route()->kind;
    if (probes_.route()->gateway) lr.gateway = probes_.route()->gateway->text();
    if (r.network) {
      lr.fingerprint = r.network->fingerprint;
      lr.network_kind = r.network->kind;
    }
    file.route = std::move(lr);
  }
  // The VPN's start is the time from which the route follower has seen it, not that of the
  // journal's row, which the store may have refused.
  if (const auto& sighting = follow_.sighting()) {
    file.vpn = live::LiveVpn{sighting->wire(static_cast<std::int64_t>(follow_.since())), {}, {}};
    vpn_exit_.fill(*file.vpn);
  }
  // Both are needed: a verdict with no time of checking is not reported.
  if (const ReachCheck& reach = path_.reach(); reach.verdict && reach.checked_ts) {
    file.reach = live::LiveReach{*reach.verdict, reach.captive, *reach.checked_ts};
  }
  for (const BlockedProbe& b : blocked_probes(probes_)) file.blocked.push_back({b.key, b.description, b.refusal, b.since});
  const OwnTrafficWatch& traffic = minute_rows_.traffic();
  file.rates = {traffic.rates.rx_bps, traffic.rates.tx_bps};
  file.packet_rates = {traffic.rates.rx_pps, traffic.rates.tx_pps};
  // Read back from the cache and not from the judging step, since the cache adds the start of a
  // run of "most".
  file.own_traffic = pass_caches_.own_level();
  file.loaded = traffic.loaded;
  file.link = link_record();
  file.probe_config_version = probes_.plan().version;
  file.update = updates_.notice();
  const daemon_meta::NoticeSettings& switches = notices_.switches();
  file.notices = live::NoticeSwitches{switches.outages, switches.wifi, switches.quality};
  file.upload.enrolled = enrolled();
  file.upload.device_id = enrolment_.device_id();
  file.upload.sink = enrolment_.sink_url();
  file.upload.queue_len = pass_caches_.queue_len(store_, r.now);
  uploads_.live(file.upload);
  // The removal is reported only once the device is no longer enrolled.
  if (!enrolled()) file.upload.removed = leaving_.removal();
}

// 4. Reliability, and the speed figure of this network.
void Daemon::speed_reading(PassReading& r) {
  const double now = r.now;
  live::LiveFile& file = r.file;
  r.reliability = pass_caches_.reliability(store_, now);
  if (r.network) {
    const std::vector<score::SpeedCheck> checks = speed_checks_here(now);
    const std::optional<double> band_changed = last_band_change(now);
    const std::optional<std::uint32_t> band = file.link.band_mhz;
    r.speed = score::speed_from_history(checks, now, band_changed, band);
    for (const score::SpeedCheck& check : checks) {
      // The time shown with the speed is that of the first check that counts, which may be older
      // than the newest check.
      if (score::speed_check_counts(check, now, band_changed, band)) {
        r.speed_at = check.at;
        break;
      }
    }
    if (!checks.empty()) {
      // The last_ fields describe the newest check even if it no longer counts, for instance after
      // a change of band. The score below may therefore rest on others.
      file.content.last_ts = static_cast<std::int64_t>(checks.front().at);
      file.content.last_down_mbps = checks.front().down_mbps;
      file.content.last_up_mbps = checks.front().up_mbps;
    }
    file.content.score = r.speed.score;
    file.content.samples = r.speed.checks;
    file.content.scored = r.speed.counts_for_the_index;
    if (r.speed.score) file.content.score_at = r.speed_at;
    file.content.baseline_down_mbps = r.speed.usual_down_mbps;
  }
  speed_check_live(file.content, r.state);
}

// 5. The index, tested in this order; 6. the blocked reasons.
void Daemon::index_and_reasons(PassReading& r) const {
  const live::LiveFile& file = r.file;
  const StateWord state = r.state;
  // No index while paused, without a route, without a sample on either leg, with either leg
  // blocked, behind a captive portal, or in a state that is not scored. The figures would then
  // describe the obstacle and not the network.
  const bool indexed = !schedule_.paused() && state != StateWord::no_route && (file.local.count > 0 || file.internet.count > 0) &&
                       !probes_.internet_blocked() && score::scored_now(state) && !probes_.router_blocked() && !path_.captive();
  if (indexed) {
    // A speed score that does not count towards the index is passed as absent and not as zero,
    // which would drag the index down.
    r.index = score::index(file.responsiveness, r.reliability,
                           r.speed.counts_for_the_index ? r.speed.score : std::optional<double>());
  }
  // When every send is refused the cause is this computer as a whole, so the router is not singled
  // out. Replies from internet or edge probes are what shows that the refusal is the router's
  // alone.
  if (!all_sends_refused(probes_) && probes_.router_probe()) {
    std::vector<const probe::SeriesRef*> answering;
    for (const InstrumentSlot& slot : probes_.internet_slots()) answering.push_back(&slot.series);
    for (const InstrumentSlot& slot : probes_.edge_slots()) answering.push_back(&slot.series);
    r.router_reason = shown_reason(probes_.router_probe()->control().blocked(), answering);
  }
  if (!probes_.router_blocked() && probes_.route() && probes_.route_usable()) {
    // Here the router and edge probes are the ones that must have replied, since the internet
    // probes are the blocked ones.
    std::vector<const probe::SeriesRef*> answering{&probes_.router_series()};
    for (const InstrumentSlot& slot : probes_.edge_slots()) answering.push_back(&slot.series);
    r.internet_reason = shown_reason(probes_.internet_blocked(), answering);
  }
}

// 7. The spark and the events of its window.
void Daemon::spark_and_events(PassReading& r) {
  const auto& spark_spec = verdict::rules().sparkline;
  // At least one minute a bucket, which also keeps the division below from dividing by zero.
  const std::int64_t bucket_s = std::max<std::int64_t>(spark_spec.minutes_per_bucket, 1) * 60;
  const std::int64_t minute_now = static_cast<std::int64_t>(std::floor(r.now / 60.0)) * 60;
  // The window ends at the start of the current minute. With now at 1000007, minute_now is 999960;
  // ten buckets of 180 s start at 998160, and a trip at 998400 falls in bucket 240 / 180 = 1.
  const std::int64_t spark_from = minute_now - static_cast<std::int64_t>(spark_spec.buckets) * bucket_s;
  if (auto trips = store_.round_trips_since(spark_from); trips && !trips->empty() && spark_spec.buckets > 0) {
    // A bucket without a round trip stays null, so a gap is not taken for 0 ms. With no trips at
    // all the spark stays empty.
    r.spark.assign(spark_spec.buckets, std::nullopt);
    for (const store::RoundTrip& trip : *trips) {
      if (!trip.internet_p50 || trip.ts < spark_from) continue;
      const auto i = static_cast<std::size_t>((trip.ts - spark_from) / bucket_s);
      // Rows from the current, unfinished minute fall past the last bucket and are dropped.
      if (i >= r.spark.size()) continue;
      // The worst minute stands for the bucket, so a short spike is not averaged away.
      r.spark[i] = r.spark[i] ? std::max(*r.spark[i], *trip.internet_p50) : *trip.internet_p50;
    }
  }
  // Events cover the same span as the spark and are counted even when the spark is empty.
  if (auto events = store_.events(100, static_cast<double>(minute_now - spark_from), static_cast<double>(minute_now))) {
    for (const store::Event& e : *events) {
      if (e.kind == EventKind::outage) ++r.outages;
      else if (e.kind == EventKind::disruption) ++r.drops;
      else continue;
      const auto at = static_cast<double>(e.ts);
      r.last_event_at = r.last_event_at ? std::max(*r.last_event_at, at) : at;
    }
  }
}

// 8. The snapshot for the status item, published whole.
tray::TraySnapshot Daemon::tray_snapshot(PassReading& r) {
  const live::LiveFile& file = r.file;
  tray::TraySnapshot snap;
  snap.at = r.now;
  snap.state = r.state;
  snap.index = r.index;
  if (r.index) snap.band = score::band_of(static_cast<double>(*r.index));
  snap.has_reading = file.local.count > 0 || file.internet.count > 0;
  snap.near_ms = file.local.p50;
  snap.far_ms = file.wan.p50;
  snap.round_trip_ms = file.internet.p50;
  snap.near_p95_ms = file.local.p95;
  snap.far_p95_ms = file.wan.p95;
  if (file.edge_legs) {
    snap.isp_ms = file.edge_legs->isp.p50;
    snap.isp_p95_ms = file.edge_legs->isp.p95;
    // Once the edge splits the way, far means only what lies beyond it, and the whole-way figures
    // set above are replaced.
    snap.far_ms = file.edge_legs->beyond.p50;
    snap.far_p95_ms = file.edge_legs->beyond.p95;
  }
  snap.wifi = probes_.route() && probes_.route()->kind == platform::IfaceKind::wifi;
  snap.tether = r.network && r.network->kind == wire::NetworkKind::tether;
  snap.through_vpn = follow_.sighting().has_value();
  snap.router_unprobed = !schedule_.paused() && probes_.router_unprobed();
  if (file.vpn) snap.vpn = tray::VpnPath{file.vpn->sighting.iface, file.vpn->sighting.via.size(), file.vpn->sighting.probed};
  snap.loss = file.internet.loss;
  snap.local_loss = file.local_loss;
  for (const Leg* leg : {&path_.legs().local, &path_.legs().far}) {
    if (leg->outage() && leg->event.pending_since) {
      // With both legs in outage the earlier start is shown.
      snap.outage_since = snap.outage_since ? std::min(*snap.outage_since, *leg->event.pending_since)
                                            : *leg->event.pending_since;
    }
  }
  if (const LookupWatch& lookups = path_.lookups(); lookups.failing()) {
    // The start is given only once the failure has been reported; until then the cause may be set
    // without it.
    if (lookups.fail_watch.reported) snap.lookups_failing_since = lookups.fail_watch.reported_since;
    if (lookups.finding) snap.lookups_cause = lookups.finding;
  }
  if (const std::optional<OpenEvent>& part = events_.part()) snap.part_unreachable_since = part->opened;
  if (path_.captive()) snap.captive_since = path_.reach().captive_since;
  // An unknown time zone falls back to UTC.
  snap.tz_offset_s = deps_.machine->tz_offset_s().value_or(0);
  // Moved out of the reading, so r.spark must not be used after this.
  snap.spark = std::move(r.spark);
  if (file.internet.count > 0) snap.lag = score::lag_parts(file.internet);
  snap.outages = r.outages;
  snap.drops = r.drops;
  snap.last_event_at = r.last_event_at;
  snap.speed = tray::SpeedReading{r.speed.down_mbps, r.speed.up_mbps, r.speed_at, r.speed.usual_down_mbps,
                                  r.speed.score,     r.speed.checks,  r.speed.counts_for_the_index};
  snap.responsiveness = file.responsiveness;
  snap.reliability = r.reliability;
  snap.checking = speed_check_running();
  snap.checks_paused = minute_rows_.metered();
  if (snap.wifi && file.link.band_mhz) {
    const std::uint32_t mhz = *file.link.band_mhz;
    // Told apart by frequency: 2437 MHz gives 2.4, 5180 gives 5, and 5955 is the first that gives
    // 6.
    snap.wifi_band = mhz < 4900 ? "2.4 GHz" : mhz < 5955 ? "5 GHz" : "6 GHz";
  }
  // A clear state is left unset, so the tray sees pressure only when there is some.
  if (file.pressure.state && *file.pressure.state != score::PressureState::clear) {
    snap.pressure = *file.pressure.state;
  }
  snap.own_traffic = file.own_traffic;
  snap.enrolled = file.upload.enrolled;
  snap.device_id = file.upload.device_id;
  snap.sink_url = file.upload.sink;
  snap.update_notice = file.update;
  snap.updated = updates_.tray_text(r.now);
  snap.paused = file.paused;
  snap.removal = leaving_.removal();
  snap.leaving = leave_in_flight();  // the snapshot is replaced whole: the flag set at the start of a leave stays
  snap.sink_unreachable = file.upload.unreachable;
  snap.router_blocked = r.router_reason;
  snap.internet_blocked = r.internet_reason;
  fill_sink_facts(snap, r.file.upload, r.now);
  return snap;
}

// 9. The words of the status item as live.json repeats them, from the snapshot the tray reads.
live::LiveTray live_tray(const tray::TraySnapshot& published) {
  live::LiveTray t;
  t.enrolled = published.enrolled;
  t.device_id = published.device_id;
  t.tenant = published.tenant;
  t.badge = published.badge;
  t.network_words = published.network_words;
  t.dashboard_url = published.dashboard_url;
  t.index = published.index;
  t.band = published.band;
  t.verdict = tray::verdict::short_sentence(published);
  // A blocked router puts the permission sentence in place of the long verdict, but a pause comes
  // first. The short verdict is not replaced.
  t.verdict_long = published.router_blocked && !published.paused ? std::string(permission_sentence)
                                                                  : tray::verdict::sentence(published);
  t.tooltip = tray::view(published, brand_name(), tray::ViewOptions{}).tooltip;
  t.paused = published.paused;
  t.sink_unreachable = published.sink_unreachable;
  t.outage_since = published.outage_since;
  t.lookups_failing_since = published.lookups_failing_since;
  t.lookups_cause = published.lookups_cause;
  t.part_unreachable_since = published.part_unreachable_since;
  t.captive_since = published.captive_since;
  // The list is a temporary that lives until the loop ends, so its texts can be moved out instead
  // of copied.
  for (auto& [kind, text] : tray::status_lines(published, true)) t.lines.push_back(std::move(text));
  t.router_blocked = published.router_blocked;
  t.internet_blocked = published.internet_blocked;
  t.router_unprobed = published.router_unprobed;
  t.updated = published.updated;
  return t;
}

}  // namespace tolvaran::agent
