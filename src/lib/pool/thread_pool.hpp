// WorkerPool: the per-run work-stealing thread pool, and the parallel operations that
// run on the pool of the calling worker (fork-join, range loops, the pair map).
//
// Shape: the pool state is shared by the handle and every worker (std::shared_ptr), so
// shutdown never joins. Each worker owns a deque (the owner takes the newest job,
// thieves the oldest); work from outside the pool goes to one injector queue. Idle
// workers sleep on a condition variable after a re-check, so no wake-up is lost.
// Fork-join waits on a latch while running other jobs, which keeps nested parallel
// loops (a pair loop inside a bootstrap replicate) free of deadlock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "lib/pool/channel.hpp"
#include "lib/pool/worker_count.hpp"

namespace kavo {

namespace pool_detail {

struct PoolShared;
struct WorkerThread;

// A type-erased pointer to a job that lives on the stack of the thread that waits for
// it. migrated tells the job whether it runs on another thread than the one that
// pushed it (the range splitter splits further after a steal).
struct JobRef {
  void* data = nullptr;
  void (*execute)(void* data, bool migrated) = nullptr;
  bool operator==(const JobRef&) const = default;
};

// The worker the calling thread is, or nullptr outside every pool.
WorkerThread* current_worker() noexcept;
PoolShared* pool_of(WorkerThread* worker) noexcept;
std::shared_ptr<PoolShared> share_pool(WorkerThread* worker) noexcept;
std::size_t worker_count_of(const PoolShared& pool) noexcept;

void push_local(WorkerThread* worker, JobRef job);
// Pops the newest job of the worker's own deque if it is `job`; false when a thief
// has taken it.
bool pop_local_if(WorkerThread* worker, JobRef job) noexcept;
void inject(PoolShared& pool, JobRef job);
void wake_all_sleepers(PoolShared& pool) noexcept;

// Set once, by the thread that finished the job; waited for by a worker that keeps
// running other jobs of its own pool meanwhile.
class SpinLatch {
 public:
  // cross_pool: the setter may be a worker of another pool, so the latch keeps the
  // waiter's pool state alive until the wake-up has been delivered.
  SpinLatch(WorkerThread* waiter, bool cross_pool)
      : waiter_pool_(pool_of(waiter)), keep_alive_(cross_pool ? share_pool(waiter) : nullptr) {}

  bool probe() const noexcept { return state_.load(std::memory_order_acquire) == kSet; }

  void set() noexcept {
    // Copies first: once the waiter sees kSet it may return and free this latch.
    PoolShared* pool = waiter_pool_;
    std::shared_ptr<PoolShared> keep = keep_alive_;
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleepy) wake_all_sleepers(*pool);
  }

  // Called by the waiter under its pool's sleep mutex just before it sleeps; false
  // when the latch is already set. A setter that finds kSleepy wakes the sleepers.
  bool try_mark_sleepy() noexcept {
    std::uint8_t expected = kUnset;
    return state_.compare_exchange_strong(expected, kSleepy, std::memory_order_acq_rel) ||
           expected == kSleepy;
  }
  void clear_sleepy() noexcept {
    std::uint8_t expected = kSleepy;
    state_.compare_exchange_strong(expected, kUnset, std::memory_order_acq_rel);
  }

 private:
  static constexpr std::uint8_t kUnset = 0, kSleepy = 1, kSet = 2;
  std::atomic<std::uint8_t> state_{kUnset};
  PoolShared* waiter_pool_;
  std::shared_ptr<PoolShared> keep_alive_;
};

// The latch of a thread outside every pool: it sleeps on its own mutex and condition.
class LockLatch {
 public:
  void set() noexcept {
    // Notify under the lock: the waiter may free the latch as soon as it sees done_.
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }
  // True when set within timeout.
  bool wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Runs other jobs of the worker's pool until latch is set; sleeps when there are none.
void wait_until(WorkerThread* worker, SpinLatch& latch);

struct Unit {};

// A job on the waiter's stack: the function, its result or exception, and the latch
// that the executing thread sets last (after which it never touches the job again).
template <class F, class Latch>
class StackJob {
 public:
  using Result = std::invoke_result_t<F&, bool>;
  using Stored = std::conditional_t<std::is_void_v<Result>, Unit, Result>;

