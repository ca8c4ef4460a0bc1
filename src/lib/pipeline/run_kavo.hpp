// run_kavo: the tree pipeline for one (alphabet, model) pair: bootstrap replicates on
// a first pool, the main matrix on a second, then the tree, its support labels and
// the Newick text on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "distance_matrix/dist_mat.hpp"
#include "events.hpp"
#include "lib/pipeline/bootstrap_stage.hpp"
#include "lib/pipeline/clades.hpp"
#include "lib/pipeline/distance_drivers.hpp"
#include "lib/pool/thread_pool.hpp"
#include "models/distance_model.hpp"
#include "msa/bootstrap.hpp"
#include "msa/msa.hpp"
#include "stop.hpp"
#include "tree/tree.hpp"
#include "types.hpp"

namespace kavo {

namespace run_kavo_detail {

// Runs the replicates on a pool of their own. The pool is shut down, then the index
// map released, before this returns on every path.
template <AlphabetTraits A, DistanceModel<A> M, class SeedSource>
std::expected<CladeCounts, std::string> bootstrap_on_own_pool(
    const MSA<A>& msa, std::uint64_t n_bootstrap_samples, const EventCallback& on_event,
    std::optional<std::size_t> num_threads, const RateParams& params, const SeedSource& seed_source,
    StopToken stop) {
  const IndexMap index_map = msa.to_index_map();
  auto pool = build_thread_pool(num_threads);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto counts =
      bootstrap_clade_counts_parallel<A, M>(msa, index_map, msa.n_sequences, n_bootstrap_samples,
                                            *pool, params, on_event, seed_source, stop);
  pool->shutdown();
  return counts;
}

}  // namespace run_kavo_detail

// The Newick text of the neighbor-joining tree of msa under model M, with bootstrap
// support percentages when n_bootstrap_samples > 0, plus the full matrix and its mean
// when asked; or the error text of the step that failed. Events go to on_event (when
// set) on the calling thread: BootstrapStarted, BootstrapProgress 1..n (with
// replicates), ComputingDistances, RunningKavo, AnnotatingBootstrap (with replicates).
// At most one pool is alive at any time. Everything the driver holds, msa last, is
// released before it returns, also when on_event or a replicate throws InternalError.
// seed_source seeds every replicate (see MSA::bootstrap); tests replace it.
// stop is polled before every step and within each long one (the bootstrap, the main
// matrix, its copy and mean, the tree); once it asks, no further event is sent, work not
// yet started is given up, and the driver returns Stopped as soon as the running step has
// wound down.
template <AlphabetTraits A, DistanceModel<A> M, class SeedSource = OsSeedSource>
std::expected<KavoResult, OrStopped<std::string>> run_kavo(
    MSA<A> msa, std::uint64_t n_bootstrap_samples, const EventCallback& on_event,
    std::optional<std::size_t> num_threads, bool return_distance_matrix,
    bool return_average_distance, const RateParams& params, const SeedSource& seed_source = {},
    StopToken stop = {}) {
  // Owned here, declared first, so that it is released last on every path.
  const MSA<A> alignment = std::move(msa);
  const auto notify = [&](KavoEvent event) {
    if (on_event && !stop.should_stop()) on_event(std::move(event));
  };
  const auto stopped = [] { return std::unexpected(Stopped{}); };

  std::optional<CladeCounts> counts;  // present exactly when the bootstrap ran
  if (n_bootstrap_samples > 0) {
    notify(event::BootstrapStarted{n_bootstrap_samples});
    if (stop.should_stop()) return stopped();
    auto merged = run_kavo_detail::bootstrap_on_own_pool<A, M>(
        alignment, n_bootstrap_samples, on_event, num_threads, params, seed_source, stop);
    if (stop.should_stop()) return stopped();
    if (!merged) return std::unexpected(std::move(merged.error()));
    counts = std::move(*merged);
  }

  notify(event::ComputingDistances{});
  if (stop.should_stop()) return stopped();
  auto matrix = matrix_on_own_pool<A, M>(alignment, num_threads, params, stop,
                                         [](DistMat built) { return built; });
  if (!matrix) return std::unexpected(std::move(matrix.error()));

  // Taken before neighbor joining consumes the matrix.
  std::optional<DistanceResult> distance_matrix;
  if (return_distance_matrix) distance_matrix = matrix->to_result(stop);
  std::optional<double> average_distance;
  if (return_average_distance) average_distance = matrix->mean_distance(stop);
  if (stop.should_stop()) return stopped();

  notify(event::RunningKavo{});
  // A stop asked for by that event ends the run before the engine is built, which takes
  // long at large n.
  if (stop.should_stop()) return stopped();
  auto tree = std::move(*matrix).neighbor_joining(stop);
  if (stop.should_stop()) return stopped();
  if (!tree) return std::unexpected(std::move(tree.error()));

  IndexMap index_map;  // built again for the annotation only
  if (counts) {
    notify(event::AnnotatingBootstrap{});
    index_map = alignment.to_index_map();
    auto annotated = add_bootstrap_to_tree(*tree, index_map, alignment.n_sequences, *counts,
                                           n_bootstrap_samples);
    if (!annotated) {
      index_map = IndexMap{};
      counts.reset();
      return std::unexpected(std::move(annotated.error()));
    }
  }
  std::string newick = tree->to_newick_recursion();
  newick += ';';
  // Released once the text has been written (empty when no bootstrap ran).
  index_map = IndexMap{};
  counts.reset();
  // A stop asked for by the last event still ends the run as stopped.
  if (stop.should_stop()) return stopped();

  return KavoResult{std::move(newick), std::move(distance_matrix), average_distance};
}

}  // namespace kavo
