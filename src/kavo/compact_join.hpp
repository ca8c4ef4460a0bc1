// The fast neighbor-joining engine: the same joins as the sequential KavoState method,
// bit for bit, with the active rows kept compact, the Q scan vectorised, and a pruned
// search that it takes or leaves join by join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "distance_matrix/dist_mat.hpp"
#include "kavo/q_scan.hpp"
#include "stop.hpp"
#include "tree/tree.hpp"

namespace kavo::nj {

struct CompactStats {
  std::uint64_t q_evaluated = 0;   // Q values the scans computed, retired columns included
  std::uint64_t q_candidates = 0;  // pairs of active rows over all joins
  std::uint64_t full_joins = 0;    // joins whose pair the full scan found
};

// How each join finds its pair. Pruned: skip the rows whose lower bound on Q exceeds the
// best Q found so far, while every distance and row sum is finite (where the bound is
// exact); the full scan otherwise. Full: scan every pair, the plain vector scan that the
// others are measured against. Adaptive: the pruned search or the full scan, whichever
// costs less on this machine. Pruned and adaptive also leave out the pairs that
// identical rows repeat.
enum class Search : std::uint8_t { Adaptive, Pruned, Full };

struct CompactOptions {
  Isa isa = selected_isa();
  Search search = Search::Adaptive;
  // Adaptive only: two pruned joins in a row that each took longer than this share of
  // what the full scan would take (timed on this machine, per candidate pair) hand the
  // following full_scan_joins joins to the full scan, after which the pruned search is
  // tried again; each retry that fails right after another doubles the run, up to 8
  // full_scan_joins (kavo/cost_switch.hpp). With 0 every pruned join is slow.
  double full_scan_share = 1.0;
  std::size_t full_scan_joins = 32;
  CompactStats* stats = nullptr;
};

// Consumes the matrix; the root of the tree, or the error texts of the sequential
// method. Runs on the calling thread alone. stop is polled before every join and, within
// the construction, the compactions and the scans, about every 65,000 cells of work;
// once it asks, the engine returns "Stopped before the tree was complete" at once.
std::expected<TreeNode, std::string> neighbor_joining_compact(DistMat distances,
                                                              const CompactOptions& options,
                                                              StopToken stop = {});

}  // namespace kavo::nj
