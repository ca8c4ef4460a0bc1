// Site counting with AVX2: blocks of 32 sites, each test one byte compare, each count a
// population count of the compare's 32-bit movemask; the remaining sites go site by site.
#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "models/site_counts_internal.hpp"

#define KAVO_AVX2 __attribute__((target("avx2,popcnt")))

namespace kavo::site_counts::avx2 {
namespace {

constexpr std::size_t block = 32;

KAVO_AVX2 inline std::uint32_t bits_of(__m256i byte_mask) noexcept {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(byte_mask));
}

KAVO_AVX2 inline std::uint64_t count(std::uint32_t m) noexcept {
  return static_cast<std::uint64_t>(std::popcount(m));
}

KAVO_AVX2 PairCounts pairs(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                           std::uint8_t gap) noexcept {
  const __m256i gaps = _mm256_set1_epi8(static_cast<char>(gap));
  PairCounts c;
  std::size_t k = 0;
  for (; k + block <= n; k += block) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
    const __m256i gap_either = _mm256_or_si256(_mm256_cmpeq_epi8(va, gaps),   // a[k] == gap
                                               _mm256_cmpeq_epi8(vb, gaps));  // || b[k] == gap
    // A site is dropped (gap) or equal or counted as differing: the two masks together
    // leave exactly the differing compared sites clear.
    const std::uint32_t skipped = bits_of(gap_either);
    const std::uint32_t equal_or_skipped =
        bits_of(_mm256_or_si256(_mm256_cmpeq_epi8(va, vb), gap_either));
    c.compared += block - count(skipped);
    c.differing += block - count(equal_or_skipped);
  }
  scalar::add_pairs(c, a + k, b + k, n - k, gap);
  return c;
}

// A transition: (a ^ b) | (a & ~3) == 2, which holds exactly for {A, G} and {C, T}
// (a code of 4 or more leaves a bit above the low two set). C or G: a - 1 & ~1 == 0.
template <bool with_gc>
KAVO_AVX2 SubstitutionCounts substitutions_impl(const std::uint8_t* a, const std::uint8_t* b,
                                                std::size_t n) noexcept {
  const __m256i gaps = _mm256_set1_epi8(static_cast<char>(dna_gap));
  const __m256i high_bits = _mm256_set1_epi8(static_cast<char>(~3));
  const __m256i two = _mm256_set1_epi8(2);
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i not_one = _mm256_set1_epi8(static_cast<char>(~1));
  const __m256i zero = _mm256_setzero_si256();
  static_assert(dna_g - dna_c == 1 && dna_c == 1 && (dna_a ^ dna_g) == 2 && (dna_c ^ dna_t) == 2);
  SubstitutionCounts c;
  std::size_t k = 0;
  for (; k + block <= n; k += block) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
    const __m256i gap_either =
        _mm256_or_si256(_mm256_cmpeq_epi8(va, gaps), _mm256_cmpeq_epi8(vb, gaps));
    const std::uint32_t compared = ~bits_of(gap_either);
    const std::uint32_t differing = ~bits_of(_mm256_cmpeq_epi8(va, vb)) & compared;
    const __m256i key = _mm256_or_si256(_mm256_xor_si256(va, vb), _mm256_and_si256(va, high_bits));
    const std::uint32_t transitions = bits_of(_mm256_cmpeq_epi8(key, two)) & compared;
    c.compared += count(compared);
    c.differing += count(differing);
    c.transitions += count(transitions);
    if constexpr (with_gc) {
      const __m256i gc_a =
          _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_sub_epi8(va, one), not_one), zero);
      const __m256i gc_b =
          _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_sub_epi8(vb, one), not_one), zero);
      c.gc += count(bits_of(gc_a) & compared) + count(bits_of(gc_b) & compared);
    }
  }
  scalar::add_substitutions(c, a + k, b + k, n - k, with_gc);
  return c;
}

KAVO_AVX2 SubstitutionCounts substitutions(const std::uint8_t* a, const std::uint8_t* b,
                                           std::size_t n) noexcept {
  return substitutions_impl<false>(a, b, n);
}

KAVO_AVX2 SubstitutionCounts substitutions_gc(const std::uint8_t* a, const std::uint8_t* b,
                                              std::size_t n) noexcept {
  return substitutions_impl<true>(a, b, n);
}

// Per-bit-position sums of a stream of byte vectors: Harley-Seal carry-save adders fold
// 16 vectors into bit planes and one "sixteens" vector, so the per-bit counts (shift the
// bit to each byte's top, movemask, popcount) run once per 16 vectors.
class BitPositionCounter {
 public:
  static constexpr std::size_t chunk = 16;

  KAVO_AVX2 BitPositionCounter() noexcept
      : ones_(_mm256_setzero_si256()), twos_(ones_), fours_(ones_), eights_(ones_) {}

  KAVO_AVX2 void add_chunk(const __m256i (&d)[chunk]) noexcept {
    __m256i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
    csa(twos_a, ones_, ones_, d[0], d[1]);
    csa(twos_b, ones_, ones_, d[2], d[3]);
    csa(fours_a, twos_, twos_, twos_a, twos_b);
    csa(twos_a, ones_, ones_, d[4], d[5]);
    csa(twos_b, ones_, ones_, d[6], d[7]);
    csa(fours_b, twos_, twos_, twos_a, twos_b);
    csa(eights_a, fours_, fours_, fours_a, fours_b);
    csa(twos_a, ones_, ones_, d[8], d[9]);
    csa(twos_b, ones_, ones_, d[10], d[11]);
    csa(fours_a, twos_, twos_, twos_a, twos_b);
    csa(twos_a, ones_, ones_, d[12], d[13]);
    csa(twos_b, ones_, ones_, d[14], d[15]);
    csa(fours_b, twos_, twos_, twos_a, twos_b);
    csa(eights_b, fours_, fours_, fours_a, fours_b);
    csa(sixteens, eights_, eights_, eights_a, eights_b);
    add_planes(sixteens, 16);
  }

