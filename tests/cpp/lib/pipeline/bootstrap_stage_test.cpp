#include "lib/pipeline/bootstrap_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "lib/bootstrap_fixtures.hpp"
#include "lib/pipeline/validation.hpp"
#include "models/models.hpp"
#include "native_only.hpp"
#include "time_bounds.hpp"
#include "watchdog.hpp"

namespace kavo {
namespace {

using testing::EventLog;
using testing::ScriptedSeeds;

MSA<DNA> alignment(std::size_t n, std::size_t sites, std::uint32_t seed) {
  return testing::value_or_throw(build_msa<DNA>(testing::evolved_dna(n, sites, seed)), "build_msa");
}

WorkerPool pool_of(std::size_t threads) {
  auto pool = build_thread_pool(threads);
  if (!pool) throw InternalError(pool.error());
  return std::move(*pool);
}

struct StageRun {
  std::expected<CladeCounts, std::string> counts;
  std::vector<std::string> events;
  std::uint64_t seed_calls;
};

StageRun run_stage(const MSA<DNA>& msa, std::uint64_t replicates, std::size_t threads,
                   ScriptedSeeds::State& seeds, bool with_callback = true) {
  testing::Watchdog watchdog(std::chrono::seconds(120), "bootstrap stage");
  const IndexMap index_map = msa.to_index_map();
  WorkerPool pool = pool_of(threads);
  EventLog log;
  auto counts = bootstrap_clade_counts_parallel<DNA, JukesCantor>(
      msa, index_map, msa.n_sequences, replicates, pool, RateParams{},
      with_callback ? log.callback() : EventCallback{}, ScriptedSeeds{&seeds});
  return {std::move(counts), std::move(log.events), seeds.calls.load()};
}

// The counts a sequential loop over the same seeds gives; a replicate's seed decides
// its tree, so the stage must reach the same sums whatever the thread count.
CladeCounts sequential_counts(const MSA<DNA>& msa, std::uint64_t first_seed,
                              std::uint64_t replicates) {
  const IndexMap index_map = msa.to_index_map();
  WorkerPool pool = pool_of(1);
  CladeCounts merged;
  for (std::uint64_t k = 0; k < replicates; ++k) {
    const auto replicate = testing::value_or_throw(
        msa.bootstrap([&] { return std::expected<std::uint64_t, std::string>(first_seed + k); }),
        "bootstrap");
    const auto tree = testing::value_or_throw(
        pool.run_inside(
                [&] { return DistMat::from_msa<DNA, JukesCantor>(replicate, RateParams{}); })
            .neighbor_joining(),
        "neighbor_joining");
    EXPECT_TRUE(count_clades(tree, index_map, msa.n_sequences, merged));
  }
  return merged;
}

TEST(BootstrapStage, MergedCountsDoNotDependOnThreadCount) {
  const auto msa = alignment(14, 120, 7);
  const std::uint64_t replicates = 40;
  const CladeCounts expected = sequential_counts(msa, 1000, replicates);
  ASSERT_GT(expected.size(), 11u);  // some clades vary between replicates
  for (std::size_t threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    ScriptedSeeds::State seeds;
    auto run = run_stage(msa, replicates, threads, seeds);
    ASSERT_TRUE(run.counts) << run.counts.error();
    EXPECT_EQ(*run.counts, expected);
    EXPECT_EQ(run.events, testing::progress_events(replicates));
    EXPECT_EQ(run.seed_calls, replicates);
  }
}

TEST(BootstrapStage, ReplicateCountsAndFewSequences) {
  struct Case {
    const char* name;
    std::size_t n;
    std::uint64_t replicates;
    bool with_callback;
  };
  const Case cases[] = {
      {"one replicate", 6, 1, true},   {"no callback", 6, 5, false},
      {"one sequence", 1, 4, true},    {"two sequences", 2, 4, true},
      {"three sequences", 3, 3, true}, {"zero replicates", 5, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msa = alignment(c.n, 30, 3);
    ScriptedSeeds::State seeds;
    auto run = run_stage(msa, c.replicates, 4, seeds, c.with_callback);
    ASSERT_TRUE(run.counts) << run.counts.error();
    EXPECT_EQ(run.seed_calls, c.replicates);
    EXPECT_EQ(run.events, c.with_callback ? testing::progress_events(c.replicates)
                                          : std::vector<std::string>{});
    std::uint64_t total = 0;
    for (const auto& [key, count] : *run.counts) {
      EXPECT_EQ(key.size(), (c.n + 7) / 8);
      EXPECT_LE(count, c.replicates);
      total += count;
    }
    // Every rooted binary tree of n >= 3 leaves has n - 2 clades.
    EXPECT_EQ(total, c.n >= 3 ? (c.n - 2) * c.replicates : 0u);
  }
}

// The replicates left once the failure has been received are given up, so how many
// ran depends on the timing; the events and the text do not.
TEST(BootstrapStage, FirstFailureWins) {
  const auto msa = alignment(8, 60, 11);
  {
    SCOPED_TRACE("one thread, the first replicate fails");
    // One worker runs the replicates one after another, so the failure arrives first.
    ScriptedSeeds::State seeds;
    seeds.fail_at = 0;
    auto run = run_stage(msa, 8, 1, seeds);
    ASSERT_FALSE(run.counts);
    EXPECT_EQ(run.counts.error(), "RNG error: injected failure");
    EXPECT_EQ(run.events, std::vector<std::string>{});
    EXPECT_LE(run.seed_calls, 8u);
  }
  {
    SCOPED_TRACE("two failing replicates, the first to arrive wins");
    ScriptedSeeds::State seeds;
    seeds.fail_at = 2;
    seeds.fail_again_at = 3;
    auto run = run_stage(msa, 6, 1, seeds);
    ASSERT_FALSE(run.counts);
    EXPECT_EQ(run.counts.error(), "RNG error: injected failure");
    auto expected = testing::progress_events(6);
    expected.resize(2);
    EXPECT_EQ(run.events, expected);
    EXPECT_GE(run.seed_calls, 3u);
  }
  for (std::size_t threads : {2u, 8u}) {
    SCOPED_TRACE(threads);
    ScriptedSeeds::State seeds;
    seeds.fail_at = 5;
    auto run = run_stage(msa, 24, threads, seeds);
    ASSERT_FALSE(run.counts);
    EXPECT_EQ(run.counts.error(), "RNG error: injected failure");
    // Whatever merged before the failure was reported in order, and nothing after it.
    ASSERT_LT(run.events.size(), 24u);
    auto expected = testing::progress_events(24);
    expected.resize(run.events.size());
    EXPECT_EQ(run.events, expected);
    EXPECT_LE(run.seed_calls, 24u);
  }
}

TEST(BootstrapStage, InternalErrorInReplicateEndsTheCall) {
  const auto msa = alignment(8, 60, 5);
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ScriptedSeeds::State seeds;
    seeds.throw_at = 3;
    EXPECT_THROW(run_stage(msa, 16, threads, seeds), InternalError);
  }
}

TEST(BootstrapStage, CallbackThrowingPropagates) {
  const auto msa = alignment(10, 80, 9);
  ScriptedSeeds::State seeds;
  const IndexMap index_map = msa.to_index_map();
  WorkerPool pool = pool_of(4);
  EventLog log;
  log.throw_on = "BootstrapProgress 2/20";
  auto run = [&] {
    return bootstrap_clade_counts_parallel<DNA, JukesCantor>(msa, index_map, msa.n_sequences, 20,
                                                             pool, RateParams{}, log.callback(),
                                                             ScriptedSeeds{&seeds});
  };
  EXPECT_THROW(run(), InternalError);
  EXPECT_LE(seeds.calls.load(), 20u);
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"BootstrapProgress 1/20", "BootstrapProgress 2/20"}));
}

