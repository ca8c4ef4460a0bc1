// The active rows of one neighbor-joining run: a packed lower triangle of slots, each
// with its live flag, its matrix row and its row sum, and the compaction that moves the
// live rows down once enough have retired.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "distance_matrix/dist_mat.hpp"
#include "kavo/work_poll.hpp"

namespace kavo::nj {

// Where row `row` of a packed lower triangle starts.
constexpr std::size_t triangle(std::size_t row) noexcept {
  return row * (row - 1) / 2;
}

// Slot order is row order, so walking the slots row by row is the sequential visiting
// order. A retired slot keeps its stale distances; its sum becomes -inf, which makes
// every Q of its column +inf or NaN, never a minimum. Single-threaded.
class PackedTriangle {
 public:
  // Takes over the n-row condensed matrix; the sums are padded with -inf to `padded`
  // slots (padded >= n), so kernels may read whole groups.
  PackedTriangle(CondensedMatrix condensed, std::size_t n, std::size_t padded);

  std::size_t stored() const noexcept { return stored_; }
  std::size_t live_count() const noexcept { return live_count_; }
  std::size_t dead_count() const noexcept { return dead_count_; }
  bool live(std::size_t slot) const noexcept { return live_[slot] != 0; }
  // The matrix row (and node slot) that a slot holds.
  std::size_t row_of(std::size_t slot) const noexcept { return row_of_[slot]; }

  double* row(std::size_t slot) noexcept { return t_.data() + triangle(slot); }
  const double* row(std::size_t slot) const noexcept { return t_.data() + triangle(slot); }
  double* data() noexcept { return t_.data(); }
  // The distance of two different slots.
  double& at(std::size_t a, std::size_t b) noexcept {
    return a > b ? t_[triangle(a) + b] : t_[triangle(b) + a];
  }

  // S by slot, padded; -inf once retired.
  double* sums() noexcept { return sums_.data(); }
  const double* sums() const noexcept { return sums_.data(); }
  double& sum(std::size_t slot) noexcept { return sums_[slot]; }
  double sum(std::size_t slot) const noexcept { return sums_[slot]; }

  // Q of slots r > c, each operation rounded in the sequential method's order.
  double q_of(std::size_t r, std::size_t c, double m_minus_2) const noexcept {
    return ((t_[triangle(r) + c] * m_minus_2) - sums_[r]) - sums_[c];
  }

  struct Survey {
    bool finite;     // every distance and every sum is finite
    double largest;  // the largest |d| (meaningful when finite)
  };
  // Every row sum from scratch, in the sequential method's order of terms. Returns
  // early, the sums unfinished, once poll sees a stop.
  Survey initial_sums(WorkPoll& poll);

  // Identical rows. Slots a < b are twins when d_ab = 0, S_a == S_b and d_ac == d_bc for
  // every other live c: then Q_bc == Q_ac for every c < a, bit for bit, so no such pair
  // (b, c) is ever the first smallest Q (its twin (a, c) comes first), and a search may
  // read row b from column a on. A join of two other rows keeps a and b twins: it
  // computes their new distance and sum by the same operations from equal values.
  // twin(b) is the last live slot before b that is b's twin, kNoTwin if none.
  static constexpr std::size_t kNoTwin = std::numeric_limits<std::size_t>::max();
  std::size_t twin(std::size_t slot) const noexcept { return twin_[slot]; }
  // The first live slot after b that is b's twin, kNoTwin if none: the row whose first
  // column moves down once b leaves.
  std::size_t next_twin(std::size_t slot) const noexcept { return next_twin_[slot]; }
  // The first column of row r that a search of the first smallest Q must read.
  std::size_t first_column(std::size_t r) const noexcept {
    return twin_[r] == kNoTwin ? 0 : twin_[r];
  }
  // How many live slots have a twin before them.
  std::size_t twinned() const noexcept { return twinned_; }
  // Finds the twins among the rows of now; every slot live (at the start). Returns
  // early, with fewer twins found, once poll sees a stop.
  void find_twins(WorkPoll& poll);
  // Slot r now holds a new node, whose row is no longer its twins'.
  void renew_row(std::size_t r) noexcept { unlink(r); }

