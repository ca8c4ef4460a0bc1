// The Q bounds' margin against the error bound its proof derives (q_bounds.cpp): with
// u = 2^-53, every distance and reference w at most M, sums at most L = m M and every
// w at most W = max(M, L / (m - 2)), a bound exceeds the Q the scan computes by at most
// u (12 (m - 2) W + 6 L). A margin below that (2^-53 in place of 2^-40 of the same
// sum, say) lets several roundings that add up hide a winner.
#include "kavo/q_bounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kavo::nj {
namespace {

TEST(QBounds, MarginCoversTheProofsErrorBound) {
  for (std::size_t n : {3, 4, 5, 10, 66, 1000, 3000}) {
    PackedTriangle tri(CondensedMatrix(n * (n - 1) / 2, 0.0), n, n);
    for (double largest : {0x1p-140, 1e-3, 1.0, 3.0, 1e5, 1e300}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", M = " + std::to_string(largest));
      QBounds bounds(tri, n);
      bounds.see(largest);
      const double m = static_cast<double>(n);
      const double m_minus_2 = m - 2.0;
      const double l = m * largest;
      const double w = std::max(largest, l / m_minus_2);
      const double proof = std::ldexp(12.0 * m_minus_2 * w + 6.0 * l, -53);
      EXPECT_GE(bounds.margin(m_minus_2), proof);
    }
    // Every value held 0: no rounding at all, and no margin, so exact ties stay ties.
    QBounds zeros(tri, n);
    EXPECT_EQ(zeros.margin(static_cast<double>(n) - 2.0), 0.0);
  }
}

}  // namespace
}  // namespace kavo::nj
