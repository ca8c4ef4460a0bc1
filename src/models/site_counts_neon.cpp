// Site counting with NEON: blocks of 16 sites, each test one byte compare (all ones at a
// site that passes), counted by subtracting the compare from a vector of byte counters.
// A byte counter holds up to 255 blocks, so the counters are added into the 64-bit
// totals every 255 blocks; the remaining sites go site by site.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "models/site_counts_internal.hpp"

namespace kavo::site_counts::neon {
namespace {

constexpr std::size_t block = 16;
constexpr std::size_t blocks_per_run = 255;

// The sum of a counter's 16 bytes (at most 16 * 255, no overflow).
inline std::uint64_t total(uint8x16_t counter) noexcept {
  return vaddlvq_u8(counter);
}

// A compare is 0xFF (minus one) where it holds: subtracting it counts the site.
inline uint8x16_t count_into(uint8x16_t counter, uint8x16_t mask) noexcept {
  return vsubq_u8(counter, mask);
}

// Runs body(counters, k) over the whole blocks in runs of at most blocks_per_run, and
// flush(counters, blocks) after each run; returns the first site after the blocks.
template <std::size_t n_counters, class Body, class Flush>
inline std::size_t for_runs(std::size_t n, Body body, Flush flush) noexcept {
  const std::size_t whole = n / block;
  std::size_t k = 0;
  for (std::size_t done = 0; done < whole;) {
    const std::size_t run = std::min(whole - done, blocks_per_run);
    std::array<uint8x16_t, n_counters> counters;
    counters.fill(vdupq_n_u8(0));
    for (std::size_t i = 0; i < run; ++i, k += block) body(counters, k);
    flush(counters, static_cast<std::uint64_t>(run * block));
    done += run;
  }
  return k;
}

PairCounts pairs(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                 std::uint8_t gap) noexcept {
  const uint8x16_t gaps = vdupq_n_u8(gap);
  PairCounts c;
  // counters: sites skipped (a gap in either row); sites equal or skipped.
  const std::size_t k = for_runs<2>(
      n,
      [&](std::array<uint8x16_t, 2>& counters, std::size_t at) {
        const uint8x16_t va = vld1q_u8(a + at), vb = vld1q_u8(b + at);
        const uint8x16_t gap_either = vorrq_u8(vceqq_u8(va, gaps), vceqq_u8(vb, gaps));
        counters[0] = count_into(counters[0], gap_either);
        counters[1] = count_into(counters[1], vorrq_u8(vceqq_u8(va, vb), gap_either));
      },
      [&](const std::array<uint8x16_t, 2>& counters, std::uint64_t sites) {
        c.compared += sites - total(counters[0]);
        c.differing += sites - total(counters[1]);
      });
  scalar::add_pairs(c, a + k, b + k, n - k, gap);
  return c;
}

// A transition: (a ^ b) | (a & ~3) == 2, which holds exactly for {A, G} and {C, T}
// (a code of 4 or more leaves a bit above the low two set). C or G: a - 1 & ~1 == 0.
template <bool with_gc>
SubstitutionCounts substitutions_impl(const std::uint8_t* a, const std::uint8_t* b,
                                      std::size_t n) noexcept {
  const uint8x16_t gaps = vdupq_n_u8(dna_gap);
  const uint8x16_t high_bits = vdupq_n_u8(static_cast<std::uint8_t>(~3));
  const uint8x16_t two = vdupq_n_u8(2);
  const uint8x16_t one = vdupq_n_u8(1);
  const uint8x16_t not_one = vdupq_n_u8(static_cast<std::uint8_t>(~1));
  static_assert(dna_g - dna_c == 1 && dna_c == 1 && (dna_a ^ dna_g) == 2 && (dna_c ^ dna_t) == 2);
  SubstitutionCounts c;
  // counters: skipped; equal or skipped; transitions; C or G in a; C or G in b (two, as a
  // site may add 2 to one counter, which would then overflow within a run).
  const std::size_t k = for_runs<5>(
      n,
      [&](std::array<uint8x16_t, 5>& counters, std::size_t at) {
        const uint8x16_t va = vld1q_u8(a + at), vb = vld1q_u8(b + at);
        const uint8x16_t gap_either = vorrq_u8(vceqq_u8(va, gaps), vceqq_u8(vb, gaps));
        counters[0] = count_into(counters[0], gap_either);
        counters[1] = count_into(counters[1], vorrq_u8(vceqq_u8(va, vb), gap_either));
        const uint8x16_t key = vorrq_u8(veorq_u8(va, vb), vandq_u8(va, high_bits));
        counters[2] = count_into(counters[2], vbicq_u8(vceqq_u8(key, two), gap_either));
        if constexpr (with_gc) {
          const uint8x16_t gc_a = vceqzq_u8(vandq_u8(vsubq_u8(va, one), not_one));
          const uint8x16_t gc_b = vceqzq_u8(vandq_u8(vsubq_u8(vb, one), not_one));
          counters[3] = count_into(counters[3], vbicq_u8(gc_a, gap_either));
          counters[4] = count_into(counters[4], vbicq_u8(gc_b, gap_either));
        }
      },
      [&](const std::array<uint8x16_t, 5>& counters, std::uint64_t sites) {
        c.compared += sites - total(counters[0]);
        c.differing += sites - total(counters[1]);
        c.transitions += total(counters[2]);
        if constexpr (with_gc) c.gc += total(counters[3]) + total(counters[4]);
      });
  scalar::add_substitutions(c, a + k, b + k, n - k, with_gc);
  return c;
}

SubstitutionCounts substitutions(const std::uint8_t* a, const std::uint8_t* b,
                                 std::size_t n) noexcept {
  return substitutions_impl<false>(a, b, n);
}

SubstitutionCounts substitutions_gc(const std::uint8_t* a, const std::uint8_t* b,
                                    std::size_t n) noexcept {
  return substitutions_impl<true>(a, b, n);
}

// The state classes of states_from_classes: a site's class index, 15 for a site not
// compared, is compared with each class but the last, whose count is what the compared
// sites leave; one more counter holds the differing sites (bytes that differ, which two
// codes above the catch-all do while sharing its state).
constexpr std::size_t n_counted_classes = n_state_classes - 1;

StateCounts states(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  const uint8x16_t gaps = vdupq_n_u8(dna_gap);
  const uint8x16_t catch_all = vdupq_n_u8(dna_n);
  const uint8x16_t not_compared = vdupq_n_u8(15);
  static constexpr std::uint8_t triangle_bytes[16] = {0, 1, 3, 6, 10};
  const uint8x16_t triangle = vld1q_u8(triangle_bytes);
  std::array<std::uint64_t, n_state_classes> classes{};
  std::uint64_t differing = 0;
  // counters 0-13: classes 0-13; 14: skipped; 15: equal or skipped.
  const std::size_t k = for_runs<n_counted_classes + 2>(
      n,
      [&](std::array<uint8x16_t, n_counted_classes + 2>& counters, std::size_t at) {
        const uint8x16_t va = vld1q_u8(a + at), vb = vld1q_u8(b + at);
        const uint8x16_t gap_either = vorrq_u8(vceqq_u8(va, gaps), vceqq_u8(vb, gaps));
        counters[n_counted_classes] = count_into(counters[n_counted_classes], gap_either);
        counters[n_counted_classes + 1] =
            count_into(counters[n_counted_classes + 1], vorrq_u8(vceqq_u8(va, vb), gap_either));
        const uint8x16_t sa = vminq_u8(va, catch_all), sb = vminq_u8(vb, catch_all);
        const uint8x16_t lo = vminq_u8(sa, sb), hi = vmaxq_u8(sa, sb);
        const uint8x16_t index =
            vbslq_u8(gap_either, not_compared, vaddq_u8(vqtbl1q_u8(triangle, hi), lo));
    // Unrolled, so that the counters stay in registers.
#pragma GCC unroll 14
        for (std::size_t i = 0; i < n_counted_classes; ++i)
          counters[i] =
              count_into(counters[i], vceqq_u8(index, vdupq_n_u8(static_cast<std::uint8_t>(i))));
      },
      [&](const std::array<uint8x16_t, n_counted_classes + 2>& counters, std::uint64_t sites) {
        const std::uint64_t run_compared = sites - total(counters[n_counted_classes]);
        std::uint64_t counted = 0;
        for (std::size_t i = 0; i < n_counted_classes; ++i) {
          const std::uint64_t in_class = total(counters[i]);
          classes[i] += in_class;
          counted += in_class;
        }
        classes[n_counted_classes] += run_compared - counted;
        differing += sites - total(counters[n_counted_classes + 1]);
      });
  StateCounts counts = states_from_classes(differing, classes);
  scalar::add_states(counts, a + k, b + k, n - k);
  return counts;
}

}  // namespace
}  // namespace kavo::site_counts::neon

namespace kavo::site_counts {
const Kernels neon_kernels{"neon", neon::pairs, neon::substitutions, neon::substitutions_gc,
                           neon::states};
}  // namespace kavo::site_counts

#endif
