// The self-update hand-over: whether updates are allowed and possible, the automatic decision on
// the sink's install directive, a person's ask (the status item or an update request file), the
// start of the updater, the reading of its verdict, the answers to update requests, and the
// journal events and desktop notices about updates.
#include <fmt/format.h>

#include <cmath>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/updates/agent_updates.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/files/requestfile.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

// Picks up update request files at most once in this many seconds. request_file() and
// install_step() both lead to asked(), which starts the updater or waits for a version check that
// ends in check_answered(); automatic_decision() starts the updater with no person at this machine
// asking. read_result() later takes the updater's verdict from the state folder, closes the
// pending request and writes the journal.
constexpr double request_file_period = 2.0;
constexpr double install_look_period = 30.0;
constexpr double watching_settle_s = 600.0;
// Waits between automatic attempts at one version: an hour while the count is below
// early_attempts, a day from then on.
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

bool newer_than_this(const std::optional<update::UpdateNotice>& notice) {
  return notice && update::compare_versions(notice->latest, build::agent_version) == 1;
}

}  // namespace

bool AgentUpdates::self_update_possible(UpdateView& view) const {
  const std::optional<std::string>& sink_url = view.sink_url();
  return view.device_id() && sink_url && sink_url->starts_with("https://") && view.program().updater().has_value();
}

// Off wins over what the machine could do; notify means updates are allowed but a device id, an
// https sink or an updater is lacking.
wire::CanUpdate AgentUpdates::can_update(UpdateView& view) const {
  if (!autoupdate::updates_allowed(view.store())) return wire::CanUpdate::off;
  return self_update_possible(view) ? wire::CanUpdate::unattended : wire::CanUpdate::notify;
}

void AgentUpdates::install_step(UpdateView& view, double now) {
  // Done once, and put off while an update started by hand is running, since the updater's staging
  // folders may be in use.
  if (!recovery_cleaned_ && !hand_) {
    recovery_cleaned_ = true;
    autoupdate::clean_recovery_dirs(view.program().executable(), view.state_dir());
  }
  if (view.take_update_now()) asked(view, now);
  read_result(view, now);
  // Holds back automatic_decision() alone; a person's ask and the updater's result are handled on
  // each call.
  if (now - last_install_look_ < install_look_period) return;
  last_install_look_ = now;
  if (view.device_id()) automatic_decision(view, now);
}

void AgentUpdates::read_result(UpdateView& view, double now) {
  const StateDir& state_dir = view.state_dir();
  std::optional<update_result::UpdateResult> taken = update_result::take_result(state_dir);
  if (!taken) return;
  hand_.reset();
  const update_result::UpdateResult r = autoupdate::correct_result(std::move(*taken), whole_seconds_floor(now));
  daemon_log()->info("update: {} {} ({})", r.outcome.word(), r.version, debug_form(r.message));

  // A pending ask learns how it ended.
  bool answered = false;
  // The pending request is read from the state folder, not from request_id_, so a daemon that
  // started after the request was taken can still close it. An answer already in a final state is
  // left as it is.
  if (auto pending = updateask::read_answer(state_dir);
      pending && (pending->state == updateask::State::checking || pending->state == updateask::State::installing)) {
    updateask::Answer answer;
    answer.id = pending->id;
    answer.at = whole_seconds_floor(now);
    answer.state = r.outcome == update_result::Outcome::installed ? updateask::State::installed
                   : r.outcome == update_result::Outcome::current ? updateask::State::current
                                                               : updateask::State::failed;
    if (!r.version.empty()) answer.version = r.version;
    if (answer.state == updateask::State::failed) answer.message = r.message.value_or("");
    if (request_id_ == pending->id) request_id_.reset();
    if (auto written = updateask::write_answer(state_dir, answer); !written) {
      daemon_log()->warn("update: could not answer request {}: {}", pending->id, written.error().text());
    } else {
      // Stays false when the write fails, so an attended failure then still reaches the person as
      // a desktop notice below.
      answered = true;
    }
  }

  // The updater may have left staging folders behind during this very update.
  autoupdate::clean_recovery_dirs(view.program().executable(), state_dir);

  const std::string_view mode_words = autoupdate::update_mode_words(r.mode);
  if (r.outcome == update_result::Outcome::installed) {
    // Dated by the time in the result, not by when it was read. The outcome current leaves no
    // event.
    record_event(view.store(), static_cast<double>(r.ts), Severity::ok,
                        autoupdate::cap_event_detail(fmt::format("installed {}{}{}", r.version, mode_words,
                                                                 r.message ? ": " + *r.message : std::string())));
  } else if (r.outcome == update_result::Outcome::failed) {
    record_event(view.store(), static_cast<double>(r.ts), Severity::warn,
                        autoupdate::cap_event_detail(fmt::format("failed {}{}: {}", r.version, mode_words,
                                                                 r.message.value_or("no reason given"))));
  }

  if (r.outcome == update_result::Outcome::failed && r.mode == update_result::Mode::attended && !answered) {
    const std::string brand = brand_name();
    view.notify(fmt::format("{} update did not finish", brand),
                fmt::format("{} is still running {} and measuring. It will try again later.", brand,
                            build::agent_version),
                now);
  } else if (r.outcome == update_result::Outcome::installed && r.version == build::agent_version) {
    // Reached when the version installed is the one now running, so a daemon of another version
    // does not announce it.
    std::string title = fmt::format("Updated to {}", r.version);
    view.notify(title, fmt::format("{} installed the new version and is measuring again.", brand_name()), now);
    recent_ = RecentUpdate{std::move(title), now};
  }
}

