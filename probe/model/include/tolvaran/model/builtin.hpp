// The built-in word tables of spec/: each read from the bytes compiled into the program, once per
// process, behind one guard, and kept read-only until the process ends. A table that does not read
// is a fault of the build, with no fallback: the program stops with the table's name and the
// reader's error.
//
//   const VpnSpec& strings() {
//     static constinit builtin::Table<VpnSpec> table{"vpn.json", "spec/vpn.json is valid: ", "tolvaran_core::vpn"};
//     return table.get();
//   }
#pragma once

#include <atomic>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "tolvaran/model/embedded.hpp"

namespace tolvaran::builtin {

// Logs `message` as critical on `log_target`, then panics with it at `where` (the panic hook
// writes it to standard error; the process aborts).
[[noreturn]] void stop(std::string_view log_target, const std::string& message,
                       std::source_location where = std::source_location::current());

// Reads a table text with `T::read`, or stops the program with `prefix` and the reader's error,
// the panic placed at the caller.
template <class T>
T read_or_stop(std::string_view text, std::string_view prefix, std::string_view log_target,
               std::source_location where = std::source_location::current()) {
  auto parsed = T::read(text);
  if (!parsed) stop(log_target, std::string(prefix) + parsed.error().text(), where);
  return std::move(*parsed);
}

// One built-in table, parsed at the first `get` (exactly once, even when several threads ask at
// once). Meant to be a function-local `static constinit`: its destructor is trivial, so threads
// may still read the table while statics are being destroyed.
template <class T>
class Table {
 public:
  constexpr Table(std::string_view file, std::string_view prefix, std::string_view log_target)
      : file_(file), prefix_(prefix), log_target_(log_target) {}

  const T& get() {
    std::call_once(once_, [this] {
      parses_.fetch_add(1, std::memory_order_relaxed);
      // A build without the table reads as an empty text, which stops the program the same way.
      const auto text = embedded::spec_file(file_);
      // Never freed: the table lives until the process ends.
      table_ = new T(read_or_stop<T>(text.value_or(std::string_view()), prefix_, log_target_));
    });
    return *table_;
  }

  // How many times this process has parsed the table (0 or 1): lets tests see the guard at work.
  int parse_count() const { return parses_.load(std::memory_order_relaxed); }

 private:
  std::string_view file_;
  std::string_view prefix_;
  std::string_view log_target_;
  std::once_flag once_;
  std::atomic<int> parses_{0};
  const T* table_ = nullptr;
};

}  // namespace tolvaran::builtin
