// The Q scan of one matrix row: the kernel that neighbor-joining spends its time in,
// in a scalar form and in vector forms, one per instruction set of isa.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa.hpp"

namespace kavo::nj {

struct RowScan {
  double q_min;  // the smallest Q of the row; meaningless when has_nan is set
  double d_min;  // the smallest distance of the row, NaN ignored
  bool has_nan;  // some Q of the row is NaN
};

// For c = 0 .. len - 1, Q = ((row[c] * m_minus_2) - s_r) - sums[c], each operation
// rounded on its own, exactly as the sequential selection evaluates it. len >= 1.
// Every vector form returns the same q_min, has_nan and d_min as the scalar form
// (up to the sign of a zero minimum, which no comparison tells apart).
using RowScanFn = RowScan (*)(const double* row, const double* sums, std::size_t len, double s_r,
                              double m_minus_2) noexcept;

RowScan scan_row_scalar(const double* row, const double* sums, std::size_t len, double s_r,
                        double m_minus_2) noexcept;
#if defined(__x86_64__)
RowScan scan_row_avx2(const double* row, const double* sums, std::size_t len, double s_r,
                      double m_minus_2) noexcept;
RowScan scan_row_avx512(const double* row, const double* sums, std::size_t len, double s_r,
                        double m_minus_2) noexcept;
#endif

// The pruned search's filter over the blocks of a row: block b passes unless
// ((mins[b] * m_minus_2) - s_r) - maxes[b] > best (so a NaN bound passes). Writes the
// passing block numbers in increasing order to passing and returns their count; stores
// the smallest of mins (NaN ignored, +inf if none) in *min_of_mins. count >= 1.
using BlockFilterFn = std::size_t (*)(const double* mins, const double* maxes, std::size_t count,
                                      double s_r, double m_minus_2, double best,
                                      std::uint32_t* passing, double* min_of_mins) noexcept;

std::size_t filter_blocks_scalar(const double* mins, const double* maxes, std::size_t count,
                                 double s_r, double m_minus_2, double best, std::uint32_t* passing,
                                 double* min_of_mins) noexcept;
#if defined(__x86_64__)
std::size_t filter_blocks_avx2(const double* mins, const double* maxes, std::size_t count,
                               double s_r, double m_minus_2, double best, std::uint32_t* passing,
                               double* min_of_mins) noexcept;
std::size_t filter_blocks_avx512(const double* mins, const double* maxes, std::size_t count,
                                 double s_r, double m_minus_2, double best, std::uint32_t* passing,
                                 double* min_of_mins) noexcept;
#endif

// The form of isa, or the scalar form when this CPU does not run isa.
RowScanFn row_scan_for(Isa isa) noexcept;
BlockFilterFn block_filter_for(Isa isa) noexcept;

}  // namespace kavo::nj
