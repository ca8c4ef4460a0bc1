// The steps that both neighbor-joining engines share.
#include "kavo/join_steps.hpp"

#include <memory>
#include <utility>

#include "errors.hpp"

namespace kavo::nj {

NodeSlots make_leaves(const std::vector<std::string>& names) {
  NodeSlots nodes;
  nodes.reserve(names.size());
  for (std::size_t r = 0; r < names.size(); ++r) {
    // Each leaf gets no branch length, its name as label and its row as id, so rows 0 to n-1
    // become leaf ids 0 to n-1.
    nodes.emplace_back(TreeNode(std::nullopt, label::Name{names[r]}, r));
  }
  return nodes;
}

namespace {

// x > 0.0 is false for NaN, -0.0 and negatives, which all become +0.0; +inf stays.
double clamp_length(double x) noexcept {
  return x > 0.0 ? x : 0.0;
}

TreeNode take_slot(NodeSlots& nodes, std::size_t row) {
  if (row >= nodes.size() || !nodes[row].has_value()) {
    throw InternalError("neighbor-joining found no subtree in row " + std::to_string(row));
  }
  TreeNode node = std::move(*nodes[row]);
  // Resetting leaves the slot empty, so taking it a second time throws instead of reading a
  // moved-from node.
  nodes[row].reset();
  return node;
}

}  // namespace

JoinLengths join_lengths(double d, double s_i, double s_j, double m) noexcept {
  // Each line is one rounded operation, in the order that fixes the bits.
  const double difference = s_i - s_j;
  const double m_minus_2 = m - 2.0;
  const double denominator = m_minus_2 + m_minus_2;
  const double quotient = difference / denominator;
  const double half = d * 0.5;
  // For d = 4, s_i = 10, s_j = 6 and m = 4: quotient 4 / 4 = 1, first 2 + 1 = 3, second 4 - 3 = 1.
  const double first = clamp_length(half + quotient);
  // Second is taken from the already clamped first, so when first clamps to 0 the second branch
  // gets all of d.
  const double second = clamp_length(d - first);
  return {first, second};
}

TreeNode join_subtrees(NodeSlots& nodes, std::size_t first, std::size_t second, double first_length,
                       double second_length, std::uint64_t id) {
  // First is taken before second, so a join of a slot with itself finds that slot empty and
  // throws.
  TreeNode first_node = take_slot(nodes, first);
  first_node.branch_length = first_length;
  TreeNode second_node = take_slot(nodes, second);
  second_node.branch_length = second_length;
  auto children = std::make_unique<TreeNode::Children>(
      TreeNode::Children{std::move(first_node), std::move(second_node)});
  return TreeNode(0.0, label::Empty{}, id, std::move(children));
}

std::optional<std::expected<TreeNode, std::string>> tree_without_joins(NodeSlots& nodes) {
  if (nodes.empty()) return std::unexpected(std::string("Empty distance matrix"));
  // Returning nothing here tells the caller that the joins have to run.
  if (nodes.size() > 1) return std::nullopt;
  return take_slot(nodes, 0);
}

}  // namespace kavo::nj
