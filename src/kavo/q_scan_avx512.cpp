// The AVX-512 kernels: eight doubles per vector; the Q scan keeps four accumulators and
// gathers NaN lanes in a mask register. Compiled for AVX-512F by a target attribute and
// only called after the CPU was checked.
#include "kavo/q_scan.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <limits>

namespace kavo::nj {

namespace {

struct Lanes {
  __m512d q_min;
  __mmask8 nan;
};

// The all-lanes masked form: GCC 12's plain _mm512_min_pd passes an undefined vector
// that -Wuninitialized reports. min_pd(x, acc) returns acc when x is NaN.
__attribute__((target("avx512f"), always_inline)) inline __m512d min_pd(__m512d a, __m512d b) {
  return _mm512_mask_min_pd(a, 0xFF, a, b);
}

// Eight floats widened to doubles, exactly (the masked form, as above).
__attribute__((target("avx512f"), always_inline)) inline __m512d load_widened(const float* p) {
  return _mm512_mask_cvtps_pd(_mm512_setzero_pd(), 0xFF, _mm256_loadu_ps(p));
}

// Halves, then pairs, then neighbours: three shuffles and minima, no trip through memory.
__attribute__((target("avx512f"))) double horizontal_min(__m512d v) {
  v = min_pd(v, _mm512_mask_shuffle_f64x2(v, 0xFF, v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = min_pd(v, _mm512_mask_shuffle_f64x2(v, 0xFF, v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = min_pd(v, _mm512_mask_permute_pd(v, 0xFF, v, 0x55));
  return _mm512_cvtsd_f64(v);
}

// Same order of operations as the scalar form: (d * (m - 2)) - S_r, then - S_c.
__attribute__((target("avx512f"), always_inline)) inline void step(Lanes& acc, const double* row,
                                                                   const double* sums,
                                                                   __m512d m_minus_2, __m512d s_r) {
  const __m512d scaled = _mm512_mul_pd(_mm512_loadu_pd(row), m_minus_2);  // d * (m - 2)
  const __m512d q = _mm512_sub_pd(_mm512_sub_pd(scaled, s_r), _mm512_loadu_pd(sums));
  acc.nan = static_cast<__mmask8>(acc.nan | _mm512_cmp_pd_mask(q, q, _CMP_UNORD_Q));
  acc.q_min = min_pd(q, acc.q_min);  // a NaN q leaves acc as it was
}

}  // namespace

__attribute__((target("avx512f"))) RowScan scan_row_avx512(const double* row, const double* sums,
                                                           std::size_t len, double s_r,
                                                           double m_minus_2) noexcept {
  const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  const __m512d v_m = _mm512_set1_pd(m_minus_2);
  const __m512d v_s = _mm512_set1_pd(s_r);
  Lanes acc[4];
  for (Lanes& a : acc) a = {inf, 0};
  std::size_t c = 0;
  for (; c + 32 <= len; c += 32) {
    step(acc[0], row + c, sums + c, v_m, v_s);
    step(acc[1], row + c + 8, sums + c + 8, v_m, v_s);
    step(acc[2], row + c + 16, sums + c + 16, v_m, v_s);
    step(acc[3], row + c + 24, sums + c + 24, v_m, v_s);
  }
  for (; c + 8 <= len; c += 8) step(acc[0], row + c, sums + c, v_m, v_s);
  Lanes all = acc[0];
  for (int a = 1; a < 4; ++a) {
    all.q_min = min_pd(acc[a].q_min, all.q_min);
    all.nan = static_cast<__mmask8>(all.nan | acc[a].nan);
  }
  RowScan result{horizontal_min(all.q_min), all.nan != 0};
  if (c < len) {
    const RowScan tail = scan_row_scalar(row + c, sums + c, len - c, s_r, m_minus_2);
    if (tail.q_min < result.q_min) result.q_min = tail.q_min;
    result.has_nan |= tail.has_nan;
  }
  return result;
}

// Eight bounds per vector; the lanes whose bound is not greater than the limit (NaN
// included) are written out in order from the compare mask.
__attribute__((target("avx512f"))) std::size_t filter_blocks_avx512(
    const float* lows, const double* drifts, std::size_t count, double s_r, double m_minus_2,
    double limit, std::uint32_t* passing) noexcept {
  const __m512d v_m = _mm512_set1_pd(m_minus_2);
  const __m512d v_s = _mm512_set1_pd(s_r);
  const __m512d v_limit = _mm512_set1_pd(limit);
  std::size_t passed = 0;
  std::size_t b = 0;
  for (; b + 8 <= count; b += 8) {
    const __m512d low = _mm512_sub_pd(load_widened(lows + b), _mm512_loadu_pd(drifts + b));
    const __m512d bound = _mm512_sub_pd(_mm512_mul_pd(low, v_m), v_s);
    unsigned pass = ~static_cast<unsigned>(_mm512_cmp_pd_mask(bound, v_limit, _CMP_GT_OQ)) & 0xFFU;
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

// One vector per group of rows; two accumulators over the bins halve the chain of
// dependent minima. Each lane keeps its own first smallest bound and row, and the lanes
// are compared at the end.
__attribute__((target("avx512f"))) std::size_t row_bounds_avx512(
    const float* lows, const double* sums, const double* drifts, std::size_t bins,
    std::size_t groups, double m_minus_2, double* bounds) noexcept {
  const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  const __m512d v_m = _mm512_set1_pd(m_minus_2);
  const __m512i step = _mm512_set1_epi64(kBoundLanes);
  __m512i rows = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  __m512d lowest = inf;
  __m512i first = rows;
  for (std::size_t g = 0; g < groups; ++g) {
    const float* group = lows + g * bins * kBoundLanes;
    const __m512d s = _mm512_loadu_pd(sums + g * kBoundLanes);
    __m512d even = inf;
    __m512d odd = inf;
    std::size_t b = 0;
    for (; b + 2 <= bins; b += 2) {
      // low - drift of the bin
      const __m512d t0 =
          _mm512_sub_pd(load_widened(group + b * kBoundLanes), _mm512_set1_pd(drifts[b]));
      const __m512d t1 =
          _mm512_sub_pd(load_widened(group + (b + 1) * kBoundLanes), _mm512_set1_pd(drifts[b + 1]));
      even = min_pd(t0, even);  // a NaN term leaves the least as it was
      odd = min_pd(t1, odd);
    }
    if (b < bins) {
      even = min_pd(_mm512_sub_pd(load_widened(group + b * kBoundLanes), _mm512_set1_pd(drifts[b])),
                    even);
    }
    // (least * (m - 2)) - S_s, +inf where that is NaN
    const __m512d bound = min_pd(_mm512_sub_pd(_mm512_mul_pd(min_pd(odd, even), v_m), s), inf);
    _mm512_storeu_pd(bounds + g * kBoundLanes, bound);
    const __mmask8 smaller = _mm512_cmp_pd_mask(bound, lowest, _CMP_LT_OQ);  // first wins ties
    lowest = _mm512_mask_mov_pd(lowest, smaller, bound);
    first = _mm512_mask_mov_epi64(first, smaller, rows);
    rows = _mm512_add_epi64(rows, step);
  }
  alignas(64) double lane_lowest[kBoundLanes];
  alignas(64) std::uint64_t lane_first[kBoundLanes];
  _mm512_store_pd(lane_lowest, lowest);
  _mm512_store_si512(lane_first, first);
  std::size_t pick = 0;
  for (std::size_t lane = 1; lane < kBoundLanes; ++lane) {
    if (lane_lowest[lane] < lane_lowest[pick] ||
        (lane_lowest[lane] == lane_lowest[pick] && lane_first[lane] < lane_first[pick])) {
      pick = lane;
    }
  }
  return lane_lowest[pick] < std::numeric_limits<double>::infinity() ? lane_first[pick] : 0;
}

}  // namespace kavo::nj

#endif
