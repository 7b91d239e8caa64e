// Number rounding and exact sums: the three small functions every published figure rests on.
//
// They are pure and bit-exact: the agent, the panel, the report builder and the minute builder
// must get the same bits from the same input, so none of them may be replaced by a "close
// enough" shortcut (x * 100, std::round, / 100 gives different answers near halves).
#pragma once

#include <span>

namespace tolvaran::round {

// x rounded to `decimals` fractional digits. The exact value the double holds is rounded (so
// 1.005, held as 1.00499999…, gives 1.0 at 2 decimals); an exact half goes to the even digit
// (0.125 → 0.12, 2.5 → 2); the sign stays (-0.004 → -0.0 at 2 decimals). NaN and infinities pass
// through unchanged. The result is the double nearest to the correctly rounded decimal.
double round_half_even(unsigned decimals, double x);

// The correctly rounded (ties to even) sum of `values`, independent of their order, for finite
// values whose running sums do not overflow. 0.0 for an empty list. A non-finite input gives a
// non-finite result.
double fsum(std::span<const double> values);

// The middle of a non-empty list sorted in ascending order: the middle value, or the mean of the
// two middle values for an even count. The caller checks that the list is not empty.
double median(std::span<const double> sorted);

}  // namespace tolvaran::round

namespace tolvaran {
using round::fsum;
using round::median;
using round::round_half_even;
}  // namespace tolvaran
