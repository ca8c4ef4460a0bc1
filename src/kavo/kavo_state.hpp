// KavoState: the working state of one neighbor-joining call, and the pair selection
// that defines which two rows each join takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "distance_matrix/dist_mat.hpp"
#include "tree/tree.hpp"

namespace kavo {

// The pair a join takes: rows i > j, their Q value and their distance.
struct MinQPair {
  std::size_t i;
  std::size_t j;
  double q;
  double d;
};

// One bit per row, set while the row still holds a subtree to be joined.
class ActiveRows {
 public:
  explicit ActiveRows(std::size_t n);

  bool test(std::size_t row) const noexcept { return (words_[row / 64] >> (row % 64)) & 1U; }
  void clear(std::size_t row) noexcept { words_[row / 64] &= ~(std::uint64_t{1} << (row % 64)); }
  std::size_t count() const noexcept;

 private:
  std::vector<std::uint64_t> words_;
};

// The plain sequential form of the method: every join scans all pairs of active rows
// of the condensed matrix in visiting order and reduces the matrix in place through
// DistMat::get and DistMat::set. It defines the result bit for bit; the compact engine
// (compact_join.hpp) reproduces it faster and is tested against it.
struct KavoState {
  DistMat distances;
  ActiveRows active;
  std::vector<double> row_sums;
  std::vector<std::optional<TreeNode>> nodes;

  // Leaves for every row and the row sums; takes over the matrix.
  explicit KavoState(DistMat distances);

  // The candidate pairs (i, j), j < i, both active, are visited i-major in increasing
  // order; a candidate replaces the best when the best's Q is greater or either Q is
  // NaN. Nothing when fewer than two rows are active.
  std::optional<MinQPair> select_min_q_pair() const;
};

// Builds the tree with KavoState alone. Same result as DistMat::neighbor_joining.
std::expected<TreeNode, std::string> neighbor_joining_sequential(DistMat distances);

}  // namespace kavo
