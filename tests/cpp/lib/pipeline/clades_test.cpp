// Clade keys and counts, support labels, error texts and their precedence, and the
// bottom-up walk checked against a fresh leaf-set walk per node.
#include "lib/pipeline/clades.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "errors.hpp"

namespace kavo {
namespace {

// Leaves carry branch length 0.1 and a name label; index_of decides which row, and so which key
// bit, each name stands for.
TreeNode leaf(std::string name) {
  return TreeNode(0.1, label::Name{std::move(name)}, 0);
}

// Internal nodes get branch length 0.0 and label::Empty unless a label is passed, so any support
// label found after labelling was either written by add_bootstrap_to_tree or passed here to test
// whether it is kept or replaced.
TreeNode join(TreeNode first, TreeNode second, NodeLabel node_label = label::Empty{}) {
  return TreeNode(0.0, std::move(node_label), 0,
                  std::make_unique<TreeNode::Children>(
                      TreeNode::Children{std::move(first), std::move(second)}));
}

// Appending instead of "s" + to_string(i) sidesteps a false -Wrestrict of GCC 12 at -O3.
std::string row_name(std::size_t i) {
  std::string name = "s";
  name += std::to_string(i);
  return name;
}

// Maps "s0" … "s{n-1}" to rows 0 … n-1, so leaf s(i) sets bit i of a clade key, that is, bit i % 8
// of byte i / 8.
IndexMap index_of(std::size_t n) {
  IndexMap map;
  for (std::size_t i = 0; i < n; ++i) map.emplace(row_name(i), i);
  return map;
}

TreeNode s(std::size_t i) {
  return leaf(row_name(i));
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; the map is returned as the call left it.
CladeCounts counts_of(const TreeNode& tree, std::size_t n) {
  CladeCounts counts;
  EXPECT_TRUE(count_clades(tree, index_of(n), n, counts).has_value());
  return counts;
}

TEST(Clades, KeyBytesAreRowBitsLeastSignificantFirst) {
  // ((((s0,s3),s9),((s1,s2),s4)),(((s5,s6),s7),s8)) over ten rows.
  const TreeNode tree = join(join(join(join(s(0), s(3)), s(9)), join(join(s(1), s(2)), s(4))),
                             join(join(join(s(5), s(6)), s(7)), s(8)));
  // Worked keys: s0 and s3 set bits 0 and 3 of byte 0, so 0x01 | 0x08 = 0x09; s9 sets bit 1 of
  // byte 1, giving 0x02. Ten rows need two bytes. Nine internal nodes give eight entries because
  // the root, holding all ten rows, is no clade.
  const CladeCounts expected = {
      {{0x09, 0x00}, 1},  // s0 s3
      {{0x09, 0x02}, 1},  // s0 s3 s9
      {{0x06, 0x00}, 1},  // s1 s2
      {{0x16, 0x00}, 1},  // s1 s2 s4
      {{0x1F, 0x02}, 1},  // s0..s4, s9
      {{0x60, 0x00}, 1},  // s5 s6
      {{0xE0, 0x00}, 1},  // s5 s6 s7
      {{0xE0, 0x01}, 1},  // s5..s8
  };
  EXPECT_EQ(counts_of(tree, 10), expected);

  LeafBitSet bits(10);
  // The first child of the first child is ((s0,s3),s9), rows 0, 3 and 9, so its bitset has the
  // same bytes as the key counted for it above.
  ASSERT_TRUE(bitset_of(tree.children->first.children->first, index_of(10), bits).has_value());
  EXPECT_EQ(bits.bytes(), (CladeKey{0x09, 0x02}));
  EXPECT_EQ(bits.count(), 3u);
}

// Clades are the leaf sets of internal nodes with at least two and fewer than n rows, counted as
// rooted: both children of the root count even when each is the other's complement.
TEST(Clades, WhichNodesAreClades) {
  struct Case {
    const char* name;
    TreeNode tree;
    std::size_t n;
    CladeCounts expected;
  };
  std::vector<Case> cases;
  cases.push_back({"root children are complementary pairs",
                   join(join(s(0), s(1)), join(s(2), s(3))),
                   4,
                   {{{0x03}, 1}, {{0x0C}, 1}}});
  // {s1,s2,s3} is 0x0E and {s2,s3} is 0x0C; the root is left out.
  cases.push_back({"leaf beside a three-leaf node",
                   join(s(0), join(s(1), join(s(2), s(3)))),
                   4,
                   {{{0x0E}, 1}, {{0x0C}, 1}}});
  // Child order does not matter: (s2,s0) gives rows 0 and 2, key 0x05.
  cases.push_back(
      {"three leaves: the first pair only", join(join(s(2), s(0)), s(1)), 3, {{{0x05}, 1}}});
  // The only internal node is the root, and it holds all n rows.
  cases.push_back({"two leaves: the root is no clade", join(s(0), s(1)), 2, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counts_of(c.tree, c.n), c.expected);
  }
}

TEST(Clades, SingleLeafIsNeverExamined) {
  // The counts start non-empty to show that a one-leaf tree adds nothing.
  CladeCounts counts = {{{0x01}, 7}};
  const CladeCounts before = counts;
  TreeNode lone(std::nullopt, label::Empty{}, 0);
  // Success with an empty index map shows the lone leaf is never looked up.
  EXPECT_TRUE(count_clades(lone, IndexMap{}, 1, counts).has_value());
  EXPECT_TRUE(add_bootstrap_to_tree(lone, IndexMap{}, 1, counts, 3).has_value());
  EXPECT_EQ(counts, before);
  EXPECT_TRUE(std::holds_alternative<label::Empty>(lone.label));
}

TEST(Clades, CountsAccumulateAcrossTrees) {
  CladeCounts counts;
  const IndexMap map = index_of(4);
  ASSERT_TRUE(count_clades(join(join(s(0), s(1)), join(s(2), s(3))), map, 4, counts));
  ASSERT_TRUE(count_clades(join(join(s(1), s(0)), join(s(3), s(2))), map, 4, counts));
  ASSERT_TRUE(count_clades(join(s(0), join(s(1), join(s(2), s(3)))), map, 4, counts));
  // The second tree gives the same two keys as the first with its children swapped, and the third
  // repeats 0x0C, so 0x0C reaches three.
  EXPECT_EQ(counts, (CladeCounts{{{0x03}, 2}, {{0x0C}, 3}, {{0x0E}, 1}}));
}

TEST(Clades, SameSplitWithTheOtherSideBelowANodeDoesNotCount) {
  // The second replicate holds the split {s0, s1} | {s2, s3, s4} of the main tree, but
  // as the node {s2, s3, s4}: clades of the rooted trees are counted, not splits.
  auto main_tree = [] { return join(join(s(0), s(1)), join(s(2), join(s(3), s(4)))); };
  // The main tree's clades are 0x03, 0x1C ({s2,s3,s4}) and 0x18; the replicate adds 0x1E, 0x1C and
  // 0x18, so 0x03 ends with count 1 and 0x1C with count 2.
  CladeCounts merged = counts_of(main_tree(), 5);
  ASSERT_TRUE(
      count_clades(join(s(0), join(s(1), join(s(2), join(s(3), s(4))))), index_of(5), 5, merged));
  TreeNode tree = main_tree();
  ASSERT_TRUE(add_bootstrap_to_tree(tree, index_of(5), 5, merged, 2));
  // 1 * 100 / 2 = 50 and 2 * 100 / 2 = 100.
  EXPECT_EQ(std::get<label::Support>(tree.children->first.label).percent, 50u);
  EXPECT_EQ(std::get<label::Support>(tree.children->second.label).percent, 100u);
}

TEST(Clades, SupportIsTruncatedPercent) {
  struct Case {
    std::uint64_t count;
    std::size_t samples;
    std::string text;
  };
  // Integer count * 100 / samples: 2 of 3 gives 200 / 3 = 66, and 1 of 200 gives 0. The 0x04 entry
  // is the leaf s2, which is never a clade, so it labels nothing.
  const Case cases[] = {
      {2, 3, "((s0,s1)66,s2)"},
      {1, 200, "((s0,s1)0,s2)"},
      {3, 3, "((s0,s1)100,s2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The inner node starts named "old" to show that the support label replaces an existing label.
    TreeNode tree = join(join(s(0), s(1), label::Name{"old"}), s(2));
    const CladeCounts merged = {{{0x03}, c.count}, {{0x04}, 1}};
    ASSERT_TRUE(add_bootstrap_to_tree(tree, index_of(3), 3, merged, c.samples));
    // Branch lengths are cleared so the Newick text holds only names and labels.
    tree.children->first.children->first.branch_length.reset();
    tree.children->first.children->second.branch_length.reset();
    tree.children->first.branch_length.reset();
    tree.children->second.branch_length.reset();
    EXPECT_EQ(tree.to_newick_recursion(), c.text);
  }
}

TEST(Clades, AbsentCladesAndEmptyMergedKeepLabels) {
  TreeNode tree = join(join(s(0), s(1)), join(s(2), s(3), label::Support{5}));
  // {s0,s1} was seen once in four samples, giving 25; {s2,s3} is absent from merged, so its
  // Support{5} stays; the root stays unlabelled.
  ASSERT_TRUE(add_bootstrap_to_tree(tree, index_of(4), 4, CladeCounts{{{0x03}, 1}}, 4));
  EXPECT_EQ(std::get<label::Support>(tree.children->first.label).percent, 25u);
  EXPECT_EQ(std::get<label::Support>(tree.children->second.label).percent, 5u);
  EXPECT_TRUE(std::holds_alternative<label::Empty>(tree.label));

  // An unknown leaf fails even when merged is empty and no label could change.
  TreeNode bad = join(join(s(0), s(1)), join(s(2), leaf("ghost")));
  EXPECT_EQ(add_bootstrap_to_tree(bad, index_of(4), 4, CladeCounts{}, 4).error(),
            "leaf 'ghost' not found in index map");
}

// The first bad leaf in depth-first order decides, and it is found before any count or
// label changes, even when it is the very last leaf.
TEST(Clades, BadLeafErrorsAndTheirPrecedence) {
  struct Case {
    const char* name;
    TreeNode tree;
    std::string error;
  };
  const auto unnamed = [] { return TreeNode(0.1, label::Empty{}, 0); };
  std::vector<Case> cases;
  cases.push_back({"missing name", join(join(s(0), s(1)), join(s(2), leaf("ghost"))),
                   "leaf 'ghost' not found in index map"});
  cases.push_back({"name inserted verbatim", join(join(s(0), s(1)), join(s(2), leaf("O'Brien x"))),
                   "leaf 'O'Brien x' not found in index map"});
  // A leaf with a Support label rather than a Name label counts as unnamed.
  cases.push_back({"support label on a leaf",
                   join(join(s(0), s(1)), join(s(2), TreeNode(0.1, label::Support{3}, 0))),
                   "Leaf node without a name label"});
  // The unnamed leaf comes first in depth-first order, so its error wins; the next case swaps the
  // two.
  cases.push_back({"unnamed before missing", join(join(s(0), unnamed()), join(s(2), leaf("ghost"))),
                   "Leaf node without a name label"});
  cases.push_back({"missing before unnamed", join(join(s(0), leaf("ghost")), join(s(2), unnamed())),
                   "leaf 'ghost' not found in index map"});
  // Both b1 and b2 are unknown; the first child is reached first.
  cases.push_back({"first child before second", join(join(leaf("b1"), leaf("b2")), s(1)),
                   "leaf 'b1' not found in index map"});
  const IndexMap map = index_of(4);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts start non-empty to show that a failed count leaves them unchanged.
    CladeCounts counts = {{{0x03}, 1}};
    const CladeCounts before = counts;
    EXPECT_EQ(count_clades(c.tree, map, 4, counts).error(), c.error);
    EXPECT_EQ(counts, before);

    // If the text is the same after the failed labelling, no node got a label, not even the nodes
    // visited before the bad leaf.
    const std::string text = c.tree.to_newick_recursion();
    EXPECT_EQ(add_bootstrap_to_tree(c.tree, map, 4, CladeCounts{{{0x03}, 1}}, 1).error(), c.error);
    EXPECT_EQ(c.tree.to_newick_recursion(), text);

    LeafBitSet bits(4);
    EXPECT_EQ(bitset_of(c.tree, map, bits).error(), c.error);
  }
  // Even an empty index map is only consulted through the leaves.
  CladeCounts counts;
  EXPECT_EQ(count_clades(join(s(0), s(1)), IndexMap{}, 2, counts).error(),
            "leaf 's0' not found in index map");
}

TEST(Clades, BrokenInvariantsAreInternalErrors) {
  CladeCounts counts;
  // s5 maps to row 5 while n is 3, so the row lies outside the key; this is thrown as
  // InternalError rather than returned as an error text.
  EXPECT_THROW((void)count_clades(join(join(s(0), s(1)), s(5)), index_of(6), 3, counts),
               InternalError);
  LeafBitSet bits(3);
  EXPECT_THROW((void)bitset_of(s(5), index_of(6), bits), InternalError);
  TreeNode tree = join(join(s(0), s(1)), s(2));
  // Zero samples with a clade present in merged throws.
  EXPECT_THROW((void)add_bootstrap_to_tree(tree, index_of(3), 3, CladeCounts{{{0x03}, 1}}, 0),
               InternalError);
  // Without a clade to label, zero samples divide nothing.
  EXPECT_TRUE(add_bootstrap_to_tree(tree, index_of(3), 3, CladeCounts{}, 0).has_value());
}

// The definition: every internal node's leaf set gathered afresh, nodes in pre-order.
std::expected<void, std::string> reference_count(const TreeNode& root, const IndexMap& map,
                                                 std::size_t n, CladeCounts& counts,
                                                 std::vector<const TreeNode*>* clade_nodes,
                                                 std::vector<CladeKey>* clade_keys) {
  // An explicit stack where the second child is pushed before the first, so the first child pops
  // first, giving pre-order.
  std::vector<const TreeNode*> stack{&root};
  while (!stack.empty()) {
    const TreeNode* node = stack.back();
    stack.pop_back();
    if (node->is_leaf()) continue;
    // The row set of each internal node is gathered again from its whole subtree, independently of
    // the bottom-up walk under test.
    LeafBitSet bits(n);
    auto result = bitset_of(*node, map, bits);
    // The first leaf error ends the walk; clades found before it stay counted.
    if (!result) return result;
    // Same clade rule as count_clades: at least two rows and not all n.
    if (bits.count() >= 2 && bits.count() < n) {
      if (clade_nodes) clade_nodes->push_back(node);
      if (clade_keys) clade_keys->push_back(bits.bytes());
      ++counts[bits.bytes()];
    }
    stack.push_back(&node->children->second);
    stack.push_back(&node->children->first);
  }
  return {};
}

// Joins random pairs of subtrees, as neighbor-joining does in some order.
TreeNode random_tree(std::size_t n, std::mt19937_64& rng) {
  // Starts from n single leaves and replaces two random subtrees with their join until one tree is
  // left.
  std::vector<TreeNode> pool;
  for (std::size_t i = 0; i < n; ++i) pool.push_back(s(i));
  while (pool.size() > 1) {
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::size_t a = pick(rng);
    // The pool holds at least two subtrees here, so a b different from a can always be drawn.
    std::size_t b = pick(rng);
    while (b == a) b = pick(rng);
    TreeNode joined = join(std::move(pool[a]), std::move(pool[b]));
    // Erasing the higher index keeps the lower one pointing at its slot, which then takes the
    // joined tree.
    if (a > b) std::swap(a, b);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(b));
    pool[a] = std::move(joined);
  }
  return std::move(pool[0]);
}

TEST(Clades, BottomUpWalkMatchesFreshWalkPerNode) {
  // A fixed seed makes the random trees the same on every run.
  std::mt19937_64 rng(7);
  // 8 rows fill exactly one key byte and 9 need a second; 17 and 70 span more bytes.
  for (std::size_t n : {3u, 5u, 8u, 9u, 17u, 70u}) {
    SCOPED_TRACE(n);
    const IndexMap map = index_of(n);
    const std::size_t replicates = 30;
    CladeCounts merged;
    CladeCounts expected;
    for (std::size_t r = 0; r < replicates; ++r) {
      const TreeNode tree = random_tree(n, rng);
      ASSERT_TRUE(count_clades(tree, map, n, merged));
      ASSERT_TRUE(reference_count(tree, map, n, expected, nullptr, nullptr));
    }
    // Thirty replicates counted by both walks into separate maps must agree on every key and
    // count.
    EXPECT_EQ(merged, expected);

    TreeNode main_tree = random_tree(n, rng);
    CladeCounts ignored;
    std::vector<const TreeNode*> nodes;
    std::vector<CladeKey> keys;
    // Records each clade node's address and key before labelling; the checks below rely on
    // labelling changing these nodes in place.
    ASSERT_TRUE(reference_count(main_tree, map, n, ignored, &nodes, &keys));
    ASSERT_TRUE(add_bootstrap_to_tree(main_tree, map, n, merged, replicates));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto found = merged.find(keys[i]);
      if (found == merged.end()) {
        EXPECT_TRUE(std::holds_alternative<label::Empty>(nodes[i]->label));
      } else {
        // The same truncated count * 100 / replicates.
        EXPECT_EQ(std::get<label::Support>(nodes[i]->label).percent,
                  found->second * 100 / replicates);
      }
    }
  }
}

// A caterpillar hanging on either child, deeper than recursion would survive on a worker.
TreeNode chain(std::size_t n) {
  // Every third step hangs the chain on the second child, and otherwise on the first, so the depth
  // of 19999 runs along both child sides.
  TreeNode tree = s(0);
  for (std::size_t i = 1; i < n; ++i) {
    tree = i % 3 == 0 ? join(s(i), std::move(tree)) : join(std::move(tree), s(i));
  }
  return tree;
}

// Filled by the worker thread and read after pthread_join; both counts stay 0 if a call fails.
struct ChainRun {
  std::size_t n;
  std::size_t clades = 0;
  std::size_t labelled = 0;
};

void* count_and_label_chain(void* arg) {
  auto* run = static_cast<ChainRun*>(arg);
  const IndexMap map = index_of(run->n);
  TreeNode tree = chain(run->n);
  CladeCounts counts;
  // On error the thread returns early, leaving the counts at zero so that the expectations fail.
  if (!count_clades(tree, map, run->n, counts)) return nullptr;
  run->clades = counts.size();
  // With one sample and each clade counted once, every clade gets 1 * 100 / 1 = 100.
  if (!add_bootstrap_to_tree(tree, map, run->n, counts, 1)) return nullptr;
  // The check also walks with a stack, because recursion to this depth would overflow the small
  // worker stack.
  std::vector<const TreeNode*> stack{&tree};
  while (!stack.empty()) {
    const TreeNode* node = stack.back();
    stack.pop_back();
    if (const auto* support = std::get_if<label::Support>(&node->label)) {
      if (support->percent == 100) ++run->labelled;
    }
    if (!node->is_leaf()) {
      stack.push_back(&node->children->first);
      stack.push_back(&node->children->second);
    }
  }
  return nullptr;
}

TEST(Clades, DeepChainOnA2MiBStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 2u << 20 bytes is 2 MiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2u << 20), 0);
  ChainRun run{20000};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &count_and_label_chain, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  // Every internal node but the root is a clade: n - 2 of them, each labelled 100.
  EXPECT_EQ(run.clades, 19998u);
  // Each labelled node holds a different clade, so the two counts match.
  EXPECT_EQ(run.labelled, 19998u);
}

}  // namespace
}  // namespace kavo
