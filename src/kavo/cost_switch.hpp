// The adaptive search's switch by cost: which of the pruned search and the full scan
// takes each join, from what the pruned joins cost beside what the full scan would have.
#pragma once

#include <algorithm>
#include <cstddef>

namespace kavo::nj {

// Two pruned searches in a row that each cost more than `share` of what the full scan
// would have (for all their candidate pairs) hand the next joins to the full scan; one
// slow join alone may be a compaction's cold caches. The full scan's run is `joins`
// joins, after which the pruned search is tried again, since the signal changes as the
// rows are joined. A retry right after a run that is slow again switches at once and
// doubles the run, up to eight times `joins`, so a matrix on which the bounds never pay
// costs few retries; a fast pruned join resets the run to `joins`. Both searches give
// the same pair, so the switch, which the machine and its load decide, never shows in
// the result. The costs are in any one unit; no clock is read here.
class CostSwitch {
 public:
  CostSwitch(double share, std::size_t joins) noexcept
      : share_(share), joins_(std::max<std::size_t>(joins, 1)), run_(joins_) {}

  // Whether the pruned search takes the coming join; otherwise the full scan does, and
  // its run has one join less to go.
  bool pruned_turn() noexcept {
    if (full_left_ == 0) return true;
    --full_left_;
    return false;
  }

  // A pruned join that cost `pruned`, where the full scan would have cost `full`.
  void weigh(double pruned, double full) noexcept {
    if (pruned < share_ * full) {
      slow_ = false;
      run_ = joins_;
      return;
    }
    if (slow_) {
      full_left_ = run_;
      run_ = std::min(run_ * 2, joins_ * 8);
    }
    slow_ = true;
  }

  // Whether the coming pruned join's cost decides a hand-over: the last one was slow. A
  // caller whose clock is cheap but counts time the thread did not run can read a
  // costlier, exact one for this join only, so that a join the machine interrupted is
  // never the second slow one.
  bool deciding() const noexcept { return slow_; }

  // Joins left to the full scan before the pruned search is tried again.
  std::size_t full_left() const noexcept { return full_left_; }
  // The run the next switch hands to the full scan.
  std::size_t next_run() const noexcept { return run_; }

 private:
  double share_;
  std::size_t joins_;
  std::size_t run_;
  std::size_t full_left_ = 0;
  bool slow_ = false;  // the last pruned search cost more than its share
};

}  // namespace kavo::nj
