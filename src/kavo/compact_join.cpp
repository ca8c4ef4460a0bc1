// The fast neighbor-joining engine, which DistMat::neighbor_joining runs: the same joins
// as the sequential method, bit for bit. How it is built and why it is exact: the
// neighbor-joining engine in docs/architecture.md.
#include "kavo/compact_join.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "kavo/cost_switch.hpp"
#include "kavo/join_steps.hpp"
#include "kavo/packed_triangle.hpp"
#include "kavo/pair_search.hpp"
#include "kavo/q_bounds.hpp"

namespace kavo::nj {

namespace {

// Joins with at least this many candidate pairs time the full scan.
constexpr std::uint64_t kWeighedCandidates = 1 << 16;
// Rows ahead that the update prefetches.
constexpr std::size_t kAhead = 16;

class CompactJoin {
 public:
  CompactJoin(DistMat& distances, const CompactOptions& options, StopToken stop)
      : n_(distances.size()),
        search_(options.search),
        switch_(options.full_scan_share, options.full_scan_joins),
        stats_(options.stats),
        poll_(stop),
        tri_(std::move(distances.condensed), n_, groups_of(n_) * kBoundLanes),
        bounds_(tri_, n_),
        kernels_(options.isa, n_, poll_),
        nodes_(make_leaves(distances.names)) {
    if (options.isa == Isa::Scalar || !isa_supported(options.isa)) full_seconds_per_q_ = 1.5e-9;
    const PackedTriangle::Survey survey = tri_.initial_sums(poll_);
    all_finite_ = survey.finite;
    bounds_.see(survey.largest);
    if (!poll_.stopped()) tri_.find_twins(poll_);
    if (all_finite_ && search_ != Search::Full && !poll_.stopped()) bounds_.renew(poll_);
  }

  std::expected<TreeNode, std::string> run() {
    if (auto tree = tree_without_joins(nodes_)) return std::move(*tree);
    const auto stopped = [] {
      return std::unexpected(std::string("Stopped before the tree was complete"));
    };
    if (poll_.stopped()) return stopped();  // during the construction
    std::uint64_t next_id = n_;
    for (std::size_t join = 0; n_ >= 3 && join < n_ - 2; ++join) {
      if (poll_.poll()) return stopped();
      const std::optional<Best> pick = select();
      if (poll_.stopped()) return stopped();
      if (!pick) return std::unexpected(std::string("No pair found"));
      join_pair(pick->r, pick->c, next_id++);
      // Retired columns cost every scan that reads them; a pruned search that reads few
      // rows lets more of them pile up before the compaction, which reads everything.
      if (tri_.dead_count() * (scanned_most_ ? 32 : 4) > tri_.stored()) {
        compact(search_ != Search::Full);
        if (poll_.stopped()) return stopped();
      }
    }
    auto tree = join_last_two(
        nodes_, tri_.live_count(), tri_.stored(), [&](std::size_t s) { return tri_.live(s); },
        [&](std::size_t a, std::size_t b) { return tri_.at(b, a); },
        [&](std::size_t s) { return tri_.row_of(s); }, next_id);
    tri_.release_storage(poll_);
    return tree;
  }

 private:
  std::optional<Best> select() {
    const double m = static_cast<double>(tri_.live_count());
    const double m_minus_2 = m - 2.0;
    const std::uint64_t candidates = tri_.live_count() * (tri_.live_count() - 1) / 2;
    const bool large = candidates >= kWeighedCandidates;
    kernels_.scanned = 0;
    std::optional<Best> best;
    // The switch counts the full scan's run down whether or not the values let the
    // pruned search run.
    const bool try_pruned =
        search_ == Search::Pruned || (search_ == Search::Adaptive && switch_.pruned_turn());
    if (all_finite_ && try_pruned) {
      if (!bounds_.valid()) compact(true);
      if (poll_.stopped()) return std::nullopt;
      const bool weigh = search_ == Search::Adaptive;
      // Only a join that may hand over reads the thread's own time (see seconds).
      const bool exact = large && switch_.deciding();
      const double start = weigh ? seconds(exact) : 0.0;
      best = select_pruned(tri_, bounds_, kernels_, m_minus_2);
      // A NaN showed up after all: the bound is no longer sound.
      if (!best) all_finite_ = false;
      if (best && weigh) {
        switch_.weigh(seconds(exact) - start,
                      full_seconds_per_q_ * static_cast<double>(candidates));
      }
    }
    if (!best) {
      // Joins with few rows cost mostly their fixed steps, which say little of a scan;
      // and where the values keep the pruned search out, nothing weighs the scan.
      const bool timed = large && search_ == Search::Adaptive && all_finite_;
      const double start = timed ? seconds(true) : 0.0;
      const Best full =
          select_full(tri_, kernels_, m_minus_2, all_finite_ && search_ != Search::Full);
      if (timed) full_seconds_per_q_ = (seconds(true) - start) / static_cast<double>(candidates);
      if (stats_ != nullptr) ++stats_->full_joins;
      if (full.found) best = full;
    }
    scanned_most_ = kernels_.scanned * 4 > candidates;
    if (stats_ != nullptr) {
      stats_->q_candidates += candidates;
      stats_->q_evaluated += kernels_.scanned;
    }
    return best;
  }

