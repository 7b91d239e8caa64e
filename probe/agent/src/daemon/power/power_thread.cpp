// The power thread: its body on the platform's notices, its start and its stop.
#include "tolvaran/agent/daemon/power/power_thread.hpp"

#include <pthread.h>

#include <system_error>

#include "tolvaran/core/probe/framework.hpp"

namespace tolvaran::agent {

// Waits for the platform's power notices on a thread of its own and passes them to the handler as
// sleep or, for anything else, shutdown. The thread first reports through `registered_` whether it
// could register, which `wait_registered` waits for, and then stays in `run` until the destructor
// stops it.
void power_watch(platform::PowerNotices& notices, const std::function<void(bool)>& registered,
                 const PowerHandler& handler) {
  if (!notices.open()) {
    registered(false);
    return;
  }
  registered(true);
  notices.run([&handler](platform::PowerChange change) {
    handler(change == platform::PowerChange::sleep ? DepartureWhy::sleep : DepartureWhy::shutdown);
  });
}

std::expected<std::thread, ThreadError> start_joinable(std::function<void()> body) {
  try {
    // `std::thread` throws when no thread can be created; the caller gets that as a value instead.
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(ThreadError{e.what()});
  }
}

PowerThread::PowerThread(std::unique_ptr<platform::PowerNotices> notices) : notices_(std::move(notices)) {}

PowerThread::PowerThread(std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler)
    : notices_(std::move(notices)) {
  thread_ = std::thread(body(std::move(handler)));
}

std::expected<std::unique_ptr<PowerThread>, ThreadError> PowerThread::start(
    std::unique_ptr<platform::PowerNotices> notices, PowerHandler handler, const JoinableStarter& starter) {
  // The object exists before its thread because the body captures `this`. Moving the `unique_ptr`
  // later leaves that address unchanged.
  std::unique_ptr<PowerThread> made(new PowerThread(std::move(notices)));
  auto started = starter(made->body(std::move(handler)));
  if (!started) return std::unexpected(std::move(started.error()));
  made->thread_ = std::move(*started);
  return made;
}

std::function<void()> PowerThread::body(PowerHandler handler) {
  return [this, handler = std::move(handler)] {
    pthread_setname_np(pthread_self(), name);
    power_watch(
        *notices_,
        [this](bool ok) {
          {
            std::lock_guard hold(lock_);
            registered_ = ok;
          }
          answered_.notify_all();
        },
        handler);
  };
}

PowerThread::~PowerThread() {
  // Stopping must come before the join, which would otherwise wait for a `run` that has no reason
  // to return.
  notices_->stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<bool> PowerThread::wait_registered(const clock::Source& clocks, double limit_s) {
  const clock::Instant deadline = clocks.mono() + probe::seconds_to_duration(limit_s);
  std::unique_lock hold(lock_);
  while (!registered_ && clocks.mono() < deadline) clocks.wait_until(answered_, hold, deadline);
  // Empty means no answer within the limit, which differs from false, the answer that registering
  // failed.
  return registered_;
}

}  // namespace tolvaran::agent
