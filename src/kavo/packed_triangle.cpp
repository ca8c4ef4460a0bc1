// The packed triangle of a neighbor-joining run: its sums and its compaction.
#include "kavo/packed_triangle.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <utility>

#include "errors.hpp"

namespace kavo::nj {

PackedTriangle::PackedTriangle(CondensedMatrix condensed, std::size_t n, std::size_t padded)
    : t_(std::move(condensed)),
      live_(n, 1),
      row_of_(n),
      sums_(padded, -std::numeric_limits<double>::infinity()),
      twin_(n, kNoTwin),
      next_twin_(n, kNoTwin),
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
  // A twin is live, so it moves too; its new slot is the count of live slots before it.
  std::vector<std::size_t> moved_to(stored_, kNoTwin);
  for (std::size_t s = 0; s < stored_; ++s) {
    if (live_[s]) {
      moved_to[s] = live_slots.size();
      live_slots.push_back(s);
    }
  }
  const auto move_link = [&](std::size_t link) {
    return link == kNoTwin ? kNoTwin : moved_to[link];
  };
  for (std::size_t to = 0; to < live_slots.size(); ++to) {
    const std::size_t from = live_slots[to];
    sums_[to] = sums_[from];
    finite = finite && std::isfinite(sums_[to]);
    row_of_[to] = row_of_[from];
    live_[to] = 1;
    twin_[to] = move_link(twin_[from]);
    next_twin_[to] = move_link(next_twin_[from]);
  }
  std::fill(twin_.begin() + static_cast<std::ptrdiff_t>(live_slots.size()), twin_.end(), kNoTwin);
  std::fill(next_twin_.begin() + static_cast<std::ptrdiff_t>(live_slots.size()), next_twin_.end(),
            kNoTwin);
  stored_ = live_slots.size();
  std::fill(sums_.begin() + static_cast<std::ptrdiff_t>(stored_), sums_.end(),
            -std::numeric_limits<double>::infinity());
  dead_count_ = 0;
  return live_slots;
}

bool PackedTriangle::same_rows(std::size_t a, std::size_t b) const noexcept {
  if (!(sums_[a] == sums_[b]) || !(t_[triangle(b) + a] == 0.0)) return false;
  const double* row_a = row(a);
  const double* row_b = row(b);
  for (std::size_t k = 0; k < a; ++k) {
    if (live_[k] && !(row_a[k] == row_b[k])) return false;
  }
  // Down columns a and b, a row apart in memory: fetched ahead.
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = a + 1; k < b; ++k) {
    if (k + kAhead < b) __builtin_prefetch(t_.data() + triangle(k + kAhead) + a);
    if (live_[k] && !(t_[triangle(k) + a] == row_b[k])) return false;
  }
  for (std::size_t k = b + 1; k < stored_; ++k) {
    if (k + kAhead < stored_) {
      const double* ahead = row(k + kAhead);
      __builtin_prefetch(ahead + a);
      __builtin_prefetch(ahead + b);
    }
    const double* row_k = row(k);
    if (live_[k] && !(row_k[a] == row_k[b])) return false;
  }
  return true;
}

// Whether each pair (a, b) of live slots, a < b, is a pair of twins (see twin()), for
// pairs that already agree on their sums, all in one pass over the rows in memory order:
// row k holds d_ka and d_kb side by side for k > b, d_ka for a < k < b (beside d_bk,
// which lies in row b at the k-th place, so row b is read in order too), and row b holds
// d_ab and, with row a, the columns before a. Comparing pair by pair would walk columns a
// and b down the rows instead, a cache miss per row and pair: for copies of one
// sequence, where every row has a twin, that is n^2 / 2 misses against one read of the
// matrix here. Returns early, the pairs left unsettled, once poll sees a stop.
void PackedTriangle::compare_pairs(std::vector<TwinPair>& pairs, WorkPoll& poll) const {
  std::sort(pairs.begin(), pairs.end(), [](const TwinPair& x, const TwinPair& y) {
    return x.a < y.a || (x.a == y.a && x.b < y.b);
  });
  std::vector<TwinPair*> open;  // the pairs not yet found to differ whose a is below k
  std::size_t next = 0;
  for (std::size_t k = 1; k < stored_; ++k) {
    while (next < pairs.size() && pairs[next].a < k) open.push_back(&pairs[next++]);
    if (poll.stopped_after(open.size() + 1)) return;
    const double* row_k = row(k);
    std::size_t kept = 0;
    for (TwinPair* pair : open) {
      const std::size_t a = pair->a;
      const std::size_t b = pair->b;
      bool same;
      if (k > b) {
        same = row_k[a] == row_k[b];
      } else if (k < b) {
        same = row_k[a] == row(b)[k];
      } else {
        same = row_k[a] == 0.0;
        const double* row_a = row(a);
        for (std::size_t j = 0; same && j < a; ++j) same = row_a[j] == row_k[j];
      }
      if (same) {
        open[kept++] = pair;
      } else {
        pair->same = false;
      }
    }
    open.resize(kept);
  }
}

