// The daemon's steps for the legs and the journal: the path watches' steps with the view through
// which they read the daemon, no route, VPN and hotspot events, the rows of the captive portal
// and of part of the internet unreachable, and closing every network event at once.
#include <algorithm>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/record/fingerprint.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/platform/vpn.hpp"

namespace tolvaran::agent {
namespace {

constexpr double no_route_after_s = 4.0;
constexpr std::string_view no_route_detail = "No network · this computer had no connection to a router";

}  // namespace

// ---- the path watches ----

class Daemon::PathSide final : public PathView {
 public:
  explicit PathSide(Daemon& d) : d_(d) {}

  store::Store& store() override { return d_.store_; }
  CheckRunner& checks() override { return *d_.deps_.checks; }
  const std::string& speed_test_host() const override { return d_.config_.speed_test_host; }
  const ProbeSet& probes() const override { return d_.probes_; }
  OpenEvents& events() override { return d_.events_; }
  double awake_now() const override { return d_.clocks_.awake_now(); }
  bool paused() const override { return d_.schedule_.paused(); }
  bool wifi_associated() const override { return d_.wifi_associated(); }
  bool watching_resumed(double now) const override { return d_.watching_resumed(now); }
  std::optional<double> watching_since() const override { return d_.away_.watching_since(); }
  std::optional<std::string> network() const override { return d_.network_.identity(); }
  void public_addr_read(const wire::PublicAddr& addr, double now) override { d_.take_public_addr(addr, now); }

 private:
  Daemon& d_;
};

void Daemon::refused_sends(double) {
  PathSide side(*this);
  path_.refused_sends(side);
}

void Daemon::legs_and_outages(double now) {
  PathSide side(*this);
  path_.legs_and_outages(side, now);
}

void Daemon::failing_lookups(double now) {
  PathSide side(*this);
  path_.failing_lookups(side, now);
}

void Daemon::reach_checks(double now) {
  PathSide side(*this);
  path_.reach_checks(side, now);
}

void Daemon::part_unreachable(double now) {
  PathSide side(*this);
  path_.part_unreachable(side, now);
}

void Daemon::reset_legs(double withdrawal, double) { path_.reset_legs(store_, withdrawal); }

void Daemon::set_far_profile() { path_.set_profiles(events_.tether_label().has_value(), follow_.sighting().has_value()); }

// ---- no route ----

void Daemon::no_route_rule(double now) {
  const std::optional<double>& lost_since = follow_.lost_since();
  if (events_.no_route_open() || !follow_.route_lost() || !lost_since || !probes_.route()) return;
  if (probes_.route()->kind == platform::IfaceKind::wifi) return;  // the Wi-Fi link watch journals the loss
  if (!watching_resumed(now) || now - *lost_since < no_route_after_s) return;
  events_.open_no_route(store_, std::max(*lost_since, away_.watching_since().value_or(*lost_since)));
}

void OpenEvents::open_no_route(store::Store& store, double at) {
  auto id = store.open_event(whole_seconds(at), EventKind::no_route, Severity::warn, {}, no_route_detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "no-route", id.error().text());
    return;
  }
  no_route_ = OpenEvent{*id, at};
  daemon_log()->info("event open: {} {}", "no-route", no_route_detail);
}

void Daemon::close_no_route_event(double now) { events_.close_no_route(store_, now); }

