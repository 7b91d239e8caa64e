// The tick: the order of its steps, their cadences, and the steps that are the tick's own (the
// tray's requests, pause and resume, the prune, the trim of the notices sent).
#include <fmt/format.h>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {
namespace {

constexpr double request_file_period = 2.0;

}  // namespace

void Daemon::tick(double now) {
  schedule_.tick_at(now);
  read_clocks(now);
  tray_requests(now);
  poll_leave_worker(now);
  leave_requests(now);
  connect_steps(now);
  update_request(now);
  pause_and_resume(now);
  watch_clock(now);
  watch_away(now);
  panel_request(now);
  panel_notices(now);
  if (!schedule_.paused()) network_block(now);
  outage_notices(now);
  trim_notices();
  two_second_pass(now);
  recent_points(now);
  minute_row(now);
  version_step(now);
  auto_update(now);
  prune(now);
  bench_step(now);
  upload_step(now);
}

void Daemon::network_block(double now) {
  follow_route(now);
  watch_vpn(now);
  open_vpn_event(now);  // a sighting whose event a pause or a gap closed is journalled again
  watch_tether(now);
  read_gateway_mac(now);
  refused_sends(now);
  legs_and_outages(now);
  failing_lookups(now);
  reach_checks(now);
  part_unreachable(now);
  own_traffic(now);
  wifi_link_watch(now);
  network_change(now);
  speed_check_step(now);
}

void Daemon::tray_requests(double now) {
  // One look under the block's lock: `reload` is cleared as it is taken, `quit` stays set. The
  // leave and update-now asks are taken by their own steps.
  const tray::TickRequests asked = tray_->take_tick();
  schedule_.pause_asked(asked.paused_until);
  // The tick goes on to its end; the run loop stops after it.
  if (asked.quit) run_flag_->store(false);
  if (enrolment_.reload_due(asked.reload, now)) reload_enrolment(now);
}

void Daemon::pause_and_resume(double now) {
  const TickSchedule::PauseTurn turn = schedule_.pause_turn(now);
  if (turn == TickSchedule::PauseTurn::none) return;
  if (turn == TickSchedule::PauseTurn::paused) {
    daemon_log()->info("paused: probes stopped");
    const double t = deps_.clock->wall();
    reset_legs(t, t);
    close_network_events(t);
    reset_link_watch(t);
    probes_.stop();
  } else {
    daemon_log()->info("resumed");
    probes_.restart(*probe_view(), RouteAsk::now());
  }
}

void Daemon::panel_notices(double now) { notices_.panel_file(state_dir_, store_, now); }

void Daemon::outage_notices(double now) { notices_.outage_step(path_.leg_notices(), current_outage(), schedule_.paused(), now); }

void Daemon::trim_notices() { notices_.trim(); }

void Daemon::notice_pass(double now, const tray::TraySnapshot& published) {
  NoticePassFacts facts;
  facts.paused = schedule_.paused();
  facts.outage = current_outage();
  facts.captive = path_.captive();
  facts.network = network_key();
  const std::optional<live::LiveOwnTraffic>& own_level = pass_caches_.own_level();
  const std::optional<live::LiveFile>& last_live = pass_caches_.last_live();
  facts.own_most = own_level && own_level->level == score::OwnLevel::most;
  facts.router_answers = last_live && last_live->local.p50.has_value();
  facts.internet_answers = last_live && last_live->internet.p50.has_value();
  notices_.pass(store_, facts, published, now);
}

void Daemon::prune(double now) { prune_.step(store_, {config_.history_days, config_.queue_days, enrolled()}, now); }

}  // namespace tolvaran::agent
