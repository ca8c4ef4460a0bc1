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

// The adaptive search forced to change its search mid-run: every pruned join counts as
// too slow and hands the next `joins` joins (then twice, four and eight times as many)
// to the full scan.
inline nj::CompactOptions switching(Isa isa, std::size_t joins) {
  nj::CompactOptions options{isa};
  options.full_scan_share = 0.0;
  options.full_scan_joins = joins;
  return options;
}

// The sequential method, then the compact engine with every scan form this CPU runs,
// each with every search: pruned, full, adaptive, and adaptive switching every join and
// every fourth join.
inline std::vector<Engine> engines() {
  std::vector<Engine> all{{"sequential", true, {}}};
  for (Isa isa : all_isas) {
    if (!isa_supported(isa)) continue;
    const std::string form = "compact " + std::string(display_name(isa));
    nj::CompactOptions pruned{isa};
    pruned.search = nj::Search::Pruned;
    nj::CompactOptions full{isa};
    full.search = nj::Search::Full;
    all.push_back({form + " pruned", false, pruned});
    all.push_back({form + " full", false, full});
    all.push_back({form + " adaptive", false, nj::CompactOptions{isa}});
    all.push_back({form + " switching every join", false, switching(isa, 1)});
    all.push_back({form + " switching every fourth join", false, switching(isa, 3)});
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
// frequent, so the differential test walks the rare branches of the compact engine;
// Huge draws magnitudes near the top of the double range, where sums overflow.
enum class Mix { Continuous, FewValues, Specials, Huge };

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
    case Mix::Huge:
      return unit(rng) * (unit(rng) < 0.1 ? 1e307 : 1e300);
  }
  return 0.0;
}

// Condensed matrices of the input classes neighbor-joining meets, each n(n - 1) / 2
// entries in lower-triangle order.
enum class Shape {
  TreeLike,
  StarLike,
  Saturated,
  NanEntries,
  Ties,
  NegativeZeros,
  Copies1,  // every row a copy of one of 1, 2 or 4 haplotypes: distance 0 within
  Copies2,
  Copies4,
  NearTies,      // every distance 1.0 or a float step off: Q values tie up to the last bit
  ZeroesBeside,  // rows at distance 0 from every row, beside star-like rows
};

inline const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::TreeLike:
      return "tree-like";
    case Shape::StarLike:
      return "star-like";
    case Shape::Saturated:
      return "saturated";
    case Shape::NanEntries:
      return "NaN entries";
    case Shape::Ties:
      return "ties";
    case Shape::NegativeZeros:
      return "-0.0 entries";
    case Shape::Copies1:
      return "copies of 1 haplotype";
    case Shape::Copies2:
      return "copies of 2 haplotypes";
    case Shape::Copies4:
      return "copies of 4 haplotypes";
    case Shape::NearTies:
      return "near-ties";
    case Shape::ZeroesBeside:
      return "exact zeros beside non-zero rows";
  }
  return "";
}

// Path lengths in a random binary tree (each new leaf splits a random edge) plus a
// little noise: a clear tree signal.
inline std::vector<double> tree_distances(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // parent and edge length of every node; leaves are nodes 0 .. n - 1.
  std::vector<std::size_t> parent(n, SIZE_MAX);
  std::vector<double> edge(n, 0.0);
  const auto add_node = [&](std::size_t up, double length) {
    parent.push_back(up);
    edge.push_back(length);
    return parent.size() - 1;
  };
  const std::size_t root = add_node(SIZE_MAX, 0.0);
  for (std::size_t leaf = 0; leaf < n; ++leaf) {
    if (leaf < 2) {
      parent[leaf] = root;
      edge[leaf] = unit(rng);
      continue;
    }
    // Split the edge above a random earlier node (leaf or inner node but the root).
    std::size_t below = std::uniform_int_distribution<std::size_t>(0, parent.size() - 1)(rng);
    if (below == root || (below >= leaf && below < n)) below = leaf - 1;
    const std::size_t mid = add_node(parent[below], edge[below] * 0.5);
    edge[below] *= 0.5;
    parent[below] = mid;
    parent[leaf] = mid;
    edge[leaf] = unit(rng);
  }
  std::vector<double> depth(parent.size(), 0.0);
  const auto path_to_root = [&](std::size_t node) {
    std::vector<std::pair<std::size_t, double>> path;  // ancestor, distance to it
    double length = 0.0;
    for (std::size_t at = node; at != SIZE_MAX; at = parent[at]) {
      path.push_back({at, length});
      length += edge[at];
    }
    return path;
  };
  std::vector<std::vector<std::pair<std::size_t, double>>> paths(n);
  for (std::size_t leaf = 0; leaf < n; ++leaf) paths[leaf] = path_to_root(leaf);
  std::vector<double> condensed;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double d = kInf;
      for (const auto& [up, to_up] : paths[i]) {
        for (const auto& [other, from_other] : paths[j]) {
          if (other == up) d = std::min(d, to_up + from_other);
        }
      }
      condensed.push_back(d + unit(rng) * 0.01);
    }
  }
  return condensed;
}

