// DistMat: the pairwise distances of n sequences in condensed form (one entry per
// unordered pair, lower triangle row by row) with the sequence names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "errors.hpp"
#include "models/distance_model.hpp"
#include "msa/msa.hpp"
#include "stop.hpp"
#include "tree/tree.hpp"
#include "types.hpp"

namespace kavo {

using CondensedMatrix = std::vector<double>;

// Position of the unordered pair (i, j), i != j: min + max * (max - 1) / 2.
constexpr std::uint64_t condensed_index(std::uint64_t i, std::uint64_t j) noexcept {
  const std::uint64_t a = i < j ? i : j;
  const std::uint64_t b = i < j ? j : i;
  return a + b * (b - 1) / 2;
}

class DistMat {
 public:
  CondensedMatrix condensed;
  std::vector<std::string> names;

  DistMat() = default;
  DistMat(CondensedMatrix condensed, std::vector<std::string> names)
      : condensed(std::move(condensed)), names(std::move(names)) {}

  std::size_t size() const noexcept { return names.size(); }

  // +0.0 on the diagonal; a position outside the matrix is an InternalError.
  double get(std::size_t i, std::size_t j) const {
    if (i == j) return 0.0;
    return condensed[checked_position(i, j)];
  }
  void set(std::size_t i, std::size_t j, double d) {
    if (i == j) return;
    condensed[checked_position(i, j)] = d;
  }

  // The result record of the matrix: to_result copies the names and the entries,
  // into_result takes them over and leaves this matrix empty. to_result polls stop
  // between slices of the copy, which for a large matrix lasts long on the calling
  // thread; once it asks, the copy is left incomplete, for a caller that tells a stop by
  // its own token.
  DistanceResult to_result(StopToken stop = {}) const;
  DistanceResult into_result() &&;

  // Sum of the condensed entries strictly in index order from -0.0, divided by their
  // count; +0.0 for fewer than two sequences. stop is polled between slices of the sum;
  // once it asks, the value is meaningless, as for to_result.
  double mean_distance(StopToken stop = {}) const;

  // Every pair distance of msa under model M, computed on the pool the calling thread
  // belongs to. Must run inside a pool. A matrix that stop cut short is incomplete.
  template <AlphabetTraits A, DistanceModel<A> M>
  static DistMat from_msa(const MSA<A>& msa, const RateParams& params, StopToken stop = {});

  // Consumes the matrix; the root of the neighbor-joining tree, or an error text. stop
  // is polled before every join; once it asks, the joins end with an error text that
  // stands for no tree, which a caller that stops tells apart by its own token.
  std::expected<TreeNode, std::string> neighbor_joining(StopToken stop = {}) &&;

 private:
  std::size_t checked_position(std::size_t i, std::size_t j) const {
    const std::uint64_t k = condensed_index(i, j);
    if (k >= condensed.size()) throw InternalError("distance matrix position out of range");
    return static_cast<std::size_t>(k);
  }
};

}  // namespace kavo

// The template definition of DistMat::from_msa, so every includer can instantiate it.
#include "distance_matrix/from_msa.hpp"
