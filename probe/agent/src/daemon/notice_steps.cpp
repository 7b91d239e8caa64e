// The daemon's notice steps: the panel's switches, the outage notices of every tick and the
// quality and blocked-probe notices after each live snapshot; they gather what the rules in
// notices.cpp read and post what those rules give.
#include <system_error>

#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {
namespace {

// Gathers what the daemon knows about outages, blocked probes and the panel's switches, runs the
// notice rules on it and posts the results. panel_notices updates the switches that the other
// steps read. outage_notices drains the leg log and steps the outage rule, while notice_pass feeds
// a published snapshot to the quality and blocked rules. Notices from these rules go out through
// send_notice, which also records them in notices_sent, where newest_notice_titles finds them.
std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::daemon"); }

// Tray states that already say everything: no quality alert is worth adding to them.
bool state_suspends_alerts(std::optional<StateWord> state) {
  if (!state) return false;
  return *state == StateWord::paused || *state == StateWord::captive || *state == StateWord::no_route ||
         is_outage(*state);
}

}  // namespace

void Daemon::send_notice(const std::string& title, const std::string& body, double now) {
  // The notice is recorded even when there is no notifier to show it.
  if (deps.notifier) deps.notifier->notify(title, body);
  notices_sent.push_back(SentNotice{title, body, now, false});
}

std::optional<notices::Outage> Daemon::current_outage() const {
  const Leg* leg = nullptr;
  // A local outage hides the far one: if the local leg is in outage but has no down time yet, the
  // result is empty even when the far leg is down.
  if (legs.local.outage()) {
    if (legs.local.watch.down) leg = &legs.local;
  } else if (legs.far.outage() && legs.far.watch.down) {
    leg = &legs.far;
  }
  if (leg == nullptr) return std::nullopt;
  return notices::Outage{*leg->watch.down, std::string(leg->texts().outage_title),
                         std::string(leg->texts().outage_body)};
}

std::vector<std::string> Daemon::newest_notice_titles() const {
  std::vector<std::string> titles;
  titles.reserve(notices_sent.size());
  for (const SentNotice& n : notices_sent) titles.push_back(n.title);
  return live::newest_titles(titles);
}

void Daemon::panel_notices(double now) {
  const std::filesystem::path path = state_dir / notices::panel_file_name;
  auto read = statefile::read_file_capped(path, notices::panel_file_cap);
  // Only a missing file returns here. Other read errors go on to the removal, so an unreadable
  // file is not left to be tried on every call.
  if (!read && read.error().kind == statefile::ErrorKind::not_found) return;
  // Taken or not, the file is gone: the panel writes a fresh one for every change.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!read || read->over) return;
  const std::optional<daemon_meta::NoticeSettings> switches = notices::panel_switches(read->bytes, now);
  if (!switches) return;
  // The switches apply from here on even if storing them fails; that failure is only logged.
  notice_settings = *switches;
  const std::string text = live::NoticeSwitches::write(notices::switches_of(notice_settings));
  if (auto stored = store.meta_set(store::meta_key::notices, text); !stored) {
    logger()->warn("notices: {}", stored.error().text());
  }
  logger()->info("notification switches from the panel: {}", text);
}

void Daemon::outage_notices(double now) {
  // The leg notices join the notices sent; only the outage rules below reach the desktop.
  for (LegNotice& n : legs.notice_log) {
    notices_sent.push_back(SentNotice{std::move(n.title), std::move(n.body), n.at, n.trouble});
  }
  // The titles and bodies were moved out above, so entries left here would be added again,
  // emptied, on the next call.
  legs.notice_log.clear();
  for (const notices::TitleBody& n : outage_notice.step(current_outage(), notice_settings.outages, paused, now)) {
    send_notice(n.title, n.body, now);
  }
}

void Daemon::notice_pass(double now, const tray::TraySnapshot& published) {
  notices::AlertReading reading;
  // Any one of these is enough to suspend quality alerts. The blocked-probe rule below does not
  // read this flag.
  reading.suspended = paused || current_outage().has_value() || captive_portal() ||
                      state_suspends_alerts(published.state);
  reading.network = network_key();
  reading.index = notices::alert_index(published);
  reading.switches = notice_settings;
  reading.own_most = own_level && own_level->level == score::OwnLevel::most;
  if (published.lookups_cause) {
    if (const std::string_view alert = published.lookups_cause->alert(); !alert.empty()) {
      reading.websites_body = std::string(alert);
    }
  }
  // Passed as a callable, so the store is queried only if the quality rule asks for the watched
  // time.
  const notices::WatchedAsk watched = [&]() -> std::optional<double> {
    auto figure = store.reliability(now);
    if (!figure) return std::nullopt;
    return figure->watched_s;
  };
  std::vector<notices::TitleBody> posts = quality_alerts.step(reading, now, watched);

  // Not blocked is not the same as answering: without a live median, the blocked rule will not
  // close a notice it has already given.
  const bool router_answers = last_live && last_live->local.p50.has_value();
  const bool internet_answers = last_live && last_live->internet.p50.has_value();
  const notices::BlockedNotices::Outcome blocked =
      blocked_notices.step(told,
                           {notices::BlockReading{published.router_blocked.has_value(), router_answers},
                            notices::BlockReading{published.internet_blocked.has_value(), internet_answers}},
                           reading.network, now);
  if (blocked.changed) {
    // Written before the notices are posted, and only when the records changed. If the write
    // fails, the notices still go out and the list in memory still prevents repeats.
    if (auto stored = store.meta_set(store::meta_key::blocked_notices, daemon_meta::Told::list_to_json(told));
        !stored) {
      logger()->warn("blocked notices: {}", stored.error().text());
    }
  }
  posts.insert(posts.end(), blocked.notices.begin(), blocked.notices.end());
  for (const notices::TitleBody& n : posts) send_notice(n.title, n.body, now);
}

}  // namespace tolvaran::agent
