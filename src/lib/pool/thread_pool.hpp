// WorkerPool: the per-run work-stealing thread pool, its handle and its builder.
//
// Shape: the pool state is shared by the handle and every worker (std::shared_ptr), so
// shutdown never joins. Each worker owns a deque (the owner takes the newest job,
// thieves the oldest); work from outside the pool goes to one injector queue. Idle
// workers sleep on a condition variable after a re-check, so no wake-up is lost. The
// parallel operations that run on a pool are in fork_join.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "lib/pool/job.hpp"
#include "lib/pool/worker_count.hpp"

namespace kavo {

// The ways a thread outside every pool can wait in WorkerPool::run_inside.

// Asleep until the task has ended.
struct SleepUntilDone {
  void operator()(pool_detail::LockLatch& done) const { done.wait(); }
};

// Awake every slice to call between(), for instance to look for a request to stop
// (which the task must notice itself). When between() throws, the caller still waits
// for the task, whose frame lives in run_inside, before the exception goes on.
template <class Between>
struct WakeEvery {
  std::chrono::steady_clock::duration slice;
  Between between;

  void operator()(pool_detail::LockLatch& done) {
    try {
      while (!done.wait_for(slice)) between();
    } catch (...) {
      done.wait();
      throw;
    }
  }
};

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
  // it waits; any other thread waits by wait(latch), asleep by default. A wait other
  // than SleepUntilDone is for threads outside every pool only.
  template <class F, class Wait = SleepUntilDone>
  auto run_inside(F&& task, Wait wait = {}) -> std::invoke_result_t<F> {
    using pool_detail::LockLatch;
    using pool_detail::SpinLatch;
    using pool_detail::StackJob;
    if (!shared_) throw InternalError("run_inside on a pool that has been shut down");
    pool_detail::WorkerThread* worker = pool_detail::current_worker();
    if constexpr (!std::is_same_v<Wait, SleepUntilDone>) {
      if (worker != nullptr) throw InternalError("run_inside with a waking wait on a worker");
    }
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
    wait(job.latch);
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

}  // namespace kavo
