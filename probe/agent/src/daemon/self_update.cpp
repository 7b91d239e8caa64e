// The agent's side of the self-update hand-over: whether updates are allowed and possible, the
// automatic decision on the sink's install directive, a person's ask (the status item or an
// update request file), the start of the updater, the reading of its verdict, the answers to
// update requests, and the journal events and desktop notices about updates.
#include <fmt/format.h>

#include <cmath>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::agent {
namespace {

// Decides when the updater is started and reports how it ended. install_step is the regular turn:
// it takes an ask from the tray, reads the updater's verdict, and every 30 s lets
// automatic_decision weigh the install directive. update_request takes asks from a file and joins
// the tray's path in update_asked, which starts the updater or first has the sink asked;
// update_check_answer then resumes the ask. update_request_id, person_check and hand_update carry
// an ask between these steps, and the answer file carries it across a restart of the agent.
constexpr double request_file_period = 2.0;
constexpr double install_look_period = 30.0;
constexpr double watching_settle_s = 600.0;
constexpr double retry_early_s = 3600.0;
constexpr double retry_late_s = 86400.0;
constexpr std::uint32_t early_attempts = 3;
constexpr double updating_shown_s = 20.0 * 60.0;
constexpr double updated_shown_s = 24.0 * 3600.0;

std::string brand_name() { return config::brand_pack().name; }

// A message as the log shows an optional text: None, or Some("…") with quotes and backslashes
// escaped.
std::string debug_form(const std::optional<std::string>& message) {
  if (!message) return "None";
  std::string out = "Some(\"";
  for (char c : *message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// No notice, an equal version and an older one all give false.
bool newer_than_this(const std::optional<update::UpdateNotice>& notice) {
  return notice && update::compare_versions(notice->latest, build::agent_version) == 1;
}

}  // namespace

bool Daemon::self_update_possible() {
  return device_id && sink_url && sink_url->starts_with("https://") && deps.program->updater().has_value();
}

wire::CanUpdate Daemon::can_update_word() {
  // The switch on this machine is looked at first, so off is reported even where an update would
  // be possible.
  if (!autoupdate::updates_allowed(store)) return wire::CanUpdate::off;
  return self_update_possible() ? wire::CanUpdate::unattended : wire::CanUpdate::notify;
}

void Daemon::auto_update(double now) { install_step(now); }

void Daemon::install_step(double now) {
  // Done once per run, and put off while an update started by hand is out, since its updater may
  // be using these folders.
  if (!recovery_cleaned && !hand_update) {
    recovery_cleaned = true;
    autoupdate::clean_recovery_dirs(deps.program->executable(), state_dir);
  }
  if (tray->take_update_now()) update_asked(now);
  read_update_result(now);
  // The ask and the verdict above are looked at on each call; only the automatic decision keeps to
  // the 30 s pace.
  if (now - last_install_look < install_look_period) return;
  last_install_look = now;
  if (device_id) automatic_decision(now);
}

void Daemon::read_update_result(double now) {
  std::optional<autoupdate::UpdateResult> taken = autoupdate::take_result(state_dir);
  if (!taken) return;
  // Any verdict ends the update by hand, so a later request is no longer answered with
  // "installing".
  hand_update.reset();
  const autoupdate::UpdateResult r = autoupdate::correct_result(std::move(*taken), whole_seconds_floor(now));
  daemon_log()->info("update: {} {} ({})", r.outcome.word(), r.version, debug_form(r.message));

  // A pending ask learns how it ended.
  bool answered = false;
  // The pending ask is found through the answer file and not update_request_id, which is already
  // cleared once "installing" was answered and is empty after a restart. Answers in a final state
  // are left alone.
  if (auto pending = updateask::read_answer(state_dir);
      pending && (pending->state == updateask::State::checking || pending->state == updateask::State::installing)) {
    updateask::Answer answer;
    answer.id = pending->id;
    answer.at = whole_seconds_floor(now);
    answer.state = r.outcome == autoupdate::Outcome::installed ? updateask::State::installed
                   : r.outcome == autoupdate::Outcome::current ? updateask::State::current
                                                               : updateask::State::failed;
    if (!r.version.empty()) answer.version = r.version;
    if (answer.state == updateask::State::failed) answer.message = r.message.value_or("");
    // Cleared only when it is the same ask; a newer one keeps its id and still gets its own
    // answer.
    if (update_request_id == pending->id) update_request_id.reset();
    if (auto written = updateask::write_answer(state_dir, answer); !written) {
      daemon_log()->warn("update: could not answer request {}: {}", pending->id, written.error().text());
    } else {
      // Stays false when the write failed, so the desktop notice below can still tell the person
      // about a failed attended update.
      answered = true;
    }
  }

  // The updater may have left staging folders behind during this very update.
  autoupdate::clean_recovery_dirs(deps.program->executable(), state_dir);

  const std::string_view mode_words = autoupdate::update_mode_words(r.mode);
  if (r.outcome == autoupdate::Outcome::installed) {
    // Dated by the verdict's own time, which may be earlier than this reading. The outcome
    // "current" leaves no event.
    record_update_event(static_cast<double>(r.ts), Severity::ok,
                        autoupdate::cap_event_detail(fmt::format("installed {}{}{}", r.version, mode_words,
                                                                 r.message ? ": " + *r.message : std::string())));
  } else if (r.outcome == autoupdate::Outcome::failed) {
    record_update_event(static_cast<double>(r.ts), Severity::warn,
                        autoupdate::cap_event_detail(fmt::format("failed {}{}: {}", r.version, mode_words,
                                                                 r.message.value_or("no reason given"))));
  }

  // A failed unattended update goes to the journal only; the notice is for a person who was
  // waiting and got no answer through the file.
  if (r.outcome == autoupdate::Outcome::failed && r.mode == autoupdate::Mode::attended && !answered) {
    const std::string brand = brand_name();
    notices_.send(fmt::format("{} update did not finish", brand),
                fmt::format("{} is still running {} and measuring. It will try again later.", brand,
                            build::agent_version),
                now);
  } else if (r.outcome == autoupdate::Outcome::installed && r.version == build::agent_version) {
    // Reached only when the running build is the installed version, so an agent still on the old
    // build does not claim to be updated. The title also feeds the tray text for 24 hours.
    std::string title = fmt::format("Updated to {}", r.version);
    notices_.send(title, fmt::format("{} installed the new version and is measuring again.", brand_name()), now);
    recent_update = RecentUpdate{std::move(title), now};
  }
}

void Daemon::automatic_decision(double now) {
  if (!newer_than_this(update_notice)) return;
  const std::string newest = update_notice->latest;
  // A copy to compare with, because the reference below changes the member in place.
  const autoupdate::State before = auto_update_state;
  autoupdate::State& state = auto_update_state;
  // A different newest version restarts the clock from which the install spread is counted.
  if (!state.seen || state.seen->version != newest) state.seen = autoupdate::Stamp{newest, whole_seconds_floor(now)};

  enum class Action { none, refused, install };
  Action action = Action::none;
  std::string_view reason;
  if (install_directive && install_directive->mode == wire::InstallMode::now) {
    const std::optional<std::int64_t> requested_at = install_directive->requested_at;
    if (requested_at && state.handled_request == requested_at) {
      // acted on (or refused) already
    } else if (!autoupdate::updates_allowed(store)) {
      // Marked as handled so that the same request is refused, and recorded in the journal, once
      // and not at each look.
      state.handled_request = requested_at;
      action = Action::refused;
    } else if (!self_update_possible()) {
      state.handled_request = requested_at;
    } else if (!speed_check_running()) {
      // While a speed check runs nothing is marked, so the request stays open and the next look
      // tries it again.
      state.handled_request = requested_at;
      autoupdate::note_attempt(state, newest, whole_seconds_floor(now));
      action = Action::install;
      reason = "requested";
    }
  } else if (install_directive && install_directive->mode == wire::InstallMode::auto_) {
    // Without a watching_since there is nothing to wait for; otherwise 600 s must have passed
    // since it.
    const bool settled = !watching_since || now - *watching_since >= watching_settle_s;
    // Derived from the device id, so devices need not install at the same moment. With a version
    // first seen at 1000 and a spread of 1800, the install waits until 2800.
    const double spread = static_cast<double>(autoupdate::install_spread_s(device_id.value_or("")));
    bool paced = true;
    if (state.attempted && state.attempted->version == newest) {
      // Only attempts at this same version slow the next one. With attempts at 2 the wait is 3600
      // s, from 3 on it is 86400 s; a newer version is not held back by them.
      const double wait = state.attempts < early_attempts ? retry_early_s : retry_late_s;
      paced = now >= static_cast<double>(state.attempted->at) + wait;
    }
    // If a condition fails, no attempt is noted and all of them are tested again at the next look.
    if (!speed_check_running() && autoupdate::updates_allowed(store) && self_update_possible() && settled &&
        now >= static_cast<double>(state.seen->at) + spread && paced) {
      autoupdate::note_attempt(state, newest, whole_seconds_floor(now));
      action = Action::install;
      reason = "automatic";
    }
  }

  if (state.handled_request != before.handled_request) install_handled = state.handled_request;
  if (state != before) {
    // Kept before the updater starts, so the attempt and the handled request still count if the
    // start fails or the update replaces this process.
    if (auto kept = store.meta_set(store::meta_key::auto_update_state, state.to_json()); !kept) {
      log::get("tolvaran_agent::autoupdate")->warn("update: could not keep the update state: {}", kept.error().text());
    }
  }

  if (action == Action::refused) {
    daemon_log()->info("update: {} requested, but updates are turned off on this machine", newest);
    record_update_event(now, Severity::info, fmt::format("refused {}: updates are turned off on this machine", newest));
  } else if (action == Action::install) {
    daemon_log()->info("update: installing {} unattended ({})", newest, reason);
    const std::vector<std::string> args = deps.program->arguments();
    // hand_update is not set here, so the tray shows no "Updating to" text for an unattended
    // install.
    if (auto started = autoupdate::start_updater(deps.program->updater(), state_dir, "--unattended", args);
        !started) {
      daemon_log()->warn("update: could not start the updater: {}", started.error());
      record_update_event(now, Severity::warn, fmt::format("failed {}: {}", newest, started.error()));
    }
  }
}

void Daemon::update_request(double now) {
  if (!due(now, last.update_file, request_file_period)) return;
  last.update_file = now;
  requestfile::Taken<updateask::Request> taken = updateask::take(state_dir, whole_seconds_floor(now));
  if (taken.refused) {
    daemon_log()->warn("update: {}", *taken.refused);
    return;
  }
  if (!taken.request) return;
  daemon_log()->info("update: asked by {} (request {})", taken.request->from.word(), taken.request->id);
  // Set before any answer is given: answer_update_request writes nothing without an id.
  update_request_id = taken.request->id;
  if (hand_update) {
    // An update by hand is already out, so no second updater is started. This answer clears the
    // id, and the verdict later finds the ask through the answer file.
    answer_update_request(updateask::State::installing, hand_update->version, "", now);
    return;
  }
  answer_update_request(updateask::State::checking, std::nullopt, "", now);
  update_asked(now);
}

void Daemon::update_asked(double now) {
  // One check serves repeated asks; its outcome answers the request whose id is held when it
  // arrives.
  if (person_check) {
    daemon_log()->info("update: asked for again; the check is still out");
    return;
  }
  if (newer_than_this(update_notice)) {
    const std::string version = update_notice->latest;
    daemon_log()->info("update: installing {} (asked for by a person)", version);
    const std::vector<std::string> args = deps.program->arguments();
    auto started = autoupdate::start_updater(deps.program->updater(), state_dir, "--asked", args);
    if (started) {
      // The answer goes out only after the updater has started; a failed start is answered as
      // failed below.
      answer_update_request(updateask::State::installing, version, "", now);
      hand_update = HandUpdate{version, now};
      return;
    }
    const std::string& why = started.error();
    daemon_log()->warn("update: could not start the updater: {}", why);
    record_update_event(now, Severity::warn, fmt::format("failed {} by hand: {}", version, why));
    // False means that no request file is waiting, as with an ask from the tray, so the reason is
    // shown as a notice instead.
    if (!answer_update_request(updateask::State::failed, version, why, now)) {
      notices_.send(fmt::format("{} update did not start", brand_name()), why, now);
    }
    return;
  }
  daemon_log()->info("update: asked for with nothing newer known; asking the sink");
  // Set before the check starts, since update_check_answer ignores an answer when no person is
  // waiting.
  person_check = now;
  // A version check already running is used as it is. If none could be started, the next line ends
  // the ask at once as unanswered, so that person_check does not stay set and block later asks.
  if (!version_job) start_version_check(now);
  if (!version_job) update_check_answer(false, now);
}

void Daemon::update_check_answer(bool sink_answered, double now) {
  if (!person_check) return;
  // Must come before update_asked, which returns early while person_check is set.
  person_check.reset();
  if (newer_than_this(update_notice)) {
    update_asked(now);
    return;
  }
  // Looked at before sink_answered, so a missing connection is named as the reason and not
  // reported as a service that did not answer.
  if (!device_id || !sink_url || uploads_.incompatible()) {
    daemon_log()->info("update: the check a person asked for found nothing to install");
    answer_update_request(updateask::State::failed, std::nullopt,
                          !device_id || !sink_url ? "This computer is not connected to a service."
                                                  : "The service has nothing to install on this computer.",
                          now);
    return;
  }
  if (sink_answered) {
    daemon_log()->info("update: asked for by a person; {} is the newest", build::agent_version);
    if (!answer_update_request(updateask::State::current, std::string(build::agent_version), "", now)) {
      notices_.send("You\u2019re up to date", "Your provider has no newer Linux update available.", now);
    }
    return;
  }
  daemon_log()->info("update: asked for by a person; the sink did not answer");
  if (!answer_update_request(updateask::State::failed, std::nullopt, "The service did not answer.", now)) {
    const std::string brand = brand_name();
    notices_.send(fmt::format("{} update did not finish", brand),
                fmt::format("{} is still running {} and measuring. It will try again later.", brand,
                            build::agent_version),
                now);
  }
}

bool Daemon::answer_update_request(updateask::State state, std::optional<std::string> version, std::string message,
                                   double now) {
  // The result tells whether a request was waiting, not whether the write succeeded; callers send
  // a desktop notice only on false.
  if (!update_request_id) return false;
  updateask::Answer answer{*update_request_id, whole_seconds_floor(now), state, std::move(version), std::move(message)};
  if (auto written = updateask::write_answer(state_dir, answer); !written) {
    daemon_log()->warn("update: could not answer request {}: {}", answer.id, written.error().text());
  }
  // "Checking" is the one state that more answers follow from memory, so the id is kept for it and
  // dropped after the others.
  if (state != updateask::State::checking) update_request_id.reset();
  return true;
}

void Daemon::record_update_event(double at, Severity severity, std::string_view detail) {
  const std::int64_t ts = whole_seconds_floor(at);
  // Opened and closed at the same second: an update is a moment in the journal, not a span. If
  // opening fails there is no id to close.
  auto id = store.open_event(ts, EventKind::agent_update, severity, {}, detail);
  if (!id) {
    daemon_log()->error("store: open_event: {}", id.error().text());
    return;
  }
  if (auto closed = store.close_event(*id, ts); !closed) {
    daemon_log()->error("store: close_event: {}", closed.error().text());
    return;
  }
  daemon_log()->info("event: {} {}", "agent-update", detail);
}

std::optional<std::string> tray_updated_text(const std::optional<Daemon::HandUpdate>& hand,
                                             const std::optional<Daemon::RecentUpdate>& recent, double now) {
  // The 20 minute limit keeps an update whose verdict does not come from being shown for good:
  // started at 1000, it is shown until just before 2200. A running update goes before a finished
  // one.
  if (hand && now - hand->started < updating_shown_s) return fmt::format("Updating to {}\u2026", hand->version);
  if (recent && now - recent->at < updated_shown_s) return recent->text;
  return std::nullopt;
}

}  // namespace tolvaran::agent
