// The pool's workers and queues: worker start and loop, stealing, sleeping and waking,
// and shutdown.
#include "lib/pool/thread_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <new>
#include <thread>

namespace kavo {

// ---------------------------------------------------------------------------------
// Pool state and workers

namespace pool_detail {

struct WorkerThread {
  PoolShared* pool = nullptr;
  std::uint64_t rng = 0;  // picks the first victim of a steal round
  std::mutex mutex;
  std::deque<JobRef> deque;  // back: newest (owner); front: oldest (thieves)
};

struct PoolShared : std::enable_shared_from_this<PoolShared> {
  explicit PoolShared(std::size_t capacity)
      : workers(std::make_unique<std::unique_ptr<WorkerThread>[]>(capacity)) {}

  // Filled by the builder, one worker just before its thread is created, so that a pool
  // whose threads cannot all start has asked for little more than the ones that did:
  // the state of 65,535 workers up front is tens of megabytes, which an address space
  // too tight for their stacks may not have either. Slot i is written once, before
  // started passes i (release); every reader looks only below started (acquire), so
  // workers may steal from each other while later ones are still being made.
  std::unique_ptr<std::unique_ptr<WorkerThread>[]> workers;
  std::atomic<std::size_t> started{0};

  std::mutex injector_mutex;
  std::deque<JobRef> injector;

  // Sleeping: a job pusher bumps jobs_event and then, if anyone sleeps, notifies
  // under sleep_mutex; a sleeper counts itself in sleepers and re-checks jobs_event
  // under the same mutex. Both sides are sequentially consistent, so either the
  // sleeper sees the new job or the pusher sees the sleeper: no wake-up is lost.
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;
  std::atomic<std::uint64_t> jobs_event{0};
  std::atomic<std::size_t> sleepers{0};

  std::atomic<bool> terminate{false};
};

namespace {

// Initial-exec: the module is loaded after start-up, where the default model places
// this in dynamic TLS that glibc allocates on a thread's first touch and aborts the
// process when it cannot. Static TLS is allocated with the thread itself, so a worker
// that could be created never fails here.
[[gnu::tls_model("initial-exec")]] thread_local WorkerThread* t_current_worker = nullptr;

constexpr unsigned kSpinRounds = 64;

void announce_job(PoolShared& pool) {
  pool.jobs_event.fetch_add(1, std::memory_order_seq_cst);
  if (pool.sleepers.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard lock(pool.sleep_mutex); }
    pool.sleep_cv.notify_one();
  }
}

bool pop_local(WorkerThread* worker, JobRef& job) {
  std::lock_guard lock(worker->mutex);
  if (worker->deque.empty()) return false;
  job = worker->deque.back();
  worker->deque.pop_back();
  return true;
}

bool steal(WorkerThread* thief, JobRef& job) {
  const auto& workers = thief->pool->workers;
  const std::size_t n = thief->pool->started.load(std::memory_order_acquire);
  if (n < 2) return false;
  thief->rng ^= thief->rng << 13;  // xorshift64
  thief->rng ^= thief->rng >> 7;
  thief->rng ^= thief->rng << 17;
  const std::size_t start = static_cast<std::size_t>(thief->rng % n);
  for (std::size_t k = 0; k < n; ++k) {
    WorkerThread* victim = workers[(start + k) % n].get();
    if (victim == thief) continue;
    std::lock_guard lock(victim->mutex);
    if (victim->deque.empty()) continue;
    job = victim->deque.front();
    victim->deque.pop_front();
    return true;
  }
  return false;
}

bool pop_injector(PoolShared& pool, JobRef& job) {
  std::lock_guard lock(pool.injector_mutex);
  if (pool.injector.empty()) return false;
  job = pool.injector.front();
  pool.injector.pop_front();
  return true;
}

// Own newest job first (it is the hottest in cache and keeps the stack shallow), then
// the oldest job of another worker, then work from outside.
bool find_work(WorkerThread* worker, JobRef& job, bool& migrated) {
  migrated = false;
  if (pop_local(worker, job)) return true;
  migrated = true;
  return steal(worker, job) || pop_injector(*worker->pool, job);
}

// Runs jobs until done() holds, sleeping when there is nothing to run. latch is the
// one whose setting makes done() true, if any: it is marked before sleeping so that
// its setter knows to wake the sleepers.
template <class Done>
void work_until(WorkerThread* worker, Done done, SpinLatch* latch) {
  PoolShared& pool = *worker->pool;
  unsigned idle_rounds = 0;
  while (!done()) {
    const std::uint64_t seen = pool.jobs_event.load(std::memory_order_seq_cst);
    JobRef job;
    bool migrated;
    if (find_work(worker, job, migrated)) {
      job.execute(job.data, migrated);
      idle_rounds = 0;
      continue;
    }
    if (++idle_rounds < kSpinRounds) {
      std::this_thread::yield();
      continue;
    }
    idle_rounds = 0;
    std::unique_lock lock(pool.sleep_mutex);
    if (latch != nullptr && !latch->try_mark_sleepy()) continue;
    pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (pool.jobs_event.load(std::memory_order_seq_cst) == seen && !done())
      pool.sleep_cv.wait(lock);
    pool.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (latch != nullptr) latch->clear_sleepy();
  }
}

struct StartArgs {
  std::shared_ptr<PoolShared> pool;
  WorkerThread* worker;
};

void* worker_main(void* raw) {
  // Owns the worker's share of the pool state; released as the thread ends.
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  t_current_worker = args->worker;
  PoolShared& pool = *args->pool;
  work_until(
      args->worker, [&pool] { return pool.terminate.load(std::memory_order_acquire); }, nullptr);
  t_current_worker = nullptr;
  return nullptr;
}

void terminate_all(PoolShared& pool) noexcept {
  pool.terminate.store(true, std::memory_order_seq_cst);
  { std::lock_guard lock(pool.sleep_mutex); }
  pool.sleep_cv.notify_all();
}

}  // namespace

WorkerThread* current_worker() noexcept {
  return t_current_worker;
}
PoolShared* pool_of(WorkerThread* worker) noexcept {
  return worker->pool;
}
std::shared_ptr<PoolShared> share_pool(WorkerThread* worker) noexcept {
  return worker->pool->shared_from_this();
}
std::size_t worker_count_of(const PoolShared& pool) noexcept {
  return pool.started.load(std::memory_order_acquire);
}

void push_local(WorkerThread* worker, JobRef job) {
  {
    std::lock_guard lock(worker->mutex);
    worker->deque.push_back(job);
  }
  announce_job(*worker->pool);
}

bool pop_local_if(WorkerThread* worker, JobRef job) noexcept {
  std::lock_guard lock(worker->mutex);
  if (worker->deque.empty() || !(worker->deque.back() == job)) return false;
  worker->deque.pop_back();
  return true;
}

void inject(PoolShared& pool, JobRef job) {
  {
    std::lock_guard lock(pool.injector_mutex);
    pool.injector.push_back(job);
  }
  announce_job(pool);
}

void wake_all_sleepers(PoolShared& pool) noexcept {
  { std::lock_guard lock(pool.sleep_mutex); }
  pool.sleep_cv.notify_all();
}

void wait_until(WorkerThread* worker, SpinLatch& latch) {
  work_until(
      worker, [&latch] { return latch.probe(); }, &latch);
}

}  // namespace pool_detail

