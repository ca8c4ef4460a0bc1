// The pool's workers and queues: worker start and loop, stealing, sleeping and waking,
// shutdown, and the worker count with the processors available to the process.
#include "lib/pool/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavo {

// ---------------------------------------------------------------------------------
// Worker count

std::optional<std::uint64_t> parse_size_setting(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t worker_count(std::optional<std::size_t> num_threads,
                         std::optional<std::string_view> first_setting,
                         std::optional<std::string_view> second_setting,
                         const std::function<std::optional<std::size_t>()>& processors_available) {
  auto available = [&]() -> std::uint64_t {
    const std::optional<std::size_t> n = processors_available();
    return n && *n > 0 ? *n : 1;
  };
  std::uint64_t count;
  if (num_threads && *num_threads > 0) {
    count = *num_threads;
  } else {
    const auto first = first_setting ? parse_size_setting(*first_setting) : std::nullopt;
    if (first) {
      // A first setting of 0 asks for the processors available and hides the second.
      count = *first > 0 ? *first : available();
    } else {
      const auto second = second_setting ? parse_size_setting(*second_setting) : std::nullopt;
      count = second && *second > 0 ? *second : available();
    }
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxWorkers));
}

namespace {

std::optional<std::size_t> affinity_count() noexcept {
  // The kernel refuses a mask smaller than its own (EINVAL): grow until it fits.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int saved_errno = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
    if (saved_errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A cgroup mount: its mount point and the cgroup path it shows at that point.
struct CgroupMount {
  std::string mount_point;
  std::string root;
};

// v2: fstype "cgroup2"; v1: fstype "cgroup" whose super options list the controller.
std::optional<CgroupMount> find_cgroup_mount(const std::string& mountinfo, bool v2) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (v2) {
      if (tail[0] != "cgroup2") continue;
    } else {
      if (tail[0] != "cgroup") continue;
      bool has_cpu = false;
      for (std::string_view option : split(tail[2], ',')) has_cpu = has_cpu || option == "cpu";
      if (!has_cpu) continue;
    }
    return CgroupMount{std::string(head[4]), std::string(head[3])};
  }
  return std::nullopt;
}

// The quota of one cgroup directory as whole processors (at least 1), if one is set.
std::optional<std::size_t> quota_at(const FileReader& read_file, const std::string& dir, bool v2) {
  std::optional<std::int64_t> quota, period;
  if (v2) {
    const auto text = read_file(dir + "/cpu.max");
    if (!text) return std::nullopt;
    const auto fields = split(*text, ' ');
    if (fields.size() < 2) return std::nullopt;
    quota = parse_int(fields[0]);  // "max" means no quota and does not parse
    period = parse_int(fields[1]);
  } else {
    const auto quota_text = read_file(dir + "/cpu.cfs_quota_us");
    const auto period_text = read_file(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) return std::nullopt;
    quota = parse_int(*quota_text);  // -1 means no quota
    period = parse_int(*period_text);
  }
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(*quota / *period));
}

// The smallest quota on the way from the process's cgroup up to the mount point.
std::optional<std::size_t> hierarchy_quota(const FileReader& read_file, const std::string& cgroup_path,
                                           const CgroupMount& mount, bool v2) {
  std::string relative = cgroup_path;
  if (mount.root != "/" && relative.starts_with(mount.root)) relative.erase(0, mount.root.size());
  std::optional<std::size_t> limit;
  for (;;) {
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    if (const auto quota = quota_at(read_file, mount.mount_point + relative, v2)) {
      limit = limit ? std::min(*limit, *quota) : *quota;
    }
    if (relative.empty()) return limit;
    relative.erase(relative.rfind('/'));
  }
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const FileReader& read_file) {
  const auto cgroups = read_file("/proc/self/cgroup");
  const auto mountinfo = read_file("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<std::size_t> limit;
  auto take = [&](std::optional<std::size_t> quota) {
    if (quota) limit = limit ? std::min(*limit, *quota) : *quota;
  };
  for (std::string_view line : split(*cgroups, '\n')) {
    // "hierarchy-id:controllers:path"; the path may itself contain ':'.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      if (const auto mount = find_cgroup_mount(*mountinfo, true)) take(hierarchy_quota(read_file, path, *mount, true));
    } else {
      bool has_cpu = false;
      for (std::string_view c : split(controllers, ',')) has_cpu = has_cpu || c == "cpu";
      if (!has_cpu) continue;
      if (const auto mount = find_cgroup_mount(*mountinfo, false)) take(hierarchy_quota(read_file, path, *mount, false));
    }
  }
  return limit;
}