void AgentUpdates::automatic_decision(UpdateView& view, double now) {
  if (!newer_than_this(notice_)) return;
  const std::string newest = notice_->latest;
  const autoupdate::State before = auto_state_;
  autoupdate::State& state = auto_state_;
  store::Store& store = view.store();
  // A different version restarts the spread from now; seeing the same one again keeps the first
  // time.
  if (!state.seen || state.seen->version != newest) state.seen = autoupdate::Stamp{newest, whole_seconds_floor(now)};

  enum class Action { none, refused, install };
  Action action = Action::none;
  std::string_view reason;
  if (directive_ && directive_->mode == wire::InstallMode::now) {
    const std::optional<std::int64_t> requested_at = directive_->requested_at;
    if (requested_at && state.handled_request == requested_at) {
      // acted on (or refused) already
    } else if (!autoupdate::updates_allowed(store)) {
      // Marking the request handled keeps the refusal from being journalled again at the next
      // look, 30 s later.
      state.handled_request = requested_at;
      action = Action::refused;
    } else if (!self_update_possible(view)) {
      state.handled_request = requested_at;
    } else if (!view.speed_check_running()) {
      // During a speed check this branch is skipped and the request stays unhandled, so the next
      // look tries again.
      state.handled_request = requested_at;
      autoupdate::note_attempt(state, newest, whole_seconds_floor(now));
      action = Action::install;
      reason = "requested";
    }
  } else if (directive_ && directive_->mode == wire::InstallMode::auto_) {
    const std::optional<double> watching_since = view.watching_since();
    const bool settled = !watching_since || now - *watching_since >= watching_settle_s;
    const double spread = static_cast<double>(autoupdate::install_spread_s(view.device_id().value_or("")));
    bool paced = true;
    if (state.attempted && state.attempted->version == newest) {
      // With attempts at 2 the next try comes no sooner than 3600 s after the last, at 3 no sooner
      // than 86400 s. An attempt at another version does not delay this one.
      const double wait = state.attempts < early_attempts ? retry_early_s : retry_late_s;
      paced = now >= static_cast<double>(state.attempted->at) + wait;
    }
    // The conditions must all hold in the same look. If the version was first seen at 1000000 and
    // the spread were 1800, nothing would start before 1001800.
    if (!view.speed_check_running() && autoupdate::updates_allowed(store) && self_update_possible(view) && settled &&
        now >= static_cast<double>(state.seen->at) + spread && paced) {
      autoupdate::note_attempt(state, newest, whole_seconds_floor(now));
      action = Action::install;
      reason = "automatic";
    }
  }

  // Saved before the updater is started, so the attempt is on record even if the update ends this
  // process. A failed save is logged and the install goes on.
  if (state != before) {
    if (auto kept = store.meta_set(store::meta_key::auto_update_state, state.to_json()); !kept) {
      log::get("tolvaran_agent::autoupdate")->warn("update: could not keep the update state: {}", kept.error().text());
    }
  }

  if (action == Action::refused) {
    daemon_log()->info("update: {} requested, but updates are turned off on this machine", newest);
    record_event(store, now, Severity::info, fmt::format("refused {}: updates are turned off on this machine", newest));
  } else if (action == Action::install) {
    daemon_log()->info("update: installing {} unattended ({})", newest, reason);
    const std::vector<std::string> args = view.program().arguments();
    if (auto started = autoupdate::start_updater(view.program().updater(), view.state_dir(), "--unattended", args);
        !started) {
      daemon_log()->warn("update: could not start the updater: {}", started.error());
      record_event(store, now, Severity::warn, fmt::format("failed {}: {}", newest, started.error()));
    }
  }
}

void AgentUpdates::request_file(UpdateView& view, double now) {
  if (now - last_request_file_ < request_file_period) return;
  last_request_file_ = now;
  requestfile::Taken<updateask::Request> taken = updateask::take(view.state_dir(), whole_seconds_floor(now));
  if (taken.refused) {
    daemon_log()->warn("update: {}", *taken.refused);
    return;
  }
  if (!taken.request) return;
  daemon_log()->info("update: asked by {} (request {})", taken.request->from.word(), taken.request->id);
  request_id_ = taken.request->id;
  if (hand_) {
    // An update by hand is already running: this answer ties the request to it, read_result()
    // later finds it as pending, and no second updater starts.
    answer_request(view, updateask::State::installing, hand_->version, "", now);
    return;
  }
  // Written before asked(), which may put a later answer in its place within the same call.
  answer_request(view, updateask::State::checking, std::nullopt, "", now);
  asked(view, now);
}

