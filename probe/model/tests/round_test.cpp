/*
 * Tests decimal rounding, exact summation and the median, comparing bit patterns where the sign of
 * zero or the last bit matters. Rounding is checked on hand-picked values and then on random
 * doubles against a second implementation, which writes the double out as an exact decimal string,
 * rounds that string half-even and reads it back with strtod. That path runs from mantissa and
 * exponent through a base 10^9 integer to text, so nothing is rounded before the decimal step.
 * Summation is tested with values that cancel exactly, in shuffled order.
 */
#include "tolvaran/model/round.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tolvaran::round::fsum;
using tolvaran::round::median;
using tolvaran::round::round_half_even;

// Plain == treats 0.0 and -0.0 as equal, so comparing bit patterns is what makes a lost sign on a
// zero result show up as a failure.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// ---- an independent reference: exact decimal expansion by long arithmetic ----

// A non-negative integer in base 10^9, least significant limb first.
struct Big {
  std::vector<std::uint32_t> limbs;

  explicit Big(std::uint64_t v) {
    // The loop body runs once even for v = 0, so limbs is not empty and digits() may call
    // limbs.back().
    do {
      limbs.push_back(static_cast<std::uint32_t>(v % 1000000000u));
      v /= 1000000000u;
    } while (v != 0);
  }
  void mul(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& l : limbs) {
      // A limb is below 10^9 and m below 2^32, so the product plus the carry fits in 64 bits.
      const std::uint64_t t = std::uint64_t{l} * m + carry;
      l = static_cast<std::uint32_t>(t % 1000000000u);
      carry = t / 1000000000u;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  std::string digits() const {
    // The top limb is printed bare and the lower ones padded to nine digits: limbs {7, 1} mean
    // 1000000007, which would read as 17 without the zeros.
    std::string out = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs[i]);
      out += std::string(9 - part.size(), '0') + part;
    }
    return out;
  }
};

// Adds one to a string of decimal digits.
void increment(std::string& digits) {
  // Goes from the last digit leftwards, turning 9s into 0s until a digit can take the carry: 1299
  // becomes 1300, while 99 becomes 00 and then gets a leading 1.
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// The exact value of a finite double, rounded half-even to `decimals` digits, as text.
std::string exact_fixed(double x, unsigned decimals) {
  const bool negative = std::signbit(x);
  int exp = 0;
  // Needs a finite x. frexp gives a fraction in [0.5, 1), or 0 for zero, so scaling it by 2^53
  // yields a whole number and the cast loses nothing, subnormals included.
  const double f = std::frexp(std::fabs(x), &exp);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(f, 53));
  int e2 = exp - 53;  // |x| = mantissa × 2^e2 = N / 10^frac
  Big n(mantissa);
  std::size_t frac = 0;
  if (e2 >= 0) {
    for (int i = 0; i < e2; ++i) n.mul(2);
  } else {
    // 2^-k equals 5^k / 10^k, so k multiplications by 5 leave an integer whose last k digits are
    // the decimals. For 0.125 the mantissa is 2^52 and e2 is -55, giving 55 decimals that begin
    // 125.
    for (int i = 0; i < -e2; ++i) n.mul(5);
    frac = static_cast<std::size_t>(-e2);
  }
  std::string all = n.digits();
  // Leaves at least one digit for the whole part: 0.125 yields exactly 55 digits for 55 decimals,
  // so one zero is put in front.
  if (all.size() <= frac) all.insert(0, frac + 1 - all.size(), '0');
  std::string whole_and_kept = all.substr(0, all.size() - frac);  // whole part
  const std::string fraction = all.substr(all.size() - frac);
  if (fraction.size() <= decimals) {
    whole_and_kept += fraction + std::string(decimals - fraction.size(), '0');
  } else {
    whole_and_kept += fraction.substr(0, decimals);
    const char first = fraction[decimals];
    // A 5 followed only by zeros is a tie and goes to the even digit. 0.125 to 2 decimals keeps
    // 012, whose 2 is even, and stays 0.12; 0.375 keeps 037, whose 7 is odd, and becomes 0.38.
    const bool tail = fraction.find_first_not_of('0', decimals + 1) != std::string::npos;
    const bool odd = (whole_and_kept.back() - '0') % 2 == 1;
    if (first > '5' || (first == '5' && (tail || odd))) increment(whole_and_kept);
  }
  std::string out = negative ? "-" : "";
  if (decimals == 0) return out + whole_and_kept;
  // Counted from the right, after rounding, because a carry can lengthen the string: 9.96 to 1
  // decimal keeps 99, becomes 100 and reads 10.0.
  const std::size_t point = whole_and_kept.size() - decimals;
  return out + whole_and_kept.substr(0, point) + "." + whole_and_kept.substr(point);
}

