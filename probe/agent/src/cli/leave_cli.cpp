/*
 * Carries out a leave from the command line in one of two ways, chosen by trying agent.lock. If
 * the lock is free, this process does the leave itself while holding it; if it is busy, a request
 * file is written for the running agent and the result file is polled. Both ways give back either
 * the outcome or an exit code whose message has already been printed. Clock, pause, lock and local
 * leave are reached through LeaveOps, so the caller decides what they do.
 */
#include "tolvaran/agent/cli/leave_cli.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <ostream>

#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/agent/enrol/entry.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/seconds.hpp"
#include "tolvaran/core/platform/agent_service.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/store/tenant_meta.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
namespace leave = agent::leave;

// The tenant kept at enrolment; a store that cannot be opened or read has none.
std::optional<std::string> stored_tenant(const StateDir& state_dir) {
  // Only read: a question that is then answered no must not have created or migrated the history.
  auto store = store::Store::open_read_only(history_db_path(state_dir));
  if (!store) return std::nullopt;
  return store::load_tenant(*store);
}

// The leave error's own sentence from a local leave's outcome ("Could not leave: {}").
std::string refusal_sentence(const leave::Outcome& outcome) {
  constexpr std::string_view lead = "Could not leave: ";
  std::string_view text = outcome.message;
  // The caller prints its own "could not leave: " in front, so "Could not leave: disk full" is cut
  // to "disk full" to avoid saying it twice. Text without that lead is passed on whole.
  if (text.starts_with(lead)) text.remove_prefix(lead.size());
  return std::string(text);
}

// The leave with this process holding `agent.lock`, so no agent starts in the middle of it.
std::expected<leave::Outcome, int> leave_here(const StateDir& state_dir, const Console& console,
                                              const LeaveOps& ops, double now) {
  const leave::Outcome outcome = ops.local_leave(state_dir, whole_seconds_floor(now));
  // A local leave that is still in the leaving state counts as a failure here, with exit code 1,
  // because this path does not wait for a later answer.
  switch (outcome.state) {
    case leave::State::left: return outcome;
    case leave::State::not_enrolled:
      console.err << "could not leave: " << agent::LeaveRefusal{}.text() << '\n' << std::flush;
      return std::unexpected(3);
    case leave::State::leaving:
    case leave::State::failed: break;
  }
  console.err << "could not leave: " << refusal_sentence(outcome) << '\n' << std::flush;
  return std::unexpected(1);
}

// Asks the running agent through leave-request.json and waits for its answer in
// leave-result.json; an untaken request is withdrawn before giving up.
std::expected<leave::Outcome, int> ask_running_agent(const StateDir& state_dir, std::string_view brand_name,
                                                     const Console& console, const LeaveOps& ops) {
  // One clock reading both stamps the request, cut to whole seconds, and is the zero point for the
  // two waiting limits below.
  const double start = ops.clocks->wall();
  auto request = leave::write_request(state_dir, requestfile::Asker::cli, whole_seconds_floor(start));
  if (!request) {
    console.err << fmt::format("{} is running, and the request to leave could not be written: {}", brand_name,
                               request.error().text())
                << '\n'
                << std::flush;
    return std::unexpected(1);
  }
  console.out << brand_name << " is running; asking it to leave (this can take a few seconds)...\n" << std::flush;

  // Once true this never goes back to false. It decides which limit applies: the one for an
  // untaken request, or the one for a missing answer.
  bool taken = false;
  for (bool first = true;; first = false) {
    if (!first) ops.pause(leave_poll);
    // The result file may still hold the answer to an earlier request, so an outcome counts only
    // if it carries this request's id.
    if (auto outcome = leave::read_outcome(state_dir); outcome && outcome->id == request->id) {
      switch (outcome->state) {
        // The break leaves only the switch: the loop keeps polling for a final state.
        case leave::State::leaving: taken = true; break;
        case leave::State::left: return std::move(*outcome);
        case leave::State::not_enrolled:
          console.err << outcome->message << '\n' << std::flush;
          return std::unexpected(3);
        case leave::State::failed:
          console.err << outcome->message << '\n' << std::flush;
          return std::unexpected(1);
      }
    }
    if (!taken) {
      const auto pending = leave::pending(state_dir);
      // A request file that is gone, or that now holds another id, means this request is no longer
      // waiting to be picked up.
      taken = !pending || pending->id != request->id;
    }
    const double waited = ops.clocks->wall() - start;
    if (!taken && waited > leave_untaken_limit_s) {
      // The message may say that nothing was changed only because the withdrawal succeeded. If it
      // fails, the loop goes on and waits for an answer instead.
      if (leave::withdraw(state_dir, request->id)) {
        console.err << fmt::format(
                           "the running {} did not take the request within {:.0f} s; nothing was changed. Quit it "
                           "and run this again.",
                           brand_name, leave_untaken_limit_s)
                    << '\n'
                    << std::flush;
        return std::unexpected(1);
      }
      taken = true;  // the agent took it meanwhile
    }
    // Time is counted from the writing of the request, not from when it was taken. The result is
    // unknown at this point, so the message claims neither success nor failure.
    if (taken && waited > leave_answer_limit_s) {
      console.err << fmt::format(
                         "the running {} took the request but has not said how it went; `tolvaran-agent enrolled` "
                         "says whether this computer is still enrolled",
                         brand_name)
                  << '\n'
                  << std::flush;
      return std::unexpected(1);
    }
  }
}

}  // namespace

