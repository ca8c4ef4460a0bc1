// The pruned search's lower bounds on Q: per row, the least d_rc - w_ref_c over bins of
// columns of similar sum and over blocks of neighbouring columns, the drifts that keep
// them true as the sums move, their upkeep on a join and on a compaction, and the
// margin that covers their rounding.
//
// Why they are sound. Write Q_rc = (m - 2) (d_rc - w_c) - S_r with w_c = S_c / (m - 2).
// A search reads row r from its twin's column on (PackedTriangle::first_column), so the
// bounds of row r cover its kept columns: those of its blocks from the block of that
// column on (first_block). For every live row r and every group (bin or block) of its
// live kept columns c < r, the bounds keep two facts:
//   (1) the group's stored low is at or below d_rc - w_ref_c of each of its live
//       columns (a minimum over them, rounded down by float_below);
//   (2) during a search, the group's drift is at least w_c - w_ref_c of each of its live
//       columns, as the update computes w_c for that join.
// Then (m - 2) (low - drift) - S_r is at most the least Q_rc of the group, up to the
// roundings that margin() covers, and a group whose bound less the margin exceeds the
// best Q found so far holds no Q below or equal to it. The operations keep (1) and (2):
// - renew() builds every low as the exact minimum, with w_ref = w of now (drift 0).
// - A join of slots r > c puts the new node in slot r. Row r's lows start at +inf and
//   take every live column s < r as the update writes d_rs; column r of every row
//   s > r goes into the new node's bin and block by a minimum. Lows only ever go down
//   outside a renewal, so the old value of column r and the retired column c leave
//   them lower than they need be, never higher: (1) holds, looser. The new node's bin
//   and reference w may be any (a guess from the sums before the update, which knows
//   the new sum only at its end): (1) and (2) hold for whatever was chosen, since the
//   column's rise against its own reference enters its groups' drifts.
// - The drifts are rebuilt at every join: the update notes every live column's new sum,
//   so (2) holds for the next join. A group left with no live column has drift -inf,
//   hence bound +inf, and is skipped, as it should be.
// - A block whose low a search recomputes from its live columns (tighten_block) gets
//   the exact minimum again: (1).
// - A compaction moves rows and columns, so everything is built afresh as the rows move.
// - A join leaves out the groups of columns that a row does not keep, where most rows
//   have a twin close before them (copies): each row's bounds are then a few columns
//   wide, and the join writes no bound of such a row. When a row's twin leaves, its
//   first column moves down and uncover() makes the bounds of the columns it now keeps.
// Values that are not finite break the arithmetic above; the caller drops the bounds
// (invalidate) until a compaction finds the active part finite again.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kavo/packed_triangle.hpp"
#include "kavo/q_scan.hpp"
#include "kavo/work_poll.hpp"

namespace kavo::nj {

// Bins of columns by row sum, for the bound of whole rows.
constexpr std::size_t kBins = 16;
// Columns per block, for the bound within a row.
constexpr std::size_t kBlock = 16;

constexpr std::size_t groups_of(std::size_t slots) noexcept {
  return (slots + kBoundLanes - 1) / kBoundLanes;
}
constexpr std::size_t blocks_of(std::size_t row) noexcept {
  return (row + kBlock - 1) / kBlock;
}

// A float not above x: a lower bound stays one when stored in a float table. Taking x
// down by a float step (relative 2^-23) before rounding to nearest, which errs by at
// most half a step, keeps it below x without a branch that the data decides, at the cost
// of a step of precision. Values too small for that step (far below the smallest normal
// float) become 0.0 when not negative, so an exact zero is bounded by itself, without
// slack; values beyond the float range become the largest float or -inf; +inf and NaN
// stay.
inline float float_below(double x) noexcept {
  constexpr double largest = std::numeric_limits<float>::max();
  if (std::fabs(x) < 0x1p-100) return x >= 0.0 ? 0.0F : -0x1p-100F;
  if (x >= largest) return x == std::numeric_limits<double>::infinity() ? INFINITY : FLT_MAX;
  const double lowered = x - std::fabs(x) * 0x1p-23;
  if (lowered < -largest) return -INFINITY;
  return static_cast<float>(lowered);
}

// The bounds keep the least d_rc - w_ref_c of each bin and block against a reference
// w_ref of each column, and each join adds how far the w of the group have risen since
// (the drift). Reads the triangle it was made for, which must outlive it.
// Single-threaded.
class QBounds {
 public:
  QBounds(const PackedTriangle& tri, std::size_t n);

