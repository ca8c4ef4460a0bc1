// Site counting with AVX2: blocks of 32 sites, each test one byte compare, each count a
// population count of the compare's 32-bit movemask; the remaining sites go site by site.
#if defined(__x86_64__)

#include <immintrin.h>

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
    const std::uint32_t equal_or_skipped = bits_of(_mm256_or_si256(_mm256_cmpeq_epi8(va, vb), gap_either));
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
    const __m256i gap_either = _mm256_or_si256(_mm256_cmpeq_epi8(va, gaps), _mm256_cmpeq_epi8(vb, gaps));
    const std::uint32_t compared = ~bits_of(gap_either);
    const std::uint32_t differing = ~bits_of(_mm256_cmpeq_epi8(va, vb)) & compared;
    const __m256i key = _mm256_or_si256(_mm256_xor_si256(va, vb), _mm256_and_si256(va, high_bits));
    const std::uint32_t transitions = bits_of(_mm256_cmpeq_epi8(key, two)) & compared;
    c.compared += count(compared);
    c.differing += count(differing);
    c.transitions += count(transitions);
    if constexpr (with_gc) {
      const __m256i gc_a = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_sub_epi8(va, one), not_one), zero);
      const __m256i gc_b = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_sub_epi8(vb, one), not_one), zero);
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

// Each compared site's class key, from the states min(code, 4) of its two symbols (any
// byte above the codes counts as the catch-all), then one compare per class.
KAVO_AVX2 StateCounts states(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  const __m256i gaps = _mm256_set1_epi8(static_cast<char>(dna_gap));
  const __m256i catch_all = _mm256_set1_epi8(static_cast<char>(dna_n));
  std::uint64_t compared = 0, differing = 0;
  std::array<std::uint64_t, StateClasses::n_counted> classes{};
  std::size_t k = 0;
  for (; k + block <= n; k += block) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
    const __m256i gap_either = _mm256_or_si256(_mm256_cmpeq_epi8(va, gaps), _mm256_cmpeq_epi8(vb, gaps));
    const std::uint32_t c = ~bits_of(gap_either);
    compared += count(c);
    differing += count(~bits_of(_mm256_cmpeq_epi8(va, vb)) & c);
    const __m256i sa = _mm256_min_epu8(va, catch_all);
    const __m256i sb = _mm256_min_epu8(vb, catch_all);
    const __m256i key = _mm256_or_si256(_mm256_slli_epi16(_mm256_min_epu8(sa, sb), 3),
                                        _mm256_max_epu8(sa, sb));
    for (std::size_t i = 0; i < StateClasses::n_counted; ++i) {
      const __m256i class_key = _mm256_set1_epi8(static_cast<char>(StateClasses::keys[i]));
      classes[i] += count(bits_of(_mm256_cmpeq_epi8(key, class_key)) & c);
    }
  }
  StateCounts counts = finish_states(compared, differing, classes);
  scalar::add_states(counts, a + k, b + k, n - k);
  return counts;
}

}  // namespace
}  // namespace kavo::site_counts::avx2

namespace kavo::site_counts {
const Kernels avx2_kernels{"avx2", avx2::pairs, avx2::substitutions, avx2::substitutions_gc,
                           avx2::states};
}  // namespace kavo::site_counts

#endif
