// The updater's failure value: a message, or one of two kinds that callers must recognise under
// any contexts wrapped around them, with an optional cause. The full text joins the messages of
// the chain with ": ".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/expected.hpp"

namespace tolvaran::updater {

class Failure {
 public:
  enum class Kind { message, already_running, still_starting };

  // A plain failure with a message and no cause.
  Failure(std::string message) : message_(std::move(message)) {}  // NOLINT: implicit on purpose
  Failure(const char* message) : message_(message) {}             // NOLINT

  // Another updater holds the update lock.
  static Failure already_running();
  // The new agent was installed but had not finished starting when the wait ended.
  static Failure still_starting();

  // A new outermost failure with `context` as its message and this one as its cause.
  Failure context(std::string context) const&;
  Failure context(std::string context) &&;

  Kind kind() const { return kind_; }
  // The outermost message alone.
  const std::string& message() const { return message_; }
  // The outermost message followed by each cause's, joined by ": ".
  std::string full_text() const;
  // The same as `full_text`, for code that takes any error with a sentence.
  std::string text() const { return full_text(); }
  const Failure* cause() const { return cause_.get(); }
  // "AlreadyRunning", "StillStarting", or "Message".
  std::string_view diagnostic_name() const;

 private:
  Failure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::message;
  std::string message_;
  std::shared_ptr<const Failure> cause_;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline constexpr std::string_view already_running_text = "Another update is already running.";
inline constexpr std::string_view still_starting_text =
    "the new agent was still starting when the helper stopped waiting after 300 s";

// Whether any failure of the chain, the outermost included, is an AlreadyRunning.
bool holds_already_running(const Failure& failure);
// The first StillStarting of the chain, the outermost looked at first; none when there is none.
const Failure* find_still_starting(const Failure& failure);

// The three fixed texts of the update routine.
Failure no_longer_available();  // "The update is no longer available."
Failure update_cancelled();     // "Update cancelled."

// A failure of the final install step gets the context "Recovery files: " and the staging
// folder's path; a success passes unchanged.
template <class T>
Outcome<T> with_recovery_files(Outcome<T> result, std::string_view path) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context("Recovery files: " + std::string(path)));
}

// Wraps a failure of `result` in `context`; a success passes unchanged.
template <class T>
Outcome<T> with_context(Outcome<T> result, std::string context) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context(std::move(context)));
}

}  // namespace tolvaran::updater