  // Whether the bounds hold for the values of now.
  bool valid() const noexcept { return valid_; }
  // Values that are not finite came in: the bounds no longer hold.
  void invalidate() noexcept { valid_ = false; }
  // The largest |d| and |w_ref| held, for the margin; every value held must be seen.
  void see(double value) noexcept { scale_ = std::max(scale_, std::fabs(value)); }

  // Both bounds from scratch, every stored slot live (at the start, and after a
  // compaction that did not renew them): new references and bins from the sums of now,
  // then the bounds of every row. Returns early, the bounds not valid, once poll sees a
  // stop.
  void renew(WorkPoll& poll);

  // The compaction's hooks, which renew the bounds as the rows move: before_rows once
  // the sums have moved, row_moved(to) once row `to` is in place, rows_moved at the end
  // (not after a stop).
  void before_rows(WorkPoll& poll);
  void row_moved(std::size_t to) { bound_row(to); }
  void rows_moved() noexcept;

  // What a join's update carries for the bounds of the new node in slot r.
  struct Join {
    double w;           // the new node's reference w
    double inv_next;    // 1 / (m - 2) of the next join
    float* own_blocks;  // row r's block bounds
    std::size_t row;    // r
    std::size_t block;  // the block of column r
    std::uint8_t bin;   // the bin of column r
    bool twins;         // some row has a twin, so some rows may not keep column r
  };
  // Before the update of the join of slots r > c with m live rows and distance d_ij,
  // from the sums of r and c before it; the bounds must be valid.
  Join begin_join(std::size_t r, double m, double d_ij, double s_r, double s_c) noexcept;

  // Row s of the update, its new distance d_uk to the new node and its new sum s_k;
  // kBelowNew: s > r, so the pair lies in row s, column r; otherwise in row r, column s.
  // Inline, so the update stays one pass over the rows.
  template <bool kBelowNew>
  void update_row(const Join& join, std::size_t s, double d_uk, double s_k) noexcept {
    if constexpr (kBelowNew) {
      if (keeps(join, s)) {
        const float joint = float_below(d_uk - join.w);
        float& bin_low = low(s, join.bin);
        bin_low = std::min(bin_low, joint);
        float& block_low = block_lows(s)[join.block];
        block_low = std::min(block_low, joint);
      }
    } else {
      const float joint = float_below(d_uk - w_ref_[s]);
      float& bin_low = low(join.row, bin_of_[s]);
      bin_low = std::min(bin_low, joint);
      float& block_low = join.own_blocks[s / kBlock];
      block_low = std::min(block_low, joint);
    }
    note_column(s, s_k, join.inv_next);
  }

  // After the update: the new node's sum s_i.
  void end_join(const Join& join, double s_i) noexcept {
    w_ref_[join.row] = join.w;
    note_column(join.row, s_i, join.inv_next);
  }

  // The first block whose columns the bounds of row s keep.
  std::size_t first_block(std::size_t s) const noexcept { return tri_.first_column(s) / kBlock; }
  // Whether row s > r keeps the new node's column r in its bounds.
  bool keeps(const Join& join, std::size_t s) const noexcept {
    return !join.twins || join.block >= first_block(s);
  }
  // Row s, whose first block was `old_block`, keeps more columns now that its twin has
  // left: their blocks' lows, exact, and their values in the bins.
  void uncover(std::size_t s, std::size_t old_block) noexcept;

  // The margin that covers the rounding of a bound at m - 2 = m_minus_2.
  double margin(double m_minus_2) const noexcept;

