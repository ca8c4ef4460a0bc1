// The scalar kernels: the plainest forms, and the ones the vector forms are tested
// against.
#include <limits>

#include "kavo/q_scan.hpp"

namespace kavo::nj {

// Returns the least q over the row and whether any q was NaN. A NaN never passes q < q_min, so it
// is flagged here instead. An empty row gives infinity and false.
RowScan scan_row_scalar(const double* row, const double* sums, std::size_t len, double s_r,
                        double m_minus_2) noexcept {
  double q_min = std::numeric_limits<double>::infinity();
  bool has_nan = false;
  for (std::size_t c = 0; c < len; ++c) {
    const double q = ((row[c] * m_minus_2) - s_r) - sums[c];
    has_nan |= (q != q);
    if (q < q_min) q_min = q;
  }
  return {q_min, has_nan};
}

std::size_t filter_blocks_scalar(const float* lows, const double* drifts, std::size_t count,
                                 double s_r, double m_minus_2, double limit,
                                 std::uint32_t* passing) noexcept {
  std::size_t passed = 0;
  for (std::size_t b = 0; b < count; ++b) {
    // For example, low 1.5, drift 0.5, m_minus_2 4 and s_r 3 give a bound of (1.0 * 4) - 3 = 1.
    const double bound = ((static_cast<double>(lows[b]) - drifts[b]) * m_minus_2) - s_r;
    // The negated test keeps a block whose bound is NaN, as well as one at or below limit.
    if (!(bound > limit)) passing[passed++] = static_cast<std::uint32_t>(b);
  }
  return passed;
}

std::size_t row_bounds_scalar(const float* lows, const double* sums, const double* drifts,
                              std::size_t bins, std::size_t groups, double m_minus_2,
                              double* bounds) noexcept {
  std::size_t first = 0;
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t lane = 0; lane < kBoundLanes; ++lane) {
      const std::size_t s = g * kBoundLanes + lane;
      double least = std::numeric_limits<double>::infinity();
      for (std::size_t b = 0; b < bins; ++b) {
        // lows is laid out by group, then bin, then lane.
        const double low = lows[(g * bins + b) * kBoundLanes + lane];  // exact widening
        const double term = low - drifts[b];
        if (term < least) least = term;
      }
      const double bound = (least * m_minus_2) - sums[s];
      // A NaN bound is stored as infinity, and since NaN < lowest is false, it is never chosen as
      // first.
      bounds[s] = bound == bound ? bound : std::numeric_limits<double>::infinity();
      if (bound < lowest) {
        lowest = bound;
        first = s;
      }
    }
  }
  // Stays 0 when no bound falls below infinity, including when groups is 0.
  return first;
}

}  // namespace kavo::nj
