// The network events the daemon keeps open in the journal: no route, the VPN, the hotspot, the
// captive portal and part of the internet unreachable; each opened, closed or withdrawn.
#include "tolvaran/agent/daemon/open_events/open_events.hpp"

#include <algorithm>
#include <utility>

#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/daemon/open_events/journal.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/record/verdict.hpp"
#include "tolvaran/core/platform/vpn.hpp"

namespace tolvaran::agent {
namespace {

// Keeps at most one open row each for the VPN, the hotspot and part of the internet unreachable,
// and holds the ids of the open no-route and captive portal rows. Opening stores the id only once
// the store has taken the row, so a failed open leaves the event unset and a later call can try
// again. Closing takes the id out before it calls the store, so a failed close is logged and not
// repeated, and a second close does nothing.
constexpr std::string_view no_route_detail = "No network · this computer had no connection to a router";

}  // namespace

// There is no check here for a row already open: the caller tests no_route_open first, or the held
// id would be replaced.
void OpenEvents::open_no_route(store::Store& store, double at) {
  auto id = store.open_event(whole_seconds(at), EventKind::no_route, Severity::warn, {}, no_route_detail);
  if (!id) {
    daemon_log()->error("store: {} interval: {}", "no-route", id.error().text());
    return;
  }
  // The exact start is kept beside the id so that the close can be held at or after it.
  no_route_ = OpenEvent{*id, at};
  daemon_log()->info("event open: {} {}", "no-route", no_route_detail);
}

void OpenEvents::close_no_route(store::Store& store, double now) {
  if (!no_route_) return;
  const OpenEvent open = *std::exchange(no_route_, std::nullopt);
  // An end before the start is raised to it: opened at 100, closed at 98, the row ends at 100.
  if (auto closed = store.close_event(open.id, whole_seconds(std::max(now, open.opened))); !closed) {
    daemon_log()->error("store: close {} interval: {}", "no-route", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "no-route", open.id);
}

void OpenEvents::open_vpn(store::Store& store, const std::string& detail, double now) {
  // A second call keeps the first row and its detail, even if the new detail differs.
  if (vpn_) return;
  auto id = store.open_event(whole_seconds(now), EventKind::vpn, Severity::info, EventLeg::tunnel, detail);
  if (!id) {
    daemon_log()->error("store: vpn interval: {}", id.error().text());
    return;
  }
  vpn_ = OpenEvent{*id, now};
  daemon_log()->info("event open: vpn [tunnel] {}", detail);
}

void OpenEvents::close_vpn(store::Store& store, double now) {
  if (!vpn_) return;
  const OpenEvent open = *std::exchange(vpn_, std::nullopt);
  if (auto closed = store.close_event(open.id, whole_seconds(now)); !closed) {
    daemon_log()->error("store: close vpn interval: {}", closed.error().text());
  }
}

// Returns whether the label changed, which tells the daemon to set the far profile again. The
// label and the row are kept apart: the label follows the network even when the store refuses the
// row.
bool OpenEvents::tether(store::Store& store, const std::optional<std::string>& label, double now) {
  if (!label) {
    if (!tether_label_) return false;
    close_tether(store, now);
    tether_label_.reset();
    return true;
  }
  bool changed = false;
  // Another hotspot ends the old row before its own is opened, both at the same time.
  if (tether_label_ != label) {
    close_tether(store, now);
    tether_label_ = label;
    changed = true;
  } else if (tether_) {
    // Same label and a row already open. With the label set but no row, the code goes on and tries
    // the open again.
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

// Only the row is closed. The label stays, so the next tether call with the same label opens a new
// row and returns false.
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
  // A last pass later than now, as after the clock is set back, counts as due; otherwise passes
  // would stop until the clock caught up.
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
  // The start is kept in whole seconds, as the row has it, so an end raised to it cannot come
  // before the row's start.
  part_ = OpenEvent{*id, static_cast<double>(whole_seconds(start))};
  daemon_log()->warn("event open: {} ({}) {}", "part-unreachable", group, detail);
}

void OpenEvents::close_part(store::Store& store, bool withdraw, double at) {
  if (!part_) return;
  const OpenEvent open = *std::exchange(part_, std::nullopt);
  const std::int64_t end = whole_seconds(std::max(at, open.opened));
  // A withdrawal closes with the event text plus the note that measuring stopped; a plain close
  // leaves the text alone.
  auto closed = withdraw ? store.close_event_with_detail(
                               open.id, end, withdrawn_detail(verdict::rules().part.event, Withdrawal::stopped_measuring))
                         : store.close_event(open.id, end);
  if (!closed) {
    daemon_log()->error("store: close {} interval: {}", "part-unreachable", closed.error().text());
    return;
  }
  daemon_log()->info("event closed: {} #{}", "part-unreachable", open.id);
}

// Used when watching ends with the route still lost: the row ends at that time, but its detail
// says the true end is unknown.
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