double reference_round(unsigned decimals, double x) {
  if (!std::isfinite(x)) return x;
  // strtod (the C library's correctly rounded reader) is independent of std::from_chars.
  return std::strtod(exact_fixed(x, decimals).c_str(), nullptr);
}

TEST(RoundHalfEven, GivesTheExpectedValues) {
  struct Case {
    unsigned decimals;
    double x;
    double want;
  };
  // The literals are the nearest doubles, not the decimals as written: 12.345 is stored slightly
  // high and goes up, 1.005 and 2.675 slightly low and go down. 0.125, 0.375 and 2.5 are stored
  // exactly, so they are real ties.
  const Case cases[] = {
      {2, 0.125, 0.12},   {2, 0.375, 0.38},   {0, 2.5, 2.0},      {0, 1.5, 2.0},     {0, 3.5, 4.0},
      {0, 0.5, 0.0},      {2, 12.345, 12.35}, {1, 0.05, 0.1},     {3, 1.0 / 3.0, 0.333},
      {2, 1.005, 1.0},    {2, 2.675, 2.67},   {2, -12.345, -12.35}, {1, 0.25, 0.2},  {0, 0.75 * 2, 2.0},
      {3, 17.0, 17.0},    {2, 0x1p52 + 1, 0x1p52 + 1},            {0, 1e300, 1e300}, {65535, 0.1, 0.1},
      {1, 1.25, 1.2},     {1, 1.35, 1.4},     {4, 0.33333333, 0.3333},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(round_half_even(c.decimals, c.x)), bits(c.want))
        << "round_half_even(" << c.decimals << ", " << c.x << ") gave " << round_half_even(c.decimals, c.x);
  }
}

