// The daemon's readings of its meta keys at start: a value that is missing, unreadable or refused
// takes its default, so each reading gives none rather than an error.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tolvaran/core/store/store.hpp"

namespace tolvaran::agent::meta_value {

// A meta value; a read error counts as a missing key.
inline std::optional<std::string> text(store::Store& store, std::string_view name) {
  auto got = store.meta_get(name);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// The whole text as one decimal number, else none.
inline std::optional<double> decimal_float(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  double x = 0.0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, x, std::chars_format::general);
  if (ec != std::errc() || p != end) return std::nullopt;
  return x;
}

// Whether a stored number can be a time in Unix seconds: finite, and within the range that whole
// seconds of 64 bits hold ("inf", "nan" or 1e300 would reach an undefined conversion).
inline bool is_time(double x) { return std::isfinite(x) && std::fabs(x) < 9.0e18; }

// The whole text as a decimal number that can be a time in Unix seconds, else none.
inline std::optional<double> decimal_time(const std::optional<std::string>& text) {
  std::optional<double> x = decimal_float(text);
  if (x && !is_time(*x)) return std::nullopt;
  return x;
}

// The whole text as a decimal integer of type T (with one leading "+" when `plus_allowed`), else
// none.
template <class T>
std::optional<T> decimal_integer(const std::optional<std::string>& text, bool plus_allowed) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (plus_allowed && s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  T x{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return x;
}

}  // namespace tolvaran::agent::meta_value
