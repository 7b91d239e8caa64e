// Decimal text to double for the model's own sources.
#pragma once

#include <charconv>
#include <system_error>

#if !TOLVARAN_HAVE_FLOAT_FROM_CHARS
#include <locale.h>
#include <stdlib.h>

#include <string>
#endif

namespace tolvaran::decimal {

// Reads decimal text as the nearest double, whatever the locale of the process; false when the
// text is not wholly a number. A value beyond the double range may be refused or come back as
// an infinity, depending on the standard library: callers that must refuse it check.
inline bool read_double(const char* first, const char* last, double& out) {
#if TOLVARAN_HAVE_FLOAT_FROM_CHARS
  const auto read = std::from_chars(first, last, out);
  return read.ec == std::errc{} && read.ptr == last;
#else
  // No floating-point from_chars in this standard library: strtod_l in the C locale reads the
  // same text the same way (correctly rounded), where plain strtod would follow the locale's
  // decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return false;
  const std::string text(first, last);
  char* end = nullptr;
  out = strtod_l(text.c_str(), &end, c_locale);
  return end == text.c_str() + text.size();
#endif
}

}  // namespace tolvaran::decimal
