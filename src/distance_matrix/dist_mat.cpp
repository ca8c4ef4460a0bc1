#include "distance_matrix/dist_mat.hpp"

#include <algorithm>

namespace kavo {

namespace {

// Entries between two polls of stop in the calling thread's loops over the whole matrix:
// a few milliseconds of copying or adding even in a debug build, against the tens of
// milliseconds within which a stop must be seen.
constexpr std::size_t kEntriesPerPoll = std::size_t{1} << 18;

// Calls slice(begin, end) over [0, count) in order, a poll of stop before each slice;
// returns early once stop asks.
template <class Slice>
void in_slices(std::size_t count, StopToken stop, Slice slice) {
  for (std::size_t begin = 0; begin < count; begin += kEntriesPerPoll) {
    if (stop.should_stop()) return;
    slice(begin, std::min(count, begin + kEntriesPerPoll));
  }
}

}  // namespace

DistanceResult DistMat::to_result(StopToken stop) const {
  DistanceResult result{names, {}};
  // Reserved, not filled: the pages are first touched by the copy, slice by slice, so
  // that no step of the copy outlasts a poll.
  result.condensed.reserve(condensed.size());
  in_slices(condensed.size(), stop, [&](std::size_t begin, std::size_t end) {
    result.condensed.insert(result.condensed.end(), condensed.begin() + begin,
                            condensed.begin() + end);
  });
  return result;
}

DistanceResult DistMat::into_result() && {
  DistanceResult result{std::move(names), std::move(condensed)};
  condensed = CondensedMatrix();
  names.clear();
  return result;
}

double DistMat::mean_distance(StopToken stop) const {
  const std::size_t count = condensed.size();
  if (count == 0) return 0.0;
  // One rounded addition per entry in index order, from -0.0: the mean's bits depend
  // on this order, so no pairwise or vectorised summation. The slices change nothing
  // of it: they only place the polls.
  double sum = -0.0;
  in_slices(count, stop, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) sum += condensed[k];
  });
  return sum / static_cast<double>(count);
}

}  // namespace kavo
