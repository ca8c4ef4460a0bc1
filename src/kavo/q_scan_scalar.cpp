// The scalar Q scan: the plainest form of the kernel, and the one the vector forms
// are tested against.
#include <limits>

#include "kavo/q_scan.hpp"

namespace kavo::nj {

RowScan scan_row_scalar(const double* row, const double* sums, std::size_t len, double s_r,
                        double m_minus_2) noexcept {
  double q_min = std::numeric_limits<double>::infinity();
  double d_min = std::numeric_limits<double>::infinity();
  bool has_nan = false;
  for (std::size_t c = 0; c < len; ++c) {
    const double d = row[c];
    const double q = ((d * m_minus_2) - s_r) - sums[c];
    has_nan |= (q != q);
    if (q < q_min) q_min = q;
    if (d < d_min) d_min = d;
  }
  return {q_min, d_min, has_nan};
}

std::size_t filter_blocks_scalar(const double* mins, const double* maxes, std::size_t count,
                                 double s_r, double m_minus_2, double best, std::uint32_t* passing,
                                 double* min_of_mins) noexcept {
  std::size_t passed = 0;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t b = 0; b < count; ++b) {
    const double bound = ((mins[b] * m_minus_2) - s_r) - maxes[b];
    if (!(bound > best)) passing[passed++] = static_cast<std::uint32_t>(b);
    if (mins[b] < smallest) smallest = mins[b];
  }
  *min_of_mins = smallest;
  return passed;
}

}  // namespace kavo::nj
