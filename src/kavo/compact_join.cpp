// The fast neighbor-joining engine, which DistMat::neighbor_joining runs.
//
// The sequential method (kavo_state.cpp) defines every bit of the result; this engine
// reproduces it while reading far less memory:
//
// * Slots. The active rows live in a packed lower triangle, slot order = row order, so
//   scanning the slots row by row is the sequential visiting order. A retired row is
//   marked dead and its column in the rows below is overwritten with +inf (its row sum
//   with +0.0), so the vector scan can run over it: such a Q is +inf or, when the row's
//   own sum is +inf, NaN, and both cases send the row through the exact scalar paths,
//   which skip dead columns. Once enough slots are dead (1/32 of them for the full scan,
//   1/4 for the pruned search, which seldom reads them), the live rows and columns are
//   moved down in place, so the scan reads the active part only.
// * Pruning. Every rounded operation of Q = ((d * (m - 2)) - S_r) - S_c is monotone,
//   so with d_min a lower bound of a set of distances of row r and S_max the largest
//   sum among their columns, ((d_min * (m - 2)) - S_r) - S_max bounds each of their Q
//   values from below, exactly. The search bounds whole rows, then blocks of 16 columns,
//   and skips any whose bound exceeds the best Q found so far: they hold neither a
//   smaller Q nor a tie. It starts at the row of the smallest row bound. The bounds need
//   finite distances and sums (no NaN can appear then); once anything is not finite the
//   engine scans every row in order. On a matrix of uniform random distances the search
//   evaluates a few percent of the Q values; the rest of its time goes to fetching the
//   scattered blocks it does read and to the update.
// * Ties. Among equal Q values the first in visiting order wins: scanning in order, a
//   row replaces the best only with a smaller Q; the pruned search starts at the row of
//   the smallest bound, so it also compares slot positions.
#include "kavo/compact_join.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "kavo/join_steps.hpp"

namespace kavo::nj {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr std::size_t triangle(std::size_t row) noexcept {
  return row * (row - 1) / 2;
}

// Columns per block of the pruned search's second bound.
constexpr std::size_t kBlock = 16;
// Rows ahead that the update prefetches.
constexpr std::size_t kAhead = 16;
constexpr std::size_t blocks_of(std::size_t row) noexcept {
  return (row + kBlock - 1) / kBlock;
}

struct Best {
  bool found = false;
  double q = 0.0;
  std::size_t r = 0;  // slot of the larger row
  std::size_t c = 0;  // slot of the smaller row
};

class CompactJoin {
 public:
  CompactJoin(DistMat& distances, const CompactOptions& options)
      : n_(distances.size()),
        scan_(row_scan_for(options.isa)),
        prune_(options.prune),
        stats_(options.stats),
        t_(std::move(distances.condensed)),
        live_(n_, 1),
        row_of_(n_),
        sums_(n_, 0.0),
        d_min_(n_, kInf),
        bound_(n_, kInf),
        block_start_(n_ + 1, 0),
        block_max_(blocks_of(n_), 0.0),
        filter_(block_filter_for(options.isa)),
        passing_(blocks_of(n_), 0),
        nodes_(make_leaves(distances.names)),
        stored_(n_),
        live_count_(n_) {
    if (t_.size() != (n_ < 2 ? 0 : n_ * (n_ - 1) / 2)) {
      throw InternalError("distance matrix size does not match its names");
    }
    for (std::size_t r = 0; r < n_; ++r) {
      row_of_[r] = r;
      block_start_[r + 1] = block_start_[r] + blocks_of(r);
    }
    block_min_.assign(block_start_[n_], kInf);
    initial_sums();
    for (std::size_t r = 1; r < n_; ++r) refresh_block_mins(r);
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
      const std::optional<Best> pick = select();
      if (!pick) return std::unexpected(std::string("No pair found"));
      join_pair(pick->r, pick->c, next_id++);
      // The pruned search skips dead rows and rarely reads dead columns, so it lets more
      // of them pile up; the full scan reads them all.
      if (dead_count_ * (prune_ && all_finite_ ? 4 : 32) > stored_) compact();
    }
    if (live_count_ != 2) {
      return std::unexpected("Expected 2 active nodes but found " + std::to_string(live_count_));
    }
    std::size_t a = 0;
    while (a < stored_ && !live_[a]) ++a;
    std::size_t b = a + 1;
    while (b < stored_ && !live_[b]) ++b;
    if (b >= stored_) throw InternalError("neighbor-joining lost its last two active rows");
    // The root's half is not clamped: a negative, -0.0, infinite or NaN distance shows.
    const double half = at(b, a) * 0.5;
    return join_subtrees(nodes_, row_of_[a], row_of_[b], half, half, next_id);
  }

