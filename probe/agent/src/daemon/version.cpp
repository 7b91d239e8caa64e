// The version check: at start and every 6 hours the sink is asked which agent version is the
// newest; the answer becomes the update notice, kept in meta and shown in the tray and live.json.
#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/store/update_notice_meta.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/agent/tray/weblaunch.hpp"

namespace tolvaran::agent {
namespace {

// In seconds: 21600 / 3600 = 6 hours, counted from the start of one check to the start of the
// next.
constexpr double version_period = 21600.0;

// {"a", "b"} becomes "a; b". An empty list becomes an empty string, which take_agent_version reads
// as no refusals.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

// Handed to update::update_links as its callback. An empty sink stands for no sink at all, because
// take_agent_version passes "" when sink_url is unset, so it is turned back into none here.
std::optional<std::string> Daemon::keep_link_on_sink(std::string_view sink, std::vector<std::string>& refusals,
                                                     std::string_view label, const std::optional<std::string>& fresh,
                                                     const std::optional<std::string>& kept) {
  const std::optional<std::string_view> enrolled_sink = sink.empty() ? std::nullopt : std::optional(sink);
  return weblaunch::keep_sink_link(enrolled_sink, refusals, label, fresh, kept);
}

void Daemon::version_step(double now) {
  // What the last accepted upload answer, or the last version pause, named.
  if (offered_agent) {
    // Moved out and cleared first, so one offer is taken up once.
    const wire::AgentVersion offered = std::move(*offered_agent);
    offered_agent.reset();
    take_agent_version(offered, now);
  }
  if (version_refusal) {
    // A refusal may come without a version record, so its minimum fills the gaps. With a minimum
    // of 2.0.0 and no record, both latest and min_supported become 2.0.0; a record that names
    // 2.1.0 as latest keeps it. The minimum must be read before the reset below.
    wire::AgentVersion required = version_refusal->agent.value_or(wire::AgentVersion{});
    if (required.latest.empty()) required.latest = version_refusal->minimum;
    if (!required.min_supported) required.min_supported = version_refusal->minimum;
    version_refusal.reset();
    take_agent_version(required, now);
  }
  if (due(now, last.version_check, version_period)) {
    start_version_check(now);
  } else {
    version_check(now);
  }
}

// A job still running after the first poll blocks a second one and leaves the check due, so the
// next step tries again. The time is noted before the sink is tested, so without a sink the next
// try also waits a full period.
void Daemon::start_version_check(double now) {
  version_check(now);
  if (version_job) return;
  last.version_check = now;
  if (!deps.sink) return;
  VersionQuery query;
  // The updater's own query needs both an updater and an https sink. ClientSink::ingest tests the
  // same two things before it drops the version record of an upload answer.
  query.updater = deps.program->updater().has_value() && deps.sink->base().starts_with("https://");
  if (query.updater) query.brand_slug = config::brand_pack().slug;
  version_job = Job<VersionAnswer>{deps.jobs->version_check(deps.sink, std::move(query)), now, {}, {}};
  version_check(now);
}

// Idle and Waiting leave everything as it is; each other outcome ends in update_check_answer.
// There, answered means the sink gave a verdict: a version, a version refusal or "no release". A
// timeout, a dead worker or another error counts as unanswered.
void Daemon::version_check(double now) {
  auto polled = poll(version_job, now, job_limit::version_check);
  bool answered = false;
  if (std::holds_alternative<Idle>(polled) || std::holds_alternative<Waiting>(polled)) return;
  if (auto* given_up = std::get_if<GivenUp<std::monostate>>(&polled)) {
    daemon_log()->debug("version check: no answer in {:.0f} s; abandoned", given_up->elapsed);
  } else if (std::holds_alternative<Closed<std::monostate>>(polled)) {
    daemon_log()->debug("version check: {}", "the version worker ended without an answer");
  } else {
    auto& got = std::get<Answered<VersionAnswer, std::monostate>>(polled).answer;
    if (got) {
      take_agent_version(*got, now);
      answered = true;
    } else {
      const wire::WireError& error = got.error();
      const auto* sink_said = error.get<wire::WireError::SinkAnswered>();
      if (error.is<wire::WireError::UpdateRequired>() || error.is<wire::WireError::ProtocolRetired>()) {
        if (const auto* required = error.get<wire::WireError::UpdateRequired>(); required && !required->minimum.empty()) {
          // version_step looks at version_refusal before it polls, so a refusal kept here becomes
          // a notice on the next step. One without a minimum could name no version and is not
          // kept.
          version_refusal = *required;
        }
        uploads_.version_pause(store, fmt::format("version check: {}", error.text()), now);
        answered = true;
      } else if (sink_said && sink_said->status == 404 && sink_said->text == "no_release") {
        // Only a 404 with this exact text counts as an answer; another 404 falls to the last
        // branch.
        daemon_log()->debug("version check: no release published");
        answered = true;
      } else {
        daemon_log()->debug("version check: {}", error.text());
      }
    }
  }
  update_check_answer(answered, now);
}

void Daemon::take_agent_version(const wire::AgentVersion& version, double now) {
  update::UpdateNotice fresh{version.latest,        version.download_url,  version.sha256,
                             version.notes_url,     version.min_supported, whole_seconds_floor(now)};
  // The notice held so far goes in beside the fresh one, so update_notice must not be replaced
  // before this call.
  update::VettedNotice vetted = update::update_links(std::move(fresh), sink_url.value_or(""), update_notice,
                                                     keep_link_on_sink);
  const std::string refusals = joined(vetted.refusals);
  // The same refusals are logged once, not at each check. An empty result clears the memory, so a
  // refusal that goes away and returns is logged again.
  if (!refusals.empty() && refusals != link_refusals) daemon_log()->warn("version notice: {}", refusals);
  link_refusals = refusals;

  update::UpdateNotice& notice = vetted.notice;
  if (update::compare_versions(notice.latest, build::agent_version) == 1 && announced_version != notice.latest) {
    daemon_log()->info("agent version {} available: {}", notice.latest, notice.download_url.value_or("none"));
    announced_version = notice.latest;
  }
  // Compares the old notice with the new one, so it has to run before the move at the end.
  if (update::notice_needs_write(update_notice, notice, notice_written_ts)) {
    store::save_update_notice(store, notice);
    notice_written_ts = notice.checked_ts;
  }
  update_notice = std::move(notice);
}

}  // namespace tolvaran::agent