void AgentUpdates::asked(UpdateView& view, double now) {
  if (person_check_) {
    daemon_log()->info("update: asked for again; the check is still out");
    return;
  }
  if (newer_than_this(notice_)) {
    const std::string version = notice_->latest;
    daemon_log()->info("update: installing {} (asked for by a person)", version);
    const std::vector<std::string> args = view.program().arguments();
    auto started = autoupdate::start_updater(view.program().updater(), view.state_dir(), "--asked", args);
    if (started) {
      // This clears request_id_; the result is matched later through the stored answer, and hand_
      // drives the tray text meanwhile.
      answer_request(view, updateask::State::installing, version, "", now);
      hand_ = HandUpdate{version, now};
      return;
    }
    const std::string& why = started.error();
    daemon_log()->warn("update: could not start the updater: {}", why);
    record_event(view.store(), now, Severity::warn, fmt::format("failed {} by hand: {}", version, why));
    // A request file gets the reason as its answer; an ask from the tray has no request, so it
    // gets a desktop notice.
    if (!answer_request(view, updateask::State::failed, version, why, now)) {
      view.notify(fmt::format("{} update did not start", brand_name()), why, now);
    }
    return;
  }
  daemon_log()->info("update: asked for with nothing newer known; asking the sink");
  // Set before start_check(), which can poll an answer and reach check_answered() within the call;
  // if it were unset there, the ask would be passed over.
  person_check_ = now;
  if (!check_) start_check(view, now);
  // With no check out, for example for want of a sink, no answer will come, so the ask is ended
  // now. If the check finished inside start_check(), person_check_ is already clear and this does
  // nothing.
  if (!check_) check_answered(view, false, now);
}

void AgentUpdates::check_answered(UpdateView& view, bool sink_answered, double now) {
  if (!person_check_) return;
  // Cleared before asked() is called, which would otherwise turn back at its first test. The two
  // do not loop: with a newer version known, asked() starts the updater and does not ask the sink
  // again.
  person_check_.reset();
  if (newer_than_this(notice_)) {
    asked(view, now);
    return;
  }
  const bool enrolled = view.device_id() && view.sink_url();
  // Tested before sink_answered, so these two causes get their own words and are not reported as
  // being up to date or as a silent service.
  if (!enrolled || view.uploads_refused()) {
    daemon_log()->info("update: the check a person asked for found nothing to install");
    answer_request(view, updateask::State::failed, std::nullopt,
                          !enrolled ? "This computer is not connected to a service."
                                                  : "The service has nothing to install on this computer.",
                          now);
    return;
  }
  if (sink_answered) {
    daemon_log()->info("update: asked for by a person; {} is the newest", build::agent_version);
    if (!answer_request(view, updateask::State::current, std::string(build::agent_version), "", now)) {
      view.notify("You\u2019re up to date", "Your provider has no newer Linux update available.", now);
    }
    return;
  }
  daemon_log()->info("update: asked for by a person; the sink did not answer");
  if (!answer_request(view, updateask::State::failed, std::nullopt, "The service did not answer.", now)) {
    const std::string brand = brand_name();
    view.notify(fmt::format("{} update did not finish", brand),
                fmt::format("{} is still running {} and measuring. It will try again later.", brand,
                            build::agent_version),
                now);
  }
}

// Returns whether a request was waiting, not whether the write worked; callers take false as the
// cue for a desktop notice.
bool AgentUpdates::answer_request(UpdateView& view, updateask::State state, std::optional<std::string> version,
                                  std::string message, double now) {
  if (!request_id_) return false;
  updateask::Answer answer{*request_id_, whole_seconds_floor(now), state, std::move(version), std::move(message)};
  if (auto written = updateask::write_answer(view.state_dir(), answer); !written) {
    daemon_log()->warn("update: could not answer request {}: {}", answer.id, written.error().text());
  }
  // Checking is a stage on the way, so the id is kept for the answer that follows. Other states
  // release it.
  if (state != updateask::State::checking) request_id_.reset();
  return true;
}

// Opens and closes the event in the same whole second, so it stands as a point in time and not as
// something still going on: 1700.9 gives 1700 for both.
void AgentUpdates::record_event(store::Store& store, double at, Severity severity, std::string_view detail) {
  const std::int64_t ts = whole_seconds_floor(at);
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

std::optional<std::string> AgentUpdates::tray_text(double now) const {
  // An update under way comes before a recent one. One started at 1000 shows until just before
  // 2200, even if no result arrives; after that the text falls back to recent_, if that is less
  // than a day old.
  if (hand_ && now - hand_->started < updating_shown_s) return fmt::format("Updating to {}\u2026", hand_->version);
  if (recent_ && now - recent_->at < updated_shown_s) return recent_->text;
  return std::nullopt;
}

}  // namespace tolvaran::agent
