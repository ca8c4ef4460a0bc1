// Neighbor-joining by the sequential method: the worked tie, rounding, clamp and NaN
// cases as whole Newick texts with node ids for every engine, and the pair selection.
#include "kavo/kavo_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kavo/nj_fixtures.hpp"

namespace kavo {
namespace {

using namespace kavo::testing;

struct TreeCase {
  const char* name;
  std::size_t n;
  std::vector<double> condensed;
  std::string newick;
  std::string ids;
};

TEST(NeighborJoining, WorkedExamples) {
  // Lower triangle order: (1,0) (2,0) (2,1) (3,0) (3,1) (3,2) (4,0) ...
  const TreeCase cases[] = {
      {"one row", 1, {}, "A;", "0"},
      {"two rows", 2, {0.3}, "(A:0.150,B:0.150);", "(0,1)2"},
      {"two rows at -0.0, the half is not clamped", 2, {-0.0}, "(A:-0.000,B:-0.000);", "(0,1)2"},
      {"two rows at +inf", 2, {kInf}, "(A:inf,B:inf);", "(0,1)2"},
      {"two rows, negative distance", 2, {-1.0}, "(A:-0.500,B:-0.500);", "(0,1)2"},
      {"three rows, all Q tie at -12: the first candidate (B, A)",
       3,
       {2, 4, 6},
       "((B:2.000,A:0.000):2.000,C:2.000);",
       "((1,0)3,2)4"},
      {"three rows, rounding makes Q(C, A) the smallest",
       3,
       {0.3, 0.5, 0.6},
       "(B:0.100,(C:0.400,A:0.100):0.100);",
       "(1,(2,0)3)4"},
      {"five rows, tie in the second join goes to the earlier pair",
       5,
       {5, 9, 10, 9, 10, 8, 8, 9, 7, 3},
       "((D:2.000,(C:4.000,(B:3.000,A:2.000):3.000):2.000):0.500,E:0.500);",
       "((3,(2,(1,0)5)6)7,4)8"},
      {"four rows all ones",
       4,
       {1, 1, 1, 1, 1, 1},
       "((C:0.500,(B:0.500,A:0.500):0.000):0.250,D:0.250);",
       "((2,(1,0)4)5,3)6"},
      {"clamped first length, second not recomputed from the raw value",
       4,
       {1, 5, 5, 5, 1, 5},
       "((C:3.500,(B:0.000,A:1.000):1.000):0.750,D:0.750);",
       "((2,(1,0)4)5,3)6"},
      {"NaN best is replaced by the next candidate; NaN reaches the root",
       4,
       {1, kNan, 2, 2, 2, 2},
       "(A:NaN,((D:0.000,C:2.000):0.000,B:1.000):NaN);",
       "(0,((3,2)4,1)5)6"},
  };
  for (const Engine& engine : engines()) {
    for (const TreeCase& c : cases) {
      SCOPED_TRACE(engine.name + ": " + c.name);
      auto tree = run(engine, matrix(c.n, c.condensed));
      ASSERT_TRUE(tree.has_value()) << tree.error();
      const auto [newick, ids] = texts(*tree);
      EXPECT_EQ(newick, c.newick);
      EXPECT_EQ(ids, c.ids);
    }
    SCOPED_TRACE(engine.name);
    auto empty = run(engine, matrix(0, {}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "Empty distance matrix");
  }
}

TEST(SelectMinQPair, RoundingAndNanRule) {
  {
    // S_B = (-0.0 + 0.3) + 0.0 + 0.6 = 0.8999999999999999, so Q(C, A) rounds below -1.4.
    KavoState state(matrix(3, {0.3, 0.5, 0.6}));
    EXPECT_EQ(state.row_sums[1], 0.8999999999999999);
    const auto pair = state.select_min_q_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->i, 2U);
    EXPECT_EQ(pair->j, 0U);
    EXPECT_EQ(pair->q, -1.4000000000000001);
    EXPECT_EQ(pair->d, 0.5);
  }
  {
    // Q(D, B) = -7 is the only ordered value, but the NaN Q(D, A) before it hands the
    // best on, and the NaN Q(D, C) after it takes it again.
    KavoState state(matrix(4, {1, kNan, 2, 2, 2, 2}));
    const auto pair = state.select_min_q_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->i, 3U);
    EXPECT_EQ(pair->j, 2U);
    EXPECT_TRUE(std::isnan(pair->q));
  }
  EXPECT_FALSE(KavoState(matrix(1, {})).select_min_q_pair().has_value());
}

}  // namespace
}  // namespace kavo
