// Clade counting, support labelling and Newick writing on trees of neighbor-joining
// sizes, beside a fresh leaf-set walk per node (the direct reading of the definition),
// on random trees and on chains (the worst shape for the fresh walk).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/pipeline/clades.hpp"
#include "tree/tree.hpp"

namespace {

using kavo::TreeNode;

// Appending instead of "s" + to_string(i) sidesteps a false -Wrestrict of GCC 12 at -O3.
std::string name_of(std::size_t i) {
  std::string name = "s";
  name += std::to_string(i);
  return name;
}

// Each leaf gets branch length 0.125, the name s<i> and index i, the same name-to-index pairs that
// main puts into the IndexMap.
TreeNode leaf(std::size_t i) {
  return TreeNode(0.125, kavo::label::Name{name_of(i)}, i);
}

// The internal node has branch length 0.25, an empty label and index 0, and owns both subtrees
// through the Children pair.
TreeNode join(TreeNode a, TreeNode b) {
  return TreeNode(
      0.25, kavo::label::Empty{}, 0,
      std::make_unique<TreeNode::Children>(TreeNode::Children{std::move(a), std::move(b)}));
}

// Each step merges the last pool entry into a uniformly chosen earlier one, so the pool shrinks by
// one per step and n leaves take n-1 joins.
TreeNode random_tree(std::size_t n, std::mt19937_64& rng) {
  std::vector<TreeNode> pool;
  for (std::size_t i = 0; i < n; ++i) pool.push_back(leaf(i));
  while (pool.size() > 1) {
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 2);
    const std::size_t a = pick(rng);
    // The pick ranges over 0..size-2, so a is never the back slot: pool[a] stays valid after
    // pop_back and takes the joined node.
    TreeNode joined = join(std::move(pool[a]), std::move(pool.back()));
    pool.pop_back();
    pool[a] = std::move(joined);
  }
  return std::move(pool[0]);
}

// The tree so far always becomes the first child and the new leaf the second, giving depth n-1,
// where a walk from every node visits about n²/2 leaves in all.
TreeNode chain(std::size_t n) {
  TreeNode tree = leaf(0);
  for (std::size_t i = 1; i < n; ++i) tree = join(std::move(tree), leaf(i));
  return tree;
}

// Every internal node's leaf set gathered by its own walk, in pre-order.
void fresh_walk_count(const TreeNode& root, const kavo::IndexMap& map, std::size_t n,
                      kavo::CladeCounts& counts) {
  // An explicit stack keeps the depth-n chain from overflowing the call stack.
  std::vector<const TreeNode*> stack{&root};
  while (!stack.empty()) {
    const TreeNode* node = stack.back();
    stack.pop_back();
    if (node->is_leaf()) continue;
    // A new bitset and a new subtree walk for every internal node, so the cost is the sum of all
    // subtree sizes.
    kavo::LeafBitSet bits(n);
    (void)kavo::bitset_of(*node, map, bits);
    const std::size_t k = bits.count();
    // Only nontrivial clades are counted: the root, holding all n leaves, and anything under two
    // leaves are skipped.
    if (k >= 2 && k < n) ++counts[bits.bytes()];
    // Second is pushed before first so first is popped first, keeping pre-order.
    stack.push_back(&node->children->second);
    stack.push_back(&node->children->first);
  }
}

template <class F>
double median_ms(int reps, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  // Middle element after sorting: for 5 runs it is the third fastest.
  return times[times.size() / 2];
}

}  // namespace

int main() {
  std::mt19937_64 rng(1);
  std::printf("%-8s %6s %14s %14s %8s %14s %12s\n", "shape", "n", "count_ms", "fresh_walk_ms",
              "ratio", "add_support_ms", "newick_ms");
  for (const char* shape : {"random", "chain"}) {
    for (std::size_t n : {1000u, 2000u, 4000u}) {
      TreeNode tree = std::string(shape) == "chain" ? chain(n) : random_tree(n, rng);
      kavo::IndexMap map;
      for (std::size_t i = 0; i < n; ++i) map.emplace(name_of(i), i);
      kavo::CladeCounts merged;
      const double count_ms = median_ms(5, [&] {
        kavo::CladeCounts counts;
        (void)kavo::count_clades(tree, map, n, counts);
        // merged keeps the counts of the last run, which add_bootstrap_to_tree then uses to label
        // the tree.
        merged = std::move(counts);
      });
      const double fresh_ms = median_ms(3, [&] {
        kavo::CladeCounts counts;
        fresh_walk_count(tree, map, n, counts);
      });
      const double support_ms =
          median_ms(5, [&] { (void)kavo::add_bootstrap_to_tree(tree, map, n, merged, 100); });
      std::size_t size = 0;
      // Adding the string size keeps the Newick result in use.
      const double newick_ms = median_ms(5, [&] { size += tree.to_newick_recursion().size(); });
      std::printf("%-8s %6zu %14.3f %14.3f %8.1f %14.3f %12.3f\n", shape, n, count_ms, fresh_ms,
                  fresh_ms / count_ms, support_ms, newick_ms);
    }
  }
  return 0;
}