// ---------------------------------------------------------------------------------
// The handle

void WorkerPool::shutdown() noexcept {
  if (!shared_) return;
  pool_detail::terminate_all(*shared_);
  shared_.reset();
}

std::size_t WorkerPool::num_workers() const noexcept {
  return shared_ ? pool_detail::worker_count_of(*shared_) : 0;
}

namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

// The build's error text: the system's message, then the number it stands for.
std::string build_error(int error_number) {
  std::string text = os_error_text(error_number);
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

}  // namespace

std::expected<WorkerPool, std::string> build_thread_pool(std::optional<std::size_t> num_threads) {
  const std::size_t count = worker_count(num_threads, environment(kFirstSizeSetting),
                                         environment(kSecondSizeSetting), processors_available);
  // Only the slots for the workers' addresses are allocated up front: 8 bytes a worker.
  std::shared_ptr<pool_detail::PoolShared> shared;
  try {
    shared = std::make_shared<pool_detail::PoolShared>(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(build_error(ENOMEM));
  }

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(build_error(rc));
  int rc = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (std::size_t i = 0; rc == 0 && i < count; ++i) {
    try {
      auto worker = std::make_unique<pool_detail::WorkerThread>();
      worker->pool = shared.get();
      worker->rng = 0x9E3779B97F4A7C15ULL * (i + 1);
      auto args = std::make_unique<pool_detail::StartArgs>(shared, worker.get());
      shared->workers[i] = std::move(worker);
      pthread_t thread;
      rc = pthread_create(&thread, &attr, pool_detail::worker_main, args.get());
      if (rc == 0) {
        (void)args.release();  // the worker owns it now
        shared->started.store(i + 1, std::memory_order_release);
      }
    } catch (const std::bad_alloc&) {
      // The state of the next worker did not fit: that worker cannot start, as when the
      // thread layer cannot map its stack.
      rc = ENOMEM;
    }
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The workers made so far see the mark, leave their loops and drop their shares.
    pool_detail::terminate_all(*shared);
    return std::unexpected(build_error(rc));
  }
  return WorkerPool(std::move(shared));
}

}  // namespace kavo
