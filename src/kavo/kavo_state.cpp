// KavoState, its pair selection, and the sequential neighbor-joining that defines the
// result (Saitou and Nei, 1987).
#include "kavo/kavo_state.hpp"

#include <bit>
#include <utility>

#include "errors.hpp"
#include "kavo/join_steps.hpp"

namespace kavo {

ActiveRows::ActiveRows(std::size_t n) : words_((n + 63) / 64, ~std::uint64_t{0}) {
  if (n % 64 != 0) words_.back() = (std::uint64_t{1} << (n % 64)) - 1;
}

std::size_t ActiveRows::count() const noexcept {
  std::size_t total = 0;
  for (std::uint64_t word : words_) total += static_cast<std::size_t>(std::popcount(word));
  return total;
}

KavoState::KavoState(DistMat matrix)
    : distances(std::move(matrix)),
      active(distances.size()),
      row_sums(distances.size(), 0.0),
      nodes(nj::make_leaves(distances.names)) {
  const std::size_t n = distances.size();
  for (std::size_t r = 0; r < n; ++r) {
    // From -0.0 so that a row of -0.0 distances keeps its sign; the diagonal adds +0.0
    // at its own place in the order.
    double sum = -0.0;
    for (std::size_t k = 0; k < n; ++k) sum += distances.get(r, k);
    row_sums[r] = sum;
  }
}

std::optional<MinQPair> KavoState::select_min_q_pair() const {
  const double m = static_cast<double>(active.count());
  const double m_minus_2 = m - 2.0;
  const std::size_t n = distances.size();
  std::optional<MinQPair> best;
  for (std::size_t i = 0; i < n; ++i) {
    if (!active.test(i)) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (!active.test(j)) continue;
      const double d = distances.get(i, j);
      const double q = ((d * m_minus_2) - row_sums[i]) - row_sums[j];
      // "Not (best <= q)": a greater best is replaced, and so is any pair of unordered
      // values, so a NaN is taken and is then given up to the very next candidate.
      if (!best || !(best->q <= q)) best = MinQPair{i, j, q, d};
    }
  }
  return best;
}

std::expected<TreeNode, std::string> neighbor_joining_sequential(DistMat distances) {
  const std::size_t n = distances.size();
  KavoState state(std::move(distances));
  if (auto tree = nj::tree_without_joins(state.nodes)) return std::move(*tree);
  std::uint64_t next_id = n;
  for (std::size_t join = 0; n >= 3 && join < n - 2; ++join) {
    const std::optional<MinQPair> pair = state.select_min_q_pair();
    if (!pair) return std::unexpected(std::string("No pair found"));
    const auto [i, j, q, d] = *pair;
    const double m = static_cast<double>(state.active.count());
    std::vector<double>& sums = state.row_sums;
    const nj::JoinLengths lengths = nj::join_lengths(d, sums[i], sums[j], m);
    TreeNode joined =
        nj::join_subtrees(state.nodes, i, j, lengths.first, lengths.second, next_id++);
    state.nodes[i] = std::move(joined);

    DistMat& dist = state.distances;
    const double d_ij = dist.get(i, j);
    double s_i = sums[i] - d_ij;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == i || k == j || !state.active.test(k)) continue;
      const double d_ik = dist.get(i, k);
      const double d_jk = dist.get(j, k);
      const double d_uk = ((d_ik + d_jk) - d_ij) * 0.5;
      s_i = (s_i - d_ik) + d_uk;
      sums[k] = ((sums[k] - d_ik) - d_jk) + d_uk;
      dist.set(i, k, d_uk);
    }
    sums[i] = s_i;
    sums[j] = 0.0;
    state.active.clear(j);
  }

  return nj::join_last_two(
      state.nodes, state.active.count(), n, [&](std::size_t s) { return state.active.test(s); },
      [&](std::size_t a, std::size_t b) { return state.distances.get(b, a); },
      [](std::size_t s) { return s; }, next_id);
}

}  // namespace kavo