 private:
  double* row(std::size_t slot) noexcept { return t_.data() + triangle(slot); }
  // The distance of two different slots.
  double& at(std::size_t a, std::size_t b) noexcept {
    return a > b ? t_[triangle(a) + b] : t_[triangle(b) + a];
  }

  // S_r adds get(r, k) for k = 0 .. n - 1 in order, +0.0 at k = r. Walking the rows in
  // order gives every sum its terms in that order: row R first completes S_R's terms
  // below R, then adds term R to every S_c with c < R.
  void initial_sums() {
    all_finite_ = true;
    for (std::size_t r = 0; r < n_; ++r) {
      const double* distances = r == 0 ? nullptr : row(r);
      double sum = -0.0;
      double d_min = kInf;
      for (std::size_t c = 0; c < r; ++c) {
        const double d = distances[c];
        sum += d;
        sums_[c] += d;
        d_min = std::min(d_min, d);
        all_finite_ = all_finite_ && std::isfinite(d);
      }
      sums_[r] = sum + 0.0;
      d_min_[r] = d_min;
    }
    for (double s : sums_) all_finite_ = all_finite_ && std::isfinite(s);
  }

  // Exact minima of every block of row r; dead columns hold +inf and change nothing.
  void refresh_block_mins(std::size_t r) {
    const double* distances = row(r);
    double* mins = block_min_.data() + block_start_[r];
    double row_min = kInf;
    for (std::size_t b = 0; b < blocks_of(r); ++b) {
      double block_min = kInf;
      for (std::size_t c = b * kBlock; c < std::min(r, (b + 1) * kBlock); ++c) {
        block_min = std::min(block_min, distances[c]);
      }
      mins[b] = block_min;
      row_min = std::min(row_min, block_min);
    }
    d_min_[r] = row_min;
  }

  double q_of(std::size_t r, std::size_t c, double m_minus_2) const noexcept {
    return ((t_[triangle(r) + c] * m_minus_2) - sums_[r]) - sums_[c];
  }

  RowScan scan_row(std::size_t r, double m_minus_2) {
    if (stats_ != nullptr) stats_->q_evaluated += r;
    return scan_(row(r), sums_.data(), r, sums_[r], m_minus_2);
  }

  // The first live column of row r in [begin, end) whose Q equals q.
  std::optional<std::pair<std::size_t, double>> first_equal(std::size_t r, double q,
                                                            double m_minus_2, std::size_t begin = 0,
                                                            std::size_t end = SIZE_MAX) const {
    for (std::size_t c = begin; c < std::min(r, end); ++c) {
      if (!live_[c]) continue;
      const double value = q_of(r, c, m_minus_2);
      if (value == q) return std::pair{c, value};
    }
    return std::nullopt;
  }

  std::optional<Best> select() {
    const double m = static_cast<double>(live_count_);
    const double m_minus_2 = m + (-2.0);
    if (stats_ != nullptr) stats_->q_candidates += live_count_ * (live_count_ - 1) / 2;
    if (prune_ && all_finite_) {
      if (std::optional<Best> best = select_pruned(m_minus_2)) return best;
      // A NaN showed up after all: the bound is no longer sound, scan everything.
      all_finite_ = false;
    }
    Best best = select_in_order(m_minus_2);
    if (!best.found) return std::nullopt;
    return best;
  }

  // The sequential rule over the slots in visiting order.
  Best select_in_order(double m_minus_2) {
    Best best;
    for (std::size_t r = 1; r < stored_; ++r) {
      if (!live_[r]) continue;
      const RowScan scan = scan_row(r, m_minus_2);
      if (scan.has_nan) {
        // Candidate by candidate: replace unless best <= q, so a NaN is taken and given
        // up to the next candidate.
        for (std::size_t c = 0; c < r; ++c) {
          if (!live_[c]) continue;
          const double q = q_of(r, c, m_minus_2);
          if (!best.found || !(best.q <= q)) best = {true, q, r, c};
        }
        continue;
      }
      // Without NaN in the row, the row changes the best only if it is empty, NaN or
      // greater than the row's minimum, and then to the row's first minimum.
      if (!best.found || std::isnan(best.q) || scan.q_min < best.q) {
        if (auto hit = first_equal(r, scan.q_min, m_minus_2)) {
          best = {true, hit->second, r, hit->first};
        }
      }
    }
    return best;
  }

