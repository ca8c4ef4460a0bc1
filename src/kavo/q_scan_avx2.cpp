// The AVX2 kernels: four doubles per vector; the Q scan keeps four independent
// accumulators so that the latency of the running minimum does not bound the loop.
// Compiled for AVX2 by a target attribute and only called after the CPU was checked.
#include "kavo/q_scan.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <limits>

namespace kavo::nj {

namespace {

struct Lanes {
  __m256d q_min;
  __m256d nan;
};

// The subtractions stay in the sequential order: (d * (m - 2)) - S_r, then - S_c.
// min_pd(q, acc) returns acc when q is NaN; a NaN Q is caught by the unordered compare
// instead of the minimum.
__attribute__((target("avx2"), always_inline)) inline void step(Lanes& acc, const double* row,
                                                                const double* sums,
                                                                __m256d m_minus_2, __m256d s_r) {
  const __m256d scaled = _mm256_mul_pd(_mm256_loadu_pd(row), m_minus_2);  // d * (m - 2)
  const __m256d q = _mm256_sub_pd(_mm256_sub_pd(scaled, s_r), _mm256_loadu_pd(sums));
  acc.nan = _mm256_or_pd(acc.nan, _mm256_cmp_pd(q, q, _CMP_UNORD_Q));  // q != q
  acc.q_min = _mm256_min_pd(q, acc.q_min);
}

__attribute__((target("avx2"))) double horizontal_min(__m256d v) {
  const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_min_sd(half, _mm_unpackhi_pd(half, half)));
}

// low - drift of the bin, folded into least; a NaN term leaves least as it was.
__attribute__((target("avx2"), always_inline)) inline __m256d least_term(__m256d least,
                                                                         const float* low,
                                                                         double drift) {
  const __m256d t = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(low)), _mm256_set1_pd(drift));
  return _mm256_min_pd(t, least);
}

// (least * (m - 2)) - S_s, +inf where that is NaN.
__attribute__((target("avx2"), always_inline)) inline __m256d bound_of(__m256d least, __m256d s,
                                                                       __m256d m, __m256d inf) {
  return _mm256_min_pd(_mm256_sub_pd(_mm256_mul_pd(least, m), s), inf);
}

}  // namespace

__attribute__((target("avx2"))) RowScan scan_row_avx2(const double* row, const double* sums,
                                                      std::size_t len, double s_r,
                                                      double m_minus_2) noexcept {
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d v_m = _mm256_set1_pd(m_minus_2);
  const __m256d v_s = _mm256_set1_pd(s_r);
  Lanes acc[4];
  for (Lanes& a : acc) a = {inf, _mm256_setzero_pd()};
  std::size_t c = 0;
  for (; c + 16 <= len; c += 16) {
    step(acc[0], row + c, sums + c, v_m, v_s);
    step(acc[1], row + c + 4, sums + c + 4, v_m, v_s);
    step(acc[2], row + c + 8, sums + c + 8, v_m, v_s);
    step(acc[3], row + c + 12, sums + c + 12, v_m, v_s);
  }
  for (; c + 4 <= len; c += 4) step(acc[0], row + c, sums + c, v_m, v_s);
  Lanes all = acc[0];
  for (int a = 1; a < 4; ++a) {
    all.q_min = _mm256_min_pd(acc[a].q_min, all.q_min);
    all.nan = _mm256_or_pd(acc[a].nan, all.nan);
  }
  RowScan result{horizontal_min(all.q_min), _mm256_movemask_pd(all.nan) != 0};
  if (c < len) {
    const RowScan tail = scan_row_scalar(row + c, sums + c, len - c, s_r, m_minus_2);
    if (tail.q_min < result.q_min) result.q_min = tail.q_min;
    result.has_nan |= tail.has_nan;
  }
  return result;
}

// Four bounds per vector; the lanes whose bound is not greater than the limit (NaN
// included) are written out in order from the compare mask.
__attribute__((target("avx2"))) std::size_t filter_blocks_avx2(const float* lows,
                                                               const double* drifts,
                                                               std::size_t count, double s_r,
                                                               double m_minus_2, double limit,
                                                               std::uint32_t* passing) noexcept {
  const __m256d v_m = _mm256_set1_pd(m_minus_2);
  const __m256d v_s = _mm256_set1_pd(s_r);
  const __m256d v_limit = _mm256_set1_pd(limit);
  std::size_t passed = 0;
  std::size_t b = 0;
  for (; b + 4 <= count; b += 4) {
    const __m256d low =
        _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(lows + b)), _mm256_loadu_pd(drifts + b));
    const __m256d bound = _mm256_sub_pd(_mm256_mul_pd(low, v_m), v_s);
    unsigned pass =
        ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(bound, v_limit, _CMP_GT_OQ))) &
        0xFU;
    while (pass != 0) {
      passing[passed++] =
          static_cast<std::uint32_t>(b + static_cast<unsigned>(__builtin_ctz(pass)));
      pass &= pass - 1;
    }
  }
  if (b < count) {
    const std::size_t more = filter_blocks_scalar(lows + b, drifts + b, count - b, s_r, m_minus_2,
                                                  limit, passing + passed);
    for (std::size_t k = 0; k < more; ++k) passing[passed + k] += static_cast<std::uint32_t>(b);
    passed += more;
  }
  return passed;
}

// A group of eight rows is two vectors of four; the smallest bound is found in the
// bounds written.
__attribute__((target("avx2"))) std::size_t row_bounds_avx2(const float* lows, const double* sums,
                                                            const double* drifts, std::size_t bins,
                                                            std::size_t groups, double m_minus_2,
                                                            double* bounds) noexcept {
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d v_m = _mm256_set1_pd(m_minus_2);
  std::size_t first = 0;
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < groups; ++g) {
    const float* group = lows + g * bins * kBoundLanes;
    const __m256d s_low = _mm256_loadu_pd(sums + g * kBoundLanes);
    const __m256d s_high = _mm256_loadu_pd(sums + g * kBoundLanes + 4);
    __m256d low_half = inf;
    __m256d high_half = inf;
    for (std::size_t b = 0; b < bins; ++b) {
      low_half = least_term(low_half, group + b * kBoundLanes, drifts[b]);
      high_half = least_term(high_half, group + b * kBoundLanes + 4, drifts[b]);
    }
    low_half = bound_of(low_half, s_low, v_m, inf);
    high_half = bound_of(high_half, s_high, v_m, inf);
    double* out = bounds + g * kBoundLanes;
    _mm256_storeu_pd(out, low_half);
    _mm256_storeu_pd(out + 4, high_half);
    // Only a group holding a smaller bound than the one found is searched.
    const __m256d least = _mm256_min_pd(low_half, high_half);
    if (horizontal_min(least) < lowest) {
      for (std::size_t lane = 0; lane < kBoundLanes; ++lane) {
        if (out[lane] < lowest) {
          lowest = out[lane];
          first = g * kBoundLanes + lane;
        }
      }
    }
  }
  return first;
}

}  // namespace kavo::nj

#endif
