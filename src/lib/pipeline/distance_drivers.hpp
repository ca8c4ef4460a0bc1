// The distance-only drivers behind distance_matrix and average_distance: each builds
// its own pool, computes the condensed matrix inside it, derives its result on the
// calling thread, ends the pool and releases the alignment.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "distance_matrix/dist_mat.hpp"
#include "lib/pool/thread_pool.hpp"
#include "msa/msa.hpp"
#include "types.hpp"

namespace kavo {

// The full square matrix with the names in row order. The only error is a pool that
// cannot be built (its "{} (os error {})" text, unchanged). An internal error while
// the matrix is computed propagates. msa is released on every path.
template <AlphabetTraits A, class M>
std::expected<DistanceResult, std::string> run_distance_matrix(
    MSA<A> msa, std::optional<std::size_t> num_threads, const RateParams& params) {
  auto pool = build_thread_pool(num_threads);
  if (!pool) {
    msa = MSA<A>();
    return std::unexpected(std::move(pool.error()));
  }
  DistMat matrix = pool->run_inside([&] { return DistMat::from_msa<A, M>(msa, params); });
  DistanceResult result = std::move(matrix).into_result();
  pool->shutdown();
  msa = MSA<A>();
  return result;
}

// The mean pairwise distance (index-order sum from -0.0 over n(n-1)/2; +0.0 below two
// sequences), read from the condensed matrix without building the square one. Errors
// as run_distance_matrix.
template <AlphabetTraits A, class M>
std::expected<double, std::string> run_average_distance(MSA<A> msa,
                                                        std::optional<std::size_t> num_threads,
                                                        const RateParams& params) {
  auto pool = build_thread_pool(num_threads);
  if (!pool) {
    msa = MSA<A>();
    return std::unexpected(std::move(pool.error()));
  }
  double mean;
  {
    const DistMat matrix = pool->run_inside([&] { return DistMat::from_msa<A, M>(msa, params); });
    mean = matrix.mean_distance();
  }
  pool->shutdown();
  msa = MSA<A>();
  return mean;
}

}  // namespace kavo
