// A time limit for a blocking GIO call: its cancellable is cancelled by a small named thread.
#pragma once

#include <gio/gio.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvaran::platform::linux_impl {

// Cancels `cancel` once `timeout` passes, unless stopped first (on destruction): a bus that
// accepts the connection but never finishes the handshake must not hold the caller.
inline std::jthread cancel_after(GCancellable* cancel, std::chrono::milliseconds timeout, const char* thread_name) {
  return std::jthread([cancel, timeout, thread_name](std::stop_token stop) {
    pthread_setname_np(pthread_self(), thread_name);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, timeout, [] { return false; });
    if (!stop.stop_requested()) g_cancellable_cancel(cancel);
  });
}

}  // namespace tolvaran::platform::linux_impl
