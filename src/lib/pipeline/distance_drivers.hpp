// The distance-only drivers behind distance_matrix and average_distance: each builds
// its own pool, computes the condensed matrix inside it, derives its result on the
// calling thread, ends the pool and releases the alignment. The first step, shared
// with run_kavo's main matrix, is matrix_on_own_pool.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "distance_matrix/dist_mat.hpp"
#include "lib/pool/thread_pool.hpp"
#include "models/distance_model.hpp"
#include "msa/msa.hpp"
#include "stop.hpp"
#include "types.hpp"

namespace kavo {

// Builds a pool, computes M's matrix of msa inside it while the calling thread waits,
// and returns derive(matrix), taken on the calling thread before the pool is shut down;
// or the text of a pool that cannot be built ("{} (os error {})", unchanged), with
// nothing computed. The calling thread polls stop while it waits; once stop asks, the
// tiles left are skipped and the outcome is Stopped, with nothing derived. A stop that
// derive saw (it may poll stop itself) is Stopped too. An internal error while the
// matrix is computed propagates.
template <AlphabetTraits A, DistanceModel<A> M, class Derive>
std::expected<std::invoke_result_t<Derive, DistMat&&>, OrStopped<std::string>> matrix_on_own_pool(
    const MSA<A>& msa, std::optional<std::size_t> num_threads, const RateParams& params,
    StopToken stop, Derive derive) {
  auto pool = build_thread_pool(num_threads);
  if (!pool) return std::unexpected(std::move(pool.error()));
  DistMat matrix =
      pool->run_inside([&] { return DistMat::from_msa<A, M>(msa, params, stop); },
                       WakeEvery{stop.poll_interval(), [&] { (void)stop.should_stop(); }});
  if (stop.should_stop()) return std::unexpected(Stopped{});
  auto result = derive(std::move(matrix));
  pool->shutdown();
  // derive may poll stop too (a long loop over the matrix on this thread).
  if (stop.should_stop()) return std::unexpected(Stopped{});
  return result;
}

// The full square matrix with the names in row order. The only error is a pool that
// cannot be built (its "{} (os error {})" text, unchanged); Stopped once stop asks.
// An internal error while the matrix is computed propagates. msa is released on every
// path.
template <AlphabetTraits A, DistanceModel<A> M>
std::expected<DistanceResult, OrStopped<std::string>> run_distance_matrix(
    MSA<A> msa, std::optional<std::size_t> num_threads, const RateParams& params,
    StopToken stop = {}) {
  auto result = matrix_on_own_pool<A, M>(msa, num_threads, params, stop, [](DistMat matrix) {
    return std::move(matrix).into_result();
  });
  msa = MSA<A>();
  return result;
}

// The mean pairwise distance (index-order sum from -0.0 over n(n-1)/2; +0.0 below two
// sequences), read from the condensed matrix without building the square one. Errors
// as run_distance_matrix.
template <AlphabetTraits A, DistanceModel<A> M>
std::expected<double, OrStopped<std::string>> run_average_distance(
    MSA<A> msa, std::optional<std::size_t> num_threads, const RateParams& params,
    StopToken stop = {}) {
  // The matrix is released when derive returns, before the pool is shut down.
  auto mean = matrix_on_own_pool<A, M>(msa, num_threads, params, stop,
                                       [&](DistMat matrix) { return matrix.mean_distance(stop); });
  msa = MSA<A>();
  return mean;
}

}  // namespace kavo
