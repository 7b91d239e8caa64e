// When a quality problem is worth an alert, and when its end is.
#include "tolvaran/agent/daemon/notices/quality_alerts.hpp"

#include "tolvaran/agent/tray/verdict.hpp"

namespace tolvaran::agent::notices {
namespace {

using daemon_meta::NoticeSettings;

// Turns the tray snapshot's verdict into a numbered notice form and decides when that form is
// worth an alert or a recovery notice. The form maps to one of four slots, each with its own small
// state machine: idle until the problem has held long enough, then alerted, gone once the problem
// leaves, and idle again after the recovery wait. The step is meant to run on every pass, since it
// measures holds and waits by comparing stored times with now.
bool slot_switched_on(std::size_t slot, const NoticeSettings& switches) {
  return slot == 0 ? switches.wifi : switches.quality;
}

}  // namespace

std::size_t slot_of(std::size_t index) {
  if (index <= 2) return 0;
  if (index <= 7) return 1;
  if (index == 8) return 2;
  return 3;
}

std::optional<std::size_t> alert_index(const tray::TraySnapshot& s) {
  using tray::verdict::VerdictKind;
  // A tether outranks Wi-Fi, and wired (1) is what remains.
  const auto near_leg = [&]() -> std::size_t { return s.tether ? 2 : s.wifi ? 0 : 1; };
  switch (tray::verdict::kind_of(s)) {
    case VerdictKind::speed_low:
      return 7;
    case VerdictKind::local:
      return near_leg();
    case VerdictKind::isp:
    case VerdictKind::beyond:
      return s.tether ? 5 : s.through_vpn ? 6 : s.wifi ? 3 : 4;
    case VerdictKind::lookups_failing:
      return 8;
    case VerdictKind::local_loss:
      // Loss on the near leg is blamed only when an index exists and is low enough; without an
      // index there is no alert.
      if (s.index && *s.index < verdict::rules().dominance.blame_below_index) return near_leg();
      return std::nullopt;
    case VerdictKind::part_unreachable:
      return s.tether || s.wifi ? 9 : 10;
    default:
      return std::nullopt;
  }
}

void QualityAlerts::idle_all() {
  for (AlertSlot& slot : slots) {
    slot.since.reset();
    slot.phase = Phase::idle;
  }
}

bool QualityAlerts::gate(double now, const WatchedAsk& watched) {
  // Yes and no are both reused until gate_fresh_s passes or the clock reads earlier than the
  // answer. A failed ask counts as no.
  if (!history_gate || now - history_gate->first > gate_fresh_s || now < history_gate->first) {
    const std::optional<double> seconds = watched();
    history_gate = std::pair{now, seconds.has_value() && *seconds >= gate_watched_s};
  }
  return history_gate->second;
}

std::vector<TitleBody> QualityAlerts::step(const AlertReading& reading, double now, const WatchedAsk& watched) {
  if (broken_off(last_pass, now)) idle_all();
  last_pass = now;
  if (reading.suspended || !reading.network) {
    idle_all();
    return {};
  }
  // The alert times stay, keyed by network, so leaving and returning does not get round the
  // spacing.
  if (network != reading.network) {
    idle_all();
    network = reading.network;
    history_gate.reset();
  }
  std::vector<TitleBody> queued;
  for (std::size_t n = 0; n < slot_count; ++n) {
    AlertSlot& slot = slots[n];
    if (!slot_switched_on(n, reading.switches) || (n <= 1 && reading.own_most)) {
      slot.since.reset();
      slot.phase = Phase::idle;
      continue;
    }
    if (reading.index && slot_of(*reading.index) == n) {
      // Forms of one slot share this start: going from form 3 to form 6 does not restart the hold.
      if (!slot.since) slot.since = now;
      if (slot.phase != Phase::idle) {
        // Back within the recovery wait: no second alert.
        slot.phase = Phase::alerted;
        continue;
      }
      if (now - *slot.since < hold_s[n]) continue;
      const auto key = std::pair{n, *network};
      if (auto last = alert_times.find(key); last != alert_times.end() && now - last->second < alert_spacing_s) {
        continue;
      }
      // Asked last, so history is consulted only for an alert otherwise due. A refusal leaves
      // since running, and the next pass tries again.
      if (!gate(now, watched)) continue;
      TitleBody alert = notice_form(*reading.index).alert;
      if (*reading.index == 8 && reading.websites_body) alert.body = *reading.websites_body;
      queued.push_back(std::move(alert));
      slot.phase = Phase::alerted;
      slot.form = *reading.index;
      alert_times[key] = now;
      continue;
    }
    slot.since.reset();
    if (slot.phase == Phase::alerted) {
      slot.phase = Phase::gone;
      slot.gone_since = now;
    } else if (slot.phase == Phase::gone && now - slot.gone_since >= recovery_wait_s) {
      // The recovery names the form that was alerted, even if the slot later held another.
      queued.push_back(notice_form(slot.form).recovered);
      slot.phase = Phase::idle;
    }
  }
  return queued;
}

void QualityAlerts::shift_wall(const WallShift& shift) {
  for (AlertSlot& slot : slots) {
    shift(slot.since);
    shift(slot.gone_since);
  }
  for (auto& [key, at] : alert_times) shift(at);
  if (history_gate) shift(history_gate->first);
  shift(last_pass);
}

}  // namespace tolvaran::agent::notices
