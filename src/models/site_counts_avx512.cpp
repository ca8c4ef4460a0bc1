// Site counting with AVX-512 (F + BW): 64 sites per step, each test one byte compare
// into a 64-bit mask register, each count one population count of a mask (the fifteen
// state-class counts instead go through a positional popcount). The last partial block
// is read with a masked load (masked-off bytes are neither read nor faulted on), so
// short rows need no scalar tail.
#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "models/site_counts_internal.hpp"

#define KAVO_AVX512 __attribute__((target("avx512f,avx512bw,popcnt,bmi2")))

namespace kavo::site_counts::avx512 {
namespace {

constexpr std::size_t block = 64;

struct Block {
  __m512i a, b;
  __mmask64 valid;  // sites of this block inside the rows
};

KAVO_AVX512 inline Block load_block(const std::uint8_t* a, const std::uint8_t* b, std::size_t k,
                                    std::size_t n) noexcept {
  if (n - k >= block) return {_mm512_loadu_si512(a + k), _mm512_loadu_si512(b + k), ~__mmask64{0}};
  const __mmask64 valid = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - k));
  return {_mm512_maskz_loadu_epi8(valid, a + k), _mm512_maskz_loadu_epi8(valid, b + k), valid};
}

KAVO_AVX512 inline std::uint64_t count(__mmask64 m) noexcept {
  return static_cast<std::uint64_t>(std::popcount(static_cast<std::uint64_t>(m)));
}

// Sites of the block where neither symbol is the gap.
KAVO_AVX512 inline __mmask64 compared_mask(const Block& x, __m512i gap) noexcept {
  const __mmask64 a_ok = _mm512_mask_cmpneq_epi8_mask(x.valid, x.a, gap);  // a[k] != gap
  return _mm512_mask_cmpneq_epi8_mask(a_ok, x.b, gap);                     // && b[k] != gap
}

KAVO_AVX512 PairCounts pairs(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                             std::uint8_t gap) noexcept {
  const __m512i gaps = _mm512_set1_epi8(static_cast<char>(gap));
  std::uint64_t compared = 0, differing = 0;
  for (std::size_t k = 0; k < n; k += block) {
    const Block x = load_block(a, b, k, n);
    const __mmask64 c = compared_mask(x, gaps);
    const __mmask64 d = _mm512_mask_cmpneq_epi8_mask(c, x.a, x.b);  // compared && a != b
    compared += count(c);
    differing += count(d);
  }
  return {compared, differing};
}

// A transition holds exactly {A, G} or {C, T}: both codes below 4 and a ^ b == 2. The
// ternary logic forms (a ^ b) | (a & ~3) in one step, which equals 2 only when a < 4 and
// a ^ b == 2 (any bit of a above the low two makes it 4 or more).
template <bool with_gc>
KAVO_AVX512 SubstitutionCounts substitutions_impl(const std::uint8_t* a, const std::uint8_t* b,
                                                  std::size_t n) noexcept {
  const __m512i gaps = _mm512_set1_epi8(static_cast<char>(dna_gap));
  const __m512i high_bits = _mm512_set1_epi8(static_cast<char>(~3));
  const __m512i two = _mm512_set1_epi8(2);
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i not_one = _mm512_set1_epi8(static_cast<char>(~1));
  static_assert(dna_g - dna_c == 1 && dna_c == 1 && (dna_a ^ dna_g) == 2 && (dna_c ^ dna_t) == 2);
  SubstitutionCounts counts;
  for (std::size_t k = 0; k < n; k += block) {
    const Block x = load_block(a, b, k, n);
    const __mmask64 c = compared_mask(x, gaps);
    const __mmask64 d = _mm512_mask_cmpneq_epi8_mask(c, x.a, x.b);
    // 0xBC is the truth table of (A ^ B) | (A & C) over A = 0xF0, B = 0xCC, C = 0xAA.
    const __m512i key = _mm512_ternarylogic_epi32(x.a, x.b, high_bits, 0xBC);
    const __mmask64 s = _mm512_mask_cmpeq_epi8_mask(c, key, two);  // transition
    counts.compared += count(c);
    counts.differing += count(d);
    counts.transitions += count(s);
    if constexpr (with_gc) {
      // C or G: x - 1 is 0 or 1, so no bit but the lowest is set.
      const __mmask64 gc_a = _mm512_mask_testn_epi8_mask(c, _mm512_sub_epi8(x.a, one), not_one);
      const __mmask64 gc_b = _mm512_mask_testn_epi8_mask(c, _mm512_sub_epi8(x.b, one), not_one);
      counts.gc += count(gc_a) + count(gc_b);
    }
  }
  return counts;
}

KAVO_AVX512 SubstitutionCounts substitutions(const std::uint8_t* a, const std::uint8_t* b,
                                             std::size_t n) noexcept {
  return substitutions_impl<false>(a, b, n);
}

KAVO_AVX512 SubstitutionCounts substitutions_gc(const std::uint8_t* a, const std::uint8_t* b,
                                                std::size_t n) noexcept {
  return substitutions_impl<true>(a, b, n);
}

