// Which switches a panel file sets, the rulebook's notice texts, and when passes carry over.
#include "tolvaran/agent/daemon/notices/notices.hpp"

#include <cmath>

namespace tolvaran::agent::notices {

using daemon_meta::NoticeSettings;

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

// Whether the last pass is too far back (or ahead) for what it saw to carry over.
bool broken_off(const std::optional<double>& last, double now) {
  return !last || now - *last > pass_gap_s || now < *last;
}

}  // namespace tolvaran::agent::notices
