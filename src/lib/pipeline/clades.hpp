// Clades of rooted trees (the leaf sets below internal nodes), their counting over
// bootstrap replicate trees, and the support labels written into the main tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "msa/msa.hpp"
#include "tree/tree.hpp"

namespace kavo {

// The bytes of a leaf bit set: bit (i mod 8) of byte i / 8 is row i. Two keys name the
// same clade exactly when their bytes are equal; a set and its complement are different.
using CladeKey = std::vector<std::uint8_t>;

struct CladeKeyHash {
  std::size_t operator()(const CladeKey& key) const noexcept;
};

// Clade -> number of trees that contain it.
using CladeCounts = std::unordered_map<CladeKey, std::uint64_t, CladeKeyHash>;

// A set of rows of an alignment of n sequences, in ceil(n / 8) bytes, all bits zero when
// made; only bits below n are ever set.
class LeafBitSet {
 public:
  explicit LeafBitSet(std::size_t n_bits) : n_bits_(n_bits), bytes_((n_bits + 7) / 8, 0) {}

  // A row not below n is a broken invariant: InternalError.
  void set(std::size_t row);
  void merge(const LeafBitSet& other) noexcept;  // other must have the same n
  std::size_t count() const noexcept;
  std::size_t n_bits() const noexcept { return n_bits_; }
  const CladeKey& bytes() const noexcept { return bytes_; }
  void clear() noexcept;

 private:
  std::size_t n_bits_;
  CladeKey bytes_;
};

// Sets the bit of every leaf below node (bits already set stay set). Fails at the first
// bad leaf in depth-first order, first child before second, with
// "Leaf node without a name label" or "leaf '{name}' not found in index map"; bits of
// leaves before it may be set by then. A row not below bits.n_bits() is an InternalError.
std::expected<void, std::string> bitset_of(const TreeNode& node, const IndexMap& index_map,
                                           LeafBitSet& bits);

// Adds 1 to counts for every clade of the tree at root (internal nodes with 2 <= k < n
// leaves). On a bad leaf returns bitset_of's error and leaves counts unchanged. A leaf
// root counts nothing and is not examined. Safe to call from several threads on
// different trees and counts sharing one index map.
std::expected<void, std::string> count_clades(const TreeNode& root, const IndexMap& index_map,
                                              std::size_t n, CladeCounts& counts);

// Labels every internal node whose clade is in merged with Support(c * 100 / m), c its
// count and m = n_bootstrap_samples (unsigned 64-bit, truncated); other labels stay. On
// a bad leaf returns bitset_of's error and changes no label. A clade found in merged
// when m is 0 is an InternalError.
std::expected<void, std::string> add_bootstrap_to_tree(TreeNode& root, const IndexMap& index_map,
                                                       std::size_t n, const CladeCounts& merged,
                                                       std::size_t n_bootstrap_samples);

}  // namespace kavo
