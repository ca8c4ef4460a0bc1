// The compact engine: the public entry, and every scan form with every search against
// the sequential method, on the input classes neighbor-joining meets and on random
// matrices rich in special values; and what each search evaluates.
#include "kavo/compact_join.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kavo/nj_fixtures.hpp"
#include "native_only.hpp"

namespace kavo {
namespace {

using namespace kavo::testing;

TEST(NeighborJoining, PublicEntryMatchesSequential) {
  std::vector<double> five{5, 9, 10, 9, 10, 8, 8, 9, 7, 3};
  auto tree = matrix(5, five).neighbor_joining();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(texts(*tree), texts(*neighbor_joining_sequential(matrix(5, five))));
  EXPECT_EQ(tree->branch_length, 0.0);
  EXPECT_TRUE(std::holds_alternative<label::Empty>(tree->label));
}

TEST(NeighborJoining, StopEndsTheJoinsBeforeTheNextOne) {
  std::mt19937_64 rng(7);
  std::vector<double> condensed(50 * 49 / 2);
  for (double& d : condensed) d = std::uniform_real_distribution<double>(0.1, 1.0)(rng);
  int checks = 0;
  StopSource source([&] { return ++checks == 5; }, std::chrono::nanoseconds(0));
  auto tree = matrix(50, condensed).neighbor_joining(source.token());
  EXPECT_FALSE(tree.has_value());
  EXPECT_EQ(checks, 5);  // once before each join, none after the stop
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The stop is polled all through the engine's long stretches on the calling thread (the
// construction, the compactions, the full scans), not only between joins: the check,
// run at every poll, records the longest stretch of this thread's CPU time (so a busy
// machine does not count) between two runs. Without those polls the construction alone
// is one stretch of tens of milliseconds at this size.
TEST(NeighborJoining, StopIsPolledThroughEveryLongStretch) {
  KAVO_NATIVE_ONLY("bounds CPU time per stretch, which under emulation measures the emulator");
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const double most = 0.020;
#else
  const double most = 0.100;  // unoptimised or instrumented code is some ten times slower
#endif
  const std::size_t n = 6000;
  // Points on a line with a leaf length each: tree-like, and quick to make.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> x(n);
  std::vector<double> leaf(n);
  for (std::size_t r = 0; r < n; ++r) x[r] = unit(rng), leaf[r] = unit(rng) * 0.1;
  std::vector<double> condensed;
  condensed.reserve(n * (n - 1) / 2);
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j)
      condensed.push_back(std::fabs(x[i] - x[j]) + leaf[i] + leaf[j]);
  }
  // The kernel can still stall a thread in its own time (page faults, memory compaction
  // while other tests fill the machine), so a run counts once it passes: a stretch with
  // no poll shows in every attempt, a stall in one.
  constexpr int kAttempts = 3;
  for (nj::Search search : {nj::Search::Adaptive, nj::Search::Full}) {
    SCOPED_TRACE(search == nj::Search::Full ? "full scan" : "adaptive");
    double best_longest = 1e9;
    double best_ending = 1e9;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      nj::CompactOptions options;
      options.search = search;
      DistMat distances = matrix(n, condensed);
      const double start = thread_cpu_seconds();
      double last = start;
      double longest = 0.0;
      StopSource source(
          [&] {
            const double now = thread_cpu_seconds();
            longest = std::max(longest, now - last);
            last = now;
            return now - start > 0.4;
          },
          std::chrono::nanoseconds(0));
      auto tree = nj::neighbor_joining_compact(std::move(distances), options, source.token());
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(tree.error(), "Stopped before the tree was complete");
      best_longest = std::min(best_longest, longest);
      // Ended promptly once asked (the matrix released on the way out).
      best_ending = std::min(best_ending, thread_cpu_seconds() - last);
      if (best_longest < most && best_ending < 2 * most) break;
    }
    EXPECT_LT(best_longest, most);
    EXPECT_LT(best_ending, 2 * most);
  }
}

