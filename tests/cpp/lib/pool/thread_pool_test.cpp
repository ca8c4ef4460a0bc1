// The worker pool: count rules, run_inside from every kind of caller, nested and
// tiny parallel work, exceptions reaching the waiter, and pools built in a row.
#include "lib/pool/thread_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "address_limit_child.hpp"
#include "watchdog.hpp"

namespace kavo {
namespace {

using namespace std::chrono_literals;
using kavo::testing::Watchdog;

WorkerPool make_pool_from(std::optional<std::size_t> n) {
  auto pool = build_thread_pool(n);
  if (!pool) throw std::runtime_error(pool.error());
  return std::move(*pool);
}

WorkerPool make_pool(std::size_t n) { return make_pool_from(n); }

TEST(ParseSizeSetting, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"4", 4},
      {"+4", 4},
      {"0", 0},
      {"0004", 4},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-4", std::nullopt},
      {"++4", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4\n", std::nullopt},
      {"abc", std::nullopt},
      {"4x", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa4", std::nullopt},  // an Arabic-Indic digit four is not a decimal digit here
      {"\xff", std::nullopt},      // not valid text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_size_setting(c.text), c.value);
  }
}

TEST(WorkerCount, Rules) {
  using S = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::optional<std::size_t> num_threads;
    S first;
    S second;
    std::optional<std::size_t> processors;
    std::size_t expected;
  };
  const Case cases[] = {
      {"explicit count ignores the environment", 3, "7", "9", 5, 3},
      {"explicit count is cut", 100000, std::nullopt, std::nullopt, 5, 65535},
      {"explicit 65535 kept", 65535, std::nullopt, std::nullopt, 5, 65535},
      {"zero is like absent", 0, "6", std::nullopt, 5, 6},
      {"first setting", std::nullopt, "6", "9", 5, 6},
      {"first setting with plus", std::nullopt, "+4", std::nullopt, 5, 4},
      {"first setting is cut", std::nullopt, "70000", std::nullopt, 5, 65535},
      {"first setting 0 means processors, hides second", std::nullopt, "0", "9", 5, 5},
      {"first setting not a number falls through", std::nullopt, "abc", "9", 5, 9},
      {"first setting with a blank falls through", std::nullopt, " 4", "9", 5, 9},
      {"first setting negative falls through", std::nullopt, "-4", "9", 5, 9},
      {"first setting overflowing falls through", std::nullopt, "18446744073709551616", "9", 5, 9},
      {"second setting is cut", std::nullopt, std::nullopt, "18446744073709551615", 5, 65535},
      {"second setting 0 means processors", std::nullopt, std::nullopt, "0", 5, 5},
      {"second setting not a number", std::nullopt, std::nullopt, "x", 5, 5},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, 5, 5},
      {"empty first setting", std::nullopt, "", "2", 5, 2},
      {"processors are cut", std::nullopt, std::nullopt, std::nullopt, 1000000, 65535},
      {"no processor count gives 1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
      {"first 0 and no processor count", std::nullopt, "0", "9", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const std::size_t got = worker_count(c.num_threads, c.first, c.second, [&] {
      ++calls;
      return c.processors;
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(calls, 1);
  }
}

TEST(WorkerCount, ExplicitCountReadsNoProcessors) {
  bool asked = false;
  EXPECT_EQ(worker_count(2, "0", "0", [&] {
              asked = true;
              return std::optional<std::size_t>(8);
            }),
            2u);
  EXPECT_FALSE(asked);
}

TEST(ProcessorsAvailable, WithinTheOnlineCount) {
  const auto n = processors_available();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1u);
  EXPECT_LE(*n, static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)));
}

TEST(CgroupCpuLimit, QuotasOfBothHierarchies) {
  const std::string v2_mounts = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1_mounts =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "36 32 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  struct Case {
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"v2 quota", "0::/a/b\n", v2_mounts, {{"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"}}, 2},
      {"v2 no quota", "0::/a\n", v2_mounts, {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 a parent's smaller quota",
       "0::/a/b\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 a fraction is still one", "0::/a\n", v2_mounts, {{"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}, 1},
      {"v2 rounds down", "0::/a\n", v2_mounts, {{"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}}, 2},
      {"v2 without a cgroup2 mount", "0::/a\n", v1_mounts, {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}, std::nullopt},
      {"v1 quota",
       "5:memory:/x\n4:cpu,cpuacct:/x\n",
       v1_mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 unlimited",
       "4:cpu,cpuacct:/x\n",
       v1_mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no cpu controller", "5:memory:/x\n", v1_mounts, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files = c.files;
    files["/proc/self/cgroup"] = c.cgroup;
    files["/proc/self/mountinfo"] = c.mountinfo;
    const auto limit = cgroup_cpu_limit([&](const std::string& path) -> std::optional<std::string> {
      const auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(limit, c.limit);
  }
}

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(os_error_text(ENOMEM), "Cannot allocate memory (os error 12)");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The address-space limit makes the stack allocation of a new worker fail (200
// workers: more than the thread layer keeps in its cache of freed stacks); run in a
// child so the limit dies with it. Sanitizers reserve huge address ranges, so the
// test runs only in plain builds.
TEST(BuildThreadPool, ThreadCreationFailureIsTheOsErrorText) {
  const std::string text = kavo::testing::run_under_address_limit(
      [] { return 0; },
      [](int) {
        auto pool = build_thread_pool(200);
        return pool ? std::string("built") : pool.error();
      });
  EXPECT_EQ(text, "Resource temporarily unavailable (os error 11)");
}
#endif

// Sets one environment variable for the scope (nullptr unsets it), restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BuildThreadPool, ReadsTheTwoSizeSettingsInTurn) {
  const std::size_t available = processors_available().value_or(1);
  struct Case {
    const char* first;
    const char* second;
    std::optional<std::size_t> num_threads;
    std::size_t expected;
  };
  const Case cases[] = {
      {"3", "5", std::nullopt, 3},
      {"0", "5", std::nullopt, available},
      {nullptr, "2", std::nullopt, 2},
      {"x", "2", 0, 2},
      {"3", "5", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first ? c.first : "unset") + " / " + (c.second ? c.second : "unset"));
    ScopedEnv first(kFirstSizeSetting, c.first);
    ScopedEnv second(kSecondSizeSetting, c.second);
    EXPECT_EQ(make_pool_from(c.num_threads).num_workers(), c.expected);
  }
}

TEST(WorkerPool, RunInsideReturnsTheValueAndRunsOnAWorker) {
  Watchdog watchdog(60s, "run_inside");
  WorkerPool pool = make_pool(3);
  EXPECT_EQ(pool.num_workers(), 3u);
  const auto caller = std::this_thread::get_id();
  const auto ran_on = pool.run_inside([] { return std::this_thread::get_id(); });
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(pool.run_inside([] { return std::string("value"); }), "value");
  int touched = 0;
  pool.run_inside([&] { touched = 1; });
  EXPECT_EQ(touched, 1);
  EXPECT_EQ(pool.run_inside([] { return current_num_workers(); }), 3u);
}

TEST(WorkerPool, PoolOfOneComputesEverythingOnItsWorker) {
  Watchdog watchdog(60s, "pool of one");
  WorkerPool pool = make_pool(1);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  const auto caller = std::this_thread::get_id();
  pool.run_inside([&] {
    parallel_for_blocks(1000, [&](std::size_t begin, std::size_t end) {
      parallel_for_blocks(end - begin, [&](std::size_t, std::size_t) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      });
    });
  });
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), caller);
}

TEST(WorkerPool, RunInsideFromAWorkerOfTheSamePoolRunsDirectly) {
  Watchdog watchdog(60s, "same pool");
  WorkerPool pool = make_pool(2);
  const bool same = pool.run_inside([&] {
    const auto outer = std::this_thread::get_id();
    return pool.run_inside([] { return std::this_thread::get_id(); }) == outer;
  });
  EXPECT_TRUE(same);
}

TEST(WorkerPool, RunInsideFromAWorkerOfAnotherPool) {
  Watchdog watchdog(60s, "another pool");
  WorkerPool outer = make_pool(2);
  WorkerPool inner = make_pool(3);
  std::atomic<std::size_t> sum{0};
  // Every outer piece waits on the inner pool while the outer pool's other pieces
  // still need its workers: the waiting worker must keep running them.
  outer.run_inside([&] {
    parallel_for_blocks(64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        sum += inner.run_inside([i] {
          std::atomic<std::size_t> local{0};
          parallel_for_blocks(100, [&](std::size_t b, std::size_t e) { local += e - b; });
          return local.load() + i;
        });
      }
    });
  });
  EXPECT_EQ(sum.load(), 64u * 100u + 63u * 64u / 2u);
}

// Every index of every loop runs exactly once, for several pool sizes and nestings.
TEST(WorkerPool, ConservationAcrossThreadCounts) {
  Watchdog watchdog(120s, "conservation");
  for (std::size_t threads : {1u, 2u, 3u, 8u, 17u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool = make_pool(threads);
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 100000u}) {
      std::vector<std::atomic<int>> hits(n);
      pool.run_inside([&] {
        parallel_for_blocks(n, [&](std::size_t begin, std::size_t end) {
          ASSERT_LT(begin, end);
          for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
        });
      });
      std::size_t wrong = 0;
      for (auto& h : hits) wrong += h.load() != 1;
      EXPECT_EQ(wrong, 0u) << "n = " << n;
    }
  }
}

TEST(WorkerPool, NestedParallelLoops) {
  Watchdog watchdog(120s, "nested loops");
  WorkerPool pool = make_pool(4);
  constexpr std::size_t outer = 200, inner = 300;
  std::vector<std::atomic<int>> hits(outer * inner);
  pool.run_inside([&] {
    parallel_for_range(outer, make_channel<int>().first, [&](Sender<int>&, std::size_t i) {
      parallel_for_blocks(inner, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) hits[i * inner + j].fetch_add(1);
      });
    });
  });
  std::size_t wrong = 0;
  for (auto& h : hits) wrong += h.load() != 1;
  EXPECT_EQ(wrong, 0u);
}