  // Slot c leaves the active rows.
  void retire(std::size_t c) noexcept {
    unlink(c);
    live_[c] = 0;
    sums_[c] = -std::numeric_limits<double>::infinity();
    --live_count_;
    ++dead_count_;
  }

  // Moves the live rows and columns down in place: first the sums, rows and flags, then
  // before_rows(), then the distances row by row, on_row(to) once row `to` is in place
  // (row 0 has no columns and gets no call). With check_finite the moved distances are
  // checked too. Returns whether every moved sum (and, with check_finite, distance) is
  // finite. Once poll sees a stop it returns at once, the triangle left unusable.
  template <class BeforeRows, class OnRow>
  bool compact(bool check_finite, WorkPoll& poll, BeforeRows before_rows, OnRow on_row);

  // Gives the distances' memory (from 32 MiB on) back to the system a slice at a time,
  // polling between slices, and leaves the triangle unusable. Freeing a gigabyte of touched pages
  // in one go (n = 16,000) takes the kernel some 60 ms with no poll; this way the free at the
  // engine's end is short. Stops giving back (the free does the rest) once poll sees a
  // stop.
  void release_storage(WorkPoll& poll);

 private:
  // The live slots in increasing order, with the sums, rows, flags and twins moved down.
  std::vector<std::size_t> move_slots(bool& finite);
  // Whether live slots a < b are twins (see twin()).
  bool same_rows(std::size_t a, std::size_t b) const noexcept;
  // Live slots a < b with equal sums, and whether they are twins.
  struct TwinPair {
    std::size_t a;
    std::size_t b;
    bool same = true;
  };
  void compare_pairs(std::vector<TwinPair>& pairs, WorkPoll& poll) const;
  // Takes slot s out of its twins' chain, which stays a chain of twins.
  void unlink(std::size_t s) noexcept {
    const std::size_t before = twin_[s];
    const std::size_t after = next_twin_[s];
    if (after != kNoTwin) twin_[after] = before;
    if (before != kNoTwin) next_twin_[before] = after;
    // s loses its twin, and so does the slot after it where s was the first of the chain.
    twinned_ -= (before != kNoTwin ? 1 : 0) + (after != kNoTwin && before == kNoTwin ? 1 : 0);
    twin_[s] = next_twin_[s] = kNoTwin;
  }

  CondensedMatrix t_;                   // packed lower triangle of stored_ slots
  std::vector<std::uint8_t> live_;      // by slot
  std::vector<std::size_t> row_of_;     // by slot
  std::vector<double> sums_;            // by slot, padded
  std::vector<std::size_t> twin_;       // by slot: the last earlier live twin
  std::vector<std::size_t> next_twin_;  // by slot: the first later live twin
  std::size_t stored_;
  std::size_t live_count_;
  std::size_t dead_count_ = 0;
  std::size_t twinned_ = 0;  // live slots with a twin before them
};

// Every entry moves to a position no later than its own, and entries are moved in
// increasing position order, so no entry is overwritten before it is read.
template <class BeforeRows, class OnRow>
bool PackedTriangle::compact(bool check_finite, WorkPoll& poll, BeforeRows before_rows,
                             OnRow on_row) {
  bool finite = true;
  const std::vector<std::size_t> live_slots = move_slots(finite);
  before_rows();
  for (std::size_t to = 1; to < live_slots.size(); ++to) {
    const double* source = row(live_slots[to]);
    double* target = row(to);
    for (std::size_t k = 0; k < to; ++k) target[k] = source[live_slots[k]];
    if (check_finite) {
      for (std::size_t k = 0; k < to; ++k) finite = finite && std::isfinite(target[k]);
    }
    on_row(to);
    if (poll.stopped_after(2 * to)) return false;
  }
  return finite;
}

}  // namespace kavo::nj
