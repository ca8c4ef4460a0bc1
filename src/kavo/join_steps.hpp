// The steps that both neighbor-joining engines share: the leaves, the branch lengths
// of a join, the assembly of a new internal node from two row subtrees, and the ends of
// a run: the matrices too small for a join, and the last two rows joined under the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "tree/tree.hpp"

namespace kavo::nj {

using NodeSlots = std::vector<std::optional<TreeNode>>;

// One leaf per name: no branch length, the name as label, the row as id.
NodeSlots make_leaves(const std::vector<std::string>& names);

struct JoinLengths {
  double first;   // the larger row i of the join
  double second;  // the smaller row j
};

// Branch lengths of the join of rows i and j with distance d, row sums s_i, s_j and m
// active rows, both clamped to +0.0 unless positive.
JoinLengths join_lengths(double d, double s_i, double s_j, double m) noexcept;

// Takes the subtrees out of slots first and second (first before second), gives them
// their branch lengths and returns the new internal node that owns them, with branch
// length 0.0, an Empty label and the given id. An empty slot is an InternalError.
TreeNode join_subtrees(NodeSlots& nodes, std::size_t first, std::size_t second, double first_length,
                       double second_length, std::uint64_t id);

// The tree of a matrix that needs no join at all: none for no row ("Empty distance
// matrix"), the lone leaf for one row; nothing for two rows or more.
std::optional<std::expected<TreeNode, std::string>> tree_without_joins(NodeSlots& nodes);

// The end of the joins, over `slots` slots of which `active` are live: exactly two must
// be, and the lowest two are joined under the root with id `id`, the lower first, each
// with half their distance, not clamped (a negative, -0.0, infinite or NaN distance
// shows). live(s) tells whether slot s is live, distance(a, b) gives the distance of
// slots a < b, and row_of(s) the node slot of slot s.
template <class Live, class Distance, class RowOf>
std::expected<TreeNode, std::string> join_last_two(NodeSlots& nodes, std::size_t active,
                                                   std::size_t slots, Live live, Distance distance,
                                                   RowOf row_of, std::uint64_t id) {
  if (active != 2) {
    return std::unexpected("Expected 2 active nodes but found " + std::to_string(active));
  }
  std::size_t a = 0;
  while (a < slots && !live(a)) ++a;
  std::size_t b = a + 1;
  while (b < slots && !live(b)) ++b;
  if (b >= slots) throw InternalError("neighbor-joining lost its last two active rows");
  const double half = distance(a, b) * 0.5;
  return join_subtrees(nodes, row_of(a), row_of(b), half, half, id);
}

}  // namespace kavo::nj
