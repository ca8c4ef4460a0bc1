// The pruned search's lower bounds on Q: per row, the least d_rc - w_ref_c over bins of
// columns of similar sum and over blocks of neighbouring columns, the drifts that keep
// them true as the sums move, their upkeep on a join, and the margin that covers their
// rounding.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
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

// Q_rc = (m - 2) (d_rc - w_c) - S_r with w_c = S_c / (m - 2): the bounds keep the least
// d_rc - w_ref_c of each bin and block against a reference w_ref of each column, and each
// join adds how far the w of the group have risen since (the drift). Reads the triangle it
// was made for, which must outlive it. Single-threaded.
class QBounds {
 public:
  QBounds(const PackedTriangle& tri, std::size_t n)
      : tri_(tri),
        bin_of_(n, 0),
        lows_(groups_of(n) * kBins * kBoundLanes, kFloatInf),
        bound_(groups_of(n) * kBoundLanes, std::numeric_limits<double>::infinity()),
        block_start_(n + 1, 0),
        w_ref_(n, 0.0),
        drift_(blocks_of(n), 0.0) {
    for (std::size_t r = 0; r < n; ++r) block_start_[r + 1] = block_start_[r] + blocks_of(r);
    // Left unwritten: every row's blocks are written when the bounds are built, which
    // is also where the table's pages are first touched, between the stop polls of the
    // build (a table of n^2 / 32 floats takes milliseconds of page faults at n = 16,000).
    block_low_ = std::make_unique_for_overwrite<float[]>(block_start_[n]);
  }

  // Whether the bounds hold for the values of now.
  bool valid() const noexcept { return valid_; }
  void invalidate() noexcept { valid_ = false; }
  // The largest |d| and |w_ref| held, for the margin; every value held must be seen.
  void see(double value) noexcept { scale_ = std::max(scale_, std::fabs(value)); }

  float* lows() noexcept { return lows_.data(); }
  const double* bin_drifts() const noexcept { return bin_drift_; }
  const double* drifts() const noexcept { return drift_.data(); }
  double* row_bounds() noexcept { return bound_.data(); }
  double w_ref(std::size_t s) const noexcept { return w_ref_[s]; }
  std::uint8_t bin_of(std::size_t s) const noexcept { return bin_of_[s]; }
  double total_rise() const noexcept { return total_rise_; }
  void set_w_ref(std::size_t s, double w) noexcept { w_ref_[s] = w; }
  void set_bin(std::size_t s, std::uint8_t bin) noexcept { bin_of_[s] = bin; }
  // Row r holds a new node: its bounds start empty and its update fills them.
  void clear_row(std::size_t r) noexcept {
    for (std::size_t b = 0; b < kBins; ++b) low(r, b) = kFloatInf;
    std::fill(block_lows(r), block_lows(r) + blocks_of(r), kFloatInf);
  }

  // The lower bound of the distances of slot s to the columns of bin b.
  float& low(std::size_t s, std::size_t b) noexcept {
    return lows_[((s / kBoundLanes) * kBins + b) * kBoundLanes + s % kBoundLanes];
  }
  float* block_lows(std::size_t s) noexcept { return block_low_.get() + block_start_[s]; }

  // Both bounds from scratch, every stored slot live (at the start, and right after a
  // compaction): new references and bins from the sums of now, then the bounds of every
  // row. Returns early, the bounds not valid, once poll sees a stop.
  void renew(WorkPoll& poll) {
    prepare(poll);
    for (std::size_t r = 1; r < tri_.stored(); ++r) {
      bound_row(r);
      if (poll.stopped_after(r)) return;
    }
    finish();
  }

  void prepare(WorkPoll& poll) {
    if (poll.poll()) return;
    set_references();
    assign_bins(poll);
    note_reference_ranges();
    std::fill(lows_.begin(), lows_.end(), kFloatInf);
  }

  void finish() {
    note_live_columns();
    valid_ = true;
  }