// Tiny replicates and a callback far slower than the workers: the workers wait
// instead of piling results up, so replicates started but not yet merged stay within
// the channel's bound plus the few each worker has in hand. A few, not one: a worker
// that waits for a stolen half of its replicate's pair loop runs other jobs meanwhile,
// and one of them may be the next replicate. Without the bound the gap grows with the
// replicate count (thousands here).
struct SlowCallbackRun {
  std::uint64_t most_ahead = 0;
  std::size_t bound = 0;
  std::vector<std::string> events;
};

SlowCallbackRun run_with_slow_callback(const MSA<DNA>& msa, std::uint64_t replicates,
                                       std::size_t threads, ScriptedSeeds::State& seeds,
                                       std::expected<CladeCounts, std::string>& counts,
                                       const std::function<void(std::uint64_t)>& at_progress) {
  const IndexMap index_map = msa.to_index_map();
  WorkerPool pool = pool_of(threads);
  SlowCallbackRun run;
  run.bound = bootstrap_detail::kUnreceivedPerWorker * threads + 4 * threads;
  EventLog log;
  const EventCallback record = log.callback();
  counts = bootstrap_clade_counts_parallel<DNA, JukesCantor>(
      msa, index_map, msa.n_sequences, replicates, pool, RateParams{},
      [&](KavoEvent event) {
        const std::uint64_t completed = std::get<event::BootstrapProgress>(event).completed;
        run.most_ahead = std::max(run.most_ahead, seeds.calls.load() - completed);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (run.events.size() < 100000) record(std::move(event));
        at_progress(completed);
      },
      ScriptedSeeds{&seeds});
  run.events = std::move(log.events);
  return run;
}