void OpenEvents::close_no_route(store::Store& store, double now) {
  if (!no_route_) return;
  const OpenEvent open = *std::exchange(no_route_, std::nullopt);
  if (auto closed = store.close_event(open.id, whole_seconds(std::max(now, open.opened))); !closed) {
    daemon_log()->error("store: close {} interval: {}", "no-route", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "no-route", open.id);
}

// ---- VPN and hotspot ----

void Daemon::open_vpn_event(double now) {
  const std::optional<vpn::Sighting>& sighting = follow_.sighting();
  if (!sighting || events_.vpn()) return;
  events_.open_vpn(store_, sighting->detail(), now);
}

void OpenEvents::open_vpn(store::Store& store, const std::string& detail, double now) {
  if (vpn_) return;
  auto id = store.open_event(whole_seconds(now), EventKind::vpn, Severity::info, EventLeg::tunnel, detail);
  if (!id) {
    daemon_log()->error("store: vpn interval: {}", id.error().text());
    return;
  }
  vpn_ = OpenEvent{*id, now};
  daemon_log()->info("event open: vpn [tunnel] {}", detail);
}

void Daemon::close_vpn_event(double now) {
  // The interval is kept for the minute rows and speed checks whether or not the store took its
  // row: they name the tunnel they measured through, not the journal's.
  if (const auto& sighting = follow_.sighting()) {
    const double start = events_.vpn() ? events_.vpn()->opened : follow_.since();
    minute_rows_.vpn_ended(VpnInterval{sighting->wire(whole_seconds(follow_.since())), start, std::max(now, start)});
  }
  events_.close_vpn(store_, now);
}

void OpenEvents::close_vpn(store::Store& store, double now) {
  if (!vpn_) return;
  const OpenEvent open = *std::exchange(vpn_, std::nullopt);
  if (auto closed = store.close_event(open.id, whole_seconds(now)); !closed) {
    daemon_log()->error("store: close vpn interval: {}", closed.error().text());
  }
}

void Daemon::watch_tether(double now) {
  const std::optional<platform::IpAddr> gateway = probes_.route() ? probes_.route()->gateway : std::nullopt;
  const std::optional<fingerprint::Tether> hotspot =
      gateway ? fingerprint::tether_from_gateway(gateway->text()) : std::nullopt;
  if (events_.tether(store_, hotspot ? std::optional<std::string>(hotspot->label) : std::nullopt, now)) {
    set_far_profile();
  }
}

bool OpenEvents::tether(store::Store& store, const std::optional<std::string>& label, double now) {
  if (!label) {
    if (!tether_label_) return false;
    close_tether(store, now);
    tether_label_.reset();
    return true;
  }
  bool changed = false;
  if (tether_label_ != label) {
    close_tether(store, now);
    tether_label_ = label;
    changed = true;
  } else if (tether_) {
    return false;
  }
  const std::string detail = vpn::fill(vpn::strings().strings.event_tether, "{label}", *label);
  auto id = store.open_event(whole_seconds(now), EventKind::tether, Severity::info, EventLeg::local, detail);
  if (!id) {
    daemon_log()->error("store: tether interval: {}", id.error().text());
    return changed;
  }
  tether_ = *id;
  daemon_log()->info("event open: tether [local] {}", detail);
  return changed;
}

void OpenEvents::close_tether(store::Store& store, double at) {
  if (!tether_) return;
  const std::int64_t id = *std::exchange(tether_, std::nullopt);
  if (auto closed = store.close_event(id, whole_seconds(at)); !closed) {
    daemon_log()->error("store: close tether interval: {}", closed.error().text());
  }
}

// ---- the captive portal ----

void OpenEvents::open_captive(store::Store& store, double at) {
  const std::string& detail = verdict::rules().captive.event;
  auto id = store.open_event(whole_seconds(at), EventKind::captive, Severity::warn, {}, detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "captive", id.error().text());
    return;
  }
  captive_ = *id;
  daemon_log()->warn("event open: {} {}", "captive", detail);
}

void OpenEvents::close_captive(store::Store& store, double at) {
  if (!captive_) return;
  const std::int64_t id = *std::exchange(captive_, std::nullopt);
  if (auto closed = store.close_event(id, whole_seconds(at)); !closed) {
    daemon_log()->error("store: close {} interval: {}", "captive", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "captive", id);
}

// ---- part of the internet unreachable ----

bool OpenEvents::part_pass_due(double now) {
  if (last_part_pass_ && now - *last_part_pass_ < part_pass_s && *last_part_pass_ <= now) return false;
  last_part_pass_ = now;
  return true;
}

void OpenEvents::open_part(store::Store& store, double start, std::string_view group) {
  if (part_) return;
  const std::string& detail = verdict::rules().part.event;
  auto id = store.open_event(whole_seconds(start), EventKind::part_unreachable, Severity::warn, {}, detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "part-unreachable", id.error().text());
    return;
  }
  part_ = OpenEvent{*id, static_cast<double>(whole_seconds(start))};
  daemon_log()->warn("event open: {} ({}) {}", "part-unreachable", group, detail);
}

void OpenEvents::close_part(store::Store& store, bool withdraw, double at) {
  if (!part_) return;
  const OpenEvent open = *std::exchange(part_, std::nullopt);
  const std::int64_t end = whole_seconds(std::max(at, open.opened));
  auto closed = withdraw ? store.close_event_with_detail(
                               open.id, end, withdrawn_detail(verdict::rules().part.event, Withdrawal::stopped_measuring))
                         : store.close_event(open.id, end);
  if (!closed) {
    daemon_log()->error("store: close {} interval: {}", "part-unreachable", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "part-unreachable", open.id);
}

// ---- all at once ----

void Daemon::end_watching(double from, double to) {
  reset_link_watch(from);
  reset_legs(from, to);
  close_network_events(from);
  away_.resume_watching(to);
  minute_rows_.forget_vpn();
}

void Daemon::close_network_events(double at) {
  close_vpn_event(at);
  events_.close_tether(store_, at);
  PathSide side(*this);
  path_.end_watching(side, at);
  events_.withdraw_no_route(store_, at);
  follow_.watching_ended();
  events_.restart_part_pass();
}

void OpenEvents::withdraw_no_route(store::Store& store, double at) {
  if (!no_route_) return;
  const OpenEvent open = *std::exchange(no_route_, std::nullopt);
  const std::int64_t end = whole_seconds(std::max(at, open.opened));
  if (auto closed = store.close_event_with_detail(open.id, end,
                                                  withdrawn_detail(no_route_detail, Withdrawal::stopped_measuring));
      !closed) {
    daemon_log()->error("store: close {} interval: {}", "no-route", closed.error().text());
  }
}

}  // namespace tolvaran::agent
