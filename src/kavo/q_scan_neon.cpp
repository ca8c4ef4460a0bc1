// The NEON kernels: two doubles per vector; the Q scan keeps four independent
// accumulators so that the latency of the running minimum does not bound the loop.
// Every AArch64 CPU runs them. Multiplies and subtractions are separate instructions
// (the build forbids contraction into fused multiply-add), so each rounds on its own
// as in the scalar form.
#include "kavo/q_scan.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <limits>

namespace kavo::nj {

namespace {

struct Lanes {
  float64x2_t q_min;      // the minimum without the NaNs
  float64x2_t nan_probe;  // the minimum with them: NaN once any Q was
};

// The subtractions stay in the sequential order: (d * (m - 2)) - S_r, then - S_c.
// vminnmq returns the number when one operand is NaN, so a NaN Q leaves the minimum as
// it was; vminq returns NaN then, so the probe records it in one instruction (a compare,
// a not and an or would be three, and the loop is bound by the vector pipes).
inline void step(Lanes& acc, const double* row, const double* sums, float64x2_t m_minus_2,
                 float64x2_t s_r) noexcept {
  const float64x2_t scaled = vmulq_f64(vld1q_f64(row), m_minus_2);  // d * (m - 2)
  const float64x2_t q = vsubq_f64(vsubq_f64(scaled, s_r), vld1q_f64(sums));
  acc.q_min = vminnmq_f64(q, acc.q_min);
  acc.nan_probe = vminq_f64(q, acc.nan_probe);
}

// low - drift of the bin for two rows, folded into least; a NaN term leaves least as it
// was.
inline float64x2_t least_term(float64x2_t least, const float* low, float64x2_t drift) noexcept {
  return vminnmq_f64(vsubq_f64(vcvt_f64_f32(vld1_f32(low)), drift), least);
}

}  // namespace

RowScan scan_row_neon(const double* row, const double* sums, std::size_t len, double s_r,
                      double m_minus_2) noexcept {
  const float64x2_t inf = vdupq_n_f64(std::numeric_limits<double>::infinity());
  const float64x2_t v_m = vdupq_n_f64(m_minus_2);
  const float64x2_t v_s = vdupq_n_f64(s_r);
  // Four named accumulators, not an array: GCC keeps an array of them in memory and
  // stores it at every step.
  Lanes a0{inf, inf}, a1 = a0, a2 = a0, a3 = a0;
  std::size_t c = 0;
  for (; c + 8 <= len; c += 8) {
    step(a0, row + c, sums + c, v_m, v_s);
    step(a1, row + c + 2, sums + c + 2, v_m, v_s);
    step(a2, row + c + 4, sums + c + 4, v_m, v_s);
    step(a3, row + c + 6, sums + c + 6, v_m, v_s);
  }
  for (; c + 2 <= len; c += 2) step(a0, row + c, sums + c, v_m, v_s);
  Lanes all = a0;
  for (const Lanes& a : {a1, a2, a3}) {
    all.q_min = vminnmq_f64(a.q_min, all.q_min);
    all.nan_probe = vminq_f64(a.nan_probe, all.nan_probe);
  }
  const double probe = vminvq_f64(all.nan_probe);  // NaN when a lane is
  RowScan result{vminnmvq_f64(all.q_min), probe != probe};
  if (c < len) {
    const RowScan tail = scan_row_scalar(row + c, sums + c, len - c, s_r, m_minus_2);
    if (tail.q_min < result.q_min) result.q_min = tail.q_min;
    result.has_nan |= tail.has_nan;
  }
  return result;
}

// Two bounds per vector; the lanes whose bound is not greater than the limit (NaN
// included) are written out in order.
std::size_t filter_blocks_neon(const float* lows, const double* drifts, std::size_t count,
                               double s_r, double m_minus_2, double limit,
                               std::uint32_t* passing) noexcept {
  const float64x2_t v_m = vdupq_n_f64(m_minus_2);
  const float64x2_t v_s = vdupq_n_f64(s_r);
  const float64x2_t v_limit = vdupq_n_f64(limit);
  std::size_t passed = 0;
  std::size_t b = 0;
  for (; b + 2 <= count; b += 2) {
    const float64x2_t low = vsubq_f64(vcvt_f64_f32(vld1_f32(lows + b)), vld1q_f64(drifts + b));
    const float64x2_t bound = vsubq_f64(vmulq_f64(low, v_m), v_s);
    const uint64x2_t above = vcgtq_f64(bound, v_limit);  // false for NaN
    if (vgetq_lane_u64(above, 0) == 0) passing[passed++] = static_cast<std::uint32_t>(b);
    if (vgetq_lane_u64(above, 1) == 0) passing[passed++] = static_cast<std::uint32_t>(b + 1);
  }
  if (b < count) {
    const std::size_t more = filter_blocks_scalar(lows + b, drifts + b, count - b, s_r, m_minus_2,
                                                  limit, passing + passed);
    for (std::size_t k = 0; k < more; ++k) passing[passed + k] += static_cast<std::uint32_t>(b);
    passed += more;
  }
  return passed;
}

// A group of eight rows is four vectors of two; the smallest bound is found in the
// bounds written.
std::size_t row_bounds_neon(const float* lows, const double* sums, const double* drifts,
                            std::size_t bins, std::size_t groups, double m_minus_2,
                            double* bounds) noexcept {
  const float64x2_t inf = vdupq_n_f64(std::numeric_limits<double>::infinity());
  const float64x2_t v_m = vdupq_n_f64(m_minus_2);
  std::size_t first = 0;
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < groups; ++g) {
    const float* group = lows + g * bins * kBoundLanes;
    const double* s = sums + g * kBoundLanes;
    float64x2_t part[4] = {inf, inf, inf, inf};
    const float64x2_t s_part[4] = {vld1q_f64(s), vld1q_f64(s + 2), vld1q_f64(s + 4),
                                   vld1q_f64(s + 6)};
    for (std::size_t b = 0; b < bins; ++b) {
      const float64x2_t drift = vdupq_n_f64(drifts[b]);
      const float* bin = group + b * kBoundLanes;
      for (int p = 0; p < 4; ++p) part[p] = least_term(part[p], bin + 2 * p, drift);
    }
    // (least * (m - 2)) - S_s, +inf where that is NaN
    for (int p = 0; p < 4; ++p)
      part[p] = vminnmq_f64(vsubq_f64(vmulq_f64(part[p], v_m), s_part[p]), inf);
    double* out = bounds + g * kBoundLanes;
    for (int p = 0; p < 4; ++p) vst1q_f64(out + 2 * p, part[p]);
    // Only a group holding a smaller bound than the one found is searched.
    const float64x2_t least =
        vminnmq_f64(vminnmq_f64(part[0], part[1]), vminnmq_f64(part[2], part[3]));
    if (vminnmvq_f64(least) < lowest) {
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
