// The ends of a run that both engines share: the matrices too small for a join, and the
// last join under the root, with the count of live rows checked.
#include "kavo/join_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo/nj_fixtures.hpp"

namespace kavo::nj {
namespace {

NodeSlots leaves(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t r = 0; r < n; ++r) names.push_back(std::string(1, static_cast<char>('A' + r)));
  return make_leaves(names);
}

TEST(JoinSteps, TreeWithoutJoins) {
  NodeSlots none = leaves(0);
  auto empty = tree_without_joins(none);
  ASSERT_TRUE(empty.has_value());
  ASSERT_FALSE(empty->has_value());
  EXPECT_EQ(empty->error(), "Empty distance matrix");

  NodeSlots one = leaves(1);
  auto lone = tree_without_joins(one);
  ASSERT_TRUE(lone.has_value() && lone->has_value());
  EXPECT_EQ(testing::texts(**lone).first, "A;");
  EXPECT_FALSE(one[0].has_value());  // moved into the result

  NodeSlots two = leaves(2);
  EXPECT_FALSE(tree_without_joins(two).has_value());
  EXPECT_TRUE(two[0].has_value() && two[1].has_value());
}

// Slots hold the rows in reverse (slot s holds row n - 1 - s), so the node slots the
// root takes show; the distance of slots a < b is a + 10 b.
TEST(JoinSteps, LastTwoJoinedUnderTheRoot) {
  struct Case {
    std::vector<bool> live;
    std::string newick;  // or the error text
    std::string ids;
  };
  const Case cases[] = {
      {{true, true}, "(B:5.000,A:5.000);", "(1,0)9"},
      {{false, true, false, true}, "(C:15.500,A:15.500);", "(2,0)9"},
      {{true, false, false, false, true}, "(E:20.000,A:20.000);", "(4,0)9"},
      {{true, true, true}, "Expected 2 active nodes but found 3", ""},
      {{false, true, false}, "Expected 2 active nodes but found 1", ""},
      {{false, false}, "Expected 2 active nodes but found 0", ""},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.live.size();
    std::size_t active = 0;
    for (bool l : c.live) active += l ? 1 : 0;
    NodeSlots nodes = leaves(n);
    auto tree = join_last_two(
        nodes, active, n, [&](std::size_t s) { return c.live[s]; },
        [](std::size_t a, std::size_t b) { return static_cast<double>(a + 10 * b); },
        [&](std::size_t s) { return n - 1 - s; }, 9);
    SCOPED_TRACE(c.newick);
    if (tree.has_value()) {
      EXPECT_EQ(testing::texts(*tree).first, c.newick);
      EXPECT_EQ(testing::texts(*tree).second, c.ids);
      EXPECT_EQ(tree->branch_length, 0.0);
    } else {
      EXPECT_EQ(c.ids, "");
      EXPECT_EQ(tree.error(), c.newick);
    }
  }
}

}  // namespace
}  // namespace kavo::nj