std::string plain_answer(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For " Yes\r\n" the first kept character is at 1 and the last at 3, so three characters remain
  // and the result is "yes". Text of nothing but white space has already returned empty.
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  std::string lowered(text);
  for (char& c : lowered) {
    // Only ASCII letters are lowered, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

statefile::IoResult<std::optional<Enrolment>> read_enrolment(const StateDir& state_dir) {
  auto loaded = identity::Identity::load(state_dir);
  if (!loaded) return std::unexpected(loaded.error());
  // No identity and an identity that is not enrolled both give an empty value rather than an
  // error. This check also has to come before the sink URL is dereferenced below.
  if (!*loaded || !(*loaded)->enrolled()) return std::optional<Enrolment>{};
  // The name is worked out before the identity is moved into the result, as it needs the
  // identity's sink URL.
  std::string name = enrol::service_name(stored_tenant(state_dir), *(*loaded)->sink_url());
  return std::optional<Enrolment>{Enrolment{std::move(**loaded), std::move(name)}};
}

// The returned functions keep a reference to `clocks`, so the clock source must outlive the
// LeaveOps made here.
LeaveOps LeaveOps::real(const clock::Source& clocks) {
  LeaveOps ops;
  ops.clocks = &clocks;
  ops.local_leave = [&clocks](const StateDir& dir, std::int64_t at) { return leave::leave(dir, at, clocks); };
  // The pause is measured on the monotonic clock, so a change of the wall clock does not stretch
  // or shorten it.
  ops.pause = [&clocks](std::chrono::milliseconds d) { clock::sleep_until(clocks, clocks.mono() + d); };
  ops.lock = [](int fd) { return try_lock_exclusive(fd); };
  return ops;
}

std::expected<leave::Outcome, int> leave_from_cli(const StateDir& state_dir, std::string_view brand_name,
                                                  const Console& console, const LeaveOps& ops) {
  const fs::path lock_path = state_dir / StateDir::agent_lock;
  // A missing lock file is created, a symbolic link in its place is refused, and the non-blocking
  // flag keeps the open from hanging on something like a pipe.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!lock) {
    console.err << "lock " << lock_path.string() << ": " << os_error(errno) << '\n' << std::flush;
    return std::unexpected(1);
  }
  const double now = ops.clocks->wall();
  const int refused = ops.lock(lock.get());
  if (refused == 0) {
    // The result is held until the lock has been released, so the lock covers the whole leave.
    auto result = leave_here(state_dir, console, ops, now);
    ::flock(lock.get(), LOCK_UN);
    return result;
  }
  // Only a busy lock means an agent runs; any other failure would have this command wait for an
  // agent that is not there and tell the person to quit it.
  if (refused != EWOULDBLOCK) {
    console.err << "lock " << lock_path.string() << ": " << os_error(refused) << '\n' << std::flush;
    return std::unexpected(2);
  }
  return ask_running_agent(state_dir, brand_name, console, ops);
}

}  // namespace tolvaran::cli
