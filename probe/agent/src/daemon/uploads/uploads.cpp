// The upload passes: what is restored, when a pass starts, how its batch is cut, the "upload"
// worker, how an answer or a failure is applied (counts, acknowledgement, backoff, halving, the
// version pause, the sink's move to another address, the dashboard link), and the tray's cached
// sink facts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/uploads/uploads.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/agent/daemon/meta_values.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/agent/tray/weblaunch.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/wire/partial.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/dashlink.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {
namespace {

namespace key = store::meta_key;

// Sends the queued records to the sink in batches, one job at a time, and turns each outcome into
// queue, store and pacing changes. A step first collects the outcome of the job in flight, then
// starts a new pass if the pacing allows, so an answer can release the next batch in the same
// tick. Two times do the pacing: the last pass, set to zero to skip the interval, and the earliest
// retry, which holds even then. The pacing and failure state lives in memory, with part of it
// mirrored in the store's meta values and read back by the restore, which must run before the
// first step.
constexpr double sink_summary_cache_s = 60.0;
constexpr double most_retry_backoff_s = 300.0;
// Caps the wait the sink asks for: a request for 900 s is waited out as 300 s.
constexpr double most_retry_after_s = 300.0;
constexpr double hour_s = 3600.0;
constexpr double day_s = 86400.0;
constexpr double refusal_wait_s = 600.0;
// The longest line the sink takes; a longer one is discarded before sending.
constexpr std::size_t longest_line = 65535;
constexpr std::size_t dashboard_token_len = 32;
// Printed in the log in minutes, while the wait itself is set from hour_s in sink_move_failed; the
// two must be changed together.
constexpr int sink_move_retry_min = 60;

bool starts_with_https(std::string_view url) { return url.starts_with("https://"); }

// Folds ASCII letters only and so does not depend on the locale. Other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A field of a queued line for the discard log: a string without quotes, any other value in its
// JSON form, "?" when it is missing or the line is not a JSON object.
std::string line_field(const std::optional<json::Value>& line, std::string_view name) {
  // The optional is empty when the overlong line did not parse, so the discard log can still be
  // written for a broken line.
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

}  // namespace

// ---- restore and enrolment ----

void Uploads::restore(store::Store& store, bool enrolled) {
  // The limits: stored ones only when all three pass, else all three defaults.
  if (auto text = meta_text(store, key::upload_limits)) {
    if (auto stored = wire::UploadLimits::read(*text); stored && stored->validate()) limits_ = *stored;
  }
  // Must follow the choice of limits. A batch size halved before a restart is not remembered; the
  // first pass starts again at the full line count.
  batch_lines_ = limits_.max_lines;
  failures_ = meta_value::decimal_integer<std::uint32_t>(meta_text(store, key::upload_failures), true).value_or(0);
  const std::optional<std::string> failing_text = meta_text(store, key::upload_failing_since);
  failing_since_ = meta_value::decimal_float(failing_text);
  // "inf", "nan" or a number past the range of whole seconds is no time: kept, it would reach an
  // undefined conversion to whole seconds on every pass. It counts as absent, as unreadable text does.
  if (failing_since_ && !meta_value::is_time(*failing_since_)) {
    daemon_log()->warn("upload: stored upload_failing_since \"{}\" is not a time; treated as absent",
                       utf8::lossy(failing_text->substr(0, 64)));
    failing_since_.reset();
  }
  dropped_lines_ = meta_value::decimal_integer<std::uint64_t>(meta_text(store, key::upload_dropped_lines), true).value_or(0);
  // The enrolment time is taken up only while enrolled. Without it drop_pre_enrolment_lines leaves
  // the queue alone.
  if (enrolled) from_ts_ = meta_value::decimal_integer<std::int64_t>(meta_text(store, key::upload_from_ts), false);
  // The pause is bound to the version that was refused: a build with another version number starts
  // with the flag clear.
  incompatible_ = meta_text(store, key::incompatible_agent_version) == std::string(build::agent_version);
}

// New limits also undo any halving, because the batch size starts over at the new maximum.
void Uploads::take_limits(const wire::UploadLimits& limits) {
  limits_ = limits;
  batch_lines_ = limits.max_lines;
}

// The time must be set before the drop, which reads it. Clearing the backoff lets a fresh
// enrolment upload without serving out a wait earned earlier.
void Uploads::enrolled_from(store::Store& store, std::int64_t from) {
  from_ts_ = from;
  drop_pre_enrolment_lines(store);
  reset_backoff();
}

// Letting go of the job means its answer is never applied, so a late reply cannot acknowledge
// lines or set errors after the enrolment is gone. The written-values cache is emptied too, so
// that the next write of each value reaches the store even if it equals the last one.
void Uploads::forget() {
  job_.reset();
  pending_move_.reset();
  from_ts_.reset();
  limits_ = wire::UploadLimits{};
  batch_lines_ = limits_.max_lines;
  failures_ = 0;
  failing_since_.reset();
  dropped_lines_ = 0;
  retry_backoff_s_ = first_retry_backoff_s;
  retry_not_before_ = 0.0;
  last_pass_at_ = 0.0;
  error_.reset();
  revoked_ = false;
  incompatible_ = false;
  meta_written_.clear();
}

// ---- small parts ----

Uploads::SinkSummary Uploads::sink_summary(store::Store& store, double now) {
  const std::int64_t generation = store.generation();
  // The cached facts serve until the store's generation changes, 60 s have passed or the clock has
  // gone back behind the time they were read. Without the last test, a clock set back an hour
  // would keep them for over an hour.
  if (summary_ && summary_->generation == generation && now - summary_->at < sink_summary_cache_s &&
      now >= summary_->at) {
    return summary_->value;
  }
  SinkSummary facts;
  facts.last_upload_ts = meta_value::decimal_integer<std::int64_t>(meta_text(store, key::last_upload_ts), false);
  facts.tenant = store::load_tenant(store);
  facts.badge = meta_text(store, key::badge);
  facts.dashboard_url = meta_text(store, key::dashboard_url);
  summary_ = SummaryKept{generation, now, facts};
  return facts;
}

// Runs at enrolment and again before each batch is cut, so lines older than the enrolment that are
// still queued by then are not sent. A store error is logged and the pass goes on.
void Uploads::drop_pre_enrolment_lines(store::Store& store) {
  if (!from_ts_) return;
  auto dropped = store.queue_drop_before(*from_ts_);
  if (!dropped) {
    daemon_log()->error("store: queue_drop_before: {}", dropped.error().text());
  } else if (*dropped > 0) {
    daemon_log()->info(
        "upload: {} queued record(s) measured before this computer was enrolled are not sent; they stay in the local "
        "history",
        *dropped);
  }
}

void Uploads::reset_backoff() {
  retry_not_before_ = 0.0;
  retry_backoff_s_ = first_retry_backoff_s;
}

// Skips the write when this process last wrote the same value. A value is remembered only after
// the store took it, so a failed write is tried again at the next call. Keys handled here must not
// also be written directly, or the remembered value would be stale and a needed write skipped.
void Uploads::meta_set_if_changed(store::Store& store, std::string_view name, std::string_view value) {
  if (auto it = meta_written_.find(name); it != meta_written_.end() && it->second == value) return;
  if (!store.meta_set(name, value)) return;
  meta_written_.insert_or_assign(std::string(name), std::string(value));
}

// ---- starting a pass ----

std::optional<std::string> Uploads::pending_dashboard_token(store::Store& store) {
  // A token of any length but 32 counts as none. That includes the empty text dashboard_answer
  // writes when it is done with one.
  auto got = store.meta_get(key::dashboard_pending);
  if (!got || !*got || (*got)->size() != dashboard_token_len) return std::nullopt;
  return std::move(**got);
}

// The order matters: the round must free the job slot and settle the pacing before start_pass
// looks at them.
void Uploads::step(UploadView& view, double now) {
  round(view, now);
  start_pass(view, now);
}

// Cuts one batch from the head of the queue and hands it to the worker. The lines stay queued
// until an answer acknowledges their ids, so a failed or abandoned pass loses nothing and the same
// lines are cut again.
void Uploads::start_pass(UploadView& view, double now) {
  SinkRef sink = view.sink();
  if (!sink || !view.device_id() || !view.sink_url()) return;
  if (job_ || view.leave_in_flight()) return;
  if (now < retry_not_before_ || now - last_pass_at_ < static_cast<double>(limits_.interval_s)) return;
  // Set before the store is touched, so a failing or empty queue is looked at once an interval and
  // not on every tick.
  last_pass_at_ = now;
  store::Store& store = view.store();
  const std::string id = *view.device_id();

  // Cutting the batch.
  drop_pre_enrolment_lines(store);
  auto peeked = store.queue_peek(batch_lines_);
  if (!peeked) {
    daemon_log()->error("store: queue_peek: {}", peeked.error().text());
    return;
  }
  if (peeked->empty()) return;
  // The budget counts the raw line text, at four times the body limit. With a limit of 1000 bytes
  // it is 4000: lines of 2500 and 1400 bytes fit at 3900, and a third of 200 would make 4100 and
  // waits for the next batch.
  const std::uint64_t body_budget = 4 * static_cast<std::uint64_t>(limits_.max_body_bytes);
  std::vector<std::int64_t> discarded;
  std::vector<std::int64_t> ids;
  UploadJob job;
  std::uint64_t total = 0;
  for (store::QueuedLine& queued : *peeked) {
    // An overlong line must leave the queue here, or it would stay at the head and come back in
    // every batch.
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
    // The first line goes in whatever its size, since a batch that stayed empty for the budget's
    // sake would never get past that line.
    if (body_budget < total && !job.lines.empty()) break;
    ids.push_back(queued.id);
    job.lines.push_back(std::move(queued.line));
  }
  if (!discarded.empty()) {
    if (auto acked = store.queue_ack(discarded); !acked) {
      daemon_log()->error("store: queue_ack (discard): {}", acked.error().text());
    } else {
      // Counted only once the store has let the lines go; otherwise the same lines would be
      // counted again at the next pass.
      dropped_lines_ += discarded.size();
      (void)store.meta_set(key::upload_dropped_lines, std::to_string(dropped_lines_));
    }
  }
  // Everything peeked was discarded. The interval is waived so that the next step can reach the
  // good lines behind them.
  if (job.lines.empty()) {
    last_pass_at_ = 0.0;
    return;
  }

  // Sending.
  job.device_id = id;
  job.agent_version = std::string(build::agent_version);
  job.can_update = view.can_update();
  job.probe_config_version = view.plan_version();
  Context context;
  // The token is kept with the job because another may be pending by the time the answer comes;
  // only its hash goes to the sink.
  context.token = pending_dashboard_token(store);
  if (context.token) job.dashboard_token_hash = dashlink::hash(*context.token);
  // The pending address is tried with a real batch and not a separate probe. If no client can be
  // made for it, the batch goes to the present sink instead, and the pass time is set again
  // because sink_move_failed cleared it.
  if (pending_move_ && now >= pending_move_->try_at) {
    daemon_log()->info("sink: trying {} as the sink's own address", pending_move_->url);
    if (SinkRef trial = view.connect(pending_move_->url)) {
      sink = std::move(trial);
      context.trial = pending_move_->url;
    } else {
      sink_move_failed("no client could be made for it", now);
      last_pass_at_ = now;
    }
  }
  context.ids = std::move(ids);
  job_.emplace(Job<UploadAnswer, Context>{view.send(std::move(sink), std::move(job)), now, std::move(context), {}});
  // Picks up an outcome that is already there, without waiting for the next tick.
  round(view, now);
}

// ---- applying what came back ----

void Uploads::round(UploadView& view, double now) {
  // The job ends in one of three ways: with an answer or an error, with a worker that ended
  // silently, which is treated as a network failure, or by running past its time limit. While it
  // is still running, none of the branches apply.
  auto polled = poll(job_, now, job_limit::upload);
  if (auto* answered = std::get_if<Answered<UploadAnswer, Context>>(&polled)) {
    if (answered->answer) {
      apply_answer(view, *answered->answer, answered->context, now);
    } else {
      apply_error(view, answered->answer.error(), answered->context, now);
    }
  } else if (auto* closed = std::get_if<Closed<Context>>(&polled)) {
    apply_error(view, wire::WireError::NetworkFailure("the upload worker ended without an answer"), closed->context,
                now);
  } else if (auto* given_up = std::get_if<GivenUp<Context>>(&polled)) {
    // A silent trial address says nothing about the present sink, so neither its failure count nor
    // its backoff is touched.
    if (given_up->context.trial) {
      sink_move_failed("no answer", now);
      return;
    }
    const std::string text = fmt::format("no answer in {:.0f} s; abandoned", given_up->elapsed);
    meta_set_if_changed(view.store(), key::last_upload_error, text);
    error_ = text;
    failure_state(view.store(), false, now);
    view.reached(partial::UploadReach::unknown, now);
    retry_after_error(text, now);
  }
}

// Sorts a failure by what it says about the next attempt: a growing backoff, a fixed wait, the
// sink's own wait or a smaller batch at once. No line is acknowledged on these paths, so the batch
// stays queued.
void Uploads::apply_error(UploadView& view, const wire::WireError& error, const Context& context, double now) {
  store::Store& store = view.store();
  const std::string text = error.text();
  if (context.trial) {
    sink_move_failed(text, now);
    return;
  }
  if (error.is<wire::WireError::DeviceRemoved>()) {
    daemon_log()->warn("{}; leaving the way a completed leave does", text);
    view.removed(error, now);
    // If the enrolment is still there after the call, the leave did not complete. The error is
    // then shown, and the hour's wait keeps the removed device from asking at every interval.
    if (view.device_id() && view.sink_url()) {
      meta_set_if_changed(store, key::last_upload_error, text);
      error_ = text;
      retry_not_before_ = now + hour_s;
    }
    return;
  }
  meta_set_if_changed(store, key::last_upload_error, text);
  error_ = text;
  using E = wire::WireError;
  // These refusals come from a sink that is up and handling uploads, so they end a run of
  // failures. An unavailable sink counts as reached only when it named a wait; the other errors
  // add to the count.
  const auto* unavailable = error.get<E::SinkUnavailable>();
  const bool reached = error.is<E::BatchTooLarge>() || error.is<E::BatchTooManyDays>() || error.is<E::RateLimited>() ||
                       (unavailable && unavailable->seconds);
  failure_state(store, reached, now);
  view.reached(partial::upload_reach(error), now);

  auto wait_retry_after = [&](std::uint64_t seconds) {
    const double wait = std::min(static_cast<double>(seconds), most_retry_after_s);
    daemon_log()->warn("upload: {}; retrying in {:.0f} s", text, wait);
    retry_not_before_ = now + wait;
  };
  std::visit(
      [&]<class K>(const K& kind) {
        if constexpr (std::is_same_v<K, E::NetworkFailure> || std::is_same_v<K, E::SinkAnswered>) {
          retry_after_error(text, now);
        } else if constexpr (std::is_same_v<K, E::SignatureRejected>) {
          daemon_log()->error("upload: {}; not retrying unchanged, will try again in an hour", text);
          retry_not_before_ = now + hour_s;
        } else if constexpr (std::is_same_v<K, E::DeviceRevoked>) {
          daemon_log()->error("upload: {}; measuring locally, retrying in a day", text);
          revoked_ = true;
          retry_not_before_ = now + day_s;
        } else if constexpr (std::is_same_v<K, E::UpdateRequired> || std::is_same_v<K, E::ProtocolRetired>) {
          // The update notice is refreshed from the minimum version by the version check's step.
          if constexpr (std::is_same_v<K, E::UpdateRequired>) {
            // Without a minimum version there is nothing to pass on to the version check, but the
            // pause below applies all the same.
            if (!kind.minimum.empty()) view.version_refused(kind);
          }
          version_pause(store, text, now);
        } else if constexpr (std::is_same_v<K, E::BatchTooLarge> || std::is_same_v<K, E::BatchTooManyDays>) {
          // Halving needs no wait, since the next batch differs. From 500 lines it goes to 250,
          // 125, 62 and so on. At one line nothing smaller can be sent, so the normal backoff
          // takes over.
          if (batch_lines_ > 1) {
            batch_lines_ /= 2;
            daemon_log()->warn("upload: {}; halving to {} lines", text, batch_lines_);
            last_pass_at_ = 0.0;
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
          // Any other refusal waits a fixed 600 s and leaves the backoff as it was.
          daemon_log()->error("upload: {}", text);
          retry_not_before_ = now + refusal_wait_s;
        }
      },
      error.value());
}

// Stores the refused version so that a restart of the same build still shows the pause. The wait
// itself is kept in memory only, so after a restart the first pass may ask again before the day is
// over.
void Uploads::version_pause(store::Store& store, std::string_view text, double now) {
  incompatible_ = true;
  retry_not_before_ = now + day_s;
  meta_set_if_changed(store, key::incompatible_agent_version, build::agent_version);
  daemon_log()->error("{}; measuring locally, uploads paused until compatible; retrying daily", text);
}

// The steps run in a set order. A move is settled first, since what the sink says of itself is
// judged against the address then in force; the acknowledgement comes before the queue is measured
// for a backlog, or the lines just sent would count as left.
void Uploads::apply_answer(UploadView& view, const wire::IngestResponse& answer, const Context& context, double now) {
  store::Store& store = view.store();
  // 1. A batch sent to a pending move's address: the move is made only when that sink names itself.
  bool trial_failed = false;
  if (context.trial) trial_failed = !try_sink_move(view, answer, *context.trial, now);

  // 2–4. Counts, acknowledgement, success.
  auto queued = store.queue_len();
  // The length was read before the acknowledgement, so the batch is subtracted: 120 queued and 50
  // sent leaves 70. A failed read counts as 0, and the floor keeps the log from showing a negative
  // number.
  const auto sent = static_cast<std::int64_t>(context.ids.size());
  daemon_log()->info("upload: {} accepted, {} duplicate, {} rejected ({} queued lines left)", answer.accepted,
                 answer.duplicates, answer.rejected.size(), std::max<std::int64_t>(0, (queued ? *queued : 0) - sent));
  // Rejected lines are logged here and then acknowledged with the rest of the batch, so a line the
  // sink refuses is not sent again.
  for (const wire::RejectedLine& r : answer.rejected) {
    daemon_log()->warn("upload: line {} rejected: {}", r.line, r.error);
  }
  (void)store.queue_ack(context.ids);
  (void)store.meta_set(key::last_upload_ts, std::to_string(whole_seconds(now)));
  meta_set_if_changed(store, key::last_upload_error, "");
  error_.reset();
  failure_state(store, true, now);
  view.reached(partial::UploadReach::reached, now);
  retry_backoff_s_ = first_retry_backoff_s;

  // 5. Growing back.
  if (batch_lines_ < limits_.max_lines) {
    // Doubles per accepted batch up to the limit: after a fall from 500 to 62 it goes 124, 248,
    // 496, 500.
    batch_lines_ = std::min<std::uint64_t>(2 * batch_lines_, limits_.max_lines);
    daemon_log()->info("upload: accepted; batch back up to {} lines", batch_lines_);
  }

  // 6–8. The version pause ends; what the answer carries for the version check and the
  // self-update hand-over goes to them.
  revoked_ = false;
  incompatible_ = false;
  meta_set_if_changed(store, key::incompatible_agent_version, "");
  view.version_offered(answer.agent, answer.install, now);

  // 9–12. What the sink says of itself, unless it failed to name itself as the trial address.
  if (!trial_failed) {
    // After a completed move the enrolled address is already the trial one, so this finds the two
    // equal and has nothing left to plan.
    if (answer.sink_url) sink_named(view, *answer.sink_url, now);
    dashboard_answer(view, answer.dashboard_link, context.token);
    // The words last as long as the sink repeats them: an answer without them, or with words that
    // sink_words refuses, clears the old ones.
    now_on_.reset();
    if (answer.now_on) {
      if (auto words = wire::sink_words(answer.now_on->words)) {
        now_on_ = answer.now_on;
        now_on_->words = std::move(*words);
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
  if (answer.probe_config) view.take_plan(*answer.probe_config);
  // Lifts the interval while lines are left, so a backlog goes out batch after batch; an empty
  // queue returns to the normal pace.
  if (auto left = store.queue_len(); left && *left > 0) last_pass_at_ = 0.0;
}

// Returns false only when the trial sink did not name itself. A move that could not be stored
// returns true: the rest of the answer is still applied, and the pending move stays for a later
// pass.
bool Uploads::try_sink_move(UploadView& view, const wire::IngestResponse& answer, const std::string& trial,
                            double now) {
  std::optional<std::string> named;
  if (answer.sink_url) {
    if (auto n = enrol::normalise_sink(*answer.sink_url)) named = std::move(*n);
  }
  if (!named || !equal_ignoring_case(*named, trial)) {
    sink_move_failed("it did not name itself", now);
    return false;
  }
  // Copied before the move, because the view gives the new address afterwards.
  const std::string old = view.sink_url().value_or("");
  if (auto moved = view.move_sink(trial); !moved) {
    daemon_log()->error("sink: could not store the move to {}: {}", trial, moved.error());
    return true;
  }
  store::Store& store = view.store();
  std::string_view old_base = old;
  while (old_base.ends_with('/')) old_base.remove_suffix(1);
  std::string_view new_base = trial;
  while (new_base.ends_with('/')) new_base.remove_suffix(1);
  // Carries the dashboard link over by swapping its base: with old base O and new base N, O/d/7
  // becomes N/d/7. The slash test keeps a base from matching inside a longer one, as a port of 80
  // would match the start of 8080. Links on another base are left alone.
  if (auto link = meta_text(store, key::dashboard_url);
      link && !old_base.empty() && link->starts_with(old_base) && link->substr(old_base.size()).starts_with('/')) {
    (void)store.meta_set(key::dashboard_url, fmt::format("{}{}", new_base, link->substr(old_base.size())));
  }
  pending_move_.reset();
  daemon_log()->info("sink: moved from {} to {}", old, trial);
  return true;
}

void Uploads::sink_named(UploadView& view, const std::string& given, double now) {
  auto named = enrol::normalise_sink(given);
  auto current = enrol::normalise_sink(view.sink_url().value_or(""));
  if (!named || !current) {
    daemon_log()->warn("sink: named its address as {}, not an address; ignored", utf8::quoted(given));
    return;
  }
  // A sink that names the address already in use also cancels a move planned from an earlier
  // answer.
  if (equal_ignoring_case(*named, *current)) {
    pending_move_.reset();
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
  // The same address is already planned. Planning it anew would set its time to now and cut short
  // the hour's wait after a failed trial.
  if (pending_move_ && equal_ignoring_case(pending_move_->url, *named)) return;
  daemon_log()->info("sink: answers as {}; moving there from {} on the next upload", *named, *current);
  pending_move_ = SinkMove{*named, now};
}

// Acts on the token this batch carried, which may no longer be the pending one. A renewal mints a
// token when none is pending or when the pending one was just sent, and keeps one that has not
// been sent yet. For other answers a token that is not the pending one changes nothing; the
// pending one is settled and cleared.
void Uploads::dashboard_answer(UploadView& view, const std::optional<wire::OpenDashboardLink>& word,
                               const std::optional<std::string>& sent) {
  store::Store& store = view.store();
  const std::optional<std::string> pending = pending_dashboard_token(store);
  const bool sent_is_pending = sent && pending == sent;
  if (word == wire::DashboardLink::renew) {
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
  if (word == wire::DashboardLink::registered) {
    const std::string sink = view.sink_url().value_or("");
    std::optional<std::string> base;
    // The link is built on the base of the stored one, and on the sink's address when there is
    // none or it yields no base.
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

void Uploads::retry_after_error(std::string_view sentence, double now) {
  // The fraction of the current second spreads the retries: the delay is between 1 and 1.5 times
  // the backoff. At a backoff of 300 s and a time ending in .5 it is 300 × 1.25 = 375 s, so the
  // cap below limits the backoff and not the delay.
  const double f = now - std::floor(now);
  const double delay = retry_backoff_s_ * (1.0 + f / 2.0);
  daemon_log()->warn("upload: {}; retrying in {:.0f} s", sentence, delay);
  retry_not_before_ = now + delay;
  retry_backoff_s_ = std::min(2.0 * retry_backoff_s_, most_retry_backoff_s);
}

void Uploads::sink_move_failed(std::string_view sentence, double now) {
  if (pending_move_) {
    daemon_log()->warn("sink: {} did not take the batch ({}); staying, trying again in {} min", pending_move_->url,
                   sentence, sink_move_retry_min);
    // Only the move waits an hour. The pass interval is waived, so the same lines can go to the
    // present sink at the next step.
    pending_move_->try_at = now + hour_s;
  }
  last_pass_at_ = 0.0;
}

void Uploads::failure_state(store::Store& store, bool reachable, double now) {
  if (reachable) {
    if (failures_ > 0) daemon_log()->info("upload: sink reachable again after {} failure(s)", failures_);
    failures_ = 0;
    failing_since_.reset();
  } else {
    // Stops at the largest value, since wrapping to 0 would read as a sink that works.
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (!failing_since_) failing_since_ = now;
    // Equality and not a minimum, so a run of failures warns once, at the fourth, and not on each
    // one after it.
    if (failures_ == 4) {
      daemon_log()->warn("upload: sink unreachable since {} ({} failed uploads)", whole_seconds(*failing_since_),
                     failures_);
    }
  }
  meta_set_if_changed(store, key::upload_failures, std::to_string(failures_));
  // An empty text stands for no failing time, and the restore reads it as absent.
  meta_set_if_changed(store, key::upload_failing_since,
                      failing_since_ ? std::to_string(whole_seconds(*failing_since_)) : "");
}

// ---- what the tray and the live file show ----

void Uploads::sink_facts(UploadView& view, tray::TraySnapshot& snap, live::LiveUpload& upload, double now) {
  const SinkSummary facts = sink_summary(view.store(), now);
  if (facts.last_upload_ts) snap.last_upload_at = static_cast<double>(*facts.last_upload_ts);
  snap.tenant = facts.tenant;
  snap.badge = facts.badge;
  // Shown only while it lies on the enrolled sink's own origin.
  snap.dashboard_url = weblaunch::checked_dashboard_url(facts.dashboard_url, view.sink_url());
  // The words belong to the network they were given for and are hidden once the computer is on
  // another.
  if (now_on_ && now_on_->network == view.network_key()) snap.network_words = now_on_->words;
  snap.update_required = incompatible_;
  snap.not_accepted = revoked_;
  upload.last_upload_ts = facts.last_upload_ts;
  upload.last_error = error_;
  upload.revoked = revoked_;
  upload.too_old = incompatible_;
}

void Uploads::live(live::LiveUpload& upload) const {
  upload.failures = failures_;
  upload.dropped_lines = dropped_lines_;
  if (failing_since_) {
    upload.failing_since = static_cast<std::int64_t>(*failing_since_);
    // The same threshold of four as the warning in failure_state, so the live file and the log
    // call the sink unreachable at the same point.
    if (failures_ >= 4) upload.unreachable = live::unreachable_since_text(*upload.failing_since, failures_);
  }
}

// Moves the kept wall times along when the clock is changed, so that waits keep their remaining
// length. A new member that holds a wall time must be added here, or a clock set back would
// stretch its wait and one set forward would cut it short.
void Uploads::shift_wall(const WallShift& shift) {
  shift(last_pass_at_);
  shift(retry_not_before_);
  shift(failing_since_);
  // The pass in flight keeps the time it has left before it is given up.
  shift(job_);
  if (pending_move_) shift(pending_move_->try_at);
  if (summary_) shift(summary_->at);
}

}  // namespace tolvaran::agent
