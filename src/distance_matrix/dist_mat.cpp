#include "distance_matrix/dist_mat.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace kavo {

CondensedMatrix zero_condensed(std::size_t size) {
  CondensedMatrix matrix;
  matrix.reserve(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only whole pages inside the block can be advised; the advice is a hint, and a
  // system that declines it leaves ordinary pages.
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size > 0) {
    const auto page = static_cast<std::uintptr_t>(page_size);
    const auto begin = (reinterpret_cast<std::uintptr_t>(matrix.data()) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(matrix.data() + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  matrix.assign(size, 0.0);
  return matrix;
}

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
