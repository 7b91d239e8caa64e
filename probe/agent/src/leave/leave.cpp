// Leaving the sink: the exchange, its classification, the local part and the outcome words.
#include "tolvaran/agent/leave/leave.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <variant>

#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using Kind = LeaveAnswer::Kind;

std::shared_ptr<spdlog::logger> leave_log() { return log::get("tolvaran_agent::leave"); }


// " (why)" for an answer with a text, else nothing.
std::string detail_in_parentheses(const LeaveAnswer& answer) {
  return answer.text.empty() ? std::string() : fmt::format(" ({})", answer.text);
}

// Waits `seconds` through `clocks`.
void pause_for(const clock::Source& clocks, std::chrono::nanoseconds span) {
  // The mutex and condition variable belong to this call alone and nobody signals them. The loop
  // tests the clock again after each wake-up, so an early one does not shorten the pause. Waiting
  // through clocks lets a replaced clock control the time.
  std::mutex lock;
  std::condition_variable wake;
  const clock::Instant deadline = clocks.mono() + span;
  std::unique_lock hold(lock);
  while (clocks.mono() < deadline) clocks.wait_until(wake, hold, deadline);
}

}  // namespace

std::string_view LeaveAnswer::word() const {
  switch (kind) {
    case Kind::confirmed: return "Confirmed";
    case Kind::already_stopped: return "AlreadyStopped";
    case Kind::not_recognised: return "NotRecognised";
    case Kind::unreached: return "Unreached";
    // Leaves the switch for the return below it, so the function returns a word on every path.
    case Kind::removed: break;
  }
  return "Removed";
}

// Derived from the record that is written to disk, so the wording shown and the stored answer
// cannot disagree.
bool LeaveAnswer::told() const { return record().confirmed(); }

// Sorts the result of the exchange into the five kinds of answer. Three refusals say something
// definite about the device and get a kind of their own; every other error counts as unreached and
// keeps its text for the person.
LeaveAnswer leave_answer_of(const LeaveResult& result) {
  if (result) {
    // A reply that arrived without a confirmation is not taken as one: it becomes unreached, so
    // the person is told to check the account.
    return *result ? LeaveAnswer::confirmed()
                   : LeaveAnswer::unreached("the service answered without confirming it");
  }
  const wire::WireError& error = result.error();
  if (error.is<wire::WireError::SignatureRejected>()) return LeaveAnswer::not_recognised();
  if (error.is<wire::WireError::DeviceRevoked>()) return LeaveAnswer::already_stopped();
  if (const auto* removed = error.get<wire::WireError::DeviceRemoved>()) {
    return LeaveAnswer::removed(leave::RemovalReason::from_wire(removed->reason));
  }
  return LeaveAnswer::unreached(error.text());
}

std::string LeaveRefusal::text() const {
  // A refusal without a sentence means "not enrolled"; leave_failure tells the two cases apart in
  // the same way.
  return sentence.value_or("this computer is not enrolled with a service, so there is nothing to leave");
}

