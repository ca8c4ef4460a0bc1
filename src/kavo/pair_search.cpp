// The two ways a join finds its pair: the full scan, and the search pruned by the Q
// bounds; both the pair of the sequential method.
#include "kavo/pair_search.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "errors.hpp"

namespace kavo::nj {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

RowScan scan(const PackedTriangle& tri, KernelsAndScratch& kit, std::size_t r, std::size_t begin,
             std::size_t len, double m_minus_2) {
  kit.scanned += len;
  return kit.scan(tri.row(r) + begin, tri.sums() + begin, len, tri.sum(r), m_minus_2);
}

// The first live column of row r in [begin, end) whose Q equals q (a stretch without
// NaN holds one when q is its minimum and some column is live).
std::optional<std::pair<std::size_t, double>> first_equal(const PackedTriangle& tri, std::size_t r,
                                                          double q, double m_minus_2,
                                                          std::size_t begin, std::size_t end) {
  for (std::size_t c = begin; c < end; ++c) {
    if (!tri.live(c)) continue;
    const double value = tri.q_of(r, c, m_minus_2);
    if (value == q) return std::pair{c, value};
  }
  return std::nullopt;
}

}  // namespace

KernelsAndScratch::KernelsAndScratch(Isa isa, std::size_t n, WorkPoll& poll)
    : scan(row_scan_for(isa)),
      bounds(row_bounds_for(isa)),
      filter(block_filter_for(isa)),
      passing(blocks_of(n), 0),
      poll(&poll) {}

