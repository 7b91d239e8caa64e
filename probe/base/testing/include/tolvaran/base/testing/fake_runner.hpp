// A tool runner that answers from a script.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "tolvaran/base/subprocess.hpp"

namespace tolvaran {

// Answers from a script, in order, and keeps every command line it was given. With the script
// used up it answers `Start` ("no scripted answer"). Safe to share between threads.
class FakeRunner final : public Runner {
 public:
  void answer(std::expected<RunOutput, RunError> a);
  void answer_text(std::string text, bool success = true) { answer(RunOutput{std::move(text), success}); }
  std::vector<std::vector<std::string>> calls() const;

  std::expected<RunOutput, RunError> run(const std::vector<std::string>& argv, std::chrono::nanoseconds deadline,
                                         std::size_t cap) override;

 private:
  mutable std::mutex lock_;
  std::deque<std::expected<RunOutput, RunError>> script_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace tolvaran
