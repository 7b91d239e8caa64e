// The upload passes: when a pass starts, how its batch is cut, the "upload" worker, how an
// answer or a failure is applied (counts, acknowledgement, backoff, halving, the version pause,
// the sink's move to another address, the dashboard link), and the tray's cached sink facts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/agent/tray/weblaunch.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/wire/partial.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/dashlink.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {
namespace {

namespace key = store::meta_key;

constexpr double sink_summary_cache_s = 60.0;
constexpr double first_retry_backoff_s = 5.0;
constexpr double most_retry_backoff_s = 300.0;
constexpr double most_retry_after_s = 300.0;
constexpr double hour_s = 3600.0;
constexpr double day_s = 86400.0;
constexpr double refusal_wait_s = 600.0;
// The longest line the sink takes; a longer one is discarded before sending.
constexpr std::size_t longest_line = 65535;
constexpr std::size_t dashboard_token_len = 32;
constexpr int sink_move_retry_min = 60;

bool starts_with_https(std::string_view url) { return url.starts_with("https://"); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}


// A field of a queued line for the discard log: a string without quotes, any other value in its
// JSON form, "?" when it is missing or the line is not a JSON object.
std::string line_field(const std::optional<json::Value>& line, std::string_view name) {
  if (!line || !line->is_object()) return "?";
  const json::Value* v = line->find(name);
  if (!v) return "?";
  if (v->is_string()) return v->as_string();
  json::Writer w;
  w.value(*v);
  return w.take();
}

// A meta value; a read error or an empty text counts as none.
std::optional<std::string> meta_text(store::Store& store, std::string_view name) {
  auto got = store.meta_get(name);
  if (!got || !*got || (*got)->empty()) return std::nullopt;
  return std::move(**got);
}

// The whole text as a decimal integer, else none.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t x = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, x);
  if (ec != std::errc() || p != end) return std::nullopt;
  return x;
}

}  // namespace

Daemon::SinkSummary Daemon::sink_summary(double now) {
  const std::int64_t generation = store.generation();
  if (sink_summary_cache && sink_summary_cache->generation == generation &&
      now - sink_summary_cache->at < sink_summary_cache_s && now >= sink_summary_cache->at) {
    return sink_summary_cache->value;
  }
  SinkSummary facts;
  facts.last_upload_ts = whole_number(meta_text(store, key::last_upload_ts));
  facts.tenant = meta_text(store, key::tenant);
  facts.badge = meta_text(store, key::badge);
  facts.dashboard_url = meta_text(store, key::dashboard_url);
  sink_summary_cache = StoreFigure<SinkSummary>{generation, now, facts};
  return facts;
}

void Daemon::drop_pre_enrolment_lines() {
  if (!upload_from_ts) return;
  auto dropped = store.queue_drop_before(*upload_from_ts);
  if (!dropped) {
    daemon_log()->error("store: queue_drop_before: {}", dropped.error().text());
  } else if (*dropped > 0) {
    daemon_log()->info(
        "upload: {} queued record(s) measured before this computer was enrolled are not sent; they stay in the local "
        "history",
        *dropped);
  }
}

void Daemon::drop_pre_enrolment_lines(std::int64_t from, double) {
  upload_from_ts = from;
  drop_pre_enrolment_lines();
}

void Daemon::forget_sink_summary() { drop_sink_summary(); }

void Daemon::reset_upload_backoff() {
  retry_not_before = 0.0;
  retry_backoff_s = first_retry_backoff_s;
}

void Daemon::meta_set_if_changed(std::string_view name, std::string_view value) {
  if (auto it = meta_written.find(name); it != meta_written.end() && it->second == value) return;
  if (!store.meta_set(name, value)) return;
  meta_written.insert_or_assign(std::string(name), std::string(value));
}

// ---- starting a pass ----

std::optional<std::string> Daemon::pending_dashboard_token() {
  auto got = store.meta_get(key::dashboard_pending);
  if (!got || !*got || (*got)->size() != dashboard_token_len) return std::nullopt;
  return std::move(**got);
}

