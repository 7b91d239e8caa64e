/*
 * Builds the updater's error values and searches them. Each call to context wraps a Failure as the
 * cause of a new outer one, giving a chain that full_text, holds_already_running and
 * find_still_starting walk from the outermost inward, so a kind is still found after more text has
 * been put around it.
 */
#include "tolvaran/updater/failure.hpp"

namespace tolvaran::updater {

Failure Failure::already_running() { return Failure(Kind::already_running, std::string(already_running_text)); }

Failure Failure::still_starting() { return Failure(Kind::still_starting, std::string(still_starting_text)); }

Failure Failure::context(std::string context) const& {
  Failure outer(std::move(context));
  outer.cause_ = std::make_shared<const Failure>(*this);
  return outer;
}

Failure Failure::context(std::string context) && {
  Failure outer(std::move(context));
  outer.cause_ = std::make_shared<const Failure>(std::move(*this));
  return outer;
}

// A failure "b" wrapped with the context "a" reads "a: b".
std::string Failure::full_text() const {
  std::string out = message_;
  for (const Failure* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

std::string_view Failure::diagnostic_name() const {
  switch (kind_) {
    case Kind::already_running: return "AlreadyRunning";
    case Kind::still_starting: return "StillStarting";
    case Kind::message: break;
  }
  return "Message";
}

bool holds_already_running(const Failure& failure) {
  for (const Failure* f = &failure; f != nullptr; f = f->cause()) {
    if (f->kind() == Failure::Kind::already_running) return true;
  }
  return false;
}

// The result points into the chain of `failure` and is valid only as long as that chain; it is
// null when no link has the kind.
const Failure* find_still_starting(const Failure& failure) {
  for (const Failure* f = &failure; f != nullptr; f = f->cause()) {
    if (f->kind() == Failure::Kind::still_starting) return f;
  }
  return nullptr;
}

Failure no_longer_available() { return Failure("The update is no longer available."); }

Failure update_cancelled() { return Failure("Update cancelled."); }

}  // namespace tolvaran::updater
