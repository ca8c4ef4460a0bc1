// The pruned search's bounds on Q: their construction, renewal and the upkeep of a join
// outside the update's pass. Why they are sound: q_bounds.hpp.
#include "kavo/q_bounds.hpp"

#include <iterator>
#include <numeric>

namespace kavo::nj {

QBounds::QBounds(const PackedTriangle& tri, std::size_t n)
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

void QBounds::renew(WorkPoll& poll) {
  before_rows(poll);
  for (std::size_t r = 1; r < tri_.stored(); ++r) {
    bound_row(r);
    if (poll.stopped_after(r)) return;
  }
  rows_moved();
}

void QBounds::before_rows(WorkPoll& poll) {
  valid_ = false;
  if (poll.poll()) return;
  set_references();
  assign_bins(poll);
  note_reference_ranges();
  std::fill(lows_.begin(), lows_.end(), kFloatInf);
}

void QBounds::rows_moved() noexcept {
  note_live_columns();
  valid_ = true;
}

// The bins split the sums in order at the smallest width that kBins bins can cover:
// the bound of a bin is as loose as its width, and a row's bound is that of its
// loosest bin.
void QBounds::assign_bins(WorkPoll& poll) {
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

// Blocks [begin, end) of row r: each block's low, exact over its columns, into the
// table, and each column's d_rc - w_ref_c into the least of its bin, by lane. One pass:
// each value goes to its block's minimum and to its bin's. Four running minima per
// block, by column modulo 4, since one would be a chain of dependent comparisons; and
// four tables of bin minima, by column modulo 4, since where neighbouring columns share
// a bin (all of them, for copies of one sequence) one table would make every column wait
// for the store of the one before it. Blocks start at multiples of kBlock, a multiple of
// 4, so a column's lane is c % 4 in both.
void QBounds::bound_blocks(std::size_t r, std::size_t begin, std::size_t end,
                           BinMinima& mins) noexcept {
  const double* distances = tri_.row(r);
  float* blocks = block_lows(r);
  for (auto& table : mins) std::fill(std::begin(table), std::end(table), kInf);
  for (std::size_t b = begin; b < end; ++b) {
    double least[4] = {kInf, kInf, kInf, kInf};
    const std::size_t first = b * kBlock;
    const std::size_t last = std::min(r, first + kBlock);
    std::size_t c = first;
    for (; c + 4 <= last; c += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const double value = distances[c + lane] - w_ref_[c + lane];
        least[lane] = std::min(least[lane], value);
        double& m = mins[lane][bin_of_[c + lane]];
        m = std::min(m, value);
      }
    }
    for (; c < last; ++c) {
      const double value = distances[c] - w_ref_[c];
      least[c % 4] = std::min(least[c % 4], value);
      double& m = mins[c % 4][bin_of_[c]];
      m = std::min(m, value);
    }
    blocks[b] = float_below(std::min(std::min(least[0], least[1]), std::min(least[2], least[3])));
  }
}

// The bin and block bounds of row r, exact, from the values of its kept columns; every
// column live.
void QBounds::bound_row(std::size_t r) {
  BinMinima mins;
  bound_blocks(r, first_block(r), blocks_of(r), mins);
  for (std::size_t b = 0; b < kBins; ++b) low(r, b) = bin_low(mins, b);
}

// Retired columns count too, as they do in every join's update: their old values leave
// a low lower than it need be, never higher, and a search makes the blocks it reads
// exact (tighten_block).
void QBounds::uncover(std::size_t s, std::size_t old_block) noexcept {
  BinMinima mins;
  bound_blocks(s, first_block(s), old_block, mins);
  for (std::size_t b = 0; b < kBins; ++b) low(s, b) = std::min(low(s, b), bin_low(mins, b));
}

QBounds::Join QBounds::begin_join(std::size_t r, double m, double d_ij, double s_r,
                                  double s_c) noexcept {
  // The reference w comes from an estimate of the new sum, since the sum itself is known
  // only after the update, offset by the typical drift, so that the new column drifts
  // with the old ones and does not loosen the bound of its block.
  const double estimate = ((s_r + s_c) - m * d_ij) * 0.5;
  const double w = m > 3.0 ? estimate / (m - 3.0) - total_rise_ / m : 0.0;
  const std::uint8_t bin = bin_for(w);
  bin_of_[r] = bin;
  // Row r holds a new node: its bounds start empty and its update fills them.
  for (std::size_t b = 0; b < kBins; ++b) low(r, b) = kFloatInf;
  std::fill(block_lows(r), block_lows(r) + blocks_of(r), kFloatInf);
  forget_columns();
  see(w);
  // 1 / (m - 2) for the next join; after the last join nothing reads the drifts.
  const double inv_next = m > 3.0 ? 1.0 / (m - 3.0) : 0.0;
  // Without twins every row keeps every column, and the update is spared a check per row.
  return {w, inv_next, block_lows(r), r, r / kBlock, bin, tri_.twinned() != 0};
}

// The bin whose range of reference w the new node's reference widens least, which
// then takes it in. Any bin keeps the bounds exact; this one keeps them tight.
std::uint8_t QBounds::bin_for(double w) noexcept {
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
void QBounds::set_references() {
  const double m_minus_2 = static_cast<double>(tri_.live_count()) - 2.0;
  for (std::size_t s = 0; s < tri_.stored(); ++s) {
    w_ref_[s] = tri_.sum(s) / m_minus_2;
    scale_ = std::max(scale_, std::fabs(w_ref_[s]));
  }
}

// The range of reference w of every bin's columns, for bin_for.
void QBounds::note_reference_ranges() noexcept {
  std::fill(std::begin(ref_min_), std::end(ref_min_), kInf);
  std::fill(std::begin(ref_max_), std::end(ref_max_), -kInf);
  for (std::size_t s = 0; s < tri_.stored(); ++s) {
    const std::size_t b = bin_of_[s];
    ref_min_[b] = std::min(ref_min_[b], w_ref_[s]);
    ref_max_[b] = std::max(ref_max_[b], w_ref_[s]);
  }
}

void QBounds::forget_columns() noexcept {
  std::fill(std::begin(bin_drift_), std::end(bin_drift_), -kInf);
  std::fill(drift_.begin(), drift_.begin() + static_cast<std::ptrdiff_t>(blocks_of(tri_.stored())),
            -kInf);
  total_rise_ = 0.0;
}

void QBounds::note_live_columns() noexcept {
  forget_columns();
  const double inv = 1.0 / (static_cast<double>(tri_.live_count()) - 2.0);
  for (std::size_t s = 0; s < tri_.stored(); ++s) {
    if (tri_.live(s)) note_column(s, tri_.sum(s), inv);
  }
}

// Let u = 2^-53 and M a bound on the magnitude of every distance and reference w held
// (scale_), so that every row sum, m terms, is at most L = m M, and every
// w = S / (m - 2) at most W = max(M, L / (m - 2)). For a live column c of a block (or
// bin) with stored low l and drift t:
//   l <= fl(d_rc - w_ref_c) <= (d_rc - w_ref_c) + 2 u M        (float_below rounds down)
//   t >= fl(fl(S_c * fl(1 / (m - 2))) - w_ref_c) >= (w_c - w_ref_c) - 4 u W
// so (m - 2) (l - t) - S_r <= Q_rc + (m - 2) (2 u M + 4 u W), where Q_rc is the exact
// (m - 2) d_rc - S_r - S_c. Computing the bound rounds three times (l - t, the product,
// the difference), each by at most u of a result below 2 (m - 2) W + L in magnitude,
// and the Q the scan computes lies within u (3 (m - 2) W + 3 L) of the exact one. All
// told, bound - Q_computed <= u (12 (m - 2) W + 6 L): the margin, u 2^13 (8 (m - 2) W
// + L), exceeds it some hundred times over, so a block whose bound less the margin
// exceeds the best holds no Q below or equal to it.
double QBounds::margin(double m_minus_2) const noexcept {
  const double largest_sum = static_cast<double>(tri_.live_count()) * scale_;
  const double w = std::max(scale_, largest_sum / m_minus_2);
  return std::ldexp(m_minus_2 * w * 8.0 + largest_sum, -40);
}

}  // namespace kavo::nj