// Every engine against the sequential method on the same matrix.
void expect_all_engines_agree(std::size_t n, const std::vector<double>& condensed,
                              const std::string& what) {
  static const std::vector<Engine> all = engines();
  auto expected = neighbor_joining_sequential(matrix(n, condensed));
  ASSERT_TRUE(expected.has_value());
  const auto want = texts(*expected);
  for (std::size_t e = 1; e < all.size(); ++e) {
    SCOPED_TRACE(all[e].name + ", " + what);
    auto got = run(all[e], matrix(n, condensed));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(texts(*got), want);
  }
}

// The margin under the bounds, shown needed: a matrix built so that a row's bound is
// tight to the last bit. At the first join m - 2 = 64, a power of two, so every reference
// w = S / 64 and every drift (zero) is exact. Column 0 has S_0 = 64, and rows 1 and 2 lie
// at distance 1 = w_0 from it and further than w from every other column, so their
// bounds are exactly -S_1 and -S_2, with S_2 = S_1 + 2^-48. Q(1, 0) = (64 - S_1) - 64
// rounds 64 - S_1, an exact half, down to -S_2 = Q(2, 0): the two tie for the smallest Q
// and (1, 0) comes first, yet row 1's bound lies one step above that Q. Without the
// margin the search, which starts at row 2 (the lower bound), would leave row 1 out.
TEST(NeighborJoining, BoundTightToTheLastBitNeedsTheMargin) {
  const std::size_t n = 66;
  std::vector<double> full(n * n, 0.0);
  const auto set = [&](std::size_t a, std::size_t b, double d) {
    full[a * n + b] = full[b * n + a] = d;
  };
  for (std::size_t a = 3; a < n; ++a) {
    for (std::size_t b = 3; b < a; ++b) set(a, b, 0.1);
    set(a, 0, a < 11 ? 0.875 : 1.0);  // S_0 = 2 + 8 * 0.875 + 55 = 64
    set(a, 1, 0.25);
    set(a, 2, 0.25);
  }
  set(1, 0, 1.0);
  set(2, 0, 1.0);
  set(2, 1, 0.5);
  // S_1 = 17.25 + e, an odd multiple of 2^-48, whose 64 - S_1 rounds (to even) down.
  double e = 0x1p-48;
  if (((64.0 - (17.25 + e)) - 64.0) != -((17.25 + e) + 0x1p-48)) e = 3 * 0x1p-48;
  set(3, 1, 0.25 + e);
  set(3, 2, 0.25 + e + 0x1p-48);
  std::vector<double> condensed;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) condensed.push_back(full[i * n + j]);
  }
  KavoState state(matrix(n, condensed));
  const std::vector<double>& s = state.row_sums;
  ASSERT_EQ(s[0], 64.0);
  ASSERT_EQ(s[1], 17.25 + e);
  ASSERT_EQ(s[2], s[1] + 0x1p-48);
  const auto pair = state.select_min_q_pair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->i, 1U);
  EXPECT_EQ(pair->j, 0U);
  ASSERT_EQ(pair->q, -s[2]);  // the tie: Q(2, 0) = 64 - S_2 - 64 is exact
  expect_all_engines_agree(n, condensed, "a bound tight to the last bit");
}

TEST(NeighborJoining, EveryEngineMatchesSequentialOnEveryInputClass) {
  std::mt19937_64 rng(20261216);
  const Shape shapes[] = {Shape::TreeLike,   Shape::StarLike,    Shape::Saturated,
                          Shape::NanEntries, Shape::Ties,        Shape::NegativeZeros,
                          Shape::Copies1,    Shape::Copies2,     Shape::Copies4,
                          Shape::NearTies,   Shape::ZeroesBeside};
  const std::size_t sizes[] = {3, 4, 5, 9, 17, 40, 100, 260};
  for (Shape shape : shapes) {
    for (std::size_t n : sizes) {
      for (int round = 0; round < 2; ++round) {
        expect_all_engines_agree(n, class_distances(shape, n, rng),
                                 std::string(shape_name(shape)) + ", n = " + std::to_string(n) +
                                     ", round " + std::to_string(round));
      }
    }
  }
}