  template <class... LatchArgs>
  explicit StackJob(F& func, LatchArgs&&... latch_args)
      : func_(func), latch(std::forward<LatchArgs>(latch_args)...) {}

  JobRef ref() noexcept { return JobRef{this, &StackJob::execute}; }

  static void execute(void* data, bool migrated) {
    auto* self = static_cast<StackJob*>(data);
    try {
      if constexpr (std::is_void_v<Result>) {
        std::invoke(self->func_, migrated);
        self->result_.emplace();
      } else {
        self->result_.emplace(std::invoke(self->func_, migrated));
      }
    } catch (...) {
      self->error_ = std::current_exception();
    }
    self->latch.set();
  }

  // After the latch: the value, or the job's exception rethrown here.
  Result take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }
  std::exception_ptr error() const noexcept { return error_; }

 private:
  F& func_;
  std::optional<Stored> result_;
  std::exception_ptr error_;

 public:
  Latch latch;
};

inline WorkerThread* require_worker() {
  WorkerThread* worker = current_worker();
  if (worker == nullptr) throw InternalError("parallel work started outside a worker pool");
  return worker;
}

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
template <class T, class Body>
bool run_index(Body& body, Sender<T>& sender, std::size_t i) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, Sender<T>&, std::size_t>>) {
    body(sender, i);
    return true;
  } else {
    return static_cast<bool>(body(sender, i));
  }
}