  // The bins split the sums in order at the smallest width that kBins bins can cover:
  // the bound of a bin is as loose as its width, and a row's bound is that of its
  // loosest bin.
  void assign_bins(WorkPoll& poll) {
    std::vector<std::size_t> order(tri_.stored());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tri_.sum(a) < tri_.sum(b); });
    if (poll.poll()) return;  // the sort takes milliseconds at n = 16,000
    // Bins of width at most w that cover the sorted sums, opened greedily.
    const auto cover = [&](double w, bool assign) {
      std::size_t bins = 0;
      double start = 0.0;
      for (std::size_t s : order) {
        if (bins == 0 || tri_.sum(s) - start > w) {
          ++bins;
          start = tri_.sum(s);
        }
        if (assign) bin_of_[s] = static_cast<std::uint8_t>(bins - 1);
      }
      return bins;
    };
    double narrow = 0.0;
    double wide = order.empty() ? 0.0 : tri_.sum(order.back()) - tri_.sum(order.front());
    if (cover(narrow, false) > kBins) {
      for (int step = 0; step < 64; ++step) {
        const double mid = narrow + (wide - narrow) * 0.5;
        if (mid <= narrow || mid >= wide) break;
        (cover(mid, false) > kBins ? narrow : wide) = mid;
        if (poll.stopped_after(2 * order.size())) return;
      }
    } else {
      wide = narrow;
    }
    cover(wide, true);
  }

  // The bin and block bounds of row r, exact, from its values; every column live.
  void bound_row(std::size_t r) {
    const double* distances = tri_.row(r);
    float* blocks = block_lows(r);
    for (std::size_t b = 0; b < blocks_of(r); ++b) {
      // Four running minima: one would be a chain of dependent comparisons.
      double least[4] = {kInf, kInf, kInf, kInf};
      const std::size_t begin = b * kBlock;
      const std::size_t end = std::min(r, begin + kBlock);
      for (std::size_t c = begin; c < end; ++c) {
        double& lane = least[c % 4];
        lane = std::min(lane, distances[c] - w_ref_[c]);
      }
      blocks[b] = float_below(std::min(std::min(least[0], least[1]), std::min(least[2], least[3])));
    }
    double mins[kBins];
    std::fill(std::begin(mins), std::end(mins), kInf);
    for (std::size_t c = 0; c < r; ++c) {
      double& m = mins[bin_of_[c]];
      m = std::min(m, distances[c] - w_ref_[c]);
    }
    for (std::size_t b = 0; b < kBins; ++b) low(r, b) = float_below(mins[b]);
  }

  // The bin whose range of reference w the new node's reference widens least, which
  // then takes it in. Any bin keeps the bounds exact; this one keeps them tight.
  std::uint8_t bin_for(double w) noexcept {
    std::size_t pick = 0;
    double widening = kInf;
    for (std::size_t b = 0; b < kBins; ++b) {
      if (ref_max_[b] < ref_min_[b]) continue;  // empty
      const double wider = std::max({ref_min_[b] - w, w - ref_max_[b], 0.0});
      if (wider < widening) {
        widening = wider;
        pick = b;
      }
    }
    ref_min_[pick] = std::min(ref_min_[pick], w);
    ref_max_[pick] = std::max(ref_max_[pick], w);
    return static_cast<std::uint8_t>(pick);
  }

  // Every column's reference w is its w of now, so the drifts start at zero.
  void set_references() {
    const double m_minus_2 = static_cast<double>(tri_.live_count()) - 2.0;
    for (std::size_t s = 0; s < tri_.stored(); ++s) {
      w_ref_[s] = tri_.sum(s) / m_minus_2;
      scale_ = std::max(scale_, std::fabs(w_ref_[s]));
    }
  }

  // The range of reference w of every bin's columns, for bin_for.
  void note_reference_ranges() noexcept {
    std::fill(std::begin(ref_min_), std::end(ref_min_), kInf);
    std::fill(std::begin(ref_max_), std::end(ref_max_), -kInf);
    for (std::size_t s = 0; s < tri_.stored(); ++s) {
      const std::size_t b = bin_of_[s];
      ref_min_[b] = std::min(ref_min_[b], w_ref_[s]);
      ref_max_[b] = std::max(ref_max_[b], w_ref_[s]);
    }
  }

  // What the bounds need to know of the columns in the coming join, gathered while the
  // update writes their sums: how far the w of each bin and each block have risen above
  // their references (the drift), and their mean rise. inv_m_minus_2 is 1 / (m - 2) for
  // the m of the coming join.
  void forget_columns() noexcept {
    std::fill(std::begin(bin_drift_), std::end(bin_drift_), -kInf);
    std::fill(drift_.begin(),
              drift_.begin() + static_cast<std::ptrdiff_t>(blocks_of(tri_.stored())), -kInf);
    total_rise_ = 0.0;
  }

  void note_column(std::size_t s, double sum, double inv_m_minus_2) noexcept {
    const double rise = sum * inv_m_minus_2 - w_ref_[s];
    double& bin = bin_drift_[bin_of_[s]];
    bin = std::max(bin, rise);
    double& block = drift_[s / kBlock];
    block = std::max(block, rise);
    total_rise_ += rise;
  }

  void note_live_columns() noexcept {
    forget_columns();
    const double inv = 1.0 / (static_cast<double>(tri_.live_count()) - 2.0);
    for (std::size_t s = 0; s < tri_.stored(); ++s) {
      if (tri_.live(s)) note_column(s, tri_.sum(s), inv);
    }
  }

  // The margin that covers the rounding of a bound. Let u = 2^-53 and M a bound on the
  // magnitude of every distance and reference w held (scale_), so that every row sum,
  // m terms, is at most L = m M, and every w = S / (m - 2) at most W = max(M, L / (m - 2)).
  // For a live column c of a block (or bin) with stored low l and drift t:
  //   l <= fl(d_rc - w_ref_c) <= (d_rc - w_ref_c) + 2 u M        (float_below rounds down)
  //   t >= fl(fl(S_c * fl(1 / (m - 2))) - w_ref_c) >= (w_c - w_ref_c) - 4 u W
  // so (m - 2) (l - t) - S_r <= Q_rc + (m - 2) (2 u M + 4 u W), where Q_rc is the exact
  // (m - 2) d_rc - S_r - S_c. Computing the bound rounds three times (l - t, the product,
  // the difference), each by at most u of a result below 2 (m - 2) W + L in magnitude,
  // and the Q the scan computes lies within u (3 (m - 2) W + 3 L) of the exact one. All
  // told, bound - Q_computed <= u (12 (m - 2) W + 6 L): the margin, u 2^13 (8 (m - 2) W
  // + L), exceeds it some hundred times over, so a block whose bound less the margin
  // exceeds the best holds no Q below or equal to it.
  double margin(double m_minus_2) const noexcept {
    const double largest_sum = static_cast<double>(tri_.live_count()) * scale_;
    const double w = std::max(scale_, largest_sum / m_minus_2);
    return std::ldexp(m_minus_2 * w * 8.0 + largest_sum, -40);
  }

 private:
  constexpr static float kFloatInf = std::numeric_limits<float>::infinity();
  constexpr static double kInf = std::numeric_limits<double>::infinity();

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