TEST(BootstrapStage, WorkersWaitForASlowCallback) {
  testing::Watchdog watchdog(std::chrono::seconds(120), "bootstrap with a slow callback");
  const auto msa = alignment(5, 12, 4);
  const std::uint64_t replicates = 3000;
  const CladeCounts expected = sequential_counts(msa, 1000, replicates);
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ScriptedSeeds::State seeds;
    std::expected<CladeCounts, std::string> counts;
    const auto run = run_with_slow_callback(msa, replicates, threads, seeds, counts, [](auto) {});
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(*counts, expected);
    EXPECT_EQ(run.events, testing::progress_events(replicates));
    EXPECT_LE(run.most_ahead, run.bound);
  }
}

TEST(BootstrapStage, StopsEarlyThoughMoreResultsComeThanTheChannelHolds) {
  // Once the loop stops, nothing receives: workers waiting for room must be let go, or
  // the stage waits for them for ever.
  testing::Watchdog watchdog(std::chrono::seconds(120), "bootstrap stopping early");
  const auto msa = alignment(4, 12, 8);
  for (std::size_t threads : {1u, 4u}) {
    const std::uint64_t replicates = 10 * bootstrap_detail::kUnreceivedPerWorker * threads;
    for (bool callback_throws : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (callback_throws ? " on_event throws" : " fails"));
      ScriptedSeeds::State seeds;
      if (!callback_throws) seeds.fail_at = 2;
      std::expected<CladeCounts, std::string> counts;
      auto run = [&] {
        run_with_slow_callback(msa, replicates, threads, seeds, counts, [&](std::uint64_t k) {
          if (callback_throws && k == 2) throw InternalError("sink raised");
        });
      };
      if (callback_throws) {
        EXPECT_THROW(run(), InternalError);
      } else {
        run();
        ASSERT_FALSE(counts);
        EXPECT_EQ(counts.error(), "RNG error: injected failure");
      }
      // Those left when the loop stopped were given up.
      EXPECT_LT(seeds.calls.load(), replicates);
    }
  }
}

