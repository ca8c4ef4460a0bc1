// Site counting with AVX-512 (F + BW): 64 sites per step, each test one byte compare
// into a 64-bit mask register, each count one population count of a mask. The last
// partial block is read with a masked load (masked-off bytes are neither read nor
// faulted on), so short rows need no scalar tail.
#if defined(__x86_64__)

#include <immintrin.h>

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

// Each compared site's class key, from the states min(code, 4) of its two symbols (any
// byte above the codes counts as the catch-all), then one compare per class.
KAVO_AVX512 StateCounts states(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  const __m512i gaps = _mm512_set1_epi8(static_cast<char>(dna_gap));
  const __m512i catch_all = _mm512_set1_epi8(static_cast<char>(dna_n));
  __m512i keys[StateClasses::n_counted];
  for (std::size_t i = 0; i < StateClasses::n_counted; ++i)
    keys[i] = _mm512_set1_epi8(static_cast<char>(StateClasses::keys[i]));
  std::uint64_t compared = 0, differing = 0;
  std::array<std::uint64_t, StateClasses::n_counted> classes{};
  for (std::size_t k = 0; k < n; k += block) {
    const Block x = load_block(a, b, k, n);
    const __mmask64 c = compared_mask(x, gaps);
    compared += count(c);
    differing += count(_mm512_mask_cmpneq_epi8_mask(c, x.a, x.b));
    const __m512i sa = _mm512_min_epu8(x.a, catch_all);  // state of a
    const __m512i sb = _mm512_min_epu8(x.b, catch_all);
    // min * 8 + max; min <= 4, so the 16-bit shift moves no bit across a byte.
    const __m512i key = _mm512_or_si512(_mm512_slli_epi16(_mm512_min_epu8(sa, sb), 3),
                                        _mm512_max_epu8(sa, sb));
    for (std::size_t i = 0; i < StateClasses::n_counted; ++i)
      classes[i] += count(_mm512_mask_cmpeq_epi8_mask(c, key, keys[i]));
  }
  return finish_states(compared, differing, classes);
}

}  // namespace
}  // namespace kavo::site_counts::avx512

namespace kavo::site_counts {
const Kernels avx512_kernels{"avx512", avx512::pairs, avx512::substitutions,
                             avx512::substitutions_gc, avx512::states};
}  // namespace kavo::site_counts

#endif