// Per-bit-position sums of a stream of byte vectors (a positional population count):
// Harley-Seal carry-save adders fold 16 vectors into ones, twos, fours and eights bit
// planes plus one "sixteens" vector, so the per-bit mask counts run once per 16 vectors
// instead of once per vector.
class BitPositionCounter {
 public:
  static constexpr std::size_t chunk = 16;

  KAVO_AVX512 BitPositionCounter() noexcept
      : ones_(_mm512_setzero_si512()), twos_(ones_), fours_(ones_), eights_(ones_) {}

  KAVO_AVX512 void add_chunk(const __m512i (&d)[chunk]) noexcept {
    __m512i twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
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
  KAVO_AVX512 std::array<std::uint64_t, 8> totals() noexcept {
    add_planes(eights_, 8);
    add_planes(fours_, 4);
    add_planes(twos_, 2);
    add_planes(ones_, 1);
    eights_ = fours_ = twos_ = ones_ = _mm512_setzero_si512();
    return totals_;
  }

 private:
  // (high, low) = a + b + c per bit: low the parity, high the majority.
  KAVO_AVX512 static void csa(__m512i& high, __m512i& low, __m512i a, __m512i b,
                              __m512i c) noexcept {
    const __m512i parity = _mm512_ternarylogic_epi32(a, b, c, 0x96);
    high = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
    low = parity;
  }

  KAVO_AVX512 void add_planes(__m512i plane, std::uint64_t weight) noexcept {
    for (unsigned j = 0; j < 8; ++j) {
      const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << j));
      totals_[j] += weight * count(_mm512_test_epi8_mask(plane, bit));
    }
  }

  __m512i ones_, twos_, fours_, eights_;
  std::array<std::uint64_t, 8> totals_{};
};

// A 16-entry byte table in each 128-bit lane, the form byte shuffles look up in.
KAVO_AVX512 inline __m512i lane_table(std::array<std::uint8_t, 16> entries) noexcept {
  alignas(64) std::uint8_t lanes[64];
  for (std::size_t i = 0; i < 64; ++i) lanes[i] = entries[i % 16];
  return _mm512_load_si512(lanes);
}

// The state classes of states_from_classes, index 15 marking a site not compared. Two
// table lookups turn the index into one-hot bytes, classes 0-7 and 8-14, bit 7 of the
// second byte marks a differing site, and BitPositionCounter sums them.
KAVO_AVX512 StateCounts states(const std::uint8_t* a, const std::uint8_t* b,
                               std::size_t n) noexcept {
  const __m512i gaps = _mm512_set1_epi8(static_cast<char>(dna_gap));
  const __m512i catch_all = _mm512_set1_epi8(static_cast<char>(dna_n));
  const __m512i not_compared = _mm512_set1_epi8(15);
  const __m512i differs_bit = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i triangle = lane_table({0, 1, 3, 6, 10});
  const __m512i one_hot_low = lane_table({1, 2, 4, 8, 16, 32, 64, 128});
  const __m512i one_hot_high = lane_table({0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64});

  BitPositionCounter low, high;
  __m512i low_bytes[BitPositionCounter::chunk], high_bytes[BitPositionCounter::chunk];
  std::size_t k = 0;
  while (k < n) {
    // A short last chunk is padded with zero vectors, which add nothing.
    for (std::size_t i = 0; i < BitPositionCounter::chunk; ++i, k += block) {
      if (k >= n) {
        low_bytes[i] = high_bytes[i] = _mm512_setzero_si512();
        continue;
      }
      const Block x = load_block(a, b, k, n);
      const __mmask64 c = compared_mask(x, gaps);
      const __mmask64 d = _mm512_mask_cmpneq_epi8_mask(c, x.a, x.b);
      const __m512i sa = _mm512_min_epu8(x.a, catch_all);
      const __m512i sb = _mm512_min_epu8(x.b, catch_all);
      const __m512i lo = _mm512_min_epu8(sa, sb), hi = _mm512_max_epu8(sa, sb);
      const __m512i index = _mm512_mask_mov_epi8(
          not_compared, c, _mm512_add_epi8(_mm512_shuffle_epi8(triangle, hi), lo));  // y(y+1)/2 + x
      low_bytes[i] = _mm512_shuffle_epi8(one_hot_low, index);
      const __m512i high_classes = _mm512_shuffle_epi8(one_hot_high, index);
      high_bytes[i] = _mm512_mask_add_epi8(high_classes, d, high_classes, differs_bit);
    }
    low.add_chunk(low_bytes);
    high.add_chunk(high_bytes);
  }

  const std::array<std::uint64_t, 8> low_totals = low.totals(), high_totals = high.totals();
  std::array<std::uint64_t, n_state_classes> classes;
  for (std::size_t i = 0; i < n_state_classes; ++i)
    classes[i] = i < 8 ? low_totals[i] : high_totals[i - 8];
  return states_from_classes(high_totals[7], classes);
}

}  // namespace
}  // namespace kavo::site_counts::avx512

namespace kavo::site_counts {
const Kernels avx512_kernels{"avx512", avx512::pairs, avx512::substitutions,
                             avx512::substitutions_gc, avx512::states};
}  // namespace kavo::site_counts

#endif