std::optional<std::size_t> processors_available() noexcept {
  std::optional<std::size_t> count = affinity_count();
  if (count) {
    try {
      if (const auto quota = cgroup_cpu_limit(read_text_file)) count = std::min(*count, *quota);
    } catch (...) {
      // An unreadable cgroup tree leaves the affinity count as it is.
    }
    return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::size_t>(online);
  return std::nullopt;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  std::string text = description;
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

// ---------------------------------------------------------------------------------
// Pool state and workers

namespace pool_detail {

struct WorkerThread {
  PoolShared* pool = nullptr;
  std::size_t index = 0;
  std::uint64_t rng = 0;  // picks the first victim of a steal round
  std::mutex mutex;
  std::deque<JobRef> deque;  // back: newest (owner); front: oldest (thieves)
};

struct PoolShared : std::enable_shared_from_this<PoolShared> {
  explicit PoolShared(std::size_t count) {
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = std::make_unique<WorkerThread>();
      worker->pool = this;
      worker->index = i;
      worker->rng = 0x9E3779B97F4A7C15ULL * (i + 1);
      workers.push_back(std::move(worker));
    }
  }

  std::vector<std::unique_ptr<WorkerThread>> workers;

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

thread_local WorkerThread* t_current_worker = nullptr;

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
  auto& workers = thief->pool->workers;
  const std::size_t n = workers.size();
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
    if (pool.jobs_event.load(std::memory_order_seq_cst) == seen && !done()) pool.sleep_cv.wait(lock);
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
  work_until(args->worker, [&pool] { return pool.terminate.load(std::memory_order_acquire); },
             nullptr);
  t_current_worker = nullptr;
  return nullptr;
}

void terminate_all(PoolShared& pool) noexcept {
  pool.terminate.store(true, std::memory_order_seq_cst);
  { std::lock_guard lock(pool.sleep_mutex); }
  pool.sleep_cv.notify_all();
}

}  // namespace

WorkerThread* current_worker() noexcept { return t_current_worker; }
PoolShared* pool_of(WorkerThread* worker) noexcept { return worker->pool; }
std::shared_ptr<PoolShared> share_pool(WorkerThread* worker) noexcept {
  return worker->pool->shared_from_this();
}
std::size_t worker_count_of(const PoolShared& pool) noexcept { return pool.workers.size(); }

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
  work_until(worker, [&latch] { return latch.probe(); }, &latch);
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

}  // namespace

std::expected<WorkerPool, std::string> build_thread_pool(std::optional<std::size_t> num_threads) {
  const std::size_t count = worker_count(num_threads, environment(kFirstSizeSetting),
                                         environment(kSecondSizeSetting), processors_available);
  auto shared = std::make_shared<pool_detail::PoolShared>(count);

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(os_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (std::size_t i = 0; rc == 0 && i < count; ++i) {
    auto args = std::make_unique<pool_detail::StartArgs>(shared, shared->workers[i].get());
    pthread_t thread;
    rc = pthread_create(&thread, &attr, pool_detail::worker_main, args.get());
    if (rc == 0) (void)args.release();  // the worker owns it now
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The workers made so far see the mark, leave their loops and drop their shares.
    pool_detail::terminate_all(*shared);
    return std::unexpected(os_error_text(rc));
  }
  return WorkerPool(std::move(shared));
}

}  // namespace kavo