// Rows a < b that agree wherever the cheap checks look (d_ab = 0, equal sums, equal
// first 32 columns) but differ further on, in column x: two columns swapped (multiples
// of 1/8, so the sums tie exactly), or x alone an ulp apart, which the sums' rounding
// hides. Taken for twins, row b would be read from column a on, leaving out its pairs
// with the columns before a. Those pairs repeat row a's values only while the sums of a
// and b tie, so the matrix makes them part: x and a row k are a close pair far from
// everything (their join comes first and moves S_a and S_b apart), and a column c0 < a
// far from everything but close to a and b, whose pair with the larger of S_a, S_b then
// holds the smallest Q. Around that, distances are random multiples of 1/8.
std::vector<double> false_twins(std::size_t n, bool one_ulp, std::mt19937_64& rng) {
  const auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
  };
  const std::size_t a = pick(1, 31);
  const std::size_t b = pick(34, n - 2);
  const std::size_t c0 = pick(0, a - 1);
  // The ulp in the last column, past b; the swap from a column between a and b.
  const std::size_t x = one_ulp ? n - 1 : pick(32, b - 1);
  std::size_t k = pick(32, n - 1);
  while (k == b || k == x) k = pick(32, n - 1);
  std::size_t y = pick(32, n - 1);
  while (y == b || y == x || y == k) y = pick(32, n - 1);
  std::vector<double> full(n * n, 0.0);
  const auto set = [&](std::size_t i, std::size_t j, double d) {
    full[i * n + j] = full[j * n + i] = d;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) set(i, j, static_cast<double>(pick(8, 16)) / 8);
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (j != x && j != k) set(x, j, 4.0), set(k, j, 4.0);
    if (j != c0) set(c0, j, 3.0);
  }
  set(x, k, 0.125);
  set(c0, a, 0.125);
  for (std::size_t j = 0; j < n; ++j) {
    if (j != a && j != b) set(b, j, full[a * n + j]);
  }
  set(a, b, 0.0);
  if (one_ulp) {
    set(b, x, std::nextafter(4.0, 0.0));
  } else {
    set(b, x, full[a * n + y]);
    set(b, y, full[a * n + x]);
  }
  std::vector<double> condensed;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) condensed.push_back(full[i * n + j]);
  }
  return condensed;
}

TEST(NeighborJoining, EveryEngineMatchesSequentialOnFalseTwins) {
  std::mt19937_64 rng(20261217);
  for (int seed = 0; seed < 300; ++seed) {
    const bool one_ulp = seed % 2 == 1;
    const std::size_t n = 40 + static_cast<std::size_t>(seed % 25);
    expect_all_engines_agree(n, false_twins(n, one_ulp, rng),
                             std::string(one_ulp ? "one ulp" : "swapped") +
                                 ", n = " + std::to_string(n) + ", seed " + std::to_string(seed));
  }
}

// Distances far below the float range's normal values (scaled by 2^-140, exactly): the
// float tables cannot hold d - w_ref there, and a bound must still stay below it, so a
// tiny negative value is bounded by -2^-100, not by 0.0, which lies above it by more
// than the margin of values this small.
TEST(NeighborJoining, EveryEngineMatchesSequentialOnTinyValues) {
  std::mt19937_64 rng(20261218);
  for (Shape shape : {Shape::TreeLike, Shape::StarLike, Shape::NearTies}) {
    for (std::size_t n : {9, 40, 100, 260}) {
      std::vector<double> condensed = class_distances(shape, n, rng);
      for (double& d : condensed) d = std::ldexp(d, -140);
      expect_all_engines_agree(
          n, condensed, std::string(shape_name(shape)) + " times 2^-140, n = " + std::to_string(n));
    }
  }
}