// 2^62 replicates never end, so only giving up the rest at once lets the stage
// return: each way it can end early must do so, within a fraction of a second of the
// cause (a few dozen tiny replicates run before it).
TEST(BootstrapStage, HugeStageEndsAtOnceForEveryReason) {
  KAVO_NATIVE_ONLY("bounds wall-clock time, which under emulation measures the emulator");
  testing::Watchdog watchdog(std::chrono::seconds(120), "a huge stage ending early");
  const auto msa = alignment(4, 12, 8);
  const std::uint64_t replicates = std::uint64_t{1} << 62;
  const std::string at_event = "BootstrapProgress 20/" + std::to_string(replicates);
  enum class End { Stop, CallbackThrows, ReplicateFails, ReplicateThrows };
  for (End end : {End::Stop, End::CallbackThrows, End::ReplicateFails, End::ReplicateThrows}) {
    for (std::size_t threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(end)) + " on " + std::to_string(threads));
      ScriptedSeeds::State seeds;
      if (end == End::ReplicateFails) seeds.fail_at = 50;
      if (end == End::ReplicateThrows) seeds.throw_at = 50;
      StopSource source;
      EventLog log;
      if (end == End::Stop) {
        log.stop_source = &source;
        log.stop_on = at_event;
      }
      if (end == End::CallbackThrows) log.throw_on = at_event;
      const IndexMap index_map = msa.to_index_map();
      WorkerPool pool = pool_of(threads);
      const auto start = std::chrono::steady_clock::now();
      auto run = [&] {
        return bootstrap_clade_counts_parallel<DNA, JukesCantor>(
            msa, index_map, msa.n_sequences, replicates, pool, RateParams{}, log.callback(),
            ScriptedSeeds{&seeds}, source.token());
      };
      if (end == End::CallbackThrows || end == End::ReplicateThrows) {
        EXPECT_THROW(run(), InternalError);
      } else {
        const auto counts = run();
        if (end == End::ReplicateFails) {
          ASSERT_FALSE(counts);
          EXPECT_EQ(counts.error(), "RNG error: injected failure");
        }
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(1)));
      // The events came in order, and none after an event that ended the stage.
      for (std::size_t k = 0; k < log.events.size(); ++k) {
        ASSERT_EQ(log.events[k],
                  "BootstrapProgress " + std::to_string(k + 1) + "/" + std::to_string(replicates));
      }
      if (end == End::Stop || end == End::CallbackThrows) {
        EXPECT_EQ(log.events.back(), at_event);
      }
    }
  }
}

// Distances of the first 64 sites under Jukes-Cantor, at a price the test sets: the
// first fast_calls pair calls return at once, every later one first sleeps 1 ms. A
// replicate of 256 rows is then 32,640 ms of waiting, which no load of the machine and
// no sanitizer shortens, against a tile of 8 x 8 rows (32,768 sites give tiles of 8
// rows), 64 ms, between two of its looks at the stop.
struct PricedPairs {
  static inline std::atomic<std::uint64_t> calls{0};
  static inline std::atomic<std::uint64_t> fast_calls{0};
  static inline std::atomic<std::uint64_t> slow_calls{0};

  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    if (calls.fetch_add(1) >= fast_calls.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      slow_calls.fetch_add(1);
    }
    return JukesCantor::pair_distance<A>(row_a.first(64), row_b.first(64), params);
  }
};

