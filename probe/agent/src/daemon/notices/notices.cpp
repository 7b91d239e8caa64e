// The rules of the desktop notices: which switches a panel file sets, when an outage, a quality
// problem or a blocked probe is worth a notice, and when its end is.
#include "tolvaran/agent/daemon/notices/notices.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tolvaran/agent/tray/verdict.hpp"

namespace tolvaran::agent::notices {
namespace {

using daemon_meta::NoticeBlock;
using daemon_meta::NoticeSettings;
using daemon_meta::Told;

bool slot_switched_on(std::size_t slot, const NoticeSettings& switches) {
  return slot == 0 ? switches.wifi : switches.quality;
}

// Whether the last pass is too far back (or ahead) for what it saw to carry over.
bool broken_off(const std::optional<double>& last, double now) {
  return !last || now - *last > pass_gap_s || now < *last;
}

}  // namespace

std::optional<NoticeSettings> panel_switches(std::string_view text, double now) {
  auto file = PanelNotices::read(text);
  if (!file || file->kind != panel_files::NoticesKind::notices || !std::isfinite(file->t)) return std::nullopt;
  if (now - file->t > panel_stale_s || file->t - now > panel_ahead_s) return std::nullopt;
  NoticeSettings settings;
  settings.outages = file->outages;
  settings.wifi = file->wifi;
  settings.quality = file->quality;
  return settings;
}

live::NoticeSwitches switches_of(const NoticeSettings& settings) {
  return live::NoticeSwitches{settings.outages, settings.wifi, settings.quality};
}

const verdict::NoticeForm& notice_form(std::size_t index) {
  const verdict::NoticeWords& words = verdict::rules().notices;
  const verdict::NoticeForm* form = words.form(index);
  return form != nullptr ? *form : words.part_wired;
}

// ---- outages ----

std::string recovery_body(std::string_view body, double down_s) {
  const double minutes = std::max(1.0, std::round(down_s / 60.0));
  return fmt::format("{} It was down for {} min.", body, static_cast<std::int64_t>(minutes));
}

std::vector<TitleBody> OutageNotices::step(const std::optional<Outage>& current, bool switched_on, bool paused,
                                           double now) {
  if (!switched_on) {
    pending.reset();
    return {};
  }
  if (current) {
    if (pending) return {};
    if (now - current->since < outage_notice_after_s || paused || now - last_at < outage_notice_spacing_s) return {};
    last_at = now;
    pending = current;
    return {TitleBody{current->title, current->body}};
  }
  if (!pending) return {};
  TitleBody recovery{pending->title, recovery_body(pending->body, now - pending->since)};
  pending.reset();
  return {std::move(recovery)};
}

// ---- quality alerts ----

std::size_t slot_of(std::size_t index) {
  if (index <= 2) return 0;
  if (index <= 7) return 1;
  if (index == 8) return 2;
  return 3;
}

std::optional<std::size_t> alert_index(const tray::TraySnapshot& s) {
  using tray::verdict::VerdictKind;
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
      queued.push_back(notice_form(slot.form).recovered);
      slot.phase = Phase::idle;
    }
  }
  return queued;
}

// ---- blocked probes ----

TitleBody blocked_notice(NoticeBlock block) {
  if (block == NoticeBlock::router) {
    return {"Can't see your router",
            "This computer is not letting this app reach your router, so Wi-Fi and internet can't be told apart. "
            "Choose Allow router access in its menu."};
  }
  return {"Can't measure your internet",
          "Something on this computer, usually a firewall, blocks the probes to the internet, so no score is given. "
          "Allow this app there."};
}

BlockedNotices::Outcome BlockedNotices::step(std::vector<Told>& told, const std::array<BlockReading, 2>& blocks,
                                             const std::optional<std::string>& network, double now) {
  if (broken_off(last_pass, now)) since = {};
  last_pass = now;
  Outcome out;
  for (const NoticeBlock block : {NoticeBlock::router, NoticeBlock::internet}) {
    const auto b = static_cast<std::size_t>(block);
    const auto record = [&]() {
      return network ? std::ranges::find_if(told, [&](const Told& t) { return t.block == block && t.network == *network; })
                     : told.end();
    };
    if (!blocks[b].blocked) {
      since[b].reset();
      if (auto it = record(); blocks[b].answering && it != told.end() && it->standing) {
        it->standing = false;
        out.changed = true;
      }
      continue;
    }
    if (!since[b]) since[b] = now;
    if (now - *since[b] < blocked_notice_after_s || !network) continue;
    if (auto it = record(); it != told.end()) {
      if (it->standing || now - it->at < blocked_again_after_s) continue;
      it->at = now;
      it->standing = true;
    } else {
      told.push_back(Told{block, *network, now, true});
    }
    out.changed = true;
    out.notices.push_back(blocked_notice(block));
  }
  if (keep_newest_told(told)) out.changed = true;
  return out;
}

bool keep_newest_told(std::vector<Told>& told) {
  if (told.size() <= told_kept) return false;
  std::ranges::stable_sort(told, {}, &Told::at);
  told.erase(told.begin(), told.end() - static_cast<std::ptrdiff_t>(told_kept));
  return true;
}

void OutageNotices::shift_wall(const WallShift& shift) {
  if (pending) shift(pending->since);
  shift(last_at);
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

void BlockedNotices::shift_wall(const WallShift& shift) {
  for (std::optional<double>& t : since) shift(t);
  shift(last_pass);
}

}  // namespace tolvaran::agent::notices