void Daemon::start_upload_pass(double now) {
  if (!deps.sink || !enrolled()) return;
  if (upload_job || leave_in_flight()) return;
  if (now < retry_not_before || now - last_pass_at < static_cast<double>(upload_limits.interval_s)) return;
  last_pass_at = now;
  SinkRef sink = deps.sink;
  const std::string id = *device_id;

  // Cutting the batch.
  drop_pre_enrolment_lines();
  auto peeked = store.queue_peek(batch_lines);
  if (!peeked) {
    daemon_log()->error("store: queue_peek: {}", peeked.error().text());
    return;
  }
  if (peeked->empty()) return;
  const std::uint64_t body_budget = 4 * static_cast<std::uint64_t>(upload_limits.max_body_bytes);
  std::vector<std::int64_t> discarded;
  std::vector<std::int64_t> ids;
  UploadJob job;
  std::uint64_t total = 0;
  for (store::QueuedLine& queued : *peeked) {
    if (queued.line.size() > longest_line) {
      auto parsed = json::parse(queued.line);
      const std::optional<json::Value> line = parsed ? std::optional(std::move(*parsed)) : std::nullopt;
      daemon_log()->error("upload: discarding a {} record at ts {} ({}): {} bytes, over the sink's {} per line",
                      line_field(line, "type"), line_field(line, "ts"), line_field(line, "kind"), queued.line.size(),
                      longest_line);
      discarded.push_back(queued.id);
      continue;
    }
    total += queued.line.size();
    if (body_budget < total && !job.lines.empty()) break;
    ids.push_back(queued.id);
    job.lines.push_back(std::move(queued.line));
  }
  if (!discarded.empty()) {
    if (auto acked = store.queue_ack(discarded); !acked) {
      daemon_log()->error("store: queue_ack (discard): {}", acked.error().text());
    } else {
      dropped_lines += discarded.size();
      (void)store.meta_set(key::upload_dropped_lines, std::to_string(dropped_lines));
    }
  }
  if (job.lines.empty()) {
    last_pass_at = 0.0;
    return;
  }

  // Sending.
  job.device_id = id;
  job.agent_version = std::string(build::agent_version);
  job.can_update = can_update_word();
  job.probe_config_version = plan_confirmed ? probe_config.version : 0;
  UploadContext context;
  context.token = pending_dashboard_token();
  if (context.token) job.dashboard_token_hash = dashlink::hash(*context.token);
  if (pending_sink_move && now >= pending_sink_move->try_at) {
    daemon_log()->info("sink: trying {} as the sink's own address", pending_sink_move->url);
    if (SinkRef trial = deps.connector->connect(pending_sink_move->url)) {
      sink = std::move(trial);
      context.trial = pending_sink_move->url;
    } else {
      sink_move_failed("no client could be made for it", now);
      last_pass_at = now;
    }
  }
  context.ids = std::move(ids);
  upload_job.emplace(Job<UploadAnswer, UploadContext>{
      deps.jobs->upload(std::move(sink), identity.copy(), std::move(job)), now, std::move(context), {}});
  upload_round(now);
}

// ---- applying what came back ----

void Daemon::upload_round(double now) {
  auto polled = poll(upload_job, now, job_limit::upload);
  if (auto* answered = std::get_if<Answered<UploadAnswer, UploadContext>>(&polled)) {
    if (answered->answer) {
      apply_upload_answer(*answered->answer, answered->context, now);
    } else {
      apply_upload_error(answered->answer.error(), answered->context, now);
    }
  } else if (auto* closed = std::get_if<Closed<UploadContext>>(&polled)) {
    apply_upload_error(wire::WireError::NetworkFailure("the upload worker ended without an answer"), closed->context,
                       now);
  } else if (auto* given_up = std::get_if<GivenUp<UploadContext>>(&polled)) {
    if (given_up->context.trial) {
      sink_move_failed("no answer", now);
      return;
    }
    const std::string text = fmt::format("no answer in {:.0f} s; abandoned", given_up->elapsed);
    meta_set_if_changed(key::last_upload_error, text);
    upload_error = text;
    upload_failure_state(false, now);
    part_watch.note_upload(network_identity, partial::UploadReach::unknown, now);
    retry_after_error(text, now);
  }
}

