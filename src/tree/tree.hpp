// TreeNode: the rooted binary tree that neighbor-joining builds, and its Newick writer.
// Trees from neighbor-joining can be chains n levels deep, so nothing here recurses
// per level: release and writing are iterative.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kavo {

namespace label {
struct Empty {};
struct Support {
  std::uint64_t percent;
};
struct Name {
  std::string text;
};
}  // namespace label

using NodeLabel = std::variant<label::Empty, label::Support, label::Name>;

struct TreeNode {
  struct Children;

  std::optional<double> branch_length;  // edge to the parent; written only by the parent
  NodeLabel label;
  std::uint64_t id = 0;                // leaves 0..n-1 by row, internal nodes n.. in creation order
  std::unique_ptr<Children> children;  // null on a leaf; internal nodes have exactly two

  TreeNode() = default;
  TreeNode(std::optional<double> branch_length, NodeLabel label, std::uint64_t id,
           std::unique_ptr<Children> children = nullptr);
  TreeNode(TreeNode&&) noexcept = default;
  TreeNode& operator=(TreeNode&&) noexcept;
  ~TreeNode();  // releases label, then first subtree, then second, without recursion

  bool is_leaf() const noexcept { return children == nullptr; }

  // The Newick text of this subtree, without the terminating ";".
  std::string to_newick_recursion() const;
};

struct TreeNode::Children {
  TreeNode first;
  TreeNode second;
};

// The form a name takes in Newick text: unchanged, or single-quoted with inner quotes
// doubled when it holds white space or one of ' ( ) , : ; [ ] { }.
std::string escape_newick_label(std::string_view label);

}  // namespace kavo
