// The daemon's slot for one running worker, and the one way a tick looks at it.
//
// A slot is empty while no worker of its kind runs; a job goes in when its Part starts a worker
// and comes out when the answer comes, when the channel closes without one, or when the job has
// taken more than its kind's time limit. A given-up worker is not stopped: it ends by itself and
// its late answer is dropped, because the receiver went with the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "tolvaran/agent/deps/channel.hpp"

namespace tolvaran::agent {

// Time limits in seconds, measured on the wall clock of the ticks; a job is given up at the first
// poll at which strictly more than its limit has passed since its start.
namespace job_limit {
inline constexpr double lookup_check = 60.0;
inline constexpr double reach = 20.0;
inline constexpr double enrol = 40.0;
inline constexpr double pair = 40.0;
inline constexpr double leave = 25.0;
inline constexpr double upload = 120.0;
inline constexpr double version_check = 120.0;
inline constexpr double gasp = 1.5;
// The speed check has no limit of its own here: its Part decides when it is late.
inline constexpr double none = std::numeric_limits<double>::infinity();
}  // namespace job_limit

template <class T, class Context = std::monostate>
struct Job {
  Receiver<T> answer;
  double started = 0.0;  // the tick's now when the worker was started
  Context context{};
  Progress progress;  // the speed check's only
};

// What a poll found.
struct Idle {};     // the slot was empty
struct Waiting {};  // nothing yet, within the limit: the job is back in its slot
template <class T, class Context>
struct Answered {
  T answer;
  Context context;
  double started = 0.0;
};
template <class Context>
struct GivenUp {
  Context context;
  double elapsed = 0.0;  // seconds since the start, for "no answer in {:.0} s"
};
template <class Context>
struct Closed {  // the worker ended without an answer, or its thread never started
  Context context;
};

template <class T, class Context>
using Polled = std::variant<Idle, Waiting, Answered<T, Context>, GivenUp<Context>, Closed<Context>>;

// How a closed channel counts: as a failure at once, or (reach and lookup-check) like an answer
// not yet come, so the job runs to its limit.
enum class OnClosed : std::uint8_t { fail, wait_for_limit };

// Takes the slot's job and looks without waiting: the answer, nothing yet (back in the slot, or
// given up past `limit`), or a closed channel. The slot is empty afterwards except for Waiting.
template <class T, class Context>
Polled<T, Context> poll(std::optional<Job<T, Context>>& slot, double now, double limit,
                        OnClosed on_closed = OnClosed::fail) {
  if (!slot) return Idle{};
  Job<T, Context> job = std::move(*slot);
  slot.reset();
  auto look = job.answer.try_receive();
  using Status = typename Receiver<T>::Status;
  if (look.status == Status::answer) return Answered<T, Context>{std::move(*look.answer), std::move(job.context), job.started};
  if (look.status == Status::closed && on_closed == OnClosed::fail) return Closed<Context>{std::move(job.context)};
  const double elapsed = now - job.started;
  if (elapsed > limit) return GivenUp<Context>{std::move(job.context), elapsed};
  slot.emplace(std::move(job));
  return Waiting{};
}

}  // namespace tolvaran::agent