void Daemon::apply_upload_error(const wire::WireError& error, const UploadContext& context, double now) {
  const std::string text = error.text();
  if (context.trial) {
    sink_move_failed(text, now);
    return;
  }
  if (error.is<wire::WireError::DeviceRemoved>()) {
    daemon_log()->warn("{}; leaving the way a completed leave does", text);
    finish_leave_after_removal(error, now);
    if (enrolled()) {
      meta_set_if_changed(key::last_upload_error, text);
      upload_error = text;
      retry_not_before = now + hour_s;
    }
    return;
  }
  meta_set_if_changed(key::last_upload_error, text);
  upload_error = text;
  using E = wire::WireError;
  const auto* unavailable = error.get<E::SinkUnavailable>();
  const bool reached = error.is<E::BatchTooLarge>() || error.is<E::BatchTooManyDays>() || error.is<E::RateLimited>() ||
                       (unavailable && unavailable->seconds);
  upload_failure_state(reached, now);
  part_watch.note_upload(network_identity, partial::upload_reach(error), now);

  auto wait_retry_after = [&](std::uint64_t seconds) {
    const double wait = std::min(static_cast<double>(seconds), most_retry_after_s);
    daemon_log()->warn("upload: {}; retrying in {:.0f} s", text, wait);
    retry_not_before = now + wait;
  };
  std::visit(
      [&]<class K>(const K& kind) {
        if constexpr (std::is_same_v<K, E::NetworkFailure> || std::is_same_v<K, E::SinkAnswered>) {
          retry_after_error(text, now);
        } else if constexpr (std::is_same_v<K, E::SignatureRejected>) {
          daemon_log()->error("upload: {}; not retrying unchanged, will try again in an hour", text);
          retry_not_before = now + hour_s;
        } else if constexpr (std::is_same_v<K, E::DeviceRevoked>) {
          daemon_log()->error("upload: {}; measuring locally, retrying in a day", text);
          revoked = true;
          retry_not_before = now + day_s;
        } else if constexpr (std::is_same_v<K, E::UpdateRequired> || std::is_same_v<K, E::ProtocolRetired>) {
          version_pause(error, text, now);
        } else if constexpr (std::is_same_v<K, E::BatchTooLarge> || std::is_same_v<K, E::BatchTooManyDays>) {
          if (batch_lines > 1) {
            batch_lines /= 2;
            daemon_log()->warn("upload: {}; halving to {} lines", text, batch_lines);
            last_pass_at = 0.0;
          } else {
            retry_after_error("a single line was refused as too large", now);
          }
        } else if constexpr (std::is_same_v<K, E::RateLimited>) {
          wait_retry_after(kind.seconds);
        } else if constexpr (std::is_same_v<K, E::SinkUnavailable>) {
          if (kind.seconds) {
            wait_retry_after(*kind.seconds);
          } else {
            retry_after_error(text, now);
          }
        } else {
          daemon_log()->error("upload: {}", text);
          retry_not_before = now + refusal_wait_s;
        }
      },
      error.value());
}

void Daemon::version_pause(const wire::WireError& error, std::string_view text, double now) {
  incompatible = true;
  retry_not_before = now + day_s;
  meta_set_if_changed(key::incompatible_agent_version, build::agent_version);
  // The update notice is refreshed from the minimum version by the version check's step.
  if (const auto* required = error.get<wire::WireError::UpdateRequired>(); required && !required->minimum.empty()) {
    version_refusal = *required;
  }
  daemon_log()->error("{}; measuring locally, uploads paused until compatible; retrying daily", text);
}

