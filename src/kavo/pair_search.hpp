// The two ways a join of the neighbor-joining engine finds its pair, as functions over
// the packed triangle and the Q bounds: the full scan and the pruned search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "isa.hpp"
#include "kavo/packed_triangle.hpp"
#include "kavo/q_bounds.hpp"
#include "kavo/q_scan.hpp"

namespace kavo::nj {

struct Best {
  bool found = false;
  double q = 0.0;
  std::size_t r = 0;  // slot of the larger row
  std::size_t c = 0;  // slot of the smaller row
};

// The kernels of one instruction set, the search's scratch, and the Q values the scans
// evaluated (added to scanned; the caller resets it).
struct KernelsAndScratch {
  KernelsAndScratch(Isa isa, std::size_t n, WorkPoll& poll);

  RowScanFn scan;
  RowBoundsFn bounds;
  BlockFilterFn filter;
  std::vector<std::uint32_t> passing;   // blocks of the row being visited left to scan
  std::vector<std::size_t> candidates;  // rows the pruned search may still have to scan
  std::uint64_t scanned = 0;
  WorkPoll* poll;  // polled in the long scans; a stop ends them with nothing found
};

// The sequential method's pair over all live pairs of the triangle (found: false when
// no row holds a pair, or a stop was seen). With twins, which needs every distance and
// sum finite (no Q is NaN), a row is read from its twin's column on.
Best select_full(const PackedTriangle& tri, KernelsAndScratch& kit, double m_minus_2, bool twins);

// The same pair as select_full when every distance and sum is finite and the bounds are
// valid; nothing if a NaN Q turned up after all or a stop was seen. Tightens the block bounds it
// visits.
std::optional<Best> select_pruned(const PackedTriangle& tri, QBounds& bounds,
                                  KernelsAndScratch& kit, double m_minus_2);

}  // namespace kavo::nj
