#include "lib/pipeline/run_kavo.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/bootstrap_fixtures.hpp"
#include "lib/pipeline/validation.hpp"
#include "models/models.hpp"
#include "watchdog.hpp"

namespace kavo {
namespace {

using testing::EventLog;
using testing::ScriptedSeeds;

MSA<DNA> alignment(std::vector<SequenceObject> sequences) {
  auto msa = build_msa<DNA>(std::move(sequences));
  EXPECT_TRUE(msa);
  return std::move(*msa);
}

struct Options {
  std::uint64_t replicates = 0;
  std::size_t threads = 4;
  bool matrix = false;
  bool mean = false;
  bool with_callback = true;
};

struct Run {
  std::expected<KavoResult, std::string> result;
  std::vector<std::string> events;
};

Run run(std::vector<SequenceObject> sequences, Options options, ScriptedSeeds::State& seeds,
        const std::string& throw_on = "") {
  testing::Watchdog watchdog(std::chrono::seconds(120), "run_kavo");
  EventLog log;
  log.throw_on = throw_on;
  auto result = run_kavo<DNA, JukesCantor>(alignment(std::move(sequences)), options.replicates,
                                           options.with_callback ? log.callback() : EventCallback{},
                                           options.threads, options.matrix, options.mean,
                                           RateParams{}, ScriptedSeeds{&seeds});
  return {std::move(result), std::move(log.events)};
}

std::string without_support(const std::string& newick) {
  return std::regex_replace(newick, std::regex(R"(\)[0-9]+)"), ")");
}

std::vector<unsigned> support_values(const std::string& newick) {
  std::vector<unsigned> values;
  const std::regex label(R"(\)([0-9]+))");
  for (auto it = std::sregex_iterator(newick.begin(), newick.end(), label);
       it != std::sregex_iterator(); ++it)
    values.push_back(static_cast<unsigned>(std::stoul((*it)[1])));
  return values;
}

TEST(RunKavo, EventOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    std::uint64_t replicates;
    std::vector<std::string> events;
  };
  const std::vector<std::string> main_steps{"ComputingDistances", "RunningKavo"};
  const Case cases[] = {
      {"no bootstrap", 6, 0, main_steps},
      {"one replicate", 6, 1,
       testing::concat({{"BootstrapStarted 1"},
                        testing::progress_events(1),
                        main_steps,
                        {"AnnotatingBootstrap"}})},
      {"five replicates", 6, 5,
       testing::concat({{"BootstrapStarted 5"},
                        testing::progress_events(5),
                        main_steps,
                        {"AnnotatingBootstrap"}})},
      {"one sequence", 1, 3,
       testing::concat({{"BootstrapStarted 3"},
                        testing::progress_events(3),
                        main_steps,
                        {"AnnotatingBootstrap"}})},
      {"two sequences", 2, 3,
       testing::concat({{"BootstrapStarted 3"},
                        testing::progress_events(3),
                        main_steps,
                        {"AnnotatingBootstrap"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSeeds::State seeds;
    auto with = run(testing::evolved_dna(c.n, 40, 1), {.replicates = c.replicates}, seeds);
    ASSERT_TRUE(with.result) << with.result.error();
    EXPECT_EQ(with.events, c.events);

    // Without a callback the same work gives the same text.
    ScriptedSeeds::State same_seeds;
    auto without = run(testing::evolved_dna(c.n, 40, 1),
                       {.replicates = c.replicates, .with_callback = false}, same_seeds);
    ASSERT_TRUE(without.result);
    EXPECT_TRUE(without.events.empty());
    EXPECT_EQ(without.result->newick, with.result->newick);
    EXPECT_EQ(same_seeds.calls.load(), c.replicates);
  }
}

TEST(RunKavo, FewSequencesCarryNoSupportLabel) {
  for (std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    ScriptedSeeds::State seeds;
    auto plain = run(testing::evolved_dna(n, 30, 2), {}, seeds);
    auto boot = run(testing::evolved_dna(n, 30, 2), {.replicates = 4}, seeds);
    ASSERT_TRUE(plain.result);
    ASSERT_TRUE(boot.result);
    EXPECT_EQ(boot.result->newick, plain.result->newick);
    EXPECT_TRUE(support_values(boot.result->newick).empty());
  }
}

TEST(RunKavo, SupportLabelsOnTheMainTree) {
  const auto sequences = testing::evolved_dna(12, 150, 4);
  ScriptedSeeds::State seeds;
  auto plain = run(sequences, {}, seeds);
  auto boot = run(sequences, {.replicates = 30}, seeds);
  ASSERT_TRUE(plain.result);
  ASSERT_TRUE(boot.result);
  const std::string& newick = boot.result->newick;
  ASSERT_FALSE(newick.empty());
  EXPECT_EQ(newick.back(), ';');
  EXPECT_EQ(newick.find(';'), newick.size() - 1);
  // The labels go on the tree of the input alignment, which the replicates leave as is.
  EXPECT_EQ(without_support(newick), plain.result->newick);
  const auto values = support_values(newick);
  EXPECT_FALSE(values.empty());
  EXPECT_LE(values.size(), 10u);  // n - 2 clades
  for (unsigned v : values) EXPECT_LE(v, 100u);

  // With fixed seeds the labelled text does not depend on the thread count.
  for (std::size_t threads : {1u, 3u}) {
    ScriptedSeeds::State again;
    auto other = run(sequences, {.replicates = 30, .threads = threads}, again);
    ASSERT_TRUE(other.result);
    EXPECT_EQ(other.result->newick, newick) << threads;
  }
}

TEST(RunKavo, ExtraOutputsAreOfTheInputMatrix) {
  const auto sequences = testing::evolved_dna(7, 50, 8);
  auto pool = build_thread_pool(2);
  ASSERT_TRUE(pool);
  const auto msa = alignment(sequences);
  const DistMat matrix =
      pool->run_inside([&] { return DistMat::from_msa<DNA, JukesCantor>(msa, RateParams{}); });

  ScriptedSeeds::State seeds;
  auto neither = run(sequences, {.replicates = 3}, seeds);
  auto both = run(sequences, {.replicates = 3, .matrix = true, .mean = true}, seeds);
  auto mean_only = run(sequences, {.mean = true}, seeds);
  ASSERT_TRUE(neither.result);
  ASSERT_TRUE(both.result);
  ASSERT_TRUE(mean_only.result);
  EXPECT_FALSE(neither.result->distance_matrix);
  EXPECT_FALSE(neither.result->average_distance);
  ASSERT_TRUE(both.result->distance_matrix);
  EXPECT_EQ(both.result->distance_matrix->names, matrix.to_result().names);
  EXPECT_EQ(both.result->distance_matrix->matrix, matrix.to_result().matrix);
  ASSERT_TRUE(both.result->average_distance);
  EXPECT_EQ(*both.result->average_distance, matrix.mean_distance());
  EXPECT_FALSE(mean_only.result->distance_matrix);
  EXPECT_EQ(mean_only.result->average_distance, both.result->average_distance);
}

TEST(RunKavo, ReplicateFailureStopsBeforeTheMainMatrix) {
  ScriptedSeeds::State seeds;
  seeds.fail_at = 0;
  auto failed = run(testing::evolved_dna(6, 40, 3), {.replicates = 5, .threads = 1}, seeds);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), "RNG error: injected failure");
  EXPECT_EQ(failed.events, std::vector<std::string>{"BootstrapStarted 5"});
  EXPECT_EQ(seeds.calls.load(), 5u);
}

TEST(RunKavo, InternalErrorsPropagateFromEveryStep) {
  // The Python sink ends a call by throwing from the callback; a replicate's broken
  // invariant ends it the same way. Under the sanitizers this also shows that every
  // path releases what it holds and joins the bootstrap thread.
  const std::string steps[] = {"BootstrapStarted 4", "BootstrapProgress 2/4", "ComputingDistances",
                               "RunningKavo", "AnnotatingBootstrap"};
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    ScriptedSeeds::State seeds;
    EXPECT_THROW(run(testing::evolved_dna(6, 40, 5), {.replicates = 4}, seeds, step),
                 InternalError);
  }
  ScriptedSeeds::State seeds;
  seeds.throw_at = 1;
  EXPECT_THROW(run(testing::evolved_dna(6, 40, 5), {.replicates = 4}, seeds), InternalError);
}

}  // namespace
}  // namespace kavo
