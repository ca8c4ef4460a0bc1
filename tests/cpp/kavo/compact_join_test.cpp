// The compact engine: the public entry, and every scan form, with and without pruning,
// against the sequential method on random matrices.
#include "kavo/compact_join.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kavo/nj_fixtures.hpp"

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

TEST(NeighborJoining, CompactEngineMatchesSequentialOnRandomMatrices) {
  std::mt19937_64 rng(20261215);
  const std::vector<Engine> all = engines();
  const std::size_t sizes[] = {3, 4, 5, 7, 8, 9, 16, 17, 33, 40, 65, 100, 150};
  for (Mix mix : {Mix::Continuous, Mix::FewValues, Mix::Specials}) {
    for (std::size_t n : sizes) {
      for (int round = 0; round < 3; ++round) {
        std::vector<double> condensed(n * (n - 1) / 2);
        for (double& d : condensed) d = draw(rng, mix);
        if (mix == Mix::Continuous && round == 2 && n > 20) {
          condensed[condensed.size() / 2] = kNan;  // one NaN among finite values
        }
        auto expected = neighbor_joining_sequential(matrix(n, condensed));
        ASSERT_TRUE(expected.has_value());
        const auto want = texts(*expected);
        for (std::size_t e = 1; e < all.size(); ++e) {
          SCOPED_TRACE(all[e].name + ", n = " + std::to_string(n) + ", mix " +
                       std::to_string(static_cast<int>(mix)) + ", round " + std::to_string(round));
          auto got = run(all[e], matrix(n, condensed));
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(texts(*got), want);
        }
      }
    }
  }
}

TEST(NeighborJoining, PruningSkipsRowsOnSpreadMatrices) {
  std::mt19937_64 rng(7);
  const std::size_t n = 300;
  std::vector<double> condensed(n * (n - 1) / 2);
  for (double& d : condensed) d = draw(rng, Mix::Continuous);
  nj::CompactStats pruned_stats;
  nj::CompactStats full_stats;
  auto pruned =
      nj::neighbor_joining_compact(matrix(n, condensed), {selected_isa(), true, &pruned_stats});
  auto full =
      nj::neighbor_joining_compact(matrix(n, condensed), {selected_isa(), false, &full_stats});
  ASSERT_TRUE(pruned.has_value() && full.has_value());
  EXPECT_EQ(texts(*pruned), texts(*full));
  EXPECT_EQ(pruned_stats.q_candidates, full_stats.q_candidates);
  EXPECT_LT(pruned_stats.q_evaluated * 2, full_stats.q_evaluated);
}

}  // namespace
}  // namespace kavo
