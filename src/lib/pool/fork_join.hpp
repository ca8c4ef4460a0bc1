// The fork-join helpers that run on the pool of the calling worker: join, the two
// range loops built on it, one handing out contiguous blocks, one single indices with
// a per-piece context and an early end, and the order-keeping map over index pairs.
// Pieces are split adaptively: about as many as workers at first, more wherever a
// piece has been stolen. Waiting for a stolen piece runs other jobs, which keeps
// nested loops (a pair loop inside a bootstrap replicate) free of deadlock.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "lib/pool/job.hpp"

namespace kavo {

namespace pool_detail {

// Runs a() here and b(migrated) here or on a thief; returns when both have ended. The
// first exception (a's before b's) is rethrown only after both have ended, so no job
// outlives the frame that owns it.
template <class A, class B>
void join(A&& a, B&& b) {
  WorkerThread* worker = require_worker();
  StackJob<std::remove_reference_t<B>, SpinLatch> job_b(b, worker, false);
  push_local(worker, job_b.ref());
  std::exception_ptr error_a;
  try {
    std::invoke(a);
  } catch (...) {
    error_a = std::current_exception();
  }
  if (!job_b.latch.probe()) {
    if (pop_local_if(worker, job_b.ref())) {
      decltype(job_b)::execute(&job_b, false);
    } else {
      wait_until(worker, job_b.latch);
    }
  }
  if (error_a) std::rethrow_exception(error_a);
  if (job_b.error()) std::rethrow_exception(job_b.error());
}

// Adaptive splitting: about as many pieces as workers at first, and more whenever a
// piece has been stolen (a sign that some worker is idle).
struct Splitter {
  std::size_t splits;
  std::size_t workers;

  bool try_split(bool migrated) noexcept {
    if (migrated) {
      splits = std::max(workers, splits / 2);
      return true;
    }
    if (splits > 0) {
      splits /= 2;
      return true;
    }
    return false;
  }
};

inline Splitter make_splitter(WorkerThread* worker) noexcept {
  const std::size_t workers = worker_count_of(*pool_of(worker));
  return Splitter{workers, workers};
}

template <class Body>
void split_blocks(std::size_t begin, std::size_t end, Splitter splitter, bool migrated,
                  Body& body) {
  if (end - begin > 1 && splitter.try_split(migrated)) {
    const std::size_t mid = begin + (end - begin) / 2;
    join([&] { split_blocks(begin, mid, splitter, false, body); },
         [&](bool stolen) { split_blocks(mid, end, splitter, stolen, body); });
  } else {
    body(begin, end);
  }
}

// The state of one range loop: set once a body has asked to give up the rest or has
// thrown. Relaxed: it publishes no data, and a piece that sees it late only starts one
// more index that is thrown away.
using GiveUpFlag = std::atomic<bool>;

// One index of a range loop; false gives up the rest of the range. A body that
// returns nothing never gives up on its own.
template <class Context, class Body>
bool run_index(Body& body, Context& context, std::size_t i) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, Context&, std::size_t>>) {
    body(context, i);
    return true;
  } else {
    return static_cast<bool>(body(context, i));
  }
}

// A piece checks the flag before it splits and before every index, so a range given up
// ends at once however many indices are left: every piece still queued returns on its
// first look, and none is split further.
template <class Context, class Body>
void split_range_with(std::size_t begin, std::size_t end, Context context, Splitter splitter,
                      bool migrated, Body& body, GiveUpFlag& given_up) {
  if (given_up.load(std::memory_order_relaxed)) return;
  if (end - begin > 1 && splitter.try_split(migrated)) {
    const std::size_t mid = begin + (end - begin) / 2;
    Context right = context;  // the split-off piece gets its own copy
    join([&] { split_range_with(begin, mid, std::move(context), splitter, false, body, given_up); },
         [&](bool stolen) {
           split_range_with(mid, end, std::move(right), splitter, stolen, body, given_up);
         });
    return;
  }
  for (std::size_t i = begin; i < end && !given_up.load(std::memory_order_relaxed); ++i) {
    bool go_on = false;
    try {
      go_on = run_index(body, context, i);
    } catch (...) {
      given_up.store(true, std::memory_order_relaxed);
      throw;
    }
    if (!go_on) {
      given_up.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

// The context of a range loop whose pieces keep no state of their own.
struct NoContext {};

}  // namespace pool_detail

// The worker count of the pool the calling thread works for; InternalError outside.
inline std::size_t current_num_workers() {
  return pool_detail::worker_count_of(*pool_detail::pool_of(pool_detail::require_worker()));
}

// Calls body(begin, end) on disjoint, contiguous blocks that together cover [0, n),
// on the workers of the calling worker's pool; returns when all blocks are done.
// InternalError outside a pool. An exception of a block is rethrown after all blocks
// have ended.
template <class F>
void parallel_for_blocks(std::size_t n, F body) {
  pool_detail::WorkerThread* worker = pool_detail::require_worker();
  if (n == 0) return;
  pool_detail::split_blocks(0, n, pool_detail::make_splitter(worker), false, body);
}

// Calls body(context, i) for every i in [0, n) on the calling worker's pool, in no
// fixed order. Every piece of the range has its own copy of context, made when the
// piece is split off, and runs its indices in ascending order: a piece's state (a
// channel's sender clone, a scratch buffer) is the caller's choice. A body may return
// bool: false gives up the rest of the range, as a body's exception does, and the
// indices not yet started are dropped at once, whatever their number; the bodies
// already running end as usual, and the first exception is rethrown once they have.
// context and all its copies have been destroyed when this returns.
template <std::copy_constructible Context, class F>
void parallel_for_range(std::size_t n, Context context, F body) {
  pool_detail::WorkerThread* worker = pool_detail::require_worker();
  if (n == 0) return;
  pool_detail::GiveUpFlag given_up{false};
  pool_detail::split_range_with(0, n, std::move(context), pool_detail::make_splitter(worker), false,
                                body, given_up);
}

// Two row indices, (i, j).
using IndexPair = std::pair<std::size_t, std::size_t>;

// f(i, j) for every pair, on the calling worker's pool, in no fixed order; result k
// belongs to pair k, whatever the split. The pair list is taken over and released
// before this returns. The loop gives up as parallel_for_range does: once f has
// thrown, the pairs not yet started are dropped, and the first exception is rethrown
// once the calls already running have ended. InternalError outside a pool.
template <class F>
auto parallel_map_pairs(std::vector<IndexPair> pairs, F f)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t, std::size_t>;
  // Each call writes its own slot, so the slots must be distinct objects: the bits of a
  // std::vector<bool> share words, and concurrent writes to them race.
  static_assert(!std::is_same_v<std::remove_cv_t<R>, bool>, "bool results would share words");
  static_assert(std::is_default_constructible_v<R> && std::is_move_assignable_v<R>,
                "results are written into slots made beforehand");
  pool_detail::require_worker();
  std::vector<R> results(pairs.size());
  {
    const std::vector<IndexPair> owned = std::move(pairs);
    parallel_for_range(owned.size(), pool_detail::NoContext{},
                       [&](pool_detail::NoContext&, std::size_t k) {
                         results[k] = std::invoke(f, owned[k].first, owned[k].second);
                       });
  }
  return results;
}

}  // namespace kavo