  // The time of a search, for the switch. With thread_time, the CPU time of this thread:
  // a shared machine that takes the core away, or a page fault, does not make a search
  // look slow. Reading it is a system call of some 0.35 us, as long as a full scan of a
  // thousand pairs, twice per timed join, which came to 2 % of tree-like n = 2000; the
  // monotonic clock takes tens of nanoseconds. So the pruned joins read the monotonic
  // clock, and only a join that decides a hand-over (CostSwitch::deciding: the one
  // before it looked slow) reads the thread's time, where it has some 2^16 pairs or
  // more: a join that only looked slow because the core was taken away is then followed
  // by an exact one, which a fast search passes. Smaller joins, some tens of
  // microseconds each, keep the monotonic clock, which a lost core rarely spoils there.
  static double seconds(bool thread_time) noexcept {
    timespec now{};
    clock_gettime(thread_time ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

  // What the update carries from row to row.
  struct UpdatePass {
    double d_ij;
    double s_i;  // the new node's sum, accumulated in row order
    QBounds::Join bounds;
    // The largest |d_uk|, for the bounds' margin. Kept here, not in the bounds: a member
    // that every row updates is stored and loaded again each row, since the distance
    // stores might alias it, a chain through memory that held back the whole update.
    double largest;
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
    if constexpr (kBounds) bounds_.update_row<kBelowNew>(pass.bounds, s, d_uk, s_k);
    pass.largest = std::max(pass.largest, std::fabs(d_uk));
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
        if constexpr (kBounds) {
          if (bounds_.keeps(pass.bounds, ahead)) {
            __builtin_prefetch(bounds_.block_lows(ahead) + pass.bounds.block, 1);
          }
        }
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
    // The rows whose twin is r or c: they keep more columns once it leaves.
    const std::size_t after_r = tri_.next_twin(r);
    const std::size_t after_c = tri_.next_twin(c);
    TreeNode joined = join_subtrees(nodes_, i, tri_.row_of(c), lengths.first, lengths.second, id);
    nodes_[i] = std::move(joined);
    tri_.renew_row(r);

    // The bounds follow the new distances in the same pass (QBounds::update_row).
    const bool keep_bounds = bounds_.valid();
    UpdatePass pass{d_ij, tri_.sum(r) - d_ij, {}, 0.0, all_finite_};
    if (keep_bounds) {
      pass.bounds = bounds_.begin_join(r, m, d_ij, tri_.sum(r), tri_.sum(c));
      update_rows<true>(pass, r, c);
    } else {
      update_rows<false>(pass, r, c);
    }
    tri_.sum(r) = pass.s_i;
    bounds_.see(pass.largest);
    all_finite_ = pass.finite && std::isfinite(pass.s_i);
    if (keep_bounds) bounds_.end_join(pass.bounds, pass.s_i);
    // Bounds built from values that are not finite are not sound; a compaction that
    // finds the active part finite again renews them.
    if (!all_finite_) bounds_.invalidate();

    tri_.retire(c);
    if (bounds_.valid()) {
      if (after_r != PackedTriangle::kNoTwin) bounds_.uncover(after_r, r / kBlock);
      // Row r holds the new node, whose bounds the update made whole.
      if (after_c != PackedTriangle::kNoTwin && after_c != r) bounds_.uncover(after_c, c / kBlock);
    }
  }

  // Moves the live rows and columns down in place. The bounds depend on positions: with
  // renew (and finite values) they are built afresh as the rows move, otherwise they are
  // dropped until a pruned search needs them.
  void compact(bool renew) {
    // Values that were not finite may all have retired with their rows.
    const bool check_finite = !all_finite_;
    bounds_.invalidate();
    const bool fused = renew && all_finite_;
    // The references and bins come from the moved sums, before the rows move.
    bool finite;
    if (fused) {
      finite = tri_.compact(
          check_finite, poll_, [&] { bounds_.before_rows(poll_); },
          [&](std::size_t to) { bounds_.row_moved(to); });
    } else {
      finite = tri_.compact(
          check_finite, poll_, [] {}, [](std::size_t) {});
    }
    all_finite_ = finite;
    if (poll_.stopped()) return;
    if (fused) {
      bounds_.rows_moved();
    } else if (renew && all_finite_) {
      bounds_.renew(poll_);
    }
  }

  std::size_t n_;
  Search search_;
  CostSwitch switch_;
  CompactStats* stats_;
  WorkPoll poll_;
  PackedTriangle tri_;
  QBounds bounds_;
  KernelsAndScratch kernels_;
  NodeSlots nodes_;  // by matrix row
  // Until a full scan has been timed: about what the kernels take per pair.
  double full_seconds_per_q_ = 0.5e-9;
  bool scanned_most_ = false;  // the last join evaluated more than a quarter of its pairs
  bool all_finite_ = true;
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