inline std::vector<double> class_distances(Shape shape, std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> rate(n);
  for (double& a : rate) a = unit(rng) * 0.3;
  // Star-like: every distance is the two rows' own rates plus noise, so Q carries
  // almost no signal.
  const auto star = [&](std::size_t i, std::size_t j) {
    return rate[i] + rate[j] + (unit(rng) - 0.5) * 0.05;
  };
  std::vector<double> condensed;
  if (shape == Shape::TreeLike) return tree_distances(n, rng);
  if (shape == Shape::Copies1 || shape == Shape::Copies2 || shape == Shape::Copies4) {
    const std::size_t h = shape == Shape::Copies1 ? 1 : shape == Shape::Copies2 ? 2 : 4;
    const std::vector<double> founders = h < 2 ? std::vector<double>{} : tree_distances(h, rng);
    std::vector<std::size_t> of(n);
    for (std::size_t& f : of) f = std::uniform_int_distribution<std::size_t>(0, h - 1)(rng);
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const std::size_t a = std::max(of[i], of[j]);
        const std::size_t b = std::min(of[i], of[j]);
        condensed.push_back(a == b ? 0.0 : founders[a * (a - 1) / 2 + b]);
      }
    }
    return condensed;
  }
  if (shape == Shape::NearTies) {
    for (std::size_t k = 0; k < n * (n - 1) / 2; ++k) {
      const int pick = std::uniform_int_distribution<int>(0, 3)(rng);
      condensed.push_back(pick == 0   ? std::nextafter(1.0, 0.0)
                          : pick == 1 ? std::nextafter(1.0, 2.0)
                                      : 1.0);
    }
    return condensed;
  }
  // A few rows that saturate against about half of the others, as unrelated sequences
  // do under JukesCantor.
  std::vector<bool> unrelated(n, false);
  for (std::size_t r = 0; r < n; ++r) unrelated[r] = shape == Shape::Saturated && unit(rng) < 0.05;
  // Rows that copy an earlier row, so whole rows of Q values tie.
  std::vector<std::size_t> copy_of(n);
  for (std::size_t r = 0; r < n; ++r) {
    copy_of[r] = r;
    if (shape == Shape::Ties && r > 0 && unit(rng) < 0.3) {
      copy_of[r] = std::uniform_int_distribution<std::size_t>(0, r - 1)(rng);
    }
  }
  std::vector<double> by_row(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double d = star(i, j);
      if (shape == Shape::Ties) d = std::round(d * 8.0) / 8.0;
      if ((unrelated[i] || unrelated[j]) && unit(rng) < 0.5) d = kInf;
      if (shape == Shape::NanEntries && unit(rng) < 0.002) d = kNan;
      if (shape == Shape::NegativeZeros && unit(rng) < 0.2) d = -0.0;
      if (shape == Shape::ZeroesBeside && (i % 5 == 0 || j % 5 == 0)) d = 0.0;
      by_row[i * n + j] = d;
      by_row[j * n + i] = d;
    }
  }
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const std::size_t a = copy_of[i];
      const std::size_t b = copy_of[j];
      condensed.push_back(a == b ? 0.0 : by_row[a * n + b]);
    }
  }
  return condensed;
}

}  // namespace kavo::testing
