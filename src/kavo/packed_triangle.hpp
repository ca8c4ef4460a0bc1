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

  // Slot c leaves the active rows.
  void retire(std::size_t c) noexcept {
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

 private:
  // The live slots in increasing order, with the sums, rows and flags moved down.
  std::vector<std::size_t> move_slots(bool& finite);

  CondensedMatrix t_;                // packed lower triangle of stored_ slots
  std::vector<std::uint8_t> live_;   // by slot
  std::vector<std::size_t> row_of_;  // by slot
  std::vector<double> sums_;         // by slot, padded
  std::size_t stored_;
  std::size_t live_count_;
  std::size_t dead_count_ = 0;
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