  // The same pair as select_in_order when every distance and sum is finite; nothing if
  // a NaN Q turned up (then the caller scans in order).
  std::optional<Best> select_pruned(double m_minus_2) {
    double column_max = -kInf;
    std::size_t first = 0;
    for (std::size_t r = 0; r < stored_; ++r) {
      if (!live_[r]) continue;
      if (r > 0) {
        bound_[r] = ((d_min_[r] * m_minus_2) - sums_[r]) - column_max;
        if (first == 0 || bound_[r] < bound_[first]) first = r;
      }
      column_max = std::max(column_max, sums_[r]);
    }
    if (first == 0) return std::nullopt;

    // The largest row sum of each block of columns bounds the S_c of the block.
    for (std::size_t b = 0; b < blocks_of(stored_); ++b) {
      double largest = -kInf;
      for (std::size_t c = b * kBlock; c < std::min(stored_, (b + 1) * kBlock); ++c) {
        largest = std::max(largest, sums_[c]);
      }
      block_max_[b] = largest;
    }

    // Rows are visited out of order, so ties compare positions in visiting order: a Q
    // equal to the best wins only in a row before the best's row. Elsewhere only a
    // strictly smaller bound can hide a winner, which keeps matrices full of ties fast.
    Best best;
    const auto may_win = [&](double bound, std::size_t r) {
      return !best.found || (!(bound > best.q) && (bound != best.q || r < best.r));
    };
    const auto offer = [&](std::size_t r, std::size_t c, double q) {
      if (!best.found || q < best.q ||
          (q == best.q && (r < best.r || (r == best.r && c < best.c)))) {
        best = {true, q, r, c};
      }
    };
    // Within the row, blocks whose own bound exceeds the best are skipped too.
    const auto visit = [&](std::size_t r) {
      double* mins = block_min_.data() + block_start_[r];
      const double s_r = sums_[r];
      // Collect the blocks that may hold the best and fetch them all before scanning:
      // they lie a row apart in memory, so waiting for one at a time would dominate.
      double row_min = kInf;
      // The filter passes bounds <= its threshold; one step below the best makes that
      // "< best" where ties cannot win.
      const double threshold = !best.found  ? kInf
                               : r < best.r ? best.q
                                            : std::nextafter(best.q, -kInf);
      const std::size_t passing = filter_(mins, block_max_.data(), blocks_of(r), s_r, m_minus_2,
                                          threshold, passing_.data(), &row_min);
      const double* distances = row(r);
      for (std::size_t p = 0; p < passing; ++p) {
        const double* block = distances + passing_[p] * kBlock;
        for (std::size_t line = 0; line < kBlock; line += 8) __builtin_prefetch(block + line);
      }
      for (std::size_t p = 0; p < passing; ++p) {
        const std::size_t b = passing_[p];
        // The best may have improved since the block was collected.
        if (!may_win(((mins[b] * m_minus_2) - s_r) - block_max_[b], r)) continue;
        const std::size_t begin = b * kBlock;
        const std::size_t len = std::min(r - begin, kBlock);
        if (stats_ != nullptr) stats_->q_evaluated += len;
        const RowScan scan = scan_(distances + begin, sums_.data() + begin, len, s_r, m_minus_2);
        mins[b] = scan.d_min;  // exact now; row_min already holds the older, lower bound
        if (scan.has_nan) return false;
        if (may_win(scan.q_min, r)) {
          if (auto hit = first_equal(r, scan.q_min, m_minus_2, begin, begin + len)) {
            offer(r, hit->first, hit->second);
          }
        }
      }
      d_min_[r] = row_min;
      return true;
    };
    if (!visit(first)) return std::nullopt;
    for (std::size_t r = 1; r < stored_; ++r) {
      if (!live_[r] || r == first) continue;
      if (!may_win(bound_[r], r)) continue;
      if (!visit(r)) return std::nullopt;
    }
    if (!best.found) return std::nullopt;
    return best;
  }

