// The steps that both neighbor-joining engines share: the leaves, the branch lengths
// of a join, and the assembly of a new internal node from two row subtrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace kavo::nj