TEST(WorkerPool, ThousandsOfTinyTasks) {
  Watchdog watchdog(120s, "tiny tasks");
  WorkerPool pool = make_pool(8);
  std::atomic<std::size_t> count{0};
  for (int call = 0; call < 2000; ++call) {
    pool.run_inside([&] { count.fetch_add(1, std::memory_order_relaxed); });
  }
  EXPECT_EQ(count.load(), 2000u);
  // Loops of single-index pieces: each index is its own task.
  pool.run_inside([&] {
    parallel_for_range(5000, make_channel<int>().first,
                       [&](Sender<int>&, std::size_t) { count.fetch_add(1); });
  });
  EXPECT_EQ(count.load(), 7000u);
}

TEST(WorkerPool, ThrowingTaskReachesTheWaiter) {
  Watchdog watchdog(60s, "throwing task");
  WorkerPool pool = make_pool(4);
  try {
    pool.run_inside([]() -> int { throw InternalError("broken on a worker"); });
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "broken on a worker");
  }
  // From deep inside a loop: every other block still ends before the rethrow.
  std::atomic<std::size_t> done{0};
  EXPECT_THROW(pool.run_inside([&] {
    parallel_for_blocks(10000, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (i == 4321) throw InternalError("pair 4321");
        done.fetch_add(1);
      }
    });
  }),
               InternalError);
  EXPECT_LT(done.load(), 10000u);
  // The pool is still whole.
  EXPECT_EQ(pool.run_inside([] { return 7; }), 7);
}