void Daemon::apply_upload_answer(const wire::IngestResponse& answer, const UploadContext& context, double now) {
  // 1. A batch sent to a pending move's address: the move is made only when that sink names itself.
  bool trial_failed = false;
  if (context.trial) trial_failed = !try_sink_move(answer, *context.trial, now);

  // 2–4. Counts, acknowledgement, success.
  auto queued = store.queue_len();
  const auto sent = static_cast<std::int64_t>(context.ids.size());
  daemon_log()->info("upload: {} accepted, {} duplicate, {} rejected ({} queued lines left)", answer.accepted,
                 answer.duplicates, answer.rejected.size(), std::max<std::int64_t>(0, (queued ? *queued : 0) - sent));
  for (const wire::RejectedLine& r : answer.rejected) {
    daemon_log()->warn("upload: line {} rejected: {}", r.line, r.error);
  }
  (void)store.queue_ack(context.ids);
  (void)store.meta_set(key::last_upload_ts, std::to_string(whole_seconds(now)));
  meta_set_if_changed(key::last_upload_error, "");
  upload_error.reset();
  upload_failure_state(true, now);
  part_watch.note_upload(network_identity, partial::UploadReach::reached, now);
  retry_backoff_s = first_retry_backoff_s;

  // 5. Growing back.
  if (batch_lines < upload_limits.max_lines) {
    batch_lines = std::min<std::uint64_t>(2 * batch_lines, upload_limits.max_lines);
    daemon_log()->info("upload: accepted; batch back up to {} lines", batch_lines);
  }

  // 6–8. The version pause ends; what the answer carries for the version check and the
  // self-update hand-over is kept for them.
  revoked = false;
  incompatible = false;
  meta_set_if_changed(key::incompatible_agent_version, "");
  if (answer.agent) offered_agent = answer.agent;
  install_directive = answer.install;
  if (install_directive && install_directive->mode == wire::InstallMode::now && install_directive->requested_at &&
      (!install_handled || *install_handled != install_directive->requested_at)) {
    const bool newer_named =
        update_notice && update::compare_versions(update_notice->latest, build::agent_version) > 0;
    if (!newer_named && now - last.version_check > 60.0) last.version_check = 0.0;
  }

  // 9–12. What the sink says of itself, unless it failed to name itself as the trial address.
  if (!trial_failed) {
    if (answer.sink_url) sink_named(*answer.sink_url, now);
    dashboard_answer(answer.dashboard_link, context.token);
    now_on.reset();
    if (answer.now_on) {
      if (auto words = wire::sink_words(answer.now_on->words)) {
        now_on = answer.now_on;
        now_on->words = std::move(*words);
      }
    }
    if (answer.badge) {
      if (auto badge = wire::sink_words(*answer.badge)) {
        auto stored = store.meta_get(key::badge);
        if (!stored || !*stored || **stored != *badge) (void)store.meta_set(key::badge, *badge);
      }
    }
  }

  // 13–14. The plan, and a backlog drained one batch a tick.
  if (answer.probe_config) take_probe_config(*answer.probe_config);
  if (auto left = store.queue_len(); left && *left > 0) last_pass_at = 0.0;
}

bool Daemon::try_sink_move(const wire::IngestResponse& answer, const std::string& trial, double now) {
  std::optional<std::string> named;
  if (answer.sink_url) {
    if (auto n = enrol::normalise_sink(*answer.sink_url)) named = std::move(*n);
  }
  if (!named || !equal_ignoring_case(*named, trial)) {
    sink_move_failed("it did not name itself", now);
    return false;
  }
  if (auto stored = identity.set_enrolment(*device_id, trial); !stored) {
    daemon_log()->error("sink: could not store the move to {}: {}", trial, stored.error().text());
    return true;
  }
  const std::string old = sink_url.value_or("");
  deps.sink = deps.connector->connect(trial);
  sink_url = trial;
  replace_departure_sink();  // a sleep or shutdown is announced at the new address too
  std::string_view old_base = old;
  while (old_base.ends_with('/')) old_base.remove_suffix(1);
  std::string_view new_base = trial;
  while (new_base.ends_with('/')) new_base.remove_suffix(1);
  if (auto link = meta_text(store, key::dashboard_url);
      link && !old_base.empty() && link->starts_with(old_base) && link->substr(old_base.size()).starts_with('/')) {
    (void)store.meta_set(key::dashboard_url, fmt::format("{}{}", new_base, link->substr(old_base.size())));
  }
  pending_sink_move.reset();
  daemon_log()->info("sink: moved from {} to {}", old, trial);
  return true;
}

void Daemon::sink_named(const std::string& given, double now) {
  auto named = enrol::normalise_sink(given);
  auto current = enrol::normalise_sink(sink_url.value_or(""));
  if (!named || !current) {
    daemon_log()->warn("sink: named its address as {}, not an address; ignored", utf8::quoted(given));
    return;
  }
  if (equal_ignoring_case(*named, *current)) {
    pending_sink_move.reset();
    return;
  }
  if (starts_with_https(*current) && !starts_with_https(*named)) {
    daemon_log()->warn("sink: named {} as its address, a step down from https; ignored", *named);
    return;
  }
  // Checked as an enrolment is: a plain-http address must lie on this machine or the local network.
  if (auto allowed = wire::check_sink_url(*named); !allowed) {
    daemon_log()->warn("sink: named {} as its address; ignored: {}", *named, allowed.error());
    return;
  }
  if (pending_sink_move && equal_ignoring_case(pending_sink_move->url, *named)) return;
  daemon_log()->info("sink: answers as {}; moving there from {} on the next upload", *named, *current);
  pending_sink_move = SinkMove{*named, now};
}

