// The fast neighbor-joining engine: the same joins as the sequential KavoState method,
// bit for bit, with the active rows kept compact and the Q scan vectorised and pruned.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "distance_matrix/dist_mat.hpp"
#include "kavo/q_scan.hpp"
#include "tree/tree.hpp"

namespace kavo::nj {

struct CompactStats {
  std::uint64_t q_evaluated = 0;   // Q values the scans computed, poisoned columns included
  std::uint64_t q_candidates = 0;  // pairs of active rows over all joins
};

struct CompactOptions {
  Isa isa = selected_isa();
  // Skip rows whose lower bound on Q exceeds the best Q found so far; only taken while
  // every distance and row sum is finite, where the bound is exact.
  bool prune = true;
  CompactStats* stats = nullptr;
};

// Consumes the matrix; the root of the tree, or the error texts of the sequential
// method. Runs on the calling thread alone.
std::expected<TreeNode, std::string> neighbor_joining_compact(DistMat distances,
                                                              const CompactOptions& options);

}  // namespace kavo::nj
