// The packed triangle of a neighbor-joining run: its sums and its compaction.
#include "kavo/packed_triangle.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "errors.hpp"

namespace kavo::nj {

PackedTriangle::PackedTriangle(CondensedMatrix condensed, std::size_t n, std::size_t padded)
    : t_(std::move(condensed)),
      live_(n, 1),
      row_of_(n),
      sums_(padded, -std::numeric_limits<double>::infinity()),
      stored_(n),
      live_count_(n) {
  if (t_.size() != (n < 2 ? 0 : n * (n - 1) / 2)) {
    throw InternalError("distance matrix size does not match its names");
  }
  std::iota(row_of_.begin(), row_of_.end(), std::size_t{0});
}

// S_r adds get(r, k) for k = 0 .. n - 1 in order, +0.0 at k = r. Walking the rows in
// order gives every sum its terms in that order: row R first completes S_R's terms
// below R, then adds term R to every S_c with c < R. Four rows go together, so their
// running sums are four independent chains and every S_c takes the four terms in one
// visit, still in row order. The same pass checks that everything is finite and finds
// the largest |d| for the bounds' margin.
PackedTriangle::Survey PackedTriangle::initial_sums(WorkPoll& poll) {
  const std::size_t n = stored_;
  std::fill(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  double largest = 0.0;  // NaN is caught by the check of the sums below
  const auto seen = [&](double d) { largest = std::max(largest, std::fabs(d)); };
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    if (poll.stopped_after(4 * r)) return {false, largest};
    const double* d0 = row(r);
    const double* d1 = row(r + 1);
    const double* d2 = row(r + 2);
    const double* d3 = row(r + 3);
    double s0 = -0.0;
    double s1 = -0.0;
    double s2 = -0.0;
    double s3 = -0.0;
    for (std::size_t c = 0; c < r; ++c) {
      const double a = d0[c];
      const double b = d1[c];
      const double e = d2[c];
      const double f = d3[c];
      s0 += a;
      s1 += b;
      s2 += e;
      s3 += f;
      sums_[c] = (((sums_[c] + a) + b) + e) + f;
      largest = std::max(largest, std::max(std::max(std::fabs(a), std::fabs(b)),
                                           std::max(std::fabs(e), std::fabs(f))));
    }
    // The corner among the four rows, in the same order.
    sums_[r] = s0 + 0.0;
    s1 += d1[r];
    sums_[r] += d1[r];
    sums_[r + 1] = s1 + 0.0;
    s2 += d2[r];
    s2 += d2[r + 1];
    sums_[r] += d2[r];
    sums_[r + 1] += d2[r + 1];
    sums_[r + 2] = s2 + 0.0;
    s3 += d3[r];
    s3 += d3[r + 1];
    s3 += d3[r + 2];
    sums_[r] += d3[r];
    sums_[r + 1] += d3[r + 1];
    sums_[r + 2] += d3[r + 2];
    sums_[r + 3] = s3 + 0.0;
    seen(d1[r]);
    seen(d2[r]);
    seen(d2[r + 1]);
    seen(d3[r]);
    seen(d3[r + 1]);
    seen(d3[r + 2]);
  }
  for (; r < n; ++r) {
    const double* distances = r == 0 ? nullptr : row(r);
    double sum = -0.0;
    for (std::size_t c = 0; c < r; ++c) {
      const double d = distances[c];
      sum += d;
      sums_[c] += d;
      seen(d);
    }
    sums_[r] = sum + 0.0;
  }
  // A sum is finite exactly when its terms are, unless the terms overflow it: either
  // way the bounds need finite sums, and finite sums of finite terms.
  bool finite = std::isfinite(largest);
  for (std::size_t k = 0; k < n; ++k) finite = finite && std::isfinite(sums_[k]);
  return {finite, largest};
}

std::vector<std::size_t> PackedTriangle::move_slots(bool& finite) {
  std::vector<std::size_t> live_slots;
  live_slots.reserve(live_count_);
  for (std::size_t s = 0; s < stored_; ++s) {
    if (live_[s]) live_slots.push_back(s);
  }
  for (std::size_t to = 0; to < live_slots.size(); ++to) {
    const std::size_t from = live_slots[to];
    sums_[to] = sums_[from];
    finite = finite && std::isfinite(sums_[to]);
    row_of_[to] = row_of_[from];
    live_[to] = 1;
  }
  stored_ = live_slots.size();
  std::fill(sums_.begin() + static_cast<std::ptrdiff_t>(stored_), sums_.end(),
            -std::numeric_limits<double>::infinity());
  dead_count_ = 0;
  return live_slots;
}

}  // namespace kavo::nj