void Daemon::dashboard_answer(const std::optional<std::string>& word, const std::optional<std::string>& sent) {
  const std::optional<std::string> pending = pending_dashboard_token();
  const bool sent_is_pending = sent && pending == sent;
  if (word == "renew") {
    if (!sent_is_pending && pending) return;
    const std::string token = dashlink::mint();
    if (auto kept = store.meta_set(key::dashboard_pending, token); !kept) {
      daemon_log()->error("dashboard: could not keep a new link's token: {}", kept.error().text());
    } else {
      daemon_log()->info("dashboard: the sink replaced this machine's link; a new one goes with the next upload");
    }
    return;
  }
  if (!sent_is_pending) return;
  if (word == "registered") {
    const std::string sink = sink_url.value_or("");
    std::optional<std::string> base;
    if (auto stored = meta_text(store, key::dashboard_url)) base = dashlink::base_of(*stored);
    const std::string link = dashlink::link(base.value_or(sink), *sent);
    if (weblaunch::keep_dashboard_url(link, sink)) {
      (void)store.meta_set(key::dashboard_url, link);
      daemon_log()->info("dashboard: this machine's new link is registered");
    }
  } else {
    daemon_log()->warn("dashboard: the sink neither asks for a new link nor holds this one; keeping the link it has");
  }
  (void)store.meta_set(key::dashboard_pending, "");
}

// ---- failures and their pacing ----

void Daemon::retry_after_error(std::string_view sentence, double now) {
  const double f = now - std::floor(now);
  const double delay = retry_backoff_s * (1.0 + f / 2.0);
  daemon_log()->warn("upload: {}; retrying in {:.0f} s", sentence, delay);
  retry_not_before = now + delay;
  retry_backoff_s = std::min(2.0 * retry_backoff_s, most_retry_backoff_s);
}

void Daemon::sink_move_failed(std::string_view sentence, double now) {
  if (pending_sink_move) {
    daemon_log()->warn("sink: {} did not take the batch ({}); staying, trying again in {} min", pending_sink_move->url,
                   sentence, sink_move_retry_min);
    pending_sink_move->try_at = now + hour_s;
  }
  last_pass_at = 0.0;
}

void Daemon::upload_failure_state(bool reachable, double now) {
  if (reachable) {
    if (upload_failures > 0) daemon_log()->info("upload: sink reachable again after {} failure(s)", upload_failures);
    upload_failures = 0;
    failing_since.reset();
  } else {
    if (upload_failures < std::numeric_limits<std::uint32_t>::max()) ++upload_failures;
    if (!failing_since) failing_since = now;
    if (upload_failures == 4) {
      daemon_log()->warn("upload: sink unreachable since {} ({} failed uploads)", whole_seconds(*failing_since),
                     upload_failures);
    }
  }
  meta_set_if_changed(key::upload_failures, std::to_string(upload_failures));
  meta_set_if_changed(key::upload_failing_since, failing_since ? std::to_string(whole_seconds(*failing_since)) : "");
}

// ---- what the tray and the live file show ----

void Daemon::fill_sink_facts(tray::TraySnapshot& snap, live::LiveUpload& upload, double now) {
  const SinkSummary facts = sink_summary(now);
  if (facts.last_upload_ts) snap.last_upload_at = static_cast<double>(*facts.last_upload_ts);
  snap.tenant = facts.tenant;
  snap.badge = facts.badge;
  // Shown only while it lies on the enrolled sink's own origin.
  snap.dashboard_url = weblaunch::checked_dashboard_url(facts.dashboard_url, sink_url);
  if (now_on && now_on->network == network_key()) snap.network_words = now_on->words;
  snap.update_required = incompatible;
  snap.not_accepted = revoked;
  upload.last_upload_ts = facts.last_upload_ts;
  upload.last_error = upload_error;
  upload.revoked = revoked;
  upload.too_old = incompatible;
}

// ---- leaving ----

void Daemon::forget_upload_state() {
  upload_job.reset();
  pending_sink_move.reset();
  upload_from_ts.reset();
  upload_limits = wire::UploadLimits{};
  batch_lines = upload_limits.max_lines;
  upload_failures = 0;
  failing_since.reset();
  dropped_lines = 0;
  retry_backoff_s = first_retry_backoff_s;
  retry_not_before = 0.0;
  last_pass_at = 0.0;
  upload_error.reset();
  revoked = false;
  incompatible = false;
  meta_written.clear();
}

void Daemon::upload_step(double now) {
  upload_round(now);
  start_upload_pass(now);
}

}  // namespace tolvaran::agent
