/*
 * Handles the panel's files: a heartbeat, which is a plain number written and read as text, and
 * the JSON records for requests and notices.
 */
#include "tolvaran/core/record/panel.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <string>

#include "tolvaran/base/utf8.hpp"

namespace tolvaran::panel_files {
namespace {

constexpr double heartbeat_fresh_s = 10.0;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Whole numbers lose their ".0": 1700000000.0 is written as 1700000000, while 12.5 stays as it is.
std::string heartbeat_text(double t) {
  std::string text = json::format_f64_plain(t);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// Accepts the text only if all of it, apart from surrounding whitespace, is one number.
std::optional<double> heartbeat_time(std::string_view bytes) {
  if (!utf8::valid(bytes)) return std::nullopt;
  while (!bytes.empty() && is_space(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && is_space(bytes.back())) bytes.remove_suffix(1);
  if (bytes.empty()) return std::nullopt;
  // In the C locale whatever the process's locale, so the decimal point is always ".".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  // strtod_l needs a terminating zero, which a view does not promise.
  const std::string text(bytes);
  char* end = nullptr;
  const double t = strtod_l(text.c_str(), &end, c_locale);
  // "12x" stops at the x and is refused, as is text with a zero byte inside.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return t;
}

// The distance counts both ways, so a heartbeat up to 10 seconds ahead is fresh too. NaN compares
// false and is never fresh.
bool heartbeat_fresh(double t, double now) { return std::fabs(now - t) <= heartbeat_fresh_s; }

json::Result<Request> Request::from_json(const json::Value& v) { return json::read_record<Request>(v); }
json::Result<Request> Request::read(std::string_view text) { return json::read<Request>(text); }
std::string Request::to_json() const { return json::to_string(*this); }
json::Result<Notices> Notices::from_json(const json::Value& v) { return json::read_record<Notices>(v); }
json::Result<Notices> Notices::read(std::string_view text) { return json::read<Notices>(text); }
std::string Notices::to_json() const { return json::to_string(*this); }

}  // namespace tolvaran::panel_files
