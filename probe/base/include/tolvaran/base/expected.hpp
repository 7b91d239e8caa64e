// Passing a failure up: `TOLVARAN_TRY(expr)` evaluates `expr`, an `std::expected`; on failure it
// returns its error from the enclosing function (which must return an `std::expected` whose error
// type takes it), otherwise it gives the value (nothing for `std::expected<void, E>`):
//
//   auto bytes = TOLVARAN_TRY(read_file_capped(path, cap));
//   TOLVARAN_TRY(write_atomic(path, text, {}));
//
// It is a GNU statement expression (g++ and clang both have them), so it stands where a value
// does. For an error of another type, map it by hand.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace tolvaran::detail {

template <class T, class E>
decltype(auto) take_value(std::expected<T, E>&& r) {
  if constexpr (std::is_void_v<T>) return;
  else return std::move(*r);
}

}  // namespace tolvaran::detail

#define TOLVARAN_TRY(...)                                                       \
  ({                                                                            \
    auto tolvaran_try_result_ = (__VA_ARGS__);                                  \
    if (!tolvaran_try_result_) return std::unexpected(std::move(tolvaran_try_result_).error()); \
    ::tolvaran::detail::take_value(std::move(tolvaran_try_result_));            \
  })
