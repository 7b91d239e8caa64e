/*
 * Hands out queued answers in the order they were added, one per call, with the script and the
 * call record under one mutex.
 */
#include "tolvaran/base/testing/fake_runner.hpp"

namespace tolvaran {

void FakeRunner::answer(std::expected<RunOutput, RunError> a) {
  std::lock_guard lock(lock_);
  script_.push_back(std::move(a));
}

std::vector<std::vector<std::string>> FakeRunner::calls() const {
  std::lock_guard lock(lock_);
  return calls_;
}

std::expected<RunOutput, RunError> FakeRunner::run(const std::vector<std::string>& argv, std::chrono::nanoseconds,
                                                   std::size_t cap) {
  std::lock_guard lock(lock_);
  // Recorded before the script is consulted, so calls that end in an error also show in `calls`.
  calls_.push_back(argv);
  if (script_.empty()) return std::unexpected(RunError{RunError::Kind::start, "no scripted answer"});
  auto a = std::move(script_.front());
  // Removed before the cap is tested, so an answer over the cap is used up too.
  script_.pop_front();
  // The cap holds for scripted output too.
  if (a && a->text.size() > cap) return std::unexpected(RunError{RunError::Kind::over_cap, {}});
  return a;
}

}  // namespace tolvaran