  // Joins slot r (row i) and slot c (row j < i): the new node takes slot r.
  void join_pair(std::size_t r, std::size_t c, std::uint64_t id) {
    const double m = static_cast<double>(live_count_);
    const double d_ij = at(r, c);
    const JoinLengths lengths = join_lengths(d_ij, sums_[r], sums_[c], m);
    const std::size_t i = row_of_[r];
    TreeNode joined = join_subtrees(nodes_, i, row_of_[c], lengths.first, lengths.second, id);
    nodes_[i] = std::move(joined);

    // The other rows in increasing order, as the sequential update visits them: S_i
    // accumulates in that order.
    bool finite = all_finite_;
    double s_i = sums_[r] - d_ij;
    for (std::size_t s = 0; s < stored_; ++s) {
      if (!live_[s] || s == r || s == c) continue;
      // Columns r and c of the rows below are a stride apart; fetch them ahead.
      const std::size_t ahead = s + kAhead;
      if (ahead < stored_) {
        if (ahead > r) __builtin_prefetch(t_.data() + triangle(ahead) + r, 1);
        if (ahead > c) __builtin_prefetch(t_.data() + triangle(ahead) + c, 1);
      }
      double& d_ik_ref = at(r, s);
      const double d_ik = d_ik_ref;
      double& d_jk_ref = at(c, s);
      const double d_jk = d_jk_ref;
      // Row c retires: +inf in its column keeps it out of the vector minimum.
      if (s > c) d_jk_ref = kInf;
      const double d_uk = ((d_ik + d_jk) - d_ij) * 0.5;
      s_i = (s_i - d_ik) + d_uk;
      const double s_k = ((sums_[s] - d_ik) - d_jk) + d_uk;
      sums_[s] = s_k;
      d_ik_ref = d_uk;
      if (s > r) {
        d_min_[s] = std::min(d_min_[s], d_uk);
        double& block_min = block_min_[block_start_[s] + r / kBlock];
        block_min = std::min(block_min, d_uk);
      }
      finite = finite && std::isfinite(d_uk) && std::isfinite(s_k);
    }
    sums_[r] = s_i;
    all_finite_ = finite && std::isfinite(s_i);

    at(r, c) = kInf;
    live_[c] = 0;
    sums_[c] = 0.0;
    --live_count_;
    ++dead_count_;
    refresh_block_mins(r);
  }

  // Moves the live rows and columns down in place. Every entry moves to a position no
  // later than its own, and entries are moved in increasing position order, so no entry
  // is overwritten before it is read.
  void compact() {
    std::vector<std::size_t> live_slots;
    live_slots.reserve(live_count_);
    for (std::size_t s = 0; s < stored_; ++s) {
      if (live_[s]) live_slots.push_back(s);
    }
    for (std::size_t to = 0; to < live_slots.size(); ++to) {
      const std::size_t from = live_slots[to];
      const double* source = to == 0 ? nullptr : row(from);
      double* target = to == 0 ? nullptr : row(to);
      for (std::size_t k = 0; k < to; ++k) target[k] = source[live_slots[k]];
      sums_[to] = sums_[from];
      row_of_[to] = row_of_[from];
      live_[to] = 1;
      if (to > 0) refresh_block_mins(to);
    }
    stored_ = live_slots.size();
    dead_count_ = 0;
  }

  std::size_t n_;
  RowScanFn scan_;
  bool prune_;
  CompactStats* stats_;
  CondensedMatrix t_;                     // packed lower triangle of stored_ slots
  std::vector<std::uint8_t> live_;        // by slot
  std::vector<std::size_t> row_of_;       // by slot: the matrix row it holds
  std::vector<double> sums_;              // by slot: the row sums S; +0.0 once dead
  std::vector<double> d_min_;             // by slot: a lower bound of the row's distances
  std::vector<double> bound_;             // by slot: the row's lower bound on Q, this join
  std::vector<std::size_t> block_start_;  // by slot: where its blocks start in block_min_
  std::vector<double> block_min_;         // by slot and block: a lower bound of its distances
  std::vector<double> block_max_;         // by block of columns: the largest row sum, this join
  BlockFilterFn filter_;
  std::vector<std::uint32_t> passing_;  // blocks of the row being visited left to scan
  NodeSlots nodes_;                     // by matrix row
  std::size_t stored_;
  std::size_t live_count_;
  std::size_t dead_count_ = 0;
  bool all_finite_ = true;
};

}  // namespace

std::expected<TreeNode, std::string> neighbor_joining_compact(DistMat distances,
                                                              const CompactOptions& options) {
  CompactJoin engine(distances, options);
  return engine.run();
}

}  // namespace kavo::nj

namespace kavo {

// The library's neighbor-joining is the compact engine with its default options: the
// best scan form of this CPU, with pruning.
std::expected<TreeNode, std::string> DistMat::neighbor_joining() && {
  return nj::neighbor_joining_compact(std::move(*this), nj::CompactOptions{});
}

}  // namespace kavo