// Rows that are twins agree on their sums and on their distances to any fixed column
// (a twin's own column holds 0 in both, as the diagonal does), so rows are grouped by
// their sum and a digest of their first columns, and only rows of one group are compared
// in full. The first columns lie at the start of each row (and, for the first rows, in
// the first rows), so the digests read a few cache lines a row. Where a group is one
// chain, each row the twin of the one before it (as copies of a sequence are), the pairs
// of neighbours in the group are compared all in one pass; a group where some such pair
// differs compares each row against the last row of every chain the group holds so far.
void PackedTriangle::find_twins(WorkPoll& poll) {
  const std::size_t n = stored_;
  if (n < 2) return;
  const std::size_t sampled = std::min<std::size_t>(n, 32);
  struct Key {
    double sum;
    std::uint64_t digest;
    std::size_t slot;
  };
  std::vector<Key> keys(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (poll.stopped_after(4 * sampled)) return;
    std::uint64_t digest = 0;
    for (std::size_t k = 0; k < sampled; ++k) {
      const double d = k == r ? 0.0 : at(r, k);
      // +0.0 for either zero, so that == and the digest agree.
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d);
      digest = (digest ^ bits) * 0x9E3779B97F4A7C15ULL + k;
    }
    keys[r] = {sums_[r] == 0.0 ? 0.0 : sums_[r], digest, r};
  }
  // NaN sums never compare equal and have no twin; they sort to the end on their own.
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    if (x.sum != y.sum) return x.sum < y.sum || (!std::isnan(x.sum) && std::isnan(y.sum));
    if (x.digest != y.digest) return x.digest < y.digest;
    return x.slot < y.slot;
  });
  if (poll.poll()) return;  // the digests and the sort each take milliseconds at n = 16,000
  // The groups, as [begin, end) of keys, and the pairs of neighbours in each.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::vector<TwinPair> pairs;
  for (std::size_t g = 0; g < n;) {
    std::size_t end = g + 1;
    while (end < n && keys[end].sum == keys[g].sum && keys[end].digest == keys[g].digest) ++end;
    if (end - g > 1) {
      groups.push_back({g, end});
      for (std::size_t k = g + 1; k < end; ++k) pairs.push_back({keys[k - 1].slot, keys[k].slot});
    }
    g = end;
  }
  if (groups.empty()) return;
  compare_pairs(pairs, poll);
  if (poll.stopped()) return;
  // By the later row of each pair: whether it is its neighbour's twin.
  std::vector<std::uint8_t> twin_of_neighbour(n, 0);
  for (const TwinPair& pair : pairs) twin_of_neighbour[pair.b] = pair.same ? 1 : 0;
  std::vector<std::size_t> chain_ends;  // the last slot of every chain of the group
  for (const auto& [g, end] : groups) {
    bool one_chain = true;
    for (std::size_t k = g + 1; k < end; ++k)
      one_chain = one_chain && twin_of_neighbour[keys[k].slot];
    if (one_chain) {
      for (std::size_t k = g + 1; k < end; ++k) {
        twin_[keys[k].slot] = keys[k - 1].slot;
        next_twin_[keys[k - 1].slot] = keys[k].slot;
      }
      twinned_ += end - g - 1;
      continue;
    }
    chain_ends.clear();
    for (std::size_t k = g; k < end; ++k) {
      const std::size_t s = keys[k].slot;
      bool joined = false;
      for (std::size_t& last : chain_ends) {
        if (poll.stopped_after(n)) return;
        if (same_rows(last, s)) {
          twin_[s] = last;
          next_twin_[last] = s;
          ++twinned_;
          last = s;
          joined = true;
          break;
        }
      }
      if (!joined && chain_ends.size() < 4) chain_ends.push_back(s);
    }
  }
}

// Only whole pages inside the vector's own bytes are given back, so nothing of the
// allocator's around them is touched; a page given back reads as zeros if touched again,
// and nothing reads the distances after this.
//
// Matrices below 32 MiB keep their pages: their free is a few milliseconds at most, and
// the allocator may keep them for the next allocation (glibc's heap takes blocks up to
// that size once a free has raised its mmap threshold), where pages given back would
// only have to be faulted in again by the next matrix, as every bootstrap replicate's
// would. Larger blocks are unmapped by the free anyway, so giving them back first costs
// nothing more.
void PackedTriangle::release_storage(WorkPoll& poll) {
  constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || t_.size() * sizeof(double) < kKeptBytes) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(t_.data());
  const std::uintptr_t end = begin + t_.size() * sizeof(double);
  std::uintptr_t from = (begin + page - 1) / page * page;
  const std::uintptr_t to = end / page * page;
  // 16 MiB: about 1.5 ms of the kernel's work each.
  constexpr std::uintptr_t kSlice = std::uintptr_t{1} << 24;
  while (from < to) {
    const std::uintptr_t length = std::min(kSlice, to - from);
    madvise(reinterpret_cast<void*>(from), length, MADV_DONTNEED);
    from += length;
    if (poll.poll()) return;
  }
}

}  // namespace kavo::nj
