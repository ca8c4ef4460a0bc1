#include "distance_matrix/dist_mat.hpp"

namespace kavo {

DistanceResult DistMat::to_result() const {
  return DistanceResult{names, condensed};
}

DistanceResult DistMat::into_result() && {
  DistanceResult result{std::move(names), std::move(condensed)};
  condensed = CondensedMatrix();
  names.clear();
  return result;
}

double DistMat::mean_distance() const noexcept {
  const std::size_t count = condensed.size();
  if (count == 0) return 0.0;
  // One rounded addition per entry in index order, from -0.0: the mean's bits depend
  // on this order, so no pairwise or vectorised summation.
  double sum = -0.0;
  for (double d : condensed) sum += d;
  return sum / static_cast<double>(count);
}

}  // namespace kavo