namespace leave {

// Asks once, and a second time only if the sink answered that it is rate limited and the wait it
// asks for fits into tell_window. Any other result is returned as it came.
LeaveResult tell_sink(std::string_view sink_url, const identity::Identity& identity, std::string_view device_id,
                      const clock::Source& clocks, const wire::ClientOptions& options) {
  using namespace std::chrono;
  const clock::Instant start = clocks.mono();
  // Makes a new client for each attempt, because the time limit is fixed when a client is made and
  // the second attempt may get a shorter one.
  auto ask = [&](milliseconds limit) {
    return wire::Client::with_timeout(sink_url, build::agent_version, build::os, build::arch, limit, options)
        .leave(identity, device_id);
  };
  LeaveResult result = ask(duration_cast<milliseconds>(tell_timeout));
  const auto* limited = result ? nullptr : result.error().get<wire::WireError::RateLimited>();
  if (limited == nullptr) return result;
  const auto passed = clocks.mono() - start;
  if (passed >= tell_window) return result;
  const auto wait = seconds(limited->seconds);
  // The whole seconds are compared as unsigned numbers first, so a huge value from the sink never
  // reaches the finer chrono comparison, where it could overflow. If the window were 20 s with 4 s
  // gone, a wait of 16 s would return the first result, and one of 10 s would be waited out with
  // about 6 s left for the retry.
  if (limited->seconds >= static_cast<std::uint64_t>(duration_cast<seconds>(tell_window).count()) ||
      wait >= tell_window - passed) {
    return result;
  }
  pause_for(clocks, wait);
  const auto left = duration_cast<milliseconds>(tell_window - (clocks.mono() - start));
  // The pause may have used up the remainder, so the limit is held at 1 ms or more; it also does
  // not exceed the normal timeout.
  return ask(std::clamp(left, milliseconds(1), duration_cast<milliseconds>(tell_timeout)));
}

// Ends the enrolment on this computer, whatever the sink answered. Up to the moment the key is set
// aside, any failure returns a refusal and the computer stays enrolled. After that there is no way
// back, so later failures are logged and the departure still counts.
std::expected<LeftLocally, LeaveRefusal> leave_locally(const StateDir& state_dir, store::Store& store,
                                                       const Enrolment& enrolment, const LeaveAnswer& answer,
                                                       std::int64_t now) {
  if (!enrolment.device_id || !enrolment.sink_url) return std::unexpected(LeaveRefusal{});
  const std::string_view told =
      answer.told() ? "The service was told" : "The service may not have been told";
  // Each refusal also says whether the service was told, because the sink may have let go of this
  // computer while the local side is still enrolled.
  auto refuse = [&](std::string_view what, const std::string& why) {
    return std::unexpected(
        LeaveRefusal{fmt::format("{}, but {} ({}); this computer is still enrolled", told, what, why)});
  };
  constexpr std::string_view queue_step = "the upload queue could not be emptied";
  constexpr std::string_view keys_step = "the enrolment's settings could not be cleared";

  // 1. The tenant names the folder of the old key.
  std::optional<std::string> tenant = store::load_tenant(store);

  // 2 and 3. The queue and the settings go in one transaction, committed only once the key is
  // set aside, so a failure on the way leaves this computer enrolled with both whole.
  auto tx = store.begin_write();
  // Returning early from here on destroys tx without a commit, so what was cleared up to then is
  // not kept.
  if (!tx) return refuse(queue_step, tx.error().text());
  auto dropped = store.queue_clear();
  if (!dropped) return refuse(queue_step, dropped.error().text());
  for (const std::string_view key : store::meta_key::deleted_on_leave) {
    if (auto deleted = store.meta_delete(key); !deleted) return refuse(keys_step, deleted.error().text());
  }

  // 4. The key set aside.
  auto folder = identity::Identity::set_aside(state_dir, tenant.value_or(std::string()), now);
  // The last point at which leaving can still be refused; the transaction is open and is dropped
  // with the return.
  if (!folder) return refuse("the old key could not be set aside", folder.error().text());

  if (auto committed = tx->commit(); !committed) {
    // The key is gone already: this computer has left. Clear what the transaction could not.
    leave_log()->warn("leave: clearing the queue and settings in one go failed ({}); clearing them one by one",
                   committed.error().text());
    // Done again outside the transaction, and dropped is overwritten, so the count reported below
    // is that of the clearing that took effect.
    dropped = store.queue_clear();
    if (!dropped) leave_log()->warn("leave: {}: {}", queue_step, dropped.error().text());
    for (const std::string_view key : store::meta_key::deleted_on_leave) {
      if (auto deleted = store.meta_delete(key); !deleted) {
        leave_log()->warn("leave: {}: {}", keys_step, deleted.error().text());
        // Stops at the first key that fails, so a store that refuses writes gives one warning and
        // not one for each key.
        break;
      }
    }
  }

  // The count falls back to 0 if the second clearing failed too. The tenant is moved here, as its
  // last use in this function was to name the folder.
  LeftLocally left{*enrolment.sink_url, *enrolment.device_id, std::move(tenant), answer, dropped.value_or(0),
                   *folder, now};
  // 5. The departure record beside the old key.
  const LeftRecord record{left.sink, left.device_id, now, answer.record()};
  // The record is a note beside the key; without it the computer has still left, so a failure is
  // only logged.
  if (auto written = write_left_record(left.set_aside, record); !written) {
    leave_log()->warn("leave: left.json beside the old key: {}", written.error().text());
  }
  // 6.
  leave_log()->info("left {} as {}: sink {}{}; {} queued record(s) dropped; key set aside in {}", enrol::url_host(left.sink),
                 left.device_id, answer.word(), detail_in_parentheses(answer), left.dropped,
                 left.set_aside.string());
  return left;
}

Outcome leave(const StateDir& state_dir, std::int64_t at, const clock::Source& clocks,
              const wire::ClientOptions& options) {
  // The inner function has several early returns, and wrapping it makes each of them pass through
  // write_outcome below. The outcome is stored for failures as well as for a completed departure.
  const Outcome outcome = [&]() -> Outcome {
    auto loaded = identity::Identity::load(state_dir);
    if (!loaded) return leave_failure("", at, LeaveRefusal{fmt::format("identity: {}", loaded.error().text())});
    // No identity at all and an identity that is not enrolled are the same to the person: the
    // empty refusal gives the not_enrolled state. After this test the device id and the sink can
    // be dereferenced.
    if (!*loaded || !(*loaded)->enrolled()) return leave_failure("", at, LeaveRefusal{});
    const identity::Identity& id = **loaded;
    auto store = store::Store::open(state_dir / StateDir::history);
    if (!store) return leave_failure("", at, LeaveRefusal{fmt::format("store: {}", store.error().text())});
    const LeaveAnswer answer = [&] {
      // An address that fails the check must not trap the person in the enrolment. Nothing is
      // sent, the answer becomes unreached with the reason, and the local part goes ahead.
      if (auto checked = wire::check_sink_url(*id.sink_url()); !checked) {
        return LeaveAnswer::unreached(checked.error());
      }
      return leave_answer_of(tell_sink(*id.sink_url(), id, *id.device_id(), clocks, options));
    }();
    auto left = leave_locally(state_dir, *store, Enrolment{id.device_id(), id.sink_url()}, answer, at);
    if (!left) return leave_failure("", at, left.error());
    return leave_outcome_text("", *left);
  }();
  // The caller still gets the outcome if it cannot be written, since the leaving itself is over by
  // then.
  if (auto written = write_outcome(state_dir, outcome); !written) {
    leave_log()->warn("leave: {}: {}", outcome_file.name, written.error().text());
  }
  return outcome;
}

}  // namespace leave

