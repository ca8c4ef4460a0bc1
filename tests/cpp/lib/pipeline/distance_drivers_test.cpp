// The distance drivers: the square result and the mean from one pool per call, the
// signed-zero, infinity and NaN rules, thread-count invariance, and the pool error.
#include "lib/pipeline/distance_drivers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "address_limit_child.hpp"
#include "distance_matrix/random_alignment.hpp"
#include "lib/run_outcome.hpp"
#include "models/models.hpp"
#include "native_only.hpp"
#include "time_bounds.hpp"
#include "watchdog.hpp"

namespace kavo {
namespace {

using namespace std::chrono_literals;

std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

MSA<DNA> dna(std::initializer_list<std::pair<const char*, const char*>> rows) {
  MSA<DNA> msa;
  for (const auto& [id, seq] : rows) EXPECT_TRUE(msa.push(id, seq).has_value());
  return msa;
}

// Results no real model gives: Kind 0 is NaN for every pair; Kind 1 is 1.0 when the
// first row (row i of the pair) starts with A, else +inf.
template <int Kind>
struct Constant {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a, std::span<const std::uint8_t>,
                              const RateParams&) noexcept {
    if (Kind == 0) return std::numeric_limits<double>::quiet_NaN();
    return row_a[0] == DNA::A ? 1.0 : std::numeric_limits<double>::infinity();
  }
};

TEST(DistanceDrivers, SingleSequence) {
  const auto result = run_distance_matrix<DNA, JukesCantor>(dna({{"only", "ACGT"}}), 2, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->names, (std::vector<std::string>{"only"}));
  EXPECT_TRUE(result->condensed.empty());
  EXPECT_EQ(result->at(0, 0), 0.0);
  EXPECT_FALSE(std::signbit(result->at(0, 0)));
  const auto mean = run_average_distance<DNA, JukesCantor>(dna({{"only", "ACGT"}}), 2, {});
  ASSERT_TRUE(mean.has_value());
  EXPECT_EQ(bits(*mean), bits(0.0));
}

TEST(DistanceDrivers, IdenticalPairUnderJukesCantorIsNegativeZero) {
  const auto result =
      run_distance_matrix<DNA, JukesCantor>(dna({{"a", "ACGTT"}, {"b", "ACGTT"}}), 1, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(bits(result->at(0, 1)), bits(-0.0));
  EXPECT_EQ(bits(result->at(1, 0)), bits(-0.0));
  EXPECT_EQ(bits(result->at(0, 0)), bits(0.0));
  const auto mean =
      run_average_distance<DNA, JukesCantor>(dna({{"a", "ACGTT"}, {"b", "ACGTT"}}), 1, {});
  ASSERT_TRUE(mean.has_value());
  EXPECT_EQ(bits(*mean), bits(-0.0));
}

TEST(DistanceDrivers, InfinityAndNaNReachTheMean) {
  const auto rows = {std::pair{"a", "A"}, std::pair{"b", "C"}, std::pair{"c", "A"}};
  // Pair (1, 0) has row 1 (C) first and is +inf; pairs (2, 0) and (2, 1) are 1.0.
  const auto inf_mean = run_average_distance<DNA, Constant<1>>(dna(rows), 3, {});
  ASSERT_TRUE(inf_mean.has_value());
  EXPECT_EQ(*inf_mean, std::numeric_limits<double>::infinity());
  const auto matrix = run_distance_matrix<DNA, Constant<1>>(dna(rows), 3, {});
  ASSERT_TRUE(matrix.has_value());
  EXPECT_EQ(matrix->at(0, 1), std::numeric_limits<double>::infinity());
  EXPECT_EQ(matrix->at(1, 0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(matrix->at(2, 1), 1.0);
  const auto nan_mean = run_average_distance<DNA, Constant<0>>(dna(rows), 3, {});
  ASSERT_TRUE(nan_mean.has_value());
  EXPECT_TRUE(std::isnan(*nan_mean));
}

TEST(DistanceDrivers, SameBitsForAnyThreadCount) {
  kavo::testing::Watchdog watchdog(120s, "driver thread invariance");
  const MSA<DNA> msa = kavo::testing::random_alignment<DNA>(60, 400, 11);
  const RateParams params{1.3, 0.05};
  const auto one = run_distance_matrix<DNA, Tamura>(msa, 1, params);
  const auto one_mean = run_average_distance<DNA, Tamura>(msa, 1, params);
  ASSERT_TRUE(one && one_mean);
  EXPECT_EQ(one->names, msa.identifiers);
  for (std::size_t threads : {2u, 5u, 8u}) {
    SCOPED_TRACE(threads);
    const auto many = run_distance_matrix<DNA, Tamura>(msa, threads, params);
    const auto many_mean = run_average_distance<DNA, Tamura>(msa, threads, params);
    ASSERT_TRUE(many && many_mean);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < 60; ++i)
      for (std::size_t j = 0; j < 60; ++j) differing += bits(many->at(i, j)) != bits(one->at(i, j));
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(bits(*many_mean), bits(*one_mean));
  }
  // The mean is the index-order sum of the lower triangle over n(n-1)/2.
  double sum = -0.0;
  for (std::size_t i = 1; i < 60; ++i)
    for (std::size_t j = 0; j < i; ++j) sum += one->at(i, j);
  EXPECT_EQ(bits(*one_mean), bits(sum / 1770.0));
}

// Counts its calls and takes its time, so that a matrix lasts long enough to be stopped.
struct Slow {
  static inline std::atomic<std::size_t> calls{0};
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                              const RateParams&) noexcept {
    calls.fetch_add(1);
    std::this_thread::sleep_for(100us);
    return 1.0;
  }
};

TEST(DistanceDrivers, StopWhileTheMatrixIsComputedSkipsTheTilesLeft) {
  KAVO_NATIVE_ONLY("bounds wall-clock time, which under emulation measures the emulator");
  using Clock = std::chrono::steady_clock;
  const auto matrix = [](MSA<DNA> msa, StopToken stop) {
    auto result = run_distance_matrix<DNA, Slow>(std::move(msa), 4, {}, stop);
    return result ? std::string("result") : testing::describe_failure(result.error());
  };
  const auto mean = [](MSA<DNA> msa, StopToken stop) {
    auto result = run_average_distance<DNA, Slow>(std::move(msa), 4, {}, stop);
    return result ? std::string("result") : testing::describe_failure(result.error());
  };
  for (const auto& [name, driver] : {std::pair{"matrix", +matrix}, std::pair{"mean", +mean}}) {
    SCOPED_TRACE(name);
    testing::Watchdog watchdog(std::chrono::seconds(60), name);
    // 19900 pairs of 100 us on 4 workers would take half a second. A busy machine can
    // stall one attempt; a driver that computes the tiles left does so in every one.
    Clock::duration took{};
    for (int attempt = 0; attempt < testing::kAttempts; ++attempt) {
      Slow::calls = 0;
      const auto start = Clock::now();
      StopSource source([&] { return Clock::now() - start > 20ms; }, 1ms);
      EXPECT_EQ(driver(kavo::testing::random_alignment<DNA>(200, 4, 9), source.token()), "stopped");
      took = Clock::now() - start;
      if (took < testing::scaled(250ms) && Slow::calls.load() < 19900u / 2) break;
    }
    EXPECT_LT(took, testing::scaled(250ms));
    EXPECT_LT(Slow::calls.load(), 19900u / 2);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child under an address-space limit no new worker stack can be made (200
// workers: more than the thread layer keeps in its cache of freed stacks).
TEST(DistanceDrivers, PoolFailureTextReachesTheCaller) {
  KAVO_NATIVE_ONLY("needs a real address-space limit, which the emulator does not apply");
  const std::string text = kavo::testing::run_under_address_limit(
      [] { return kavo::testing::random_alignment<DNA>(4, 20, 5); },
      [](MSA<DNA>& msa) {
        auto matrix = run_distance_matrix<DNA, PDiff>(msa, 200, {});
        auto mean = run_average_distance<DNA, PDiff>(std::move(msa), 200, {});
        return (matrix ? "built" : testing::error_of(matrix.error())) + "|" +
               (mean ? "built" : testing::error_of(mean.error()));
      });
  EXPECT_EQ(text,
            "Resource temporarily unavailable (os error 11)|"
            "Resource temporarily unavailable (os error 11)");
}

// 65,535 workers asked for under a cap of 512 MiB more than the child uses: a few
// hundred stacks fit, then the pool fails. The second call starts while the first
// one's workers are still exiting, so the pool's own bookkeeping must not ask for room
// for all 65,535 up front (that failed as out of memory about one run in eight); each
// call ends with the pool's error, in every run.
TEST(DistanceDrivers, HugePoolThatCannotStartIsThePoolErrorEveryTime) {
  KAVO_NATIVE_ONLY("needs a real address-space limit, which the emulator does not apply");
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const std::string text = kavo::testing::run_under_address_limit(
        [] { return kavo::testing::random_alignment<DNA>(5, 10, 3); },
        [](MSA<DNA>& msa) {
          auto outcome = [](const auto& result) -> std::string {
            return result ? "built" : testing::describe_failure(result.error());
          };
          try {
            const auto matrix = run_distance_matrix<DNA, PDiff>(msa, 65535, {});
            const auto mean = run_average_distance<DNA, PDiff>(std::move(msa), 65535, {});
            return outcome(matrix) + "|" + outcome(mean);
          } catch (const std::exception& e) {
            return std::string("threw ") + e.what();
          }
        },
        rlim_t{512} << 20);
    const auto bar = text.find('|');
    ASSERT_NE(bar, std::string::npos) << text;
    for (const std::string& part : {text.substr(0, bar), text.substr(bar + 1)}) {
      EXPECT_TRUE(part.ends_with(")") && part.find("(os error ") != std::string::npos) << text;
    }
  }
}
#endif

}  // namespace
}  // namespace kavo