TEST(RoundHalfEven, KeepsTheSignAndPassesNonFiniteValues) {
  const double zero = round_half_even(2, -0.004);
  // This passes for either zero; only the signbit check below shows that the minus sign survived.
  EXPECT_EQ(zero, 0.0);
  EXPECT_TRUE(std::signbit(zero));
  EXPECT_TRUE(std::signbit(round_half_even(2, -0.001)));
  EXPECT_TRUE(std::signbit(round_half_even(0, -0.0)));
  EXPECT_FALSE(std::signbit(round_half_even(0, 0.4)));
  for (unsigned decimals : {0u, 2u, 65535u}) {
    EXPECT_TRUE(std::isnan(round_half_even(decimals, std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(round_half_even(decimals, std::numeric_limits<double>::infinity()),
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(round_half_even(decimals, -std::numeric_limits<double>::infinity()),
              -std::numeric_limits<double>::infinity());
  }
}

TEST(RoundHalfEven, MatchesExactDecimalArithmeticOnRandomDoubles) {
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<unsigned> small_decimals(0, 3);
  std::uniform_int_distribution<unsigned> any_decimals(0, 40);
  std::uniform_int_distribution<int> exponent(-60, 40);
  // Staying below 2^53 makes the later cast to double exact.
  std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 53) - 1);
  std::uniform_int_distribution<int> digits(0, 9);

  std::size_t checked = 0;
  auto check = [&](unsigned decimals, double x) {
    // A failed ASSERT leaves only the lambda, not the loops that call it, so without this test
    // every later call would still run and could report again.
    if (::testing::Test::HasFailure()) return;  // one counterexample is enough
    ++checked;
    const double got = round_half_even(decimals, x);
    const double want = reference_round(decimals, x);
    ASSERT_EQ(bits(got), bits(want)) << "round_half_even(" << decimals << ", " << std::hexfloat << x << ") gave "
                                     << got << ", exact arithmetic gives " << want;
  };

  // Every bit pattern: huge, tiny and subnormal values included.
  for (int i = 0; i < 1500; ++i) {
    const double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    // Reaches 1200 decimals, beyond the 1074 that the smallest subnormal needs to be written
    // exactly.
    check(any_decimals(rng) * 30, x);
    check(small_decimals(rng), x);
  }
  // Magnitudes that figures have: round-trip times, fractions, scores, timestamps.
  for (int i = 0; i < 60000; ++i) {
    double x = std::ldexp(static_cast<double>(mantissa(rng)), exponent(rng) - 53);
    if (rng() & 1) x = -x;
    check(i % 4 == 0 ? any_decimals(rng) : small_decimals(rng), x);
  }
  // Exact ties: n / 2^j has a 5 right after decimal j - 1; and their neighbours.
  for (int i = 0; i < 20000; ++i) {
    // With an odd n the expansion ends in a 5 at decimal j: n = 5, j = 3 is 0.625, a tie at 2
    // decimals. The neighbours one step below and above must then round to different sides.
    const unsigned j = 1 + static_cast<unsigned>(rng() % 12);
    const double x = std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(j));
    check(j - 1, x);
    check(j - 1, std::nextafter(x, 0.0));
    check(j - 1, std::nextafter(x, 1e9));
    check(j - 1, -x);
  }
  // Decimal-looking halves ("2.675"), read as the nearest double.
  for (int i = 0; i < 20000; ++i) {
    const unsigned d = small_decimals(rng);
    std::string text = std::to_string(rng() % 100000) + ".";
    for (unsigned k = 0; k < d; ++k) text += static_cast<char>('0' + digits(rng));
    text += '5';
    check(d, std::strtod(text.c_str(), nullptr));
  }
  // After a failure the counter stands still, so the total is only checked on success. The last
  // three loops add 60000, 80000 and 20000 checks; dropping any one of them would fall short of
  // the limit.
  if (!HasFailure()) {
    EXPECT_GT(checked, 150000u);
  }
}

TEST(Fsum, IsTheCorrectlyRoundedExactSum) {
  EXPECT_EQ(bits(fsum(std::vector<double>{})), bits(0.0));
  // Three times the double nearest 0.1 lies exactly halfway between two doubles, and the tie goes
  // to the even one, just above 0.3.
  EXPECT_EQ(fsum(std::vector<double>{0.1, 0.1, 0.1}), 0.30000000000000004);
  // Adding from left to right would lose the 1.0 inside 1e100 and give 0.
  EXPECT_EQ(fsum(std::vector<double>{1e100, 1.0, -1e100}), 1.0);
  // The tie across partials: the exact sum lies just above a halfway point.
  EXPECT_EQ(fsum(std::vector<double>{1e-16, 1.0, 1e16}), 1e16 + 2.0);
  EXPECT_EQ(fsum(std::vector<double>(10, 0.1)), 1.0);
  // Zeros are never kept as partials, so a sum with nothing left is positive zero whatever the
  // signs of the zeros and cancelled values (== cannot tell -0.0 from 0.0).
  EXPECT_FALSE(std::signbit(fsum(std::vector<double>{-0.0})));
  EXPECT_FALSE(std::signbit(fsum(std::vector<double>{-0.0, -0.0})));
  EXPECT_FALSE(std::signbit(fsum(std::vector<double>{-1.0, 1.0})));
  EXPECT_EQ(fsum(std::vector<double>{2.5}), 2.5);
  EXPECT_TRUE(std::isnan(fsum(std::vector<double>{1.0, std::numeric_limits<double>::quiet_NaN()})));
  // Asks only for a non-finite result, so infinity and NaN both pass.
  EXPECT_FALSE(std::isfinite(fsum(std::vector<double>{1.0, std::numeric_limits<double>::infinity()})));
}

TEST(Fsum, IsExactWhateverTheOrder) {
  // Values and their negatives cancel exactly, leaving the one odd value, in any order; a naive
  // running sum loses it.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  std::vector<double> values;
  for (int i = 0; i < 500; ++i) {
    // The remainder is cast to int before 20 is taken off; in unsigned arithmetic small remainders
    // would wrap. Scaling by -20 to 19 powers of two spreads the magnitudes, so that a running sum
    // has low bits to lose.
    const double v = std::ldexp(value(rng), static_cast<int>(rng() % 40) - 20);
    values.push_back(v);
    values.push_back(-v);
  }
  values.push_back(1e-3);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(values.begin(), values.end(), rng);
    ASSERT_EQ(fsum(values), 1e-3);
  }
}

TEST(Median, TakesTheMiddle) {
  EXPECT_EQ(median(std::vector<double>{7.0}), 7.0);
  EXPECT_EQ(median(std::vector<double>{1.0, 2.0}), 1.5);
  EXPECT_EQ(median(std::vector<double>{1.0, 2.0, 10.0}), 2.0);
  // An even count gives the mean of the middle two, (2 + 4) / 2 = 3, and the empty list gives NaN.
  EXPECT_EQ(median(std::vector<double>{1.0, 2.0, 4.0, 10.0}), 3.0);
  EXPECT_TRUE(std::isnan(median(std::vector<double>{})));
}

}  // namespace