TEST(WorkerPool, ManyPoolsBuiltAndShutDownInARow) {
  Watchdog watchdog(120s, "pools in a row");
  for (int round = 0; round < 200; ++round) {
    WorkerPool pool = make_pool(1 + round % 5);
    std::atomic<int> n{0};
    pool.run_inside([&] {
      parallel_for_blocks(64, [&](std::size_t b, std::size_t e) { n += static_cast<int>(e - b); });
    });
    ASSERT_EQ(n.load(), 64);
    pool.shutdown();  // returns at once; the workers exit while the next pool is built
    EXPECT_EQ(pool.num_workers(), 0u);
  }
}

TEST(WorkerPool, ShutdownIsIdempotentAndMoveKeepsThePool) {
  WorkerPool pool = make_pool(2);
  WorkerPool moved = std::move(pool);
  EXPECT_EQ(moved.run_inside([] { return 5; }), 5);
  moved.shutdown();
  moved.shutdown();
  EXPECT_THROW(moved.run_inside([] { return 5; }), InternalError);
}

TEST(ParallelOps, OutsideAPoolIsAnInternalError) {
  EXPECT_THROW(parallel_for_blocks(3, [](std::size_t, std::size_t) {}), InternalError);
  EXPECT_THROW(parallel_map_pairs({{1, 0}}, [](std::size_t i, std::size_t) { return i; }),
               InternalError);
}