// Waits, a little at a time, until done() holds or 30 s have passed.
template <class Done>
void wait_a_while(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Replicates already running when the stage is to end must end too, at their next
// tile: they poll the stage's stop, not only the caller's (which never asks here).
// Each ends while a long replicate runs: on one worker, the first replicate is cheap
// and the sink throws on its progress event once the second is under way; on two and
// four workers, every replicate is long and every seed after the first fails once the
// first replicate has begun its pairs. The stage must return well within one replicate's
// time of the cause; a replicate that did not see the stage's stop would run out its
// 32,640 ms (over four workers at least 8 s).
TEST(BootstrapStage, RunningReplicatesEndWithTheStage) {
  testing::Watchdog watchdog(std::chrono::seconds(300), "running replicates ending");
  const auto msa = alignment(256, 32768, 21);
  const IndexMap index_map = msa.to_index_map();
  const std::uint64_t pairs = 256 * 255 / 2;
  enum class End { CallbackThrows, ReplicateFails };
  struct Case {
    End end;
    std::size_t threads;
  };
  for (const Case c :
       {Case{End::CallbackThrows, 1}, Case{End::ReplicateFails, 2}, Case{End::ReplicateFails, 4}}) {
    SCOPED_TRACE((c.end == End::CallbackThrows ? "on_event throws on " : "a replicate fails on ") +
                 std::to_string(c.threads));
    PricedPairs::calls = 0;
    PricedPairs::slow_calls = 0;
    PricedPairs::fast_calls = c.end == End::CallbackThrows ? pairs : 0;
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> cause{0};
    auto note_cause = [&] {
      Clock::rep none = 0;
      cause.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    };
    std::atomic<std::uint64_t> seed_calls{0};
    // Every seed after the first fails, so no replicate but the long one resamples: a
    // resampling is work the stage waits for, and the slower the build, the longer.
    const auto seeds = [&]() -> std::expected<std::uint64_t, std::string> {
      const std::uint64_t call = seed_calls.fetch_add(1);
      if (c.end == End::ReplicateFails && call >= 1) {
        wait_a_while([] { return PricedPairs::slow_calls.load() > 0; });
        note_cause();
        return std::unexpected("injected failure");
      }
      return 1000 + call;
    };
    const EventCallback on_event = [&](KavoEvent) {
      if (c.end != End::CallbackThrows) return;
      wait_a_while([] { return PricedPairs::slow_calls.load() > 0; });
      note_cause();
      throw InternalError("sink raised");
    };
    WorkerPool pool = pool_of(c.threads);
    std::expected<CladeCounts, std::string> counts;
    std::string thrown;
    try {
      counts = bootstrap_clade_counts_parallel<DNA, PricedPairs>(
          msa, index_map, msa.n_sequences, 1000, pool, RateParams{}, on_event, seeds);
    } catch (const InternalError& e) {
      thrown = e.what();
    }
    const auto returned = Clock::now();
    ASSERT_GT(PricedPairs::slow_calls.load(), 0u) << "no replicate was running";
    ASSERT_NE(cause.load(), 0);
    if (c.end == End::CallbackThrows) {
      EXPECT_EQ(thrown, "sink raised");
    } else {
      EXPECT_EQ(thrown, "");
      ASSERT_FALSE(counts);
      EXPECT_EQ(counts.error(), "RNG error: injected failure");
    }
    const auto after_cause = returned - Clock::time_point(Clock::duration(cause.load()));
    EXPECT_LT(after_cause, std::chrono::seconds(3))
        << PricedPairs::slow_calls.load() << " priced pairs ran";
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// 2^63 - 1 replicates never end, so the run goes in a child that leaves from inside
// the callback once it has seen whether memory grows.
TEST(BootstrapStage, EndlessReplicatesKeepMemoryFlat) {
  const std::string report = testing::run_in_child([](const testing::ChildExit& exit) {
    auto resident_kib = [] {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
      return -1L;
    };
    const auto msa = alignment(2, 10, 1);
    ScriptedSeeds::State seeds;
    std::expected<CladeCounts, std::string> counts;
    long early = 0;
    run_with_slow_callback(msa, std::numeric_limits<std::int64_t>::max(), 4, seeds, counts,
                           [&](std::uint64_t completed) {
                             if (completed == 2000) early = resident_kib();
                             if (completed == 40000)
                               exit("grew by " + std::to_string(resident_kib() - early) + " KiB");
                           });
    return std::string("the stage returned");
  });
  ASSERT_TRUE(report.starts_with("grew by ")) << report;
  EXPECT_LT(std::stol(report.substr(8)), 4096) << report;
}
#endif

}  // namespace
}  // namespace kavo
