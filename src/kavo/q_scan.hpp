// The kernels that neighbor-joining spends its time in: the Q scan of one matrix row and
// the lower bounds of whole rows for the pruned search, in a scalar form and in vector
// forms, one per instruction set of isa.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa.hpp"

namespace kavo::nj {

struct RowScan {
  double q_min;  // the smallest Q of the row, NaN left out (+inf if every Q is NaN)
  bool has_nan;  // some Q of the row is NaN
};

// For c = 0 .. len - 1, Q = ((row[c] * m_minus_2) - s_r) - sums[c], each operation
// rounded on its own, exactly as the sequential selection evaluates it. len >= 1.
// Every vector form returns the same q_min and has_nan as the scalar form (up to the
// sign of a zero minimum, which no comparison tells apart).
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
#if defined(__aarch64__)
RowScan scan_row_neon(const double* row, const double* sums, std::size_t len, double s_r,
                      double m_minus_2) noexcept;
#endif

// The bound tables hold floats, rounded down, to halve their memory and the bytes read.

// The pruned search's filter over the blocks of one row: block b passes when
// ((lows[b] - drifts[b]) * m_minus_2) - s_r <= limit, NaN included. Writes the passing
// block numbers in increasing order to passing and returns their count. count >= 1.
using BlockFilterFn = std::size_t (*)(const float* lows, const double* drifts, std::size_t count,
                                      double s_r, double m_minus_2, double limit,
                                      std::uint32_t* passing) noexcept;

std::size_t filter_blocks_scalar(const float* lows, const double* drifts, std::size_t count,
                                 double s_r, double m_minus_2, double limit,
                                 std::uint32_t* passing) noexcept;
#if defined(__x86_64__)
std::size_t filter_blocks_avx2(const float* lows, const double* drifts, std::size_t count,
                               double s_r, double m_minus_2, double limit,
                               std::uint32_t* passing) noexcept;
std::size_t filter_blocks_avx512(const float* lows, const double* drifts, std::size_t count,
                                 double s_r, double m_minus_2, double limit,
                                 std::uint32_t* passing) noexcept;
#endif
#if defined(__aarch64__)
std::size_t filter_blocks_neon(const float* lows, const double* drifts, std::size_t count,
                               double s_r, double m_minus_2, double limit,
                               std::uint32_t* passing) noexcept;
#endif

// Rows per group of the bound table: one AVX-512 vector, two AVX2 vectors.
inline constexpr std::size_t kBoundLanes = 8;

// The pruned search's lower bound on the Q values of every row. Rows come in groups of
// kBoundLanes; for group g and bin b, lows[(g * bins + b) * kBoundLanes + lane] is the
// bin's low for row g * kBoundLanes + lane, and drifts[b] the bin's drift. For each row
// s: bounds[s] = the smallest of ((lows[s, b] - drifts[b]) * m_minus_2) - sums[s] over
// the bins, NaN terms left out, +inf if all are. Returns the first row of the smallest
// bound (0 when every bound is +inf). bins >= 1, groups >= 1, m_minus_2 > 0. Computed as
// ((least of lows[s, b] - drifts[b]) * m_minus_2) - sums[s], +inf where that is NaN: the
// product and the difference never decrease as their operand grows, so the least term
// gives the least bound, with two operations a row instead of two a bin (an exact zero
// may come out with the other sign, which no comparison sees).
using RowBoundsFn = std::size_t (*)(const float* lows, const double* sums, const double* drifts,
                                    std::size_t bins, std::size_t groups, double m_minus_2,
                                    double* bounds) noexcept;

std::size_t row_bounds_scalar(const float* lows, const double* sums, const double* drifts,
                              std::size_t bins, std::size_t groups, double m_minus_2,
                              double* bounds) noexcept;
#if defined(__x86_64__)
std::size_t row_bounds_avx2(const float* lows, const double* sums, const double* drifts,
                            std::size_t bins, std::size_t groups, double m_minus_2,
                            double* bounds) noexcept;
std::size_t row_bounds_avx512(const float* lows, const double* sums, const double* drifts,
                              std::size_t bins, std::size_t groups, double m_minus_2,
                              double* bounds) noexcept;
#endif
#if defined(__aarch64__)
std::size_t row_bounds_neon(const float* lows, const double* sums, const double* drifts,
                            std::size_t bins, std::size_t groups, double m_minus_2,
                            double* bounds) noexcept;
#endif

// The form of isa, or the scalar form when this CPU does not run isa.
RowScanFn row_scan_for(Isa isa) noexcept;
BlockFilterFn block_filter_for(Isa isa) noexcept;
RowBoundsFn row_bounds_for(Isa isa) noexcept;

}  // namespace kavo::nj