// The sequential rule over all live pairs, rows from the last to the first: `best` is
// the first smallest Q of the rows behind, its column found once at the end, so rows
// that only tie it cost no second pass. A row with a NaN ends the walk. A row read from
// its twin's column on holds the first smallest Q of the whole row whenever that is the
// first of all rows: the columns left out repeat, in an earlier row, values of the twin.
Best select_full(const PackedTriangle& tri, KernelsAndScratch& kit, double m_minus_2, bool twins) {
  Best best;
  bool resolved = false;  // best.c is known
  std::size_t live_below = tri.live_count();
  for (std::size_t r = tri.stored(); r-- > 1;) {
    if (!tri.live(r)) continue;
    if (kit.poll->stopped_after(r)) return {};
    if (--live_below == 0) break;  // no pair in this row or below
    const std::size_t begin = twins ? tri.first_column(r) : 0;
    const RowScan whole = scan(tri, kit, r, begin, r - begin, m_minus_2);
    if (whole.has_nan) {
      // Value by value: the last live NaN, then the first smallest Q after it. A NaN
      // met only in retired columns leaves the row an ordinary one.
      std::optional<std::size_t> last_nan;
      Best after;
      kit.scanned += r;
      for (std::size_t c = 0; c < r; ++c) {
        if (!tri.live(c)) continue;
        const double q = tri.q_of(r, c, m_minus_2);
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
      best = {true, whole.q_min, r, begin};
      resolved = false;
    }
  }
  if (best.found && !resolved) {
    const auto hit = first_equal(tri, best.r, best.q, m_minus_2, best.c, best.r);
    if (!hit) throw InternalError("neighbor-joining lost the smallest Q of a row");
    best.c = hit->first;
    best.q = hit->second;
  }
  return best;
}

// The same pair as select_full when every distance and sum is finite; nothing if a NaN
// Q turned up after all.
std::optional<Best> select_pruned(const PackedTriangle& tri, QBounds& bounds,
                                  KernelsAndScratch& kit, double m_minus_2) {
  const double margin = bounds.margin(m_minus_2);
  // Retired and padding slots have S = -inf, so their bound is +inf, as is that of
  // slot 0, which has no columns.
  const std::size_t first = bounds.bound_rows(kit.bounds, m_minus_2);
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
  // The candidates of row r from column `from` to `end`, all of them.
  const auto settle = [&](std::size_t r, std::size_t from, std::size_t end) {
    if (end - from < 8) {
      // Too few for the vector kernel: the first smallest Q in one pass.
      kit.scanned += end - from;
      for (std::size_t c = from; c < end; ++c) {
        if (!tri.live(c)) continue;
        const double q = tri.q_of(r, c, m_minus_2);
        if (q != q) {
          nan_seen = true;
          return;
        }
        if (may_win(q, r) && (!best.found || q < best.q || r < best.r)) best = {true, q, r, c};
      }
      return;
    }
    const RowScan part = scan(tri, kit, r, from, end - from, m_minus_2);
    if (part.has_nan) {
      nan_seen = true;
    } else if (may_win(part.q_min, r)) {
      if (auto hit = first_equal(tri, r, part.q_min, m_minus_2, from, end)) {
        const auto [c, q] = *hit;
        if (!best.found || q < best.q || r < best.r) best = {true, q, r, c};
      }
    }
  };
  // Within the row, from its twin's column on (see PackedTriangle::twin), the blocks
  // whose bound may win; they lie a row apart in memory, so all of them are fetched
  // before any is scanned. A row with only a few columns left is scanned whole.
  const auto visit = [&](std::size_t r) {
    const std::size_t from = tri.first_column(r);
    if (r - from <= 2 * kBlock) {
      settle(r, from, r);
      return;
    }
    const double s_r = tri.sum(r);
    float* lows = bounds.block_lows(r);
    const double limit = best.found ? best.q + margin : kInf;
    const std::size_t skipped = from / kBlock;
    const std::size_t passing =
        kit.filter(lows + skipped, bounds.drifts() + skipped, blocks_of(r) - skipped, s_r,
                   m_minus_2, limit, kit.passing.data());
    const double* distances = tri.row(r);
    for (std::size_t p = 0; p < passing; ++p) {
      kit.passing[p] += static_cast<std::uint32_t>(skipped);
      const double* block = distances + kit.passing[p] * kBlock;
      for (std::size_t line = 0; line < kBlock; line += 8) __builtin_prefetch(block + line);
    }
    for (std::size_t p = 0; p < passing; ++p) {
      const std::size_t b = kit.passing[p];
      // The best may have improved since the block was collected.
      if (best.found &&
          (((static_cast<double>(lows[b]) - bounds.drifts()[b]) * m_minus_2) - s_r) - margin >
              best.q) {
        continue;
      }
      const std::size_t begin = b * kBlock;
      const std::size_t end = std::min(r, begin + kBlock);
      // The scan reads the block first, with independent vector loads; the exact low
      // then reads it from the cache.
      settle(r, std::max(begin, from), end);
      if (nan_seen) return;
      bounds.tighten_block(r, b);
    }
  };
  visit(first);
  // The rows whose bound less the margin does not exceed the best, gathered without a
  // branch; the first row and, where every bound passes, retired rows drop out below.
  // With a margin of zero (every value held is zero, as for copies of one sequence) the
  // rows that only tie the best drop out here too: only those before its row may win.
  // Two loops, since the tie test in the plain one made star-like input 4 to 6 % slower.
  const double limit = best.found ? best.q + margin : kInf;
  kit.candidates.resize(tri.stored());
  std::size_t count = 0;
  if (best.found && margin == 0.0) {
    for (std::size_t r = 1; r < tri.stored(); ++r) {
      const double bound = bounds.row_bounds()[r];
      kit.candidates[count] = r;
      count += ((!(bound > limit)) & ((bound != limit) | (r < best.r))) ? 1 : 0;
    }
  } else {
    for (std::size_t r = 1; r < tri.stored(); ++r) {
      kit.candidates[count] = r;
      count += !(bounds.row_bounds()[r] > limit) ? 1 : 0;
    }
  }
  kit.candidates.resize(count);
  // The rows of the smallest bounds first, so the best tightens early and later rows
  // drop out; the rest stay in memory order.
  const auto lower = [&](std::size_t a, std::size_t b) {
    return bounds.row_bounds()[a] < bounds.row_bounds()[b] ||
           (bounds.row_bounds()[a] == bounds.row_bounds()[b] && a < b);
  };
  const auto head = kit.candidates.begin() +
                    static_cast<std::ptrdiff_t>(std::min<std::size_t>(kit.candidates.size(), 8));
  std::partial_sort(kit.candidates.begin(), head, kit.candidates.end(), lower);
  for (std::size_t r : kit.candidates) {
    if (nan_seen || kit.poll->stopped_after(r / 4)) break;
    if (r != first && tri.live(r) && may_win(bounds.row_bounds()[r] - margin, r)) visit(r);
  }
  if (nan_seen || !best.found || kit.poll->stopped()) return std::nullopt;
  return best;
}

}  // namespace kavo::nj
