// The compact engine: the public entry, and every scan form with every search against
// the sequential method, on the input classes neighbor-joining meets and on random
// matrices rich in special values; and what each search evaluates.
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

TEST(NeighborJoining, EveryEngineMatchesSequentialOnEveryInputClass) {
  std::mt19937_64 rng(20261216);
  const Shape shapes[] = {Shape::TreeLike,   Shape::StarLike, Shape::Saturated,
                          Shape::NanEntries, Shape::Ties,     Shape::NegativeZeros};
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
// bounds leave out nearly everything where the tree signal is clear and where it is
// weak, a NaN ends the full scan at the last row that holds one, and a forced switch
// hands joins back and forth.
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
  const Case cases[] = {
      {"tree-like, adaptive", Shape::TreeLike, {}, 0.05, 0.0, 0.05},
      {"star-like, adaptive", Shape::StarLike, {}, 0.05, 0.0, 0.05},
      {"saturated, adaptive", Shape::Saturated, {}, 0.05, 1.0, 1.0},
      {"tree-like, full", Shape::TreeLike, full, 1.1, 1.0, 1.0},
      {"star-like, switching every join", Shape::StarLike, switching(selected_isa(), 1), 0.6, 0.4,
       0.6},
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