TEST(ParallelMapPairs, ResultKBelongsToPairK) {
  Watchdog watchdog(60s, "map pairs");
  WorkerPool pool = make_pool(5);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 1; i < 300; ++i)
    for (std::size_t j = 0; j < i; ++j) pairs.emplace_back(i, j);
  const auto expected = pairs;
  const auto results = pool.run_inside([&] {
    return parallel_map_pairs(std::move(pairs), [](std::size_t i, std::size_t j) {
      return std::pair<std::size_t, std::size_t>(i, j);
    });
  });
  EXPECT_EQ(results, expected);
  EXPECT_TRUE(pool.run_inside([] {
    return parallel_map_pairs({}, [](std::size_t, std::size_t) { return 1; });
  }).empty());
}

// The shape of the bootstrap stage: a helper thread hands the loop to the pool and
// waits, while this thread receives; a throwing piece still releases every sender, so
// the receiver sees disconnection and the helper thread gets the exception.
TEST(ParallelForRange, HelperThreadLoopWithAReceiverOnTheCaller) {
  Watchdog watchdog(60s, "bootstrap shape");
  WorkerPool pool = make_pool(4);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto [sender, receiver] = make_channel<std::size_t>();
    std::exception_ptr error;
    std::thread helper([&, s = std::move(sender)]() mutable {
      try {
        pool.run_inside([&] {
          parallel_for_range(300, std::move(s), [&](Sender<std::size_t>& out, std::size_t i) {
            if (fail && i == 150) throw InternalError("replicate 150");
            out.send(i);
          });
        });
      } catch (...) {
        error = std::current_exception();
      }
    });
    std::size_t received = 0;
    while (receiver.recv()) ++received;
    helper.join();
    if (fail) {
      EXPECT_LT(received, 300u);  // index 150 never sends
    } else {
      EXPECT_EQ(received, 300u);
    }
    EXPECT_EQ(error != nullptr, fail);
  }
}

TEST(ParallelForRange, EveryIndexOnceAndTheSendersReleased) {
  Watchdog watchdog(60s, "for range");
  for (std::size_t threads : {1u, 4u}) {
    WorkerPool pool = make_pool(threads);
    for (std::size_t n : {0u, 1u, 2u, 1000u}) {
      SCOPED_TRACE(n);
      auto [sender, receiver] = make_channel<std::size_t>();
      pool.run_inside([&, s = std::move(sender)]() mutable {
        parallel_for_range(n, std::move(s), [&](Sender<std::size_t>& out, std::size_t i) {
          ASSERT_TRUE(out.send(i));
        });
      });
      // Once the loop has returned no sender is left: the queue drains, then the
      // channel reports disconnection instead of blocking.
      std::vector<int> seen(n, 0);
      while (auto i = receiver.recv()) {
        ASSERT_LT(*i, n);
        ++seen[*i];
      }
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
    }
  }
}

}  // namespace
}  // namespace kavo