TEST(NeighborJoining, EveryEngineMatchesSequentialOnRandomMatrices) {
  std::mt19937_64 rng(20261215);
  const std::size_t sizes[] = {3, 4, 5, 7, 8, 9, 16, 17, 33, 40, 65, 100, 150};
  for (Mix mix : {Mix::Continuous, Mix::FewValues, Mix::Specials, Mix::Huge}) {
    for (std::size_t n : sizes) {
      for (int round = 0; round < 3; ++round) {
        std::vector<double> condensed(n * (n - 1) / 2);
        for (double& d : condensed) d = draw(rng, mix);
        if (mix == Mix::Continuous && round == 2 && n > 20) {
          condensed[condensed.size() / 2] = kNan;  // one NaN among finite values
        }
        expect_all_engines_agree(n, condensed,
                                 "n = " + std::to_string(n) + ", mix " +
                                     std::to_string(static_cast<int>(mix)) + ", round " +
                                     std::to_string(round));
      }
    }
  }
}

// What each search evaluates, as a share of the candidate pairs of all joins: the
// bounds leave out nearly everything where the tree signal is clear, where it is weak and
// where most rows are copies; the full scan takes every join where values are not finite;
// and the switch by cost hands joins back and forth. At this size the full scan may well
// be the faster path on this machine, so the bounds' own share is measured with a switch
// that never fires.
TEST(NeighborJoining, EvaluatedShareBySearch) {
  struct Case {
    const char* name;
    Shape shape;
    nj::CompactOptions options;
    double most_evaluated;  // share of the candidates
    double least_full;      // share of the joins the full scan took
    double most_full;
  };
  nj::CompactOptions full;
  full.search = nj::Search::Full;
  nj::CompactOptions bounds;  // adaptive, but the switch by cost never fires
  bounds.full_scan_share = 1e30;
  const Case cases[] = {
      {"tree-like, adaptive", Shape::TreeLike, bounds, 0.05, 0.0, 0.05},
      {"star-like, adaptive", Shape::StarLike, bounds, 0.05, 0.0, 0.05},
      {"saturated, adaptive", Shape::Saturated, bounds, 0.05, 1.0, 1.0},
      // Most pairs tie exactly; twin rows leave out all but a few columns.
      {"copies of 1 haplotype, adaptive", Shape::Copies1, bounds, 0.05, 0.0, 0.05},
      {"copies of 2 haplotypes, adaptive", Shape::Copies2, bounds, 0.05, 0.0, 0.05},
      {"copies of 4 haplotypes, adaptive", Shape::Copies4, bounds, 0.05, 0.0, 0.05},
      {"tree-like, full", Shape::TreeLike, full, 1.1, 1.0, 1.0},
      // Every pruned join costs more than share 0 of a full scan: runs of 1, 2, 4, then
      // 8 full-scan joins after each, 8 in 9 joins in all.
      {"star-like, switching after every pruned join", Shape::StarLike,
       switching(selected_isa(), 1), 0.95, 0.85, 0.92},
  };
  std::mt19937_64 rng(31);
  const std::size_t n = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nj::CompactStats stats;
    nj::CompactOptions options = c.options;
    options.stats = &stats;
    const std::vector<double> condensed = class_distances(c.shape, n, rng);
    auto tree = nj::neighbor_joining_compact(matrix(n, condensed), options);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(texts(*tree), texts(*neighbor_joining_sequential(matrix(n, condensed))));
    const double joins = static_cast<double>(n - 2);
    EXPECT_LE(static_cast<double>(stats.q_evaluated),
              c.most_evaluated * static_cast<double>(stats.q_candidates));
    EXPECT_GE(static_cast<double>(stats.full_joins), c.least_full * joins);
    EXPECT_LE(static_cast<double>(stats.full_joins), c.most_full * joins);
  }
}

}  // namespace
}  // namespace kavo