// Builds both the stored fields and the words for the person from what leave_locally did. The
// service goes by its tenant name, or by the sink's host if there is none.
leave::Outcome leave_outcome_text(std::string_view id, const LeftLocally& left) {
  const std::string name = enrol::service_name(left.tenant, left.sink);
  std::string sentence;
  switch (left.answer.kind) {
    case Kind::confirmed:
      sentence = fmt::format("{} confirmed it has stopped receiving measurements from this computer.", name);
      break;
    case Kind::already_stopped:
      sentence = fmt::format("{} had already stopped receiving measurements from this computer.", name);
      break;
    case Kind::not_recognised:
      sentence = fmt::format(
          "{} did not recognise this computer, so it may already have been removed. If the account still lists "
          "it, remove it there.",
          name);
      break;
    case Kind::unreached:
      // The reason follows in parentheses if there is one, as in "could not be told (timed out)";
      // without a text the sentence simply goes on.
      sentence = fmt::format("{} could not be told{}, so the account still lists this computer. Remove it there.",
                             name, detail_in_parentheses(left.answer));
      break;
    case Kind::removed: sentence = fmt::format("{} had already removed this computer.", name); break;
  }
  leave::Outcome out;
  out.id = std::string(id);
  out.at = left.at;
  out.state = leave::State::left;
  out.sink = left.sink;
  out.device_id = left.device_id;
  out.answer = left.answer.record();
  out.set_aside = left.set_aside.string();
  // The message has four lines: the departure, the answer of the service, what happens to the
  // history, and how to enrol again.
  out.message = fmt::format(
      "Left {}.\n{}\nLocal history stays on this computer; nothing from before is sent to any service.\nTo enrol "
      "again you need a new enrolment link or code.",
      name, sentence);
  return out;
}

leave::Outcome leave_failure(std::string_view id, std::int64_t now, const LeaveRefusal& refusal) {
  leave::Outcome out;
  out.id = std::string(id);
  out.at = now;
  // A sentence means something went wrong on the way, so the state is failed. Without one there
  // was nothing to leave, which gets its own state and not that of an error.
  if (refusal.sentence) {
    out.state = leave::State::failed;
    out.message = fmt::format("Could not leave: {}", *refusal.sentence);
  } else {
    out.state = leave::State::not_enrolled;
    out.message = "This computer is not enrolled with a service.";
  }
  return out;
}

}  // namespace tolvaran::agent
