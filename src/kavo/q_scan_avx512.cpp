// The AVX-512 Q scan: eight doubles per vector, four accumulators, NaN lanes gathered
// in a mask register. Compiled for AVX-512F by a target attribute and only called after
// the CPU was checked.
#include "kavo/q_scan.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <limits>

namespace kavo::nj {

namespace {

struct Lanes {
  __m512d q_min;
  __m512d d_min;
  __mmask8 nan;
};

// The all-lanes masked form: GCC 12's plain _mm512_min_pd passes an undefined vector
// that -Wuninitialized reports.
__attribute__((target("avx512f"), always_inline)) inline __m512d min_pd(__m512d a, __m512d b) {
  return _mm512_mask_min_pd(a, 0xFF, a, b);
}

__attribute__((target("avx512f"))) double horizontal_min(__m512d v) {
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, v);
  double smallest = lanes[0];
  for (int k = 1; k < 8; ++k) smallest = lanes[k] < smallest ? lanes[k] : smallest;
  return smallest;
}

// Same order of operations as the scalar form: (d * (m - 2)) - S_r, then - S_c.
__attribute__((target("avx512f"), always_inline)) inline void step(Lanes& acc,
                                                                   const double* row,
                                                                   const double* sums,
                                                                   __m512d m_minus_2,
                                                                   __m512d s_r) {
  const __m512d d = _mm512_loadu_pd(row);
  const __m512d scaled = _mm512_mul_pd(d, m_minus_2);                   // d * (m - 2)
  const __m512d q = _mm512_sub_pd(_mm512_sub_pd(scaled, s_r), _mm512_loadu_pd(sums));
  acc.nan = static_cast<__mmask8>(acc.nan | _mm512_cmp_pd_mask(q, q, _CMP_UNORD_Q));
  acc.q_min = min_pd(q, acc.q_min);  // a NaN q leaves acc as it was
  acc.d_min = min_pd(d, acc.d_min);
}

}  // namespace

__attribute__((target("avx512f"))) RowScan scan_row_avx512(const double* row,
                                                           const double* sums,
                                                           std::size_t len, double s_r,
                                                           double m_minus_2) noexcept {
  const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  const __m512d v_m = _mm512_set1_pd(m_minus_2);
  const __m512d v_s = _mm512_set1_pd(s_r);
  Lanes acc[4];
  for (Lanes& a : acc) a = {inf, inf, 0};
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
    all.d_min = min_pd(acc[a].d_min, all.d_min);
    all.nan = static_cast<__mmask8>(all.nan | acc[a].nan);
  }
  RowScan result{horizontal_min(all.q_min), horizontal_min(all.d_min),
                 all.nan != 0};
  if (c < len) {
    const RowScan tail = scan_row_scalar(row + c, sums + c, len - c, s_r, m_minus_2);
    if (tail.q_min < result.q_min) result.q_min = tail.q_min;
    if (tail.d_min < result.d_min) result.d_min = tail.d_min;
    result.has_nan |= tail.has_nan;
  }
  return result;
}

}  // namespace kavo::nj

#endif
