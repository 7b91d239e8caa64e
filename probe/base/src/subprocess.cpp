// The platform-neutral part of running tools: the error sentences and the text shortcuts.
#include "tolvaran/base/subprocess.hpp"

#include <mutex>
#include <utility>

namespace tolvaran {
namespace {

std::mutex arguments_lock;
std::vector<std::string> kept_arguments;

}  // namespace

void keep_process_arguments(std::vector<std::string> args) {
  std::lock_guard lock(arguments_lock);
  kept_arguments = std::move(args);
}

// Returns a copy made under the lock, so a later `keep_process_arguments` cannot change the list a
// caller holds.
std::vector<std::string> process_arguments() {
  std::lock_guard lock(arguments_lock);
  return kept_arguments;
}

std::string RunError::text() const {
  switch (kind) {
    case Kind::start: return "cannot start: " + detail;
    case Kind::deadline: return "killed at the deadline";
    case Kind::never_closed: return "output never closed";
    case Kind::over_cap: return "output over the cap";
  }
  // Reached only by a `kind` outside the four cases, which is worded like a failed start.
  return "cannot start: " + detail;
}

// A run that failed and a tool that ran without success both give nullopt; an empty string means
// success with no output.
std::optional<std::string> run_text(const std::vector<std::string>& argv) {
  auto r = run_bounded(argv, run_text_deadline, run_text_cap);
  if (!r || !r->success) return std::nullopt;
  return std::move(r->text);
}

// Applies the rule of `run_text` but goes through the overridable `run`, so a scripted runner's
// answers pass through here too.
std::optional<std::string> Runner::text(const std::vector<std::string>& argv) {
  auto r = run(argv, run_text_deadline, run_text_cap);
  if (!r || !r->success) return std::nullopt;
  return std::move(r->text);
}

}  // namespace tolvaran
