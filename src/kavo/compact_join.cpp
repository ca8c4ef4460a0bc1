// The fast neighbor-joining engine, which DistMat::neighbor_joining runs: the same joins
// as the sequential method, bit for bit. How it is built and why it is exact: the
// neighbor-joining engine in docs/architecture.md.
#include "kavo/compact_join.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "kavo/join_steps.hpp"
#include "kavo/packed_triangle.hpp"

namespace kavo::nj {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kFloatInf = std::numeric_limits<float>::infinity();

// Bins of columns by row sum, for the bound of whole rows.
constexpr std::size_t kBins = 16;
// Columns per block, for the bound within a row.
constexpr std::size_t kBlock = 16;
// Rows ahead that the update prefetches.
constexpr std::size_t kAhead = 16;

constexpr std::size_t groups_of(std::size_t slots) noexcept {
  return (slots + kBoundLanes - 1) / kBoundLanes;
}
constexpr std::size_t blocks_of(std::size_t row) noexcept {
  return (row + kBlock - 1) / kBlock;
}

// A float not above x: a lower bound stays one when stored in a float table. Taking x
// down by more than one float step (relative 2^-23, and the smallest float step for
// values near zero) before rounding to nearest keeps it below x without a branch, at
// the cost of a step of precision; values beyond the float range become the largest
// float or -inf, and +inf stays.
float float_below(double x) noexcept {
  constexpr double largest = std::numeric_limits<float>::max();
  if (x >= largest) return x == kInf ? std::numeric_limits<float>::infinity() : FLT_MAX;
  const double lowered = x - (std::fabs(x) * 0x1p-23 + 0x1p-149);
  if (lowered < -largest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(lowered);
}

struct Best {
  bool found = false;
  double q = 0.0;
  std::size_t r = 0;  // slot of the larger row
  std::size_t c = 0;  // slot of the smaller row
};

class CompactJoin {
 public:
  CompactJoin(DistMat& distances, const CompactOptions& options, StopToken stop)
      : n_(distances.size()),
        scan_(row_scan_for(options.isa)),
        bounds_fn_(row_bounds_for(options.isa)),
        filter_(block_filter_for(options.isa)),
        search_(options.search),
        full_scan_share_(options.full_scan_share),
        full_scan_joins_(options.full_scan_joins),
        stats_(options.stats),
        stop_(stop),
        tri_(std::move(distances.condensed), n_, groups_of(n_) * kBoundLanes),
        bin_of_(n_, 0),
        lows_(groups_of(n_) * kBins * kBoundLanes, kFloatInf),
        bound_(groups_of(n_) * kBoundLanes, kInf),
        block_start_(n_ + 1, 0),
        w_ref_(n_, 0.0),
        drift_(blocks_of(n_), 0.0),
        passing_(blocks_of(n_), 0),
        nodes_(make_leaves(distances.names)) {
    for (std::size_t r = 0; r < n_; ++r) block_start_[r + 1] = block_start_[r] + blocks_of(r);
    block_low_.assign(block_start_[n_], kFloatInf);
    const PackedTriangle::Survey survey = tri_.initial_sums();
    all_finite_ = survey.finite;
    scale_ = survey.largest;
    if (all_finite_ && search_ != Search::Full) renew_bounds();
  }

  std::expected<TreeNode, std::string> run() {
    if (n_ == 0) return std::unexpected(std::string("Empty distance matrix"));
    if (n_ == 1) {
      TreeNode leaf = std::move(*nodes_[0]);
      nodes_[0].reset();
      return leaf;
    }
    std::uint64_t next_id = n_;
    for (std::size_t join = 0; n_ >= 3 && join < n_ - 2; ++join) {
      if (stop_.should_stop())
        return std::unexpected(std::string("Stopped before the tree was complete"));
      const std::optional<Best> pick = select();
      if (!pick) return std::unexpected(std::string("No pair found"));
      join_pair(pick->r, pick->c, next_id++);
      // Retired columns cost every scan that reads them; a pruned search that reads few
      // rows lets more of them pile up before the compaction, which reads everything.
      if (tri_.dead_count() * (scanned_most_ ? 32 : 4) > tri_.stored())
        compact(search_ != Search::Full);
    }
    if (tri_.live_count() != 2) {
      return std::unexpected("Expected 2 active nodes but found " +
                             std::to_string(tri_.live_count()));
    }
    std::size_t a = 0;
    while (a < tri_.stored() && !tri_.live(a)) ++a;
    std::size_t b = a + 1;
    while (b < tri_.stored() && !tri_.live(b)) ++b;
    if (b >= tri_.stored()) throw InternalError("neighbor-joining lost its last two active rows");
    // The root's half is not clamped: a negative, -0.0, infinite or NaN distance shows.
    const double half = tri_.at(b, a) * 0.5;
    return join_subtrees(nodes_, tri_.row_of(a), tri_.row_of(b), half, half, next_id);
  }

 private:
  // The lower bound of the distances of slot s to the columns of bin b.
  float& low(std::size_t s, std::size_t b) noexcept {
    return lows_[((s / kBoundLanes) * kBins + b) * kBoundLanes + s % kBoundLanes];
  }
  float* block_lows(std::size_t s) noexcept { return block_low_.data() + block_start_[s]; }

  // Both bounds from scratch, every stored slot live (at the start, and right after a
  // compaction): new references and bins from the sums of now, then the bounds of every
  // row.
  void renew_bounds() {
    prepare_renewal();
    for (std::size_t r = 1; r < tri_.stored(); ++r) bound_row(r);
    finish_renewal();
  }

  void prepare_renewal() {
    set_references();
    assign_bins();
    note_reference_ranges();
    std::fill(lows_.begin(), lows_.end(), kFloatInf);
  }

  void finish_renewal() {
    note_live_columns();
    bounds_valid_ = true;
  }

  // The bins split the sums in order at the smallest width that kBins bins can cover:
  // the bound of a bin is as loose as its width, and a row's bound is that of its
  // loosest bin.
  void assign_bins() {
    std::vector<std::size_t> order(tri_.stored());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tri_.sum(a) < tri_.sum(b); });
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

  // The margin that covers the rounding of the drift-corrected bounds: every term of a
  // bound is at most scale_ in magnitude (distances, w), or m * scale_ (a row sum of m
  // terms), and each rounding errs by at most 2^-53 of its result; the margin allows
  // 2^13 times that.
  double margin(double m_minus_2) const noexcept {
    const double largest_sum = static_cast<double>(tri_.live_count()) * scale_;
    const double w = std::max(scale_, largest_sum / m_minus_2);
    return std::ldexp(m_minus_2 * w * 8.0 + largest_sum, -40);
  }

  RowScan scan(std::size_t r, std::size_t begin, std::size_t len, double m_minus_2) {
    scanned_ += len;
    return scan_(tri_.row(r) + begin, tri_.sums() + begin, len, tri_.sum(r), m_minus_2);
  }

  // The first live column of row r in [begin, end) whose Q equals q (a stretch without
  // NaN holds one when q is its minimum and some column is live).
  std::optional<std::pair<std::size_t, double>> first_equal(std::size_t r, double q,
                                                            double m_minus_2, std::size_t begin,
                                                            std::size_t end) const {
    for (std::size_t c = begin; c < end; ++c) {
      if (!tri_.live(c)) continue;
      const double value = tri_.q_of(r, c, m_minus_2);
      if (value == q) return std::pair{c, value};
    }
    return std::nullopt;
  }

  std::optional<Best> select() {
    const double m = static_cast<double>(tri_.live_count());
    const double m_minus_2 = m - 2.0;
    const std::uint64_t candidates = tri_.live_count() * (tri_.live_count() - 1) / 2;
    scanned_ = 0;
    std::optional<Best> best;
    const bool try_pruned =
        search_ == Search::Pruned || (search_ == Search::Adaptive && full_left_ == 0);
    if (all_finite_ && try_pruned) {
      if (!bounds_valid_) compact(true);
      best = select_pruned(m_minus_2);
      // A NaN showed up after all: the bound is no longer sound.
      if (!best) all_finite_ = false;
      if (best && search_ == Search::Adaptive &&
          static_cast<double>(scanned_) > full_scan_share_ * static_cast<double>(candidates)) {
        full_left_ = full_scan_joins_;
      }
    } else if (full_left_ > 0) {
      --full_left_;
    }
    if (!best) {
      const Best full = select_full(m_minus_2);
      if (stats_ != nullptr) ++stats_->full_joins;
      if (full.found) best = full;
    }
    scanned_most_ = scanned_ * 4 > candidates;
    if (stats_ != nullptr) {
      stats_->q_candidates += candidates;
      stats_->q_evaluated += scanned_;
    }
    return best;
  }

  // The sequential rule over all live pairs, rows from the last to the first: `best` is
  // the first smallest Q of the rows behind, its column found once at the end, so rows
  // that only tie it cost no second pass. A row with a NaN ends the walk.
  Best select_full(double m_minus_2) {
    Best best;
    bool resolved = false;  // best.c is known
    std::size_t live_below = tri_.live_count();
    for (std::size_t r = tri_.stored(); r-- > 1;) {
      if (!tri_.live(r)) continue;
      if (--live_below == 0) break;  // no pair in this row or below
      const RowScan whole = scan(r, 0, r, m_minus_2);
      if (whole.has_nan) {
        // Value by value: the last live NaN, then the first smallest Q after it. A NaN
        // met only in retired columns leaves the row an ordinary one.
        std::optional<std::size_t> last_nan;
        Best after;
        scanned_ += r;
        for (std::size_t c = 0; c < r; ++c) {
          if (!tri_.live(c)) continue;
          const double q = tri_.q_of(r, c, m_minus_2);
          if (q != q) {
            last_nan = c;
            after = {};
          } else if (!after.found || q < after.q) {
            after = {true, q, r, c};
          }
        }
        // The row's candidates come before the rows behind, so they win ties.
        if (after.found && (!best.found || after.q <= best.q)) {
          best = after;
          resolved = true;
        }
        if (last_nan) {
          if (!best.found) return {true, std::numeric_limits<double>::quiet_NaN(), r, *last_nan};
          break;
        }
        continue;
      }
      if (!best.found || whole.q_min <= best.q) {
        best = {true, whole.q_min, r, 0};
        resolved = false;
      }
    }
    if (best.found && !resolved) {
      const auto hit = first_equal(best.r, best.q, m_minus_2, 0, best.r);
      if (!hit) throw InternalError("neighbor-joining lost the smallest Q of a row");
      best.c = hit->first;
      best.q = hit->second;
    }
    return best;
  }

  // The same pair as select_full when every distance and sum is finite; nothing if a NaN
  // Q turned up after all.
  std::optional<Best> select_pruned(double m_minus_2) {
    const double margin = this->margin(m_minus_2);
    // Retired and padding slots have S = -inf, so their bound is +inf, as is that of
    // slot 0, which has no columns.
    const std::size_t first = bounds_fn_(lows_.data(), tri_.sums(), bin_drift_, kBins,
                                         groups_of(tri_.stored()), m_minus_2, bound_.data());
    if (first == 0) return std::nullopt;

    // Rows are visited out of order, so ties compare positions in visiting order: a Q
    // equal to the best wins only in a row before the best's row (within a row, blocks
    // are scanned left to right). Elsewhere only a strictly smaller bound can hide a
    // winner, which keeps matrices full of ties fast.
    Best best;
    const auto may_win = [&](double bound, std::size_t r) {
      return !best.found || (!(bound > best.q) && (bound != best.q || r < best.r));
    };
    bool nan_seen = false;
    // Within the row, the blocks whose bound may win; they lie a row apart in memory, so
    // all of them are fetched before any is scanned.
    const auto visit = [&](std::size_t r) {
      const double s_r = tri_.sum(r);
      float* lows = block_lows(r);
      const double limit = best.found ? best.q + margin : kInf;
      const std::size_t passing =
          filter_(lows, drift_.data(), blocks_of(r), s_r, m_minus_2, limit, passing_.data());
      const double* distances = tri_.row(r);
      for (std::size_t p = 0; p < passing; ++p) {
        const double* block = distances + passing_[p] * kBlock;
        for (std::size_t line = 0; line < kBlock; line += 8) __builtin_prefetch(block + line);
      }
      for (std::size_t p = 0; p < passing; ++p) {
        const std::size_t b = passing_[p];
        // The best may have improved since the block was collected.
        if (best.found &&
            (((static_cast<double>(lows[b]) - drift_[b]) * m_minus_2) - s_r) - margin > best.q) {
          continue;
        }
        const std::size_t begin = b * kBlock;
        const std::size_t end = std::min(r, begin + kBlock);
        const RowScan block = scan(r, begin, end - begin, m_minus_2);
        if (block.has_nan) {
          nan_seen = true;
          return;
        }
        // Retired columns may have left the block's bound low; it is exact again.
        double least = kInf;
        for (std::size_t c = begin; c < end; ++c) {
          if (tri_.live(c)) least = std::min(least, distances[c] - w_ref_[c]);
        }
        lows[b] = float_below(least);
        if (!may_win(block.q_min, r)) continue;
        if (auto hit = first_equal(r, block.q_min, m_minus_2, begin, end)) {
          const auto [c, q] = *hit;
          if (!best.found || q < best.q || r < best.r) best = {true, q, r, c};
        }
      }
    };
    visit(first);
    // The rows whose bound less the margin does not exceed the best, gathered without a
    // branch; the first row and, where every bound passes, retired rows drop out below.
    const double limit = best.found ? best.q + margin : kInf;
    candidates_.resize(tri_.stored());
    std::size_t count = 0;
    for (std::size_t r = 1; r < tri_.stored(); ++r) {
      candidates_[count] = r;
      count += !(bound_[r] > limit) ? 1 : 0;
    }
    candidates_.resize(count);
    // The rows of the smallest bounds first, so the best tightens early and later rows
    // drop out; the rest stay in memory order.
    const auto lower = [&](std::size_t a, std::size_t b) {
      return bound_[a] < bound_[b] || (bound_[a] == bound_[b] && a < b);
    };
    const auto head = candidates_.begin() +
                      static_cast<std::ptrdiff_t>(std::min<std::size_t>(candidates_.size(), 8));
    std::partial_sort(candidates_.begin(), head, candidates_.end(), lower);
    for (std::size_t r : candidates_) {
      if (nan_seen) break;
      if (r != first && tri_.live(r) && may_win(bound_[r] - margin, r)) visit(r);
    }
    if (nan_seen || !best.found) return std::nullopt;
    return best;
  }

  // What the update carries from row to row.
  struct UpdatePass {
    double d_ij;
    double s_i;            // the new node's sum, accumulated in row order
    double new_w;          // the new node's reference w
    double inv_next;       // 1 / (m - 2) of the next join
    float* own_blocks;     // the new node's block bounds
    std::size_t own_row;   // r
    std::size_t r_block;   // the block of column r
    std::uint8_t new_bin;  // the bin of column r
    bool finite;
  };

  // Row s of the update: d_ik and d_jk are its distances to the joined slots r and c,
  // and the new node's distance replaces d_ik. kBelowNew: s > r, so the pair of s and
  // the new node lies in row s, column r; otherwise in row r, column s.
  template <bool kBounds, bool kBelowNew>
  void update_row(UpdatePass& pass, std::size_t s, double& d_ik_ref, double d_jk) {
    const double d_ik = d_ik_ref;
    const double d_uk = ((d_ik + d_jk) - pass.d_ij) * 0.5;
    pass.s_i = (pass.s_i - d_ik) + d_uk;
    const double s_k = ((tri_.sum(s) - d_ik) - d_jk) + d_uk;
    tri_.sum(s) = s_k;
    d_ik_ref = d_uk;
    if constexpr (kBounds) {
      if constexpr (kBelowNew) {
        const float joint = float_below(d_uk - pass.new_w);
        float& bin_low = low(s, pass.new_bin);
        bin_low = std::min(bin_low, joint);
        float& block_low = block_lows(s)[pass.r_block];
        block_low = std::min(block_low, joint);
      } else {
        const float joint = float_below(d_uk - w_ref_[s]);
        float& bin_low = low(pass.own_row, bin_of_[s]);
        bin_low = std::min(bin_low, joint);
        float& block_low = pass.own_blocks[s / kBlock];
        block_low = std::min(block_low, joint);
      }
      note_column(s, s_k, pass.inv_next);
    }
    scale_ = std::max(scale_, std::fabs(d_uk));
    pass.finite = pass.finite && std::isfinite(d_uk) && std::isfinite(s_k);
  }

  // Every live row but r and c, in increasing order, as the sequential update visits
  // them: S_i accumulates in that order. Below c both distances lie in rows r and c;
  // between c and r, d_jk lies down column c; beyond r, both lie down columns r and c,
  // a row apart, and are fetched ahead.
  template <bool kBounds>
  void update_rows(UpdatePass& pass, std::size_t r, std::size_t c) {
    double* const row_r = tri_.row(r);
    const double* const row_c = c == 0 ? nullptr : tri_.row(c);
    for (std::size_t s = 0; s < c; ++s) {
      if (tri_.live(s)) update_row<kBounds, false>(pass, s, row_r[s], row_c[s]);
    }
    double* const t = tri_.data();
    std::size_t offset = triangle(c + 1);  // where row s starts
    for (std::size_t s = c + 1; s < r; offset += s, ++s) {
      if (s + kAhead < tri_.stored()) __builtin_prefetch(t + triangle(s + kAhead) + c);
      if (tri_.live(s)) update_row<kBounds, false>(pass, s, row_r[s], t[offset + c]);
    }
    offset = triangle(r + 1);
    for (std::size_t s = r + 1; s < tri_.stored(); offset += s, ++s) {
      const std::size_t ahead = s + kAhead;
      if (ahead < tri_.stored()) {
        double* const ahead_row = t + triangle(ahead);
        __builtin_prefetch(ahead_row + r, 1);
        __builtin_prefetch(ahead_row + c);
        if constexpr (kBounds) __builtin_prefetch(block_lows(ahead) + pass.r_block, 1);
      }
      if (tri_.live(s)) update_row<kBounds, true>(pass, s, t[offset + r], t[offset + c]);
    }
  }

  // Joins slot r (row i) and slot c (row j < i): the new node takes slot r.
  void join_pair(std::size_t r, std::size_t c, std::uint64_t id) {
    const double m = static_cast<double>(tri_.live_count());
    const double d_ij = tri_.at(r, c);
    const JoinLengths lengths = join_lengths(d_ij, tri_.sum(r), tri_.sum(c), m);
    const std::size_t i = tri_.row_of(r);
    TreeNode joined = join_subtrees(nodes_, i, tri_.row_of(c), lengths.first, lengths.second, id);
    nodes_[i] = std::move(joined);

    // The bounds follow the new distances: column r of the rows below goes to the new
    // node's bin and block, row r is bounded afresh. The bin and the reference w are
    // taken from an estimate of the new sum, since the sum itself is known only after
    // the loop; any choice keeps the bounds exact.
    const bool keep_bounds = bounds_valid_;
    std::uint8_t new_bin = bin_of_[r];
    double new_w = 0.0;
    float* own_blocks = block_lows(r);
    if (keep_bounds) {
      const double estimate = ((tri_.sum(r) + tri_.sum(c)) - m * d_ij) * 0.5;
      // Offset by the typical drift, so that the new column drifts with the old ones
      // and does not loosen the bound of its block.
      new_w = m > 3.0 ? estimate / (m - 3.0) - total_rise_ / m : 0.0;
      new_bin = bin_for(new_w);
      bin_of_[r] = new_bin;
      for (std::size_t b = 0; b < kBins; ++b) low(r, b) = kFloatInf;
      std::fill(own_blocks, own_blocks + blocks_of(r), kFloatInf);
      forget_columns();
      scale_ = std::max(scale_, std::fabs(new_w));
    }
    // 1 / (m - 2) for the next join; after the last join nothing reads the drifts.
    const double inv_next = m > 3.0 ? 1.0 / (m - 3.0) : 0.0;
    UpdatePass pass{d_ij, tri_.sum(r) - d_ij, new_w,   inv_next,   own_blocks,
                    r,    r / kBlock,         new_bin, all_finite_};
    if (keep_bounds) {
      update_rows<true>(pass, r, c);
    } else {
      update_rows<false>(pass, r, c);
    }
    const double s_i = pass.s_i;
    const bool finite = pass.finite;
    tri_.sum(r) = s_i;
    w_ref_[r] = new_w;
    all_finite_ = finite && std::isfinite(s_i);
    if (keep_bounds) note_column(r, s_i, inv_next);
    // Bounds built from values that are not finite are not sound; a compaction that
    // finds the active part finite again renews them.
    bounds_valid_ = keep_bounds && all_finite_;

    tri_.retire(c);
  }

  // Moves the live rows and columns down in place. The bounds depend on positions: with
  // renew (and finite values) they are built afresh as the rows move, otherwise they are
  // dropped until a pruned search needs them.
  void compact(bool renew) {
    // Values that were not finite may all have retired with their rows.
    const bool check_finite = !all_finite_;
    bounds_valid_ = false;
    const bool fused = renew && all_finite_;
    // The references and bins come from the moved sums, before the rows move.
    bool finite;
    if (fused) {
      finite = tri_.compact(
          check_finite, [&] { prepare_renewal(); }, [&](std::size_t to) { bound_row(to); });
    } else {
      finite = tri_.compact(
          check_finite, [] {}, [](std::size_t) {});
    }
    all_finite_ = finite;
    if (fused) {
      finish_renewal();
    } else if (renew && all_finite_) {
      renew_bounds();
    }
  }

  std::size_t n_;
  RowScanFn scan_;
  RowBoundsFn bounds_fn_;
  BlockFilterFn filter_;
  Search search_;
  double full_scan_share_;
  std::size_t full_scan_joins_;
  CompactStats* stats_;
  StopToken stop_;
  PackedTriangle tri_;
  // Bins: rows bounded by the sums of their columns' bins.
  std::vector<std::uint8_t> bin_of_;  // by slot: the bin of its column
  std::vector<float> lows_;           // by group, bin and lane: see low()
  std::vector<double> bound_;         // by slot: the row's lower bound on Q, this join
  double ref_min_[kBins];             // by bin: the range of its columns' reference w
  double ref_max_[kBins];
  double bin_drift_[kBins];  // by bin: the rise of w, this join
  // Blocks: per row, the least d_rc - w_ref_c of each block of kBlock columns (bound_row).
  std::vector<std::size_t> block_start_;  // by slot: where its blocks start in block_low_
  std::vector<float> block_low_;          // by slot and block: least d_rc - w_ref_c
  std::vector<double> w_ref_;             // by slot: the reference w of its column
  std::vector<double> drift_;             // by block of columns: the rise of w, this join
  double scale_ = 0.0;                    // the largest |d| and |w_ref| ever held
  double total_rise_ = 0.0;               // the rise of w summed over the live columns
  std::vector<std::uint32_t> passing_;    // blocks of the row being visited left to scan
  std::vector<std::size_t> candidates_;   // rows the pruned search may still have to scan
  NodeSlots nodes_;                       // by matrix row
  std::size_t full_left_ = 0;  // joins left to the full scan before the bounds are tried again
  std::uint64_t scanned_ = 0;  // Q values evaluated for the current join
  bool scanned_most_ = false;  // the last join evaluated more than a quarter of its pairs
  bool all_finite_ = true;
  bool bounds_valid_ = false;
};

}  // namespace

std::expected<TreeNode, std::string> neighbor_joining_compact(DistMat distances,
                                                              const CompactOptions& options,
                                                              StopToken stop) {
  CompactJoin engine(distances, options, stop);
  return engine.run();
}

}  // namespace kavo::nj

namespace kavo {

// The library's neighbor-joining is the compact engine with its default options: the
// instruction set of this process and the adaptive search.
std::expected<TreeNode, std::string> DistMat::neighbor_joining(StopToken stop) && {
  return nj::neighbor_joining_compact(std::move(*this), nj::CompactOptions{}, stop);
}

}  // namespace kavo
