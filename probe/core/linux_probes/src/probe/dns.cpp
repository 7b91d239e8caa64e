/*
 * Each turn looks up a fresh random name under the zone and turns the answer into a sample. In
 * run(), ask() does the lookup on a detached thread and waits for it only until the deadline,
 * settle() and outcome() sort the message into a round result, and record() makes that a reply, a
 * loss or neither. The busy flag is shared by the rounds, so a lookup still hanging from an
 * earlier round makes the next one return Busy at once. FailWatch stands apart: it reads finished
 * samples and reports when a run of failures begins and ends.
 */
#include "tolvaran/core/probe/dns.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/dns_common.hpp"
#include "tolvaran/model/round.hpp"

namespace tolvaran::probe::dns {

std::string label() {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint64_t v = dns_common::strong_random();
  std::string out(16, '0');
  // Fills from the right, four bits at a time, so leading zeros stay: 0x1f gives fourteen zeros
  // and then "1f".
  for (std::size_t i = 16; i-- > 0;) {
    out[i] = digits[v & 0xF];
    v >>= 4;
  }
  return out;
}

// Trailing dots of the zone are dropped first, so "ab" under "zone.test." gives "ab.zone.test".
std::string query_name(std::string_view label, std::string_view zone) {
  while (zone.ends_with('.')) zone.remove_suffix(1);
  std::string out(label);
  out += '.';
  out += zone;
  return out;
}

// ---- one lookup ----

namespace {

// The documentation ranges the probe zone's servers answer with.
bool documentation_address(const platform::IpAddr& ip) {
  const std::uint8_t* b = ip.data();
  if (ip.is_v4()) return b[0] == 192 && b[1] == 0 && b[2] == 2;          // 192.0.2.0/24
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;  // 2001:db8::/32
}

// The one-message channel of a round: the lookup thread sends at most once; the probe thread
// waits for it until its deadline and then leaves, after which a message is dropped.
//
// A hung lookup thread outlives its round, and may outlive the probe and the clocks it was given.
// So the thread holds no clock of its own: it reads the caller's clocks through `clocks`, under
// the lock, and the caller empties `clocks` under the lock when it leaves.
struct Channel {
  std::mutex lock;
  std::condition_variable arrived;
  std::optional<LookupMessage> message;
  const clock::Source* clocks = nullptr;  // the waiting caller's; empty once it left
};

}  // namespace

// Shared ownership, because a detached lookup thread may still clear the flag after its caller is
// gone.
BusyFlag make_busy_flag() { return std::make_shared<std::atomic<bool>>(false); }

// One documentation address among several is enough for Expected. An empty list counts as Nothing,
// like a failed lookup, and not as another answer.
RoundResult outcome(const LookupResult& result, double ms) {
  if (!result || result->empty()) return Nothing{};
  for (const platform::IpAddr& ip : *result) {
    if (documentation_address(ip)) return Expected{ms};
  }
  return OtherAnswer{};
}

RoundResult settle(const std::optional<LookupMessage>& message, std::chrono::nanoseconds deadline) {
  if (!message) return Nothing{};
  // A message can come in time and still be too late. The lookup thread may start its clock before
  // the caller sets its end time: started at 0 ms, with a 2000 ms wait counted from 5 ms, a result
  // at 2003 ms is received but dropped here.
  if (message->ms > std::chrono::duration<double, std::milli>(deadline).count()) return Nothing{};
  return outcome(message->result, message->ms);
}

RoundResult ask(const std::string& name, const BusyFlag& busy, const Lookup& lookup, std::chrono::nanoseconds deadline,
                const clock::Source& clocks) {
  // Tests and sets in one step. From here each path must clear the flag again: the thread once its
  // lookup returns, or the catch below if no thread started.
  if (busy->exchange(true)) return Busy{};
  auto channel = std::make_shared<Channel>();
  channel->clocks = &clocks;
  try {
    std::thread([name, lookup, busy, channel] {
      pthread_setname_np(pthread_self(), "dns-lookup");
      std::optional<clock::Instant> start;
      {
        // The lock is held only to read the clock, not during the lookup, so a hung lookup cannot
        // keep the caller from leaving.
        std::lock_guard hold(channel->lock);
        if (channel->clocks != nullptr) start = channel->clocks->mono();
      }
      LookupResult result = std::unexpected(LookupError{"the lookup ended abnormally"});
      try {
        result = lookup(name);
      } catch (...) {
        // Sent as a failed lookup: the round counts it as nothing.
      }
      // Cleared before the message is sent, so a caller that has its answer does not find the flag
      // still set on its next round.
      busy->store(false);
      std::lock_guard hold(channel->lock);
      if (channel->clocks == nullptr || !start) return;
      const double ms = std::chrono::duration<double, std::milli>(channel->clocks->mono() - *start).count();
      channel->message = LookupMessage{std::move(result), ms};
      channel->arrived.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists to clear the flag, and leaving it set would make each later round Busy.
    busy->store(false);
    return NotStarted{};
  }

  std::optional<LookupMessage> message;
  {
    std::unique_lock hold(channel->lock);
    // The message is tested under the lock before each wait, so one sent before the caller got
    // here is not missed, and a wake without a message just waits again.
    const clock::Instant until = clocks.mono() + deadline;
    while (!channel->message && clocks.mono() < until) clocks.wait_until(channel->arrived, hold, until);
    message = std::move(channel->message);
    channel->clocks = nullptr;
  }
  return settle(message, deadline);
}

// Busy, Nothing and OtherAnswer all count as a loss; only a lookup thread that could not start is
// kept out of the losses. The time is rounded before the history judges it, so the judged value is
// the one returned.
RoundSample record(Retransmits& history, const RoundResult& result, double at) {
  if (std::holds_alternative<NotStarted>(result)) return {};
  const auto* expected = std::get_if<Expected>(&result);
  if (expected == nullptr) return RoundSample{RoundSample::Kind::loss, 0.0};
  const double ms = round_half_even(2, expected->ms);
  switch (history.observe(at, ms)) {
    case Retransmits::Judgement::as_reply: return RoundSample{RoundSample::Kind::reply, ms};
    case Retransmits::Judgement::as_loss: return RoundSample{RoundSample::Kind::loss, 0.0};
    case Retransmits::Judgement::unjudged: break;
  }
  return {};
}

void run(std::string_view zone, const ProbeControl& control, const Lookup& lookup) {
  // The flag and the history live outside the turn, since both must carry over from one round to
  // the next.
  const BusyFlag busy = make_busy_flag();
  Retransmits history;
  run_timed_turns(control, [&](double at) {
    const RoundResult result = ask(query_name(label(), zone), busy, lookup, deadline, control.clocks());
    const RoundSample sample = record(history, result, at);
    if (sample.kind == RoundSample::Kind::reply) control.add(at, sample.ms);
    if (sample.kind == RoundSample::Kind::loss) control.add(at, std::nullopt);
  });
}

}  // namespace tolvaran::probe::dns

namespace tolvaran::probe {

std::expected<ProbeHandle, ProbeError> spawn_dns(std::string key, std::string zone, SeriesRef series,
                                                 LoadPhase phase) {
  ProbeControl control =
      ProbeControl::make(std::move(series), std::move(phase), kind_minimum(bench::Kind::dns), clock::system());
  std::string description = zone;
  return start_probe(bench::Kind::dns, key, std::move(description), "dns-" + key, control,
                     [zone = std::move(zone)](const ProbeControl& c) { dns::run(zone, c); });
}

// Calls may pass overlapping samples, as those already seen are skipped by time. A beginning is
// tested only after the whole batch, so failures followed by a success within one batch are not
// reported. One call can return an end and then a new beginning.
std::vector<FailChange> FailWatch::observe(std::span<const Sample> samples, bool answered_here, bool path_up,
                                           bool settled, double now) {
  std::vector<FailChange> changes;
  auto end_run = [&](double at) {
    if (reported) changes.push_back(FailChange{FailChange::Kind::ended, at});
    reported = false;
    first_failure.reset();
    newest_failure.reset();
    failures = 0;
  };
  for (const Sample& s : samples) {
    if (newest_seen && s.at <= *newest_seen) continue;
    newest_seen = s.at;
    if (s.rtt) {
      end_run(s.at);
    } else {
      if (!first_failure) first_failure = s.at;
      ++failures;
      newest_failure = s.at;
    }
  }
  if (!path_up) {
    end_run(now);
  } else if (newest_failure && now - *newest_failure > quiet_s) {
    // The run ends at its last failure, not at the moment the quiet was noticed.
    end_run(*newest_failure);
  } else if (settled && answered_here && !reported && failures >= min_failures && newest_failure && first_failure &&
             *newest_failure - *first_failure >= spread_s) {
    reported = true;
    // Dated back to the first failure, so the change lies before the samples that proved it.
    reported_since = *first_failure;
    changes.push_back(FailChange{FailChange::Kind::began, *first_failure});
  }
  return changes;
}

}  // namespace tolvaran::probe
