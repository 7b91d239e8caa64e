// The version check: at start and every 6 hours the sink is asked which agent version is the
// newest; the answer becomes the update notice, kept in meta and shown in the tray and live.json.
#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/updates/agent_updates.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/tray/weblaunch.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"

namespace tolvaran::agent {
namespace {

// Checks for a new version start this many seconds after last_check_. step() first takes in
// versions that came by other routes, then starts a check when one is due or polls the one in
// flight. A version in the answer goes from check() to take_version(), which replaces notice_, and
// then check_answered() closes a person's ask if one is waiting.
constexpr double version_period = 21600.0;
// An install directive makes the check due only when the last one is older than this.
constexpr double directive_recheck_s = 60.0;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

bool newer_than_this(const std::optional<update::UpdateNotice>& notice) {
  return notice && update::compare_versions(notice->latest, build::agent_version) > 0;
}

}  // namespace

std::optional<std::string> AgentUpdates::keep_link_on_sink(std::string_view sink, std::vector<std::string>& refusals,
                                                           std::string_view label,
                                                           const std::optional<std::string>& fresh,
                                                           const std::optional<std::string>& kept) {
  // take_version() passes an empty sink when there is no sink URL; it becomes nullopt here so that
  // empty text is not taken for an enrolled sink.
  const std::optional<std::string_view> enrolled_sink = sink.empty() ? std::nullopt : std::optional(sink);
  return weblaunch::keep_sink_link(enrolled_sink, refusals, label, fresh, kept);
}

void AgentUpdates::restore(store::Store& store, std::string_view sink_url) {
  if (auto stored = store::load_update_notice(store)) {
    // The stored links are vetted again against the present sink URL, and nullopt means there is
    // no earlier notice to take links from.
    update::VettedNotice vetted = update::update_links(std::move(*stored), sink_url, std::nullopt, keep_link_on_sink);
    for (const std::string& problem : vetted.refusals) daemon_log()->warn("stored version notice: {}", problem);
    notice_ = std::move(vetted.notice);
  }
  // The outer test is for a failed read, the inner one for a key that is not set. In both cases,
  // and when the text does not parse, auto_state_ stays as it was.
  if (auto text = store.meta_get(store::meta_key::auto_update_state); text && *text) {
    if (auto state = autoupdate::State::read(**text)) auto_state_ = std::move(*state);
  }
}

void AgentUpdates::forget() {
  check_.reset();
  notice_.reset();
  notice_written_ts_ = 0;
  announced_version_.reset();
  link_refusals_.clear();
}

void AgentUpdates::offered(const std::optional<wire::AgentVersion>& agent,
                           const std::optional<wire::InstallDirective>& install, double now) {
  // An answer without a version leaves an earlier one waiting for step(), while the directive is
  // replaced even by none, which withdraws it.
  if (agent) offered_ = agent;
  directive_ = install;
  if (directive_ && directive_->mode == wire::InstallMode::now && directive_->requested_at &&
      auto_state_.handled_request != directive_->requested_at) {
    // Zero makes the check due at the next step(). The 60 s limit keeps a directive repeated in
    // answer after answer from starting check after check: with the last one 20 s old nothing
    // changes, at 61 s a new one is due.
    if (!newer_than_this(notice_) && now - last_check_ > directive_recheck_s) last_check_ = 0.0;
  }
}

void AgentUpdates::step(UpdateView& view, double now) {
  // What the last accepted upload answer, or the last version pause, named.
  if (offered_) {
    const wire::AgentVersion offered = std::move(*offered_);
    offered_.reset();
    take_version(view, offered, now);
  }
  if (refusal_) {
    wire::AgentVersion required = refusal_->agent.value_or(wire::AgentVersion{});
    // A refusal may name just a minimum, which then stands as the newest version too: a minimum of
    // 2.0 and no latest gives a notice for 2.0.
    if (required.latest.empty()) required.latest = refusal_->minimum;
    if (!required.min_supported) required.min_supported = refusal_->minimum;
    refusal_.reset();
    take_version(view, required, now);
  }
  if (now - last_check_ >= version_period) {
    start_check(view, now);
  } else {
    check(view, now);
  }
}

void AgentUpdates::start_check(UpdateView& view, double now) {
  // Collects an answer that is already there; while a check is still out, no second one is
  // started.
  check(view, now);
  if (check_) return;
  // Stamped before the sink is known or has answered, so a failed check also waits out the period
  // and is not repeated at each step.
  last_check_ = now;
  const SinkRef sink = view.sink();
  if (!sink) return;
  VersionQuery query;
  query.updater = view.program().updater().has_value() && sink->base().starts_with("https://");
  if (query.updater) query.brand_slug = config::brand_pack().slug;
  check_ = Job<VersionAnswer>{view.ask_version(sink, std::move(query)), now, {}, {}};
  check(view, now);
}

void AgentUpdates::check(UpdateView& view, double now) {
  auto polled = poll(check_, now, job_limit::version_check);
  // Becomes true when the sink gave a real reply, even a refusal or "no release". Time-outs, a
  // lost worker and other errors leave it false, and a waiting person can then be told that the
  // service did not answer.
  bool answered = false;
  if (std::holds_alternative<Idle>(polled) || std::holds_alternative<Waiting>(polled)) return;
  if (auto* given_up = std::get_if<GivenUp<std::monostate>>(&polled)) {
    daemon_log()->debug("version check: no answer in {:.0f} s; abandoned", given_up->elapsed);
  } else if (std::holds_alternative<Closed<std::monostate>>(polled)) {
    daemon_log()->debug("version check: {}", "the version worker ended without an answer");
  } else {
    auto& got = std::get<Answered<VersionAnswer, std::monostate>>(polled).answer;
    if (got) {
      take_version(view, *got, now);
      answered = true;
    } else {
      const wire::WireError& error = got.error();
      const auto* sink_said = error.get<wire::WireError::SinkAnswered>();
      if (error.is<wire::WireError::UpdateRequired>() || error.is<wire::WireError::ProtocolRetired>()) {
        if (const auto* required = error.get<wire::WireError::UpdateRequired>(); required && !required->minimum.empty()) {
          // Kept for the next step(), which turns it into a notice; a refusal with no minimum is
          // not kept.
          refusal_ = *required;
        }
        view.version_pause(fmt::format("version check: {}", error.text()), now);
        answered = true;
      } else if (sink_said && sink_said->status == 404 && sink_said->text == "no_release") {
        daemon_log()->debug("version check: no release published");
        answered = true;
      } else {
        daemon_log()->debug("version check: {}", error.text());
      }
    }
  }
  check_answered(view, answered, now);
}

void AgentUpdates::take_version(UpdateView& view, const wire::AgentVersion& version, double now) {
  update::UpdateNotice fresh{version.latest,        version.download_url,  version.sha256,
                             version.notes_url,     version.min_supported, whole_seconds_floor(now)};
  update::VettedNotice vetted =
      update::update_links(std::move(fresh), view.sink_url().value_or(""), notice_, keep_link_on_sink);
  const std::string refusals = joined(vetted.refusals);
  if (!refusals.empty() && refusals != link_refusals_) daemon_log()->warn("version notice: {}", refusals);
  link_refusals_ = refusals;

  update::UpdateNotice& notice = vetted.notice;
  if (update::compare_versions(notice.latest, build::agent_version) == 1 && announced_version_ != notice.latest) {
    daemon_log()->info("agent version {} available: {}", notice.latest, notice.download_url.value_or("none"));
    announced_version_ = notice.latest;
  }
  // The store is written when the notice or the time of the last write calls for it, while notice_
  // in memory is replaced on each answer.
  if (update::notice_needs_write(notice_, notice, notice_written_ts_)) {
    store::save_update_notice(view.store(), notice);
    notice_written_ts_ = notice.checked_ts;
  }
  notice_ = std::move(notice);
}

// When the wall clock is set, these moments move with it, so ages taken as now minus a moment are
// kept. Otherwise a clock set back an hour would hold up the next check by an hour.
void AgentUpdates::shift_wall(const WallShift& shift) {
  shift(last_check_);
  shift(last_request_file_);
  shift(last_install_look_);
  shift(person_check_);
  // The check in flight keeps the time it has left before it is given up.
  shift(check_);
  if (hand_) shift(hand_->started);
  if (recent_) shift(recent_->at);
}

}  // namespace tolvaran::agent
