#include "models/site_counts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "models/site_counts_internal.hpp"

namespace kavo {
namespace {

using Row = std::vector<std::uint8_t>;
using site_counts::Kernels;

TEST(SiteCounts, ScalarCountsByHand) {
  // A C G T N - A G C T   against   G T G A N A - A C N
  const Row a = {0, 1, 2, 3, 4, 5, 0, 2, 1, 3};
  const Row b = {2, 3, 2, 0, 4, 0, 5, 0, 1, 4};
  // Compared: sites 0-4 and 7-9 (8); differing: 0 (A/G), 1 (C/T), 3 (T/A), 7 (G/A), 9 (T/N).
  EXPECT_EQ(site_counts::scalar::pairs(a.data(), b.data(), a.size(), 5), (PairCounts{8, 5}));
  const SubstitutionCounts s = site_counts::scalar::substitutions_gc(a.data(), b.data(), a.size());
  EXPECT_EQ(s, (SubstitutionCounts{8, 5, 3, 7}));
  EXPECT_EQ(site_counts::scalar::substitutions(a.data(), b.data(), a.size()),
            (SubstitutionCounts{8, 5, 3, 0}));
  StateCounts t = site_counts::scalar::states(a.data(), b.data(), a.size());
  StateCounts expected;
  expected.compared = 8;
  expected.differing = 5;
  expected.states = {3, 3, 4, 3, 3};
  expected.pairs[0][2] = 2;
  expected.pairs[1][3] = 1;
  expected.pairs[0][3] = 1;
  expected.pairs[3][4] = 1;
  EXPECT_EQ(t, expected);
}

// Row pairs of a given kind: encoded DNA, encoded protein, or any byte at all (with a
// random gap byte), at random similarity so both equal and differing runs occur.
struct RowKind {
  const char* name;
  unsigned n_symbols;  // symbols drawn from 0..n_symbols-1
  std::uint8_t gap;
};

constexpr RowKind row_kinds[] = {{"dna", 6, 5},
                                 {"protein", 22, 21},
                                 {"any byte", 256, 5},
                                 {"any byte, gap 0", 256, 0},
                                 {"any byte, gap 255", 256, 255}};

void fill(Row& a, Row& b, const RowKind& kind, std::mt19937_64& rng) {
  const int similarity = static_cast<int>(rng() % 101);
  for (std::size_t k = 0; k < a.size(); ++k) {
    a[k] = static_cast<std::uint8_t>(rng() % kind.n_symbols);
    b[k] = static_cast<int>(rng() % 100) < similarity
               ? a[k]
               : static_cast<std::uint8_t>(rng() % kind.n_symbols);
  }
}

void expect_kernel_matches_scalar(const Kernels& kernel, const Row& a, const Row& b,
                                  std::size_t offset, const RowKind& kind) {
  const std::uint8_t* pa = a.data() + offset;
  const std::uint8_t* pb = b.data() + offset;
  const std::size_t n = a.size() - offset;
  const Kernels& oracle = site_counts::scalar_kernels;
  ASSERT_EQ(kernel.pairs(pa, pb, n, kind.gap), oracle.pairs(pa, pb, n, kind.gap));
  ASSERT_EQ(kernel.substitutions(pa, pb, n), oracle.substitutions(pa, pb, n));
  ASSERT_EQ(kernel.substitutions_gc(pa, pb, n), oracle.substitutions_gc(pa, pb, n));
  ASSERT_EQ(kernel.states(pa, pb, n), oracle.states(pa, pb, n));
}

// Every kernel this CPU runs against the site-by-site kernel: every length 0..100 (every
// tail length), unaligned starts, and long rows that overflow any narrow accumulator.
TEST(SiteCounts, EveryKernelEqualsSiteBySiteCount) {
  std::mt19937_64 rng(77);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (std::size_t n : {255u * 32, 255u * 64 + 63, 256u * 64 * 3 + 5, 100000u})
    lengths.push_back(n);
  for (const Kernels* kernel : site_counts::runnable_kernels()) {
    for (const RowKind& kind : row_kinds) {
      for (std::size_t length : lengths) {
        for (std::size_t offset : {0u, 1u, 7u}) {
          SCOPED_TRACE(std::string(kernel->name) + " " + kind.name + " length " +
                       std::to_string(length) + " offset " + std::to_string(offset));
          Row a(length + offset), b(length + offset);
          fill(a, b, kind, rng);
          expect_kernel_matches_scalar(*kernel, a, b, offset, kind);
        }
      }
    }
  }
}

// Rows whose symbols together take all 256 byte values, each against every other, and
// rows of a single repeated byte (no difference at all, or all gaps), long enough that
// every site of a kernel's narrow counters passes each test until they are added up.
TEST(SiteCounts, EveryByteValue) {
  Row a(256 * 256), b(256 * 256);
  for (std::size_t k = 0; k < a.size(); ++k) {
    a[k] = static_cast<std::uint8_t>(k);
    b[k] = static_cast<std::uint8_t>(k / 256);
  }
  for (const Kernels* kernel : site_counts::runnable_kernels()) {
    SCOPED_TRACE(kernel->name);
    for (const RowKind& kind : row_kinds) expect_kernel_matches_scalar(*kernel, a, b, 0, kind);
    for (unsigned value = 0; value < 256; ++value) {
      const Row same(255 * 64 + 100, static_cast<std::uint8_t>(value));
      expect_kernel_matches_scalar(*kernel, same, same, 0, row_kinds[0]);
    }
  }
  // Each byte against itself and against every other byte, site by site.
  const PairCounts all = site_counts::scalar::pairs(a.data(), b.data(), a.size(), 7);
  EXPECT_EQ(all.compared, 255u * 255u);
  EXPECT_EQ(all.differing, 255u * 255u - 255u);
}

// The public functions use the selected kernel and stop at the shorter row.
TEST(SiteCounts, PublicFunctionsAgreeWithScalar) {
  std::mt19937_64 rng(5);
  Row a(1000), b(1000);
  fill(a, b, row_kinds[0], rng);
  const Kernels& oracle = site_counts::scalar_kernels;
  EXPECT_EQ(count_pairs(a, b, 5), oracle.pairs(a.data(), b.data(), a.size(), 5));
  EXPECT_EQ(count_substitutions(a, b), oracle.substitutions(a.data(), b.data(), a.size()));
  EXPECT_EQ(count_substitutions_gc(a, b), oracle.substitutions_gc(a.data(), b.data(), a.size()));
  EXPECT_EQ(count_states(a, b), oracle.states(a.data(), b.data(), a.size()));
  const Row shorter(a.begin(), a.begin() + 500);
  EXPECT_EQ(count_pairs(shorter, b, 5), oracle.pairs(a.data(), b.data(), 500, 5));
}

}  // namespace
}  // namespace kavo
