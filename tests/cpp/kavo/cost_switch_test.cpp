// The adaptive search's switch by cost, without a clock: sequences of pruned joins'
// costs beside the full scan's, and the runs of joins it hands to the full scan.
#include "kavo/cost_switch.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kavo::nj {
namespace {

TEST(CostSwitch, HandsJoinsToTheFullScanByCost) {
  struct Case {
    const char* name;
    double share;
    std::size_t joins;
    std::vector<std::pair<double, double>> costs;  // (pruned, full) of each pruned join
    std::vector<std::size_t> handed;               // joins given to the full scan right after each
    std::vector<std::size_t> runs;                 // the run the next switch would hand over
    std::vector<int> deciding;                     // whether the next pruned join decides
  };
  const Case cases[] = {
      {"fast joins never hand over",
       1.0,
       2,
       {{1, 2}, {1, 2}, {1, 2}},
       {0, 0, 0},
       {2, 2, 2},
       {0, 0, 0}},
      {"a slow join alone does not hand over",
       1.0,
       2,
       {{3, 2}, {1, 2}, {3, 2}, {1, 2}},
       {0, 0, 0, 0},
       {2, 2, 2, 2},
       {1, 0, 1, 0}},
      {"two slow joins hand over; each retry that is slow again doubles, up to 8 runs",
       1.0,
       2,
       {{3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}},
       {0, 2, 4, 8, 16, 16, 16},
       {2, 4, 8, 16, 16, 16, 16},
       {1, 1, 1, 1, 1, 1, 1}},
      {"a fast retry resets the run",
       1.0,
       2,
       {{3, 2}, {3, 2}, {3, 2}, {1, 2}, {3, 2}, {3, 2}},
       {0, 2, 4, 0, 0, 2},
       {2, 4, 8, 2, 2, 4},
       {1, 1, 1, 0, 1, 1}},
      {"a cost equal to the share is slow", 1.0, 2, {{2, 2}, {2, 2}}, {0, 2}, {2, 4}, {1, 1}},
      {"share 0: every join is slow",
       0.0,
       3,
       {{0, 5}, {0, 5}, {0, 5}},
       {0, 3, 6},
       {3, 6, 12},
       {1, 1, 1}},
      {"share 0.5", 0.5, 4, {{1.5, 2}, {1.5, 2}, {0.9, 2}}, {0, 4, 0}, {4, 8, 4}, {1, 1, 0}},
      {"a run of 0 joins is 1",
       1.0,
       0,
       {{3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}},
       {0, 1, 2, 4, 8},
       {1, 2, 4, 8, 8},
       {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CostSwitch cost_switch(c.share, c.joins);
    std::vector<std::size_t> handed;
    std::vector<std::size_t> runs;
    std::vector<int> deciding;
    EXPECT_FALSE(cost_switch.deciding());
    for (const auto& [pruned, full] : c.costs) {
      ASSERT_TRUE(cost_switch.pruned_turn());
      cost_switch.weigh(pruned, full);
      handed.push_back(cost_switch.full_left());
      runs.push_back(cost_switch.next_run());
      deciding.push_back(cost_switch.deciding() ? 1 : 0);
      // The full scan takes exactly the run handed over, then the pruned search again.
      for (std::size_t k = handed.back(); k > 0; --k) {
        ASSERT_FALSE(cost_switch.pruned_turn());
        ASSERT_EQ(cost_switch.full_left(), k - 1);
      }
    }
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(deciding, c.deciding);
  }
}

}  // namespace
}  // namespace kavo::nj
