// Jobs and latches: the type-erased job a waiter keeps on its own stack, the two
// latches a waiter sleeps on (a worker's, which keeps running its pool's jobs, and an
// outside thread's), and the few queue operations of the worker pool that they go
// through. Building blocks of the fork-join helpers and of WorkerPool::run_inside.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors.hpp"

namespace kavo::pool_detail {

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

}  // namespace kavo::pool_detail
