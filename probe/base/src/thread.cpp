/*
 * Runs a callable to its end on a new thread with a chosen stack size, while the caller waits in
 * the join.
 */
#include "tolvaran/base/thread.hpp"

#include <pthread.h>

#include <exception>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/panic.hpp"

namespace tolvaran {

// `body` is handed over by address, not copied; the join keeps it alive until the thread is done.
std::expected<void, std::string> run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(os_error(rc));
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          // An exception does not travel through the join to the caller, so it ends the process as
          // a panic here.
          try {
            (*static_cast<const std::function<void()>*>(arg))();
          } catch (const std::exception& e) {
            panic(std::string("uncaught exception: ") + e.what());
          } catch (...) {
            panic("uncaught exception of an unknown type");
          }
          return nullptr;
        },
        const_cast<std::function<void()>*>(&body));
  }
  ::pthread_attr_destroy(&attr);
  // pthread calls return their error code instead of setting errno. On this path no thread was
  // started, so there is nothing to join.
  if (rc != 0) return std::unexpected(os_error(rc));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace tolvaran
