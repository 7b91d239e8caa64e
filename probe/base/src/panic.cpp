#include "tolvaran/base/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace tolvaran {
namespace {

// The installed hook; null means the default. Replaced hooks are never freed: another thread
// may be running one at the moment it is replaced, and a process installs only a few.
std::atomic<const PanicHook*> installed{nullptr};

// Set while this thread runs a hook, so a panic inside the hook cannot loop.
thread_local bool panicking = false;

[[noreturn]] void run_hook_and_abort(const PanicInfo& info) {
  if (panicking) {
    default_panic_hook(info);
    std::abort();
  }
  panicking = true;
  const PanicHook* hook = installed.load(std::memory_order_acquire);
  try {
    if (hook != nullptr && *hook) (*hook)(info);
    else default_panic_hook(info);
  } catch (...) {
    // A hook that throws has still done all it could; the process ends the same way.
  }
  std::abort();
}

}  // namespace

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void default_panic_hook(const PanicInfo& info) {
  write_stderr(info.message);
  write_stderr("\n");
}

void panic(std::string_view message, std::source_location where) {
  run_hook_and_abort(PanicInfo{message, where.file_name(), where.line()});
}

PanicHook take_panic_hook() {
  const PanicHook* hook = installed.exchange(nullptr, std::memory_order_acq_rel);
  if (hook == nullptr || !*hook) return default_panic_hook;
  return *hook;
}

void set_panic_hook(PanicHook hook) {
  installed.store(new PanicHook(std::move(hook)), std::memory_order_release);
}

void panic_on_terminate() noexcept {
  std::string message = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      message = "uncaught exception of an unknown type";
    }
  }
  run_hook_and_abort(PanicInfo{message, {}, 0});
}

}  // namespace tolvaran
