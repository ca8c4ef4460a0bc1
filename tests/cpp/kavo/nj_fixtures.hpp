// Shared by the neighbor-joining tests: small named matrices, the tree's ids in Newick
// order, every engine this CPU runs, and random distances rich in ties and special values.
#pragma once

#include <cmath>
#include <expected>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kavo/compact_join.hpp"
#include "kavo/kavo_state.hpp"
#include "kavo/q_scan.hpp"

namespace kavo::testing {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Names "A", "B", ... and the distances of every pair, lower triangle row by row.
inline DistMat matrix(std::size_t n, const std::vector<double>& condensed) {
  std::vector<std::string> names;
  for (std::size_t r = 0; r < n; ++r) names.push_back(std::string(1, static_cast<char>('A' + r)));
  return DistMat(condensed, std::move(names));
}

// The ids of the tree in the order the Newick text lists its nodes, children before
// their parent, e.g. "((1,0)3,2)4"; walked with an explicit stack.
inline std::string id_text(const TreeNode& root) {
  std::string text;
  std::vector<std::pair<const TreeNode*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto& [node, step] = stack.back();
    if (node->is_leaf()) {
      text += std::to_string(node->id);
      stack.pop_back();
    } else if (step == 0) {
      text += '(';
      step = 1;
      stack.push_back({&node->children->first, 0});
    } else if (step == 1) {
      text += ',';
      step = 2;
      stack.push_back({&node->children->second, 0});
    } else {
      text += ')' + std::to_string(node->id);
      stack.pop_back();
    }
  }
  return text;
}

struct Engine {
  std::string name;
  bool sequential;
  nj::CompactOptions options;
};

// The sequential method, then the compact engine with every scan form this CPU runs,
// each with and without pruning.
inline std::vector<Engine> engines() {
  std::vector<Engine> all{{"sequential", true, {}}};
  for (Isa isa : all_isas) {
    if (!isa_supported(isa)) continue;
    for (bool prune : {true, false}) {
      all.push_back(
          {"compact " + std::string(display_name(isa)) + (prune ? " pruned" : " unpruned"), false,
           nj::CompactOptions{isa, prune, nullptr}});
    }
  }
  return all;
}

inline std::expected<TreeNode, std::string> run(const Engine& engine, DistMat m) {
  if (engine.sequential) return neighbor_joining_sequential(std::move(m));
  return nj::neighbor_joining_compact(std::move(m), engine.options);
}

// Newick text with the driver's ";", and the ids.
inline std::pair<std::string, std::string> texts(const TreeNode& root) {
  return {root.to_newick_recursion() + ";", id_text(root)};
}

// Draws of distances that make ties, NaN, infinities, signed zeros and negative values
// frequent, so the differential test walks the rare branches of the compact engine.
enum class Mix { Continuous, FewValues, Specials };

inline double draw(std::mt19937_64& rng, Mix mix) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (mix) {
    case Mix::Continuous:
      return unit(rng);
    case Mix::FewValues:
      return static_cast<double>(std::uniform_int_distribution<int>(0, 3)(rng)) * 0.25;
    case Mix::Specials: {
      const int pick = std::uniform_int_distribution<int>(0, 199)(rng);
      if (pick == 0) return kNan;
      if (pick == 1) return kInf;
      if (pick == 2) return -kInf;
      if (pick == 3) return -0.0;
      if (pick < 10) return -unit(rng);
      return static_cast<double>(std::uniform_int_distribution<int>(1, 4)(rng));
    }
  }
  return 0.0;
}

}  // namespace kavo::testing
