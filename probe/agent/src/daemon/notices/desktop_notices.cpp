// The desktop notices: the panel's switches, the outage notices of every tick and the quality and
// blocked-probe notices after each live snapshot; they gather what the rules beside them read
// and post what those rules give.
#include <system_error>

#include "tolvaran/agent/daemon/notices/desktop_notices.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {
namespace {

// Tray states that already say everything: no quality alert is worth adding to them.
bool state_suspends_alerts(std::optional<StateWord> state) {
  if (!state) return false;
  return *state == StateWord::paused || *state == StateWord::captive || *state == StateWord::no_route ||
         is_outage(*state);
}

}  // namespace

std::optional<notices::Outage> current_outage(const Legs& legs) {
  const Leg* leg = nullptr;
  if (legs.local.outage()) {
    if (legs.local.watch.down) leg = &legs.local;
  } else if (legs.far.outage() && legs.far.watch.down) {
    leg = &legs.far;
  }
  if (leg == nullptr) return std::nullopt;
  return notices::Outage{*leg->watch.down, std::string(leg->texts().outage_title),
                         std::string(leg->texts().outage_body)};
}

void DesktopNotices::restore(store::Store& store) {
  settings_ = daemon_meta::NoticeSettings{};
  if (auto text = store.meta_get(store::meta_key::notices); text && *text) {
    if (auto read = daemon_meta::NoticeSettings::read(**text)) settings_ = *read;
  }
  told_.clear();
  if (auto text = store.meta_get(store::meta_key::blocked_notices); text && *text) {
    if (auto list = daemon_meta::Told::read_list(**text)) told_ = std::move(*list);
  }
  // A record written by hand or by an older build may hold more than a run ever keeps.
  notices::keep_newest_told(told_);
}

void DesktopNotices::send(const std::string& title, const std::string& body, double now) {
  if (notifier_) notifier_->notify(title, body);
  sent_.push_back(SentNotice{title, body, now, false});
}

std::vector<std::string> DesktopNotices::newest_titles() const {
  std::vector<std::string> titles;
  titles.reserve(sent_.size());
  for (const SentNotice& n : sent_) titles.push_back(n.title);
  return live::newest_titles(titles);
}

void DesktopNotices::panel_file(const StateDir& state_dir, store::Store& store, double now) {
  const std::filesystem::path path = state_dir / StateDir::panel_notices;
  // Looked for every tick and nearly always absent: that costs one open.
  auto read = statefile::read_file_capped_if_present(path, notices::panel_file_cap);
  if (read && !*read) return;
  // Taken or not, the file is gone: the panel writes a fresh one for every change.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!read || (*read)->over) return;
  const std::optional<daemon_meta::NoticeSettings> switches = notices::panel_switches((*read)->bytes, now);
  if (!switches) return;
  settings_ = *switches;
  const std::string text = live::NoticeSwitches::write(notices::switches_of(settings_));
  if (auto stored = store.meta_set(store::meta_key::notices, text); !stored) {
    daemon_log()->warn("notices: {}", stored.error().text());
  }
  daemon_log()->info("notification switches from the panel: {}", text);
}

void DesktopNotices::outage_step(std::vector<LegNotice>& leg_notices, const std::optional<notices::Outage>& current,
                                 bool paused, double now) {
  // The leg notices join the notices sent; only the outage rules below reach the desktop.
  for (LegNotice& n : leg_notices) sent_.push_back(SentNotice{std::move(n.title), std::move(n.body), n.at, n.trouble});
  leg_notices.clear();
  for (const notices::TitleBody& n : outage_.step(current, settings_.outages, paused, now)) send(n.title, n.body, now);
}

void DesktopNotices::trim() {
  while (sent_.size() > notices_kept) sent_.pop_front();
}

void DesktopNotices::pass(store::Store& store, const NoticePassFacts& facts, const tray::TraySnapshot& published,
                          double now) {
  notices::AlertReading reading;
  reading.suspended =
      facts.paused || facts.outage.has_value() || facts.captive || state_suspends_alerts(published.state);
  reading.network = facts.network;
  reading.index = notices::alert_index(published);
  reading.switches = settings_;
  reading.own_most = facts.own_most;
  if (published.lookups_cause) {
    if (const std::string_view alert = published.lookups_cause->alert(); !alert.empty()) {
      reading.websites_body = std::string(alert);
    }
  }
  const notices::WatchedAsk watched = [&]() -> std::optional<double> {
    auto figure = store.reliability(now);
    if (!figure) return std::nullopt;
    return figure->watched_s;
  };
  std::vector<notices::TitleBody> posts = quality_.step(reading, now, watched);

  const notices::BlockedNotices::Outcome blocked =
      blocked_.step(told_,
                    {notices::BlockReading{published.router_blocked.has_value(), facts.router_answers},
                     notices::BlockReading{published.internet_blocked.has_value(), facts.internet_answers}},
                    reading.network, now);
  if (blocked.changed) {
    if (auto stored = store.meta_set(store::meta_key::blocked_notices, daemon_meta::Told::list_to_json(told_));
        !stored) {
      daemon_log()->warn("blocked notices: {}", stored.error().text());
    }
  }
  posts.insert(posts.end(), blocked.notices.begin(), blocked.notices.end());
  for (const notices::TitleBody& n : posts) send(n.title, n.body, now);
}

void DesktopNotices::shift_wall(const WallShift& shift) {
  for (SentNotice& n : sent_) shift(n.at);
  outage_.shift_wall(shift);
  quality_.shift_wall(shift);
  blocked_.shift_wall(shift);
}

}  // namespace tolvaran::agent
