// Clade keys, clade counting and support labels. Each internal node's leaf set is the
// union of its children's, so one post-order walk gathers every set in O(n / 8) bytes
// of work per node instead of re-walking each subtree; it visits the leaves in the same
// depth-first order as a fresh walk from the root would, so the first bad leaf, and
// therefore the error, is the same, and nothing is counted or labelled before the whole
// tree has been checked.
#include "lib/pipeline/clades.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <utility>
#include <variant>

#include "errors.hpp"

namespace kavo {

std::size_t CladeKeyHash::operator()(const CladeKey& key) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

void LeafBitSet::set(std::size_t row) {
  if (row >= n_bits_) {
    throw InternalError("leaf row " + std::to_string(row) + " is not below the leaf count " +
                        std::to_string(n_bits_));
  }
  bytes_[row / 8] |= static_cast<std::uint8_t>(1u << (row % 8));
}

void LeafBitSet::merge(const LeafBitSet& other) noexcept {
  const std::size_t size =
      bytes_.size() < other.bytes_.size() ? bytes_.size() : other.bytes_.size();
  for (std::size_t i = 0; i < size; ++i) bytes_[i] |= other.bytes_[i];
}

std::size_t LeafBitSet::count() const noexcept {
  std::size_t total = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes_.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes_.data() + i, sizeof word);
    total += static_cast<std::size_t>(std::popcount(word));
  }
  for (; i < bytes_.size(); ++i) total += static_cast<std::size_t>(std::popcount(bytes_[i]));
  return total;
}

void LeafBitSet::clear() noexcept {
  std::memset(bytes_.data(), 0, bytes_.size());
}

namespace {

std::expected<std::size_t, std::string> row_of(const TreeNode& leaf, const IndexMap& index_map) {
  const auto* name = std::get_if<label::Name>(&leaf.label);
  if (name == nullptr) return std::unexpected(std::string("Leaf node without a name label"));
  const auto found = index_map.find(name->text);
  if (found == index_map.end()) {
    return std::unexpected("leaf '" + name->text + "' not found in index map");
  }
  return found->second;
}

// Calls on_clade(node, leaf set) for every internal node below and including root whose
// leaf set has k members, 2 <= k < n, children before parents. Returns the first bad
// leaf's error in depth-first order. The leaf set passed is only valid during the call.
template <class Node, class OnClade>
std::expected<void, std::string> for_each_clade(Node& root, const IndexMap& index_map,
                                                std::size_t n, OnClade&& on_clade) {
  // A finished subtree: a single row for a leaf (no set is materialised for it), or the
  // leaf set of an internal node.
  struct Part {
    std::size_t row = 0;
    bool is_leaf = true;
    LeafBitSet bits{0};
  };
  struct Frame {
    Node* node;
    bool children_pushed;
  };
  std::vector<Frame> stack{{&root, false}};
  std::vector<Part> parts;
  std::vector<LeafBitSet> spare;  // zeroed sets released by merged children, for reuse

  while (!stack.empty()) {
    Frame& frame = stack.back();
    Node* node = frame.node;
    if (node->is_leaf()) {
      stack.pop_back();
      auto row = row_of(*node, index_map);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row >= n) {
        throw InternalError("leaf row " + std::to_string(*row) + " is not below the leaf count " +
                            std::to_string(n));
      }
      parts.push_back(Part{*row, true, LeafBitSet(0)});
      continue;
    }
    if (!frame.children_pushed) {
      frame.children_pushed = true;
      // Second pushed first so that the first child's subtree is walked first.
      stack.push_back({&node->children->second, false});
      stack.push_back({&node->children->first, false});
      continue;
    }
    stack.pop_back();
    Part second = std::move(parts.back());
    parts.pop_back();
    Part first = std::move(parts.back());
    parts.pop_back();
    if (first.is_leaf && !second.is_leaf) std::swap(first, second);

    Part joined{0, false, LeafBitSet(0)};
    if (!first.is_leaf) {
      joined.bits = std::move(first.bits);
    } else if (!spare.empty()) {
      joined.bits = std::move(spare.back());
      spare.pop_back();
      joined.bits.set(first.row);
    } else {
      joined.bits = LeafBitSet(n);
      joined.bits.set(first.row);
    }
    if (second.is_leaf) {
      joined.bits.set(second.row);
    } else {
      joined.bits.merge(second.bits);
      second.bits.clear();
      spare.push_back(std::move(second.bits));
    }
    const std::size_t k = joined.bits.count();
    if (k >= 2 && k < n) on_clade(*node, joined.bits);
    parts.push_back(std::move(joined));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> bitset_of(const TreeNode& node, const IndexMap& index_map,
                                           LeafBitSet& bits) {
  std::vector<const TreeNode*> stack{&node};
  while (!stack.empty()) {
    const TreeNode* current = stack.back();
    stack.pop_back();
    if (!current->is_leaf()) {
      stack.push_back(&current->children->second);
      stack.push_back(&current->children->first);
      continue;
    }
    auto row = row_of(*current, index_map);
    if (!row) return std::unexpected(std::move(row.error()));
    bits.set(*row);
  }
  return {};
}

std::expected<void, std::string> count_clades(const TreeNode& root, const IndexMap& index_map,
                                              std::size_t n, CladeCounts& counts) {
  if (root.is_leaf()) return {};
  std::vector<CladeKey> keys;
  auto walked = for_each_clade(root, index_map, n, [&](const TreeNode&, const LeafBitSet& bits) {
    keys.push_back(bits.bytes());
  });
  if (!walked) return walked;
  for (CladeKey& key : keys) ++counts[std::move(key)];
  return {};
}

std::expected<void, std::string> add_bootstrap_to_tree(TreeNode& root, const IndexMap& index_map,
                                                       std::size_t n, const CladeCounts& merged,
                                                       std::size_t n_bootstrap_samples) {
  if (root.is_leaf()) return {};
  std::vector<std::pair<TreeNode*, std::uint64_t>> supported;
  auto walked = for_each_clade(root, index_map, n, [&](TreeNode& node, const LeafBitSet& bits) {
    const auto found = merged.find(bits.bytes());
    if (found != merged.end()) supported.emplace_back(&node, found->second);
  });
  if (!walked) return walked;
  if (!supported.empty() && n_bootstrap_samples == 0) {
    throw InternalError("bootstrap support asked for with zero bootstrap samples");
  }
  const std::uint64_t m = n_bootstrap_samples;
  for (const auto& [node, count] : supported) node->label = label::Support{count * 100 / m};
  return {};
}

}  // namespace kavo