  // Each row's lower bound on its Q values (row_bounds()), by the kernel; returns the
  // first row of the smallest bound, 0 if every bound is +inf.
  std::size_t bound_rows(RowBoundsFn kernel, double m_minus_2) noexcept {
    return kernel(lows_.data(), tri_.sums(), bin_drift_, kBins, groups_of(tri_.stored()), m_minus_2,
                  bound_.data());
  }
  const double* row_bounds() const noexcept { return bound_.data(); }
  // By block of row s: the low of its columns, and the blocks' drifts.
  float* block_lows(std::size_t s) noexcept { return block_low_.get() + block_start_[s]; }
  const double* drifts() const noexcept { return drift_.data(); }
  // The low of block b of row r, exact again over its live columns, which retired
  // columns may have left lower.
  void tighten_block(std::size_t r, std::size_t b) noexcept {
    const double* distances = tri_.row(r);
    const std::size_t end = std::min(r, (b + 1) * kBlock);
    double least = kInf;
    for (std::size_t c = b * kBlock; c < end; ++c) {
      if (tri_.live(c)) least = std::min(least, distances[c] - w_ref_[c]);
    }
    block_lows(r)[b] = float_below(least);
  }

 private:
  constexpr static float kFloatInf = std::numeric_limits<float>::infinity();
  constexpr static double kInf = std::numeric_limits<double>::infinity();

  // The lower bound of the distances of slot s to the columns of bin b.
  float& low(std::size_t s, std::size_t b) noexcept {
    return lows_[((s / kBoundLanes) * kBins + b) * kBoundLanes + s % kBoundLanes];
  }
  void assign_bins(WorkPoll& poll);
  // By lane (column modulo 4) and bin: the least d_rc - w_ref_c.
  using BinMinima = double[4][kBins];
  void bound_blocks(std::size_t r, std::size_t begin, std::size_t end, BinMinima& mins) noexcept;
  // Bin b's low over the four lanes.
  static float bin_low(const BinMinima& mins, std::size_t b) noexcept {
    return float_below(
        std::min(std::min(mins[0][b], mins[1][b]), std::min(mins[2][b], mins[3][b])));
  }
  void bound_row(std::size_t r);
  std::uint8_t bin_for(double w) noexcept;
  void set_references();
  void note_reference_ranges() noexcept;
  // Gathers, while the update writes the sums, how far the w of each bin and each block
  // have risen above their references (the drift), and their total rise: forget, then
  // one note per live column.
  void forget_columns() noexcept;
  // Column s has the new sum `sum`; inv_m_minus_2 is 1 / (m - 2) for the m of the join
  // that reads the drifts (the coming one), so that its rise is w - w_ref as that join
  // sees w.
  void note_column(std::size_t s, double sum, double inv_m_minus_2) noexcept {
    const double rise = sum * inv_m_minus_2 - w_ref_[s];
    double& bin = bin_drift_[bin_of_[s]];
    bin = std::max(bin, rise);
    double& block = drift_[s / kBlock];
    block = std::max(block, rise);
    total_rise_ += rise;
  }
  void note_live_columns() noexcept;

  const PackedTriangle& tri_;
  // Bins: rows bounded by the sums of their columns' bins.
  std::vector<std::uint8_t> bin_of_;  // by slot: the bin of its column
  std::vector<float> lows_;           // by group, bin and lane: see low()
  std::vector<double> bound_;         // by slot: the row's lower bound on Q, this join
  double ref_min_[kBins];             // by bin: the range of its columns' reference w
  double ref_max_[kBins];
  double bin_drift_[kBins];  // by bin: the rise of w, this join
  // Blocks: per row, the least d_rc - w_ref_c of each block of kBlock columns (bound_row).
  std::vector<std::size_t> block_start_;  // by slot: where its blocks start in block_low_
  std::unique_ptr<float[]> block_low_;    // by slot and block: least d_rc - w_ref_c
  std::vector<double> w_ref_;             // by slot: the reference w of its column
  std::vector<double> drift_;             // by block of columns: the rise of w, this join
  double scale_ = 0.0;                    // the largest |d| and |w_ref| ever held
  double total_rise_ = 0.0;               // the rise of w summed over the live columns
  bool valid_ = false;
};

}  // namespace kavo::nj
