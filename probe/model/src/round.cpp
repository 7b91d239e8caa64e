#include "tolvaran/model/round.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "decimal_text.hpp"

namespace tolvaran::round {

namespace {

// How many fractional binary digits x (finite, non-zero) has; its exact decimal expansion has
// exactly as many fractional decimal digits.
int fractional_bits(double x) {
  int exp = 0;
  const double f = std::frexp(std::fabs(x), &exp);  // |x| = f × 2^exp, f in [0.5, 1)
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(f, 53));
  const int lowest = exp - 53 + std::countr_zero(mantissa);  // exponent of the lowest set bit
  return lowest < 0 ? -lowest : 0;
}

}  // namespace

double round_half_even(unsigned decimals, double x) {
  if (!std::isfinite(x)) return x;
  // Every value of magnitude 2^52 or more is whole; zero (of either sign) has no digits.
  if (x == 0.0 || std::fabs(x) >= 0x1p52) return x;
  // A value whose exact expansion already fits is returned as it is. This also bounds the text
  // below: past here decimals < 1074 and the whole part has at most 16 digits.
  if (fractional_bits(x) <= static_cast<int>(decimals)) return x;

  // std::to_chars with a precision writes the exact binary value correctly rounded, exact ties
  // to even; read_double reads the nearest double back.
  char buf[1152];
  const auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, static_cast<int>(decimals));
  if (written.ec != std::errc{}) return x;
  double out = 0.0;
  if (!decimal::read_double(buf, written.ptr, out)) return x;
  return out;
}

double fsum(std::span<const double> values) {
  // Shewchuk's partials: non-overlapping partial sums in increasing magnitude whose exact total
  // is the exact running sum.
  std::vector<double> partials;
  for (double x : values) {
    std::size_t kept = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      if (lo != 0.0) partials[kept++] = lo;
      x = hi;
    }
    partials.resize(kept);
    if (x != 0.0) partials.push_back(x);
  }
  if (partials.empty()) return 0.0;

  // Add the partials from the top down until the first inexact step.
  std::size_t n = partials.size();
  double hi = partials[--n];
  double lo = 0.0;
  while (n > 0) {
    const double x = hi;
    const double y = partials[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0.0) break;
  }
  // When the rest below has the same sign as lo, the exact sum lies past the halfway point that
  // hi + lo rounded to even: correct the tie the other way.
  if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
    const double y = lo * 2.0;
    const double s = hi + y;
    if (s - hi == y) hi = s;
  }
  return hi;
}

double median(std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  // Callers check for an empty list first; should one slip through, answer NaN rather than
  // read outside the list.
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
}

}  // namespace tolvaran::round
