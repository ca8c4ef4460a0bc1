// The worker pool: run_inside from every kind of caller, nested and tiny parallel
// work, the order-keeping pair map, exceptions reaching the waiter, and pools built in
// a row.
#include "lib/pool/thread_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "address_limit_child.hpp"
#include "lib/pool/channel.hpp"
#include "lib/pool/fork_join.hpp"
#include "native_only.hpp"
#include "time_bounds.hpp"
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

WorkerPool make_pool(std::size_t n) {
  return make_pool_from(n);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The address-space limit makes the stack allocation of a new worker fail (200
// workers: more than the thread layer keeps in its cache of freed stacks); run in a
// child so the limit dies with it. Sanitizers reserve huge address ranges, so the
// test runs only in plain builds.
TEST(BuildThreadPool, ThreadCreationFailureIsTheOsErrorText) {
  KAVO_NATIVE_ONLY("needs a real address-space limit, which the emulator does not apply");
  const std::string text =
      kavo::testing::run_under_address_limit([] { return 0; },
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
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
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
    SCOPED_TRACE(std::string(c.first ? c.first : "unset") + " / " +
                 (c.second ? c.second : "unset"));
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
  // From deep inside a loop: every other block still runs to its end before the
  // rethrow. The block holding index 4321 throws before it counts anything, and the
  // blocks after it dawdle, so a loop that dropped or abandoned the rest of its blocks
  // would leave some index uncounted when the exception arrives here. On one worker
  // nothing is stolen: every block split off beside the thrower waits on its queue.
  constexpr std::size_t n = 10000, thrower = 4321;
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    WorkerPool loop_pool = make_pool(threads);
    std::vector<std::atomic<int>> hits(n);
    std::atomic<std::size_t> thrower_begin{n}, thrower_end{n};
    EXPECT_THROW(loop_pool.run_inside([&] {
      parallel_for_blocks(n, [&](std::size_t begin, std::size_t end) {
        if (begin <= thrower && thrower < end) {
          thrower_begin = begin;
          thrower_end = end;
          throw InternalError("pair 4321");
        }
        if (begin > thrower) std::this_thread::sleep_for(2ms);
        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      });
    }),
                 InternalError);
    ASSERT_LT(thrower_begin.load(), thrower_end.load());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool in_thrower = thrower_begin <= i && i < thrower_end;
      wrong += hits[i].load() != (in_thrower ? 0 : 1);
    }
    EXPECT_EQ(wrong, 0u) << "the throwing block was [" << thrower_begin << ", " << thrower_end
                         << ")";
    // The pool is still whole.
    EXPECT_EQ(loop_pool.run_inside([] { return 7; }), 7);
  }
}

TEST(WorkerPool, RunInsideWakingCallsBetweenWhileItWaits) {
  Watchdog watchdog(60s, "run_inside waking");
  WorkerPool pool = make_pool(2);
  // A busy machine can hold back the wakes of one attempt; a caller that is not woken
  // while it waits shows in every attempt.
  int slices = 0;
  for (int attempt = 0; attempt < testing::kAttempts && slices < 5; ++attempt) {
    slices = 0;
    const int value = pool.run_inside(
        [] {
          std::this_thread::sleep_for(100ms);
          return 7;
        },
        WakeEvery{5ms, [&] { ++slices; }});
    EXPECT_EQ(value, 7);
  }
  EXPECT_GE(slices, 5);

  // between() that throws: the caller still waits for the task, which lives in its
  // frame, and only then lets the exception go on. The task's value and its exception
  // reach the caller as with run_inside.
  std::atomic<bool> finished{false};
  EXPECT_THROW(pool.run_inside(
                   [&] {
                     std::this_thread::sleep_for(50ms);
                     finished = true;
                   },
                   WakeEvery{1ms, [] { throw std::runtime_error("between failed"); }}),
               std::runtime_error);
  EXPECT_TRUE(finished.load());
  EXPECT_THROW(
      pool.run_inside([]() -> int { throw InternalError("task failed"); }, WakeEvery{1ms, [] {}}),
      InternalError);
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
  EXPECT_THROW(parallel_for_range(3, 0, [](int, std::size_t) {}), InternalError);
  EXPECT_THROW(parallel_map_pairs({{1, 0}}, [](std::size_t i, std::size_t) { return i; }),
               InternalError);
  EXPECT_THROW(parallel_map_pairs({}, [](std::size_t i, std::size_t) { return i; }), InternalError);
}

// Waits, a little at a time, until done() holds; false after the deadline.
template <class Done>
bool wait_a_while(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

// One table: pair counts, pool sizes, two kinds of caller (a run_inside task, and
// three bodies of a parallel_for_range on the same pool, each mapping a list of its
// own), with and without a call that throws.
//
// The pairs of map m are (p[k], m), p a shuffled 0 .. n-1, so result k tells which
// pair it came from and f counts the calls per pair. Where something can be stolen (a
// task, two pairs or more, two workers or more) the call of pair 0, which the task's
// own thread makes first, waits until a call has started on another thread: a map
// that never let its pieces go to other workers stays there and fails. In the rows
// that throw, pair 0 of map 0 throws and every other call of map 0 waits for the
// throw and then dawdles, so a map that rethrew before the calls already running had
// ended would be seen with calls unfinished; on one worker nothing else of the map has
// started, and the give-up drops all the rest.
TEST(ParallelMapPairs, ResultKBelongsToPairKWhateverTheSplit) {
  Watchdog watchdog(300s, "map pairs");
  enum class Caller { Task, RangeBody };
  struct Visit {
    std::size_t i = 0, j = 0;
    std::thread::id thread;
  };
  for (std::size_t workers = 1; workers <= 8; ++workers) {
    WorkerPool pool = make_pool(workers);
    for (std::size_t n : {0u, 1u, 2u, 1000u}) {
      for (Caller caller : {Caller::Task, Caller::RangeBody}) {
        for (bool throws : {false, true}) {
          if (throws && n == 0) continue;
          SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(n) + " pairs, " +
                       (caller == Caller::Task ? "task" : "range body") +
                       (throws ? ", throws" : ""));
          const std::size_t maps = caller == Caller::Task ? 1 : 3;
          std::vector<std::size_t> p(n);
          std::iota(p.begin(), p.end(), std::size_t{0});
          std::shuffle(p.begin(), p.end(), std::mt19937_64(n * 8 + workers));
          std::vector<std::vector<std::atomic<int>>> hits(maps);
          for (auto& h : hits) h = std::vector<std::atomic<int>>(n);
          std::vector<std::vector<Visit>> results(maps);
          std::atomic<std::size_t> started{0}, ended{0};
          std::atomic<bool> thrown{false}, waited_too_long{false};
          std::atomic<std::size_t> calls_elsewhere{0};
          std::thread::id task_thread;
          const bool may_steal = caller == Caller::Task && !throws && n >= 2 && workers >= 2;
          // Calls of map 0 started and ended when its exception reached its caller.
          std::optional<std::pair<std::size_t, std::size_t>> at_rethrow;
          std::string what;

          auto map = [&](std::size_t m) {
            std::vector<IndexPair> pairs;
            for (std::size_t k = 0; k < n; ++k) pairs.emplace_back(p[k], m);
            return parallel_map_pairs(std::move(pairs), [&](std::size_t i, std::size_t j) {
              const bool first = n > 0 && i == p[0];
              if (j == 0) started.fetch_add(1);
              hits[j][i].fetch_add(1);
              if (std::this_thread::get_id() != task_thread) calls_elsewhere.fetch_add(1);
              if (j == 0 && throws) {
                if (first) {
                  thrown = true;
                  ended.fetch_add(1);
                  throw InternalError("pair 0 of map 0");
                }
                if (!wait_a_while([&] { return thrown.load(); })) waited_too_long = true;
                std::this_thread::sleep_for(2ms);
              }
              if (j == 0 && first && may_steal &&
                  !wait_a_while([&] { return calls_elsewhere.load() > 0; }))
                waited_too_long = true;
              if (j == 0) ended.fetch_add(1);
              return Visit{i, j, std::this_thread::get_id()};
            });
          };
          auto map_noting_the_rethrow = [&](std::size_t m) {
            try {
              return map(m);
            } catch (const InternalError&) {
              if (m == 0) at_rethrow.emplace(started.load(), ended.load());
              throw;
            }
          };
          try {
            pool.run_inside([&] {
              task_thread = std::this_thread::get_id();
              if (caller == Caller::Task) {
                results[0] = map_noting_the_rethrow(0);
              } else {
                parallel_for_range(
                    maps, 0, [&](int, std::size_t m) { results[m] = map_noting_the_rethrow(m); });
              }
            });
          } catch (const InternalError& e) {
            what = e.what();
          }
          ASSERT_FALSE(waited_too_long.load()) << "a call waited 30 s for another";
          if (throws) {
            EXPECT_EQ(what, "pair 0 of map 0");
            ASSERT_TRUE(at_rethrow.has_value());
            EXPECT_EQ(at_rethrow->first, at_rethrow->second) << "calls of map 0 still running";
            if (workers == 1) {
              EXPECT_EQ(at_rethrow->first, 1u);
            }
            EXPECT_LE(at_rethrow->first, n);
            if (n == 1000) {
              EXPECT_LT(at_rethrow->first, n);
            }
            continue;
          }
          EXPECT_EQ(what, "");
          for (std::size_t m = 0; m < maps; ++m) {
            ASSERT_EQ(results[m].size(), n) << "map " << m;
            std::size_t misplaced = 0, not_once = 0;
            for (std::size_t k = 0; k < n; ++k) {
              misplaced += results[m][k].i != p[k] || results[m][k].j != m;
              not_once += hits[m][k].load() != 1;
            }
            EXPECT_EQ(misplaced, 0u) << "map " << m;
            EXPECT_EQ(not_once, 0u) << "map " << m;
          }
          if (may_steal) {
            std::set<std::thread::id> threads;
            for (const Visit& v : results[0]) threads.insert(v.thread);
            EXPECT_GE(threads.size(), 2u) << "no piece was stolen";
          }
        }
      }
    }
  }
}

// The shape of the bootstrap stage: a helper thread hands the loop to the pool and
// waits, while this thread receives; a throwing piece still releases every sender, so
// the receiver sees disconnection and the helper thread gets the exception.
TEST(ParallelForRange, HelperThreadLoopWithAReceiverOnTheCaller) {
  Watchdog watchdog(60s, "bootstrap shape");
  WorkerPool pool = make_pool(4);
  constexpr std::size_t n = 300;
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto [sender, receiver] = make_channel<std::size_t>();
    std::exception_ptr error;
    std::thread helper([&, s = std::move(sender)]() mutable {
      try {
        pool.run_inside([&] {
          parallel_for_range(n, std::move(s), [&](Sender<std::size_t>& out, std::size_t i) {
            // A throw gives up the rest of the range, so which indices ran then depends
            // on the split; each of them still sends once.
            if (fail && i == n - 1) throw InternalError("replicate 299");
            if (i < n / 2) std::this_thread::sleep_for(20us);
            out.send(i);
          });
        });
      } catch (...) {
        error = std::current_exception();
      }
    });
    std::vector<int> received(n, 0);
    std::size_t out_of_range = 0;
    while (auto i = receiver.recv()) {
      if (*i < n) {
        ++received[*i];
      } else {
        ++out_of_range;
      }
    }
    helper.join();
    // Every index that ran had its message delivered, once, before the channel
    // reported disconnection; without a throw, every index ran.
    EXPECT_EQ(out_of_range, 0u);
    if (fail) {
      EXPECT_EQ(received.back(), 0);
      for (int count : received) EXPECT_LE(count, 1);
    } else {
      EXPECT_EQ(received, std::vector<int>(n, 1));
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

// A range of 2^62 indices, given up by one call of the body, by returning false or by
// throwing: the loop must end at once, not walk the rest one index at a time (which
// never ends). The call that gives up comes once every worker is busy in the range, so
// the pieces still queued must be dropped whole, and the pieces running must look at
// the mark before each index: every other call goes on (a little slower once one has
// given up), so only that look ends them. A thousand calls past the give-up every call
// gives up, so a loop that does not look still ends, and fails.
TEST(ParallelForRange, HugeRangeGivenUpAtOnce) {
  KAVO_NATIVE_ONLY("bounds wall-clock time, which under emulation measures the emulator");
  Watchdog watchdog(60s, "a huge range given up");
  constexpr std::size_t n = std::size_t{1} << 62;
  constexpr std::size_t kPast = 1000;
  // The thread that gives up can be held up between its return and its mark while
  // other tests fill the machine, and the other pieces run on meanwhile; so a case
  // counts once one of three runs stays within the bound. A loop that does not look
  // runs to the thousand every time.
  for (std::size_t threads : {1u, 4u}) {
    WorkerPool pool = make_pool(threads);
    for (bool throws : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (throws ? " throws" : " returns false"));
      const std::size_t bound = threads == 1 ? 0 : kPast / 2;
      std::size_t fewest_after = n;
      for (int attempt = 0; attempt < testing::kAttempts && fewest_after > bound; ++attempt) {
        std::atomic<std::size_t> ran{0}, gave_up_at{0};
        std::mutex mutex;
        std::set<std::thread::id> busy;
        std::atomic<bool> all_busy{false};
        const auto start = std::chrono::steady_clock::now();
        auto loop = [&] {
          pool.run_inside([&] {
            parallel_for_range(n, make_channel<int>().first, [&](Sender<int>&, std::size_t) {
              const std::size_t call = ran.fetch_add(1) + 1;
              if (const std::size_t at = gave_up_at.load(); at != 0) {
                if (call > at + kPast) return false;
                std::this_thread::sleep_for(200us);
                return true;
              }
              if (!all_busy.load()) {
                std::lock_guard lock(mutex);
                busy.insert(std::this_thread::get_id());
                if (busy.size() == threads) all_busy = true;
                return true;
              }
              std::size_t none = 0;
              if (call < 1000 || !gave_up_at.compare_exchange_strong(none, call)) return true;
              if (throws) throw InternalError("enough");
              return false;
            });
          });
        };
        if (throws) {
          EXPECT_THROW(loop(), InternalError);
        } else {
          loop();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(5s));
        ASSERT_NE(gave_up_at.load(), 0u);
        fewest_after = std::min(fewest_after, ran.load() - gave_up_at.load());
      }
      // Each piece sees the mark before its next index: at most one more call per other
      // worker, and none on one worker.
      EXPECT_LE(fewest_after, bound) << "the running pieces went on past the mark";
    }
  }
}

}  // namespace
}  // namespace kavo
