// The one way this code base stops on an internal error it cannot go on from (a broken
// invariant, a built-in table that does not read, an uncaught exception): `panic`. It hands the
// message and the place to the installed hook, then aborts the whole process. The hook runs on
// the panicking thread; the default one writes the message and a line feed to standard error.
// The agent and the panel install a hook that first leaves a small record of the panic behind
// (support::install_panic_record) and then calls the hook it replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string_view>

namespace tolvaran {

struct PanicInfo {
  std::string_view message;
  std::string_view file;  // the source file as the build named it; empty when not known
  std::uint32_t line = 0; // 0 when not known
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Runs the installed hook with `message` and the caller's place, then aborts. A panic raised
// while this thread is already panicking (inside a hook) aborts at once after writing its message.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// The hook that is installed now (the default one when nothing else is), which is replaced by
// the default until `set_panic_hook` installs another. Meant for a hook that keeps the earlier one.
PanicHook take_panic_hook();

// Installs `hook` for every thread. Meant to be called once, early, on the main thread.
void set_panic_hook(PanicHook hook);

// Writes `text` to standard error without the stream library, which may be what failed.
void write_stderr(std::string_view text);

// Writes the message and a line feed to standard error.
void default_panic_hook(const PanicInfo& info);

// A terminate handler (std::set_terminate): an exception nobody caught, or any other call of
// std::terminate, is a panic without a place; the message names the exception when there is one.
[[noreturn]] void panic_on_terminate() noexcept;

}  // namespace tolvaran
