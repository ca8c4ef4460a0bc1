// The scalar Q scan: the plainest form of the kernel, and the one the vector forms
// are tested against.
#include "kavo/q_scan.hpp"

#include <limits>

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

}  // namespace kavo::nj