  // The sums per bit position 0..7 over every vector added.
  KAVO_AVX2 std::array<std::uint64_t, 8> totals() noexcept {
    add_planes(eights_, 8);
    add_planes(fours_, 4);
    add_planes(twos_, 2);
    add_planes(ones_, 1);
    eights_ = fours_ = twos_ = ones_ = _mm256_setzero_si256();
    return totals_;
  }

 private:
  // (high, low) = a + b + c per bit: low the parity, high the majority.
  KAVO_AVX2 static void csa(__m256i& high, __m256i& low, __m256i a, __m256i b, __m256i c) noexcept {
    const __m256i u = _mm256_xor_si256(a, b);
    high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
    low = _mm256_xor_si256(u, c);
  }

  // A 16-bit left shift by 7 - j moves bit j of each byte to that byte's top bit.
  KAVO_AVX2 void add_planes(__m256i plane, std::uint64_t weight) noexcept {
    totals_[0] += weight * count(bits_of(_mm256_slli_epi16(plane, 7)));
    totals_[1] += weight * count(bits_of(_mm256_slli_epi16(plane, 6)));
    totals_[2] += weight * count(bits_of(_mm256_slli_epi16(plane, 5)));
    totals_[3] += weight * count(bits_of(_mm256_slli_epi16(plane, 4)));
    totals_[4] += weight * count(bits_of(_mm256_slli_epi16(plane, 3)));
    totals_[5] += weight * count(bits_of(_mm256_slli_epi16(plane, 2)));
    totals_[6] += weight * count(bits_of(_mm256_slli_epi16(plane, 1)));
    totals_[7] += weight * count(bits_of(plane));
  }

  __m256i ones_, twos_, fours_, eights_;
  std::array<std::uint64_t, 8> totals_{};
};

// The state classes of states_from_classes over whole blocks, index 15 marking a site
// not compared: two table lookups turn the index into one-hot bytes, classes 0-7 and
// 8-14, bit 7 of the second byte marks a differing site, and BitPositionCounter sums
// them. The remaining sites go site by site.
KAVO_AVX2 StateCounts states(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  const __m256i gaps = _mm256_set1_epi8(static_cast<char>(dna_gap));
  const __m256i catch_all = _mm256_set1_epi8(static_cast<char>(dna_n));
  const __m256i not_compared = _mm256_set1_epi8(15);
  const __m256i differs_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i triangle = _mm256_setr_epi8(0, 1, 3, 6, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                            3, 6, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i one_hot_low =
      _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(128), 0, 0, 0, 0, 0, 0, 0, 0, 1, 2,
                       4, 8, 16, 32, 64, static_cast<char>(128), 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i one_hot_high = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 0);
  BitPositionCounter low, high;
  __m256i low_bytes[BitPositionCounter::chunk], high_bytes[BitPositionCounter::chunk];
  const std::size_t whole = n - n % block;
  std::size_t k = 0;
  while (k < whole) {
    // A short last chunk is padded with zero vectors, which add nothing.
    for (std::size_t i = 0; i < BitPositionCounter::chunk; ++i, k += block) {
      if (k >= whole) {
        low_bytes[i] = high_bytes[i] = _mm256_setzero_si256();
        continue;
      }
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
      const __m256i gap_either =
          _mm256_or_si256(_mm256_cmpeq_epi8(va, gaps), _mm256_cmpeq_epi8(vb, gaps));
      const __m256i equal_or_gap = _mm256_or_si256(_mm256_cmpeq_epi8(va, vb), gap_either);
      const __m256i sa = _mm256_min_epu8(va, catch_all);
      const __m256i sb = _mm256_min_epu8(vb, catch_all);
      const __m256i lo = _mm256_min_epu8(sa, sb), hi = _mm256_max_epu8(sa, sb);
      const __m256i index = _mm256_blendv_epi8(
          _mm256_add_epi8(_mm256_shuffle_epi8(triangle, hi), lo), not_compared, gap_either);
      low_bytes[i] = _mm256_shuffle_epi8(one_hot_low, index);
      high_bytes[i] = _mm256_or_si256(_mm256_shuffle_epi8(one_hot_high, index),
                                      _mm256_andnot_si256(equal_or_gap, differs_bit));
    }
    low.add_chunk(low_bytes);
    high.add_chunk(high_bytes);
  }
  const std::array<std::uint64_t, 8> low_totals = low.totals(), high_totals = high.totals();
  std::array<std::uint64_t, n_state_classes> classes;
  for (std::size_t i = 0; i < n_state_classes; ++i)
    classes[i] = i < 8 ? low_totals[i] : high_totals[i - 8];
  StateCounts counts = states_from_classes(high_totals[7], classes);
  scalar::add_states(counts, a + whole, b + whole, n - whole);
  return counts;
}

}  // namespace
}  // namespace kavo::site_counts::avx2

namespace kavo::site_counts {
const Kernels avx2_kernels{"avx2", avx2::pairs, avx2::substitutions, avx2::substitutions_gc,
                           avx2::states};
}  // namespace kavo::site_counts

#endif
