/*
 * Two commands for a person at the terminal, both ending in an exit code. One leaves an update
 * request in the state directory for the running agent, then polls for the answer, printing
 * progress until a final state or a time limit ends the wait. The other changes or reports the
 * stored switch for automatic updates. Results go to one stream and failures to the other. The
 * waiting loop takes its time and its pauses from the operations passed in, not from the system
 * directly.
 */
#include "tolvaran/agent/cli/update_command.hpp"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/agent/support/sentence_case.hpp"
#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/core/platform/agent_service.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/updateask.hpp"

namespace tolvaran::cli {
namespace {

constexpr std::string_view version_hint = "`tolvaran-agent --version` says which version is installed.";

// Whether another process holds `agent.lock`. A missing file, a granted lock (released at once)
// or any other failure all mean that no agent runs. Only the lock counts: an agent that is still
// starting has not written its snapshot yet, and it takes the request all the same.
bool agent_holds_lock(const StateDir& state_dir) {
  return platform::system_agent_service().running(state_dir).value_or(false);
}

}  // namespace

// The result keeps a pointer to the clock source and its pause holds a reference, so the source
// must outlive it.
UpdateOps UpdateOps::real(const clock::Source& clocks) {
  UpdateOps ops;
  ops.clocks = &clocks;
  ops.pause = [&clocks](std::chrono::milliseconds d) { clock::sleep_until(clocks, clocks.mono() + d); };
  return ops;
}

std::string update_failed_text(std::string_view brand_name, std::string_view message) {
  const std::string sentence = agent::sentence_case(message);
  // With no message the first sentence stands alone, without a trailing space.
  if (sentence.empty()) return fmt::format("{} was not updated.", brand_name);
  return fmt::format("{} was not updated. {}", brand_name, sentence);
}

int update_command(std::string_view brand_name, const StateDir& state_dir, std::ostream& out, std::ostream& err,
                   const UpdateOps& ops) {
  if (!agent_holds_lock(state_dir)) {
    err << brand_name << " is not running, so nothing was updated. Start it and run this again.\n" << std::flush;
    return 1;
  }
  // The request carries whole seconds, so 1700.9 is written as 1700, while the unrounded value
  // stays here for measuring how long the request goes untaken.
  const double start = ops.clocks->wall();
  auto request =
      updateask::write_request(state_dir, requestfile::Asker::cli, static_cast<std::int64_t>(std::floor(start)));
  if (!request) {
    err << "The request to update could not be written: " << request.error().text() << '\n' << std::flush;
    return 1;
  }
  out << "Asking the running " << brand_name << " to update...\n" << std::flush;

  std::optional<double> taken_at;       // when the request was first seen taken
  std::optional<double> installing_at;  // when "installing" was first seen
  std::optional<std::string> installing_version;
  // The first look comes without a pause, so an answer that is already there is printed at once.
  for (bool first = true;; first = false) {
    if (!first) ops.pause(update_poll);
    const double now = ops.clocks->wall();
    auto answer = updateask::read_answer(state_dir);
    // An answer to another request can still be in the state directory. Without this check an old
    // "installed" would end the wait as a success.
    if (answer && answer->id != request->id) answer.reset();
    if (answer) {
      // An answer with this id proves the request was taken, even if no poll ever saw it leave the
      // pending place.
      if (!taken_at) taken_at = now;
      switch (answer->state) {
        case updateask::State::checking: break;
        case updateask::State::installing:
          // Later polls can find the same state again. Only the first prints the line and starts
          // the install limit, so repeated answers do not extend it.
          if (!installing_at) {
            installing_at = now;
            installing_version = answer->version;
            if (answer->version) out << "Installing " << *answer->version << "...\n" << std::flush;
            else out << "Installing the update...\n" << std::flush;
          }
          break;
        case updateask::State::installed:
          if (answer->version) out << "Updated to " << *answer->version << ".\n" << std::flush;
          else out << "Updated.\n" << std::flush;
          return 0;
        case updateask::State::current:
          if (answer->version) out << brand_name << ' ' << *answer->version << " is the newest version.\n";
          else out << brand_name << " is up to date.\n";
          out << std::flush;
          return 0;
        case updateask::State::failed:
          err << update_failed_text(brand_name, answer->message) << '\n' << std::flush;
          return 1;
      }
    } else if (!taken_at) {
      const auto pending = updateask::pending(state_dir);
      // Without an answer, a request that is gone or replaced by one with another id counts as
      // taken, which starts the limit on silence.
      if (!pending || pending->id != request->id) {
        taken_at = now;
      } else if (now - start > update_untaken_limit_s) {
        // The agent can take the request between the look above and this call. Only a successful
        // withdrawal supports the message that nothing was changed; otherwise the wait goes on as
        // for a taken request.
        if (updateask::withdraw(state_dir, request->id)) {
          err << fmt::format("The running {} did not take the request within {:.0f} s; nothing was changed.",
                             brand_name, update_untaken_limit_s)
              << '\n'
              << std::flush;
          return 1;
        }
        taken_at = now;  // the agent took it meanwhile
      }
    }
    // Measured from when the request was first seen taken, so "checking" answers do not extend it.
    // Once an install is seen, the limit below applies instead.
    if (taken_at && !installing_at && now - *taken_at > update_silent_limit_s) {
      err << fmt::format("The running {} took the request and has not answered. {}", brand_name, version_hint)
          << '\n'
          << std::flush;
      return 1;
    }
    if (installing_at && now - *installing_at > update_installing_limit_s) {
      const std::string what =
          installing_version ? fmt::format("installing {}", *installing_version) : std::string("the install");
      err << fmt::format("{} has not said how {} went. {}", brand_name, what, version_hint) << '\n' << std::flush;
      return 1;
    }
  }
}

int updates_command(const StateDir& state_dir, std::string_view verb, std::ostream& out, std::ostream& err) {
  auto store = store::Store::open(history_db_path(state_dir));
  if (!store) {
    err << "updates: " << store.error().text() << '\n' << std::flush;
    return 1;
  }
  // The store is opened before the verb is looked at, so a store that fails to open gives 1 even
  // for an unknown verb, which otherwise gives 2.
  if (verb != "on" && verb != "off" && verb != "status") {
    err << "updates: on | off | status\n" << std::flush;
    return 2;
  }
  if (verb != "status") {
    if (auto set = store->meta_set(store::meta_key::updates_allowed, verb); !set) {
      err << "updates: " << set.error().text() << '\n' << std::flush;
      return 1;
    }
  }
  // After "on" or "off" the report is read back through the store instead of repeating the verb,
  // so all three verbs share it.
  if (autoupdate::updates_allowed(*store)) {
    out << "updates install automatically, and when your provider or household asks\n";
  } else {
    out << "updates are turned off: nothing installs without you\n";
  }
  out << std::flush;
  return 0;
}

}  // namespace tolvaran::cli