// A piece checks the flag before it splits and before every index, so a range given up
// ends at once however many indices are left: every piece still queued returns on its
// first look, and none is split further.
template <class T, class Body>
void split_range_with(std::size_t begin, std::size_t end, Sender<T> sender, Splitter splitter,
                      bool migrated, Body& body, GiveUpFlag& given_up) {
  if (given_up.load(std::memory_order_relaxed)) return;
  if (end - begin > 1 && splitter.try_split(migrated)) {
    const std::size_t mid = begin + (end - begin) / 2;
    Sender<T> right = sender;  // the split-off piece gets its own clone
    join([&] { split_range_with(begin, mid, std::move(sender), splitter, false, body, given_up); },
         [&](bool stolen) {
           split_range_with(mid, end, std::move(right), splitter, stolen, body, given_up);
         });
    return;
  }
  for (std::size_t i = begin; i < end && !given_up.load(std::memory_order_relaxed); ++i) {
    bool go_on = false;
    try {
      go_on = run_index<T>(body, sender, i);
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

}  // namespace pool_detail

// The handle of one pool. Move-only; destroying it shuts the pool down. May be lent
// to one other thread at a time; run_inside is not for concurrent callers.
class WorkerPool {
 public:
  WorkerPool(WorkerPool&& other) noexcept = default;
  WorkerPool& operator=(WorkerPool&& other) noexcept {
    if (this != &other) {
      shutdown();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { shutdown(); }

  // Runs task on the pool and returns its value once it has ended; an exception of
  // the task is rethrown here. From a worker of this pool the task runs directly;
  // from a worker of another pool that worker keeps running its own pool's jobs while
  // it waits; from any other thread the caller sleeps until the task is done.
  template <class F>
  auto run_inside(F&& task) -> std::invoke_result_t<F> {
    using pool_detail::LockLatch;
    using pool_detail::SpinLatch;
    using pool_detail::StackJob;
    if (!shared_) throw InternalError("run_inside on a pool that has been shut down");
    pool_detail::WorkerThread* worker = pool_detail::current_worker();
    if (worker != nullptr && pool_detail::pool_of(worker) == shared_.get()) {
      return std::invoke(std::forward<F>(task));
    }
    auto body = [&task](bool) -> std::invoke_result_t<F> {
      return std::invoke(std::forward<F>(task));
    };
    if (worker != nullptr) {
      StackJob<decltype(body), SpinLatch> job(body, worker, true);
      pool_detail::inject(*shared_, job.ref());
      pool_detail::wait_until(worker, job.latch);
      return job.take();
    }
    StackJob<decltype(body), LockLatch> job(body);
    pool_detail::inject(*shared_, job.ref());
    job.latch.wait();
    return job.take();
  }

  // As run_inside, from a thread outside every pool, but the caller wakes every slice
  // while it waits and calls between(), for instance to look for a request to stop
  // (which the task must notice itself). When between() throws, the caller still waits
  // for the task, whose frame lives here, before the exception goes on.
  template <class F, class Between>
  auto run_inside_waking(F&& task, std::chrono::steady_clock::duration slice, Between between)
      -> std::invoke_result_t<F> {
    using pool_detail::LockLatch;
    using pool_detail::StackJob;
    if (!shared_) throw InternalError("run_inside on a pool that has been shut down");
    if (pool_detail::current_worker() != nullptr) {
      throw InternalError("run_inside_waking called from a worker");
    }
    auto body = [&task](bool) -> std::invoke_result_t<F> {
      return std::invoke(std::forward<F>(task));
    };
    StackJob<decltype(body), LockLatch> job(body);
    pool_detail::inject(*shared_, job.ref());
    try {
      while (!job.latch.wait_for(slice)) between();
    } catch (...) {
      job.latch.wait();
      throw;
    }
    return job.take();
  }

  // Marks every worker for termination, wakes the sleeping ones and lets go of the
  // handle's share of the pool state; returns at once, joining nothing. Idempotent.
  void shutdown() noexcept;

  // The number of workers; 0 after shutdown.
  std::size_t num_workers() const noexcept;

 private:
  explicit WorkerPool(std::shared_ptr<pool_detail::PoolShared> shared) noexcept
      : shared_(std::move(shared)) {}
  friend std::expected<WorkerPool, std::string> build_thread_pool(std::optional<std::size_t>);

  std::shared_ptr<pool_detail::PoolShared> shared_;
};

// Builds a pool of worker_count(num_threads, environment, processors) workers and
// returns as soon as they are created. The only error: a worker thread that cannot be
// created, as "{os_error_text} (os error {number})" of its error number (ENOMEM when
// the worker's own state cannot be allocated); the workers made so far then end. A
// worker's state is allocated just before its thread, so a failed build has asked for
// no more than it started.
std::expected<WorkerPool, std::string> build_thread_pool(std::optional<std::size_t> num_threads);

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

// Calls body(sender, i) for every i in [0, n) on the calling worker's pool, in no
// fixed order. Every piece of the range has its own clone of sender, made when the
// piece is split off, and runs its indices in ascending order. A body may return bool:
// false gives up the rest of the range, as a body's exception does, and the indices not
// yet started are dropped at once, whatever their number; the bodies already running
// end as usual, and the first exception is rethrown once they have. sender and all
// clones have been released when this returns.
template <class T, class F>
void parallel_for_range(std::size_t n, Sender<T> sender, F body) {
  pool_detail::WorkerThread* worker = pool_detail::require_worker();
  if (n == 0) return;
  pool_detail::GiveUpFlag given_up{false};
  pool_detail::split_range_with(0, n, std::move(sender), pool_detail::make_splitter(worker), false,
                                body, given_up);
}

// f(i, j) for every pair, on the calling worker's pool; result k belongs to pair k,
// whatever the split. Consumes the pair list.
template <class F>
auto parallel_map_pairs(std::vector<std::pair<std::size_t, std::size_t>> pairs, F f)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t, std::size_t>;
  static_assert(std::is_default_constructible_v<R>, "results are written into their slots");
  std::vector<R> results(pairs.size());
  parallel_for_blocks(pairs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) results[k] = f(pairs[k].first, pairs[k].second);
  });
  return results;
}

}  // namespace kavo
