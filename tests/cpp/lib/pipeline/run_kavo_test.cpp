/*
 * Checks run_kavo on DNA under JukesCantor from start to finish: the order of events it reports,
 * the support labels it puts on the main tree, the optional distance matrix and mean, and how a
 * failed seed, an exception thrown from a callback or a stop request ends a call. Each call goes
 * through run, which builds the alignment, sets up an EventLog that records events and can throw
 * or ask for a stop at a named event, and passes a ScriptedSeeds whose shared State counts the
 * seed draws and can fail or throw at a given draw. The expected labels come from a separate
 * computation over the same seeded replicates, read back with a small Newick parser.
 */
#include "lib/pipeline/run_kavo.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/bootstrap_fixtures.hpp"
#include "lib/pipeline/validation.hpp"
#include "lib/run_outcome.hpp"
#include "models/models.hpp"
#include "native_only.hpp"
#include "time_bounds.hpp"
#include "watchdog.hpp"

namespace kavo {
namespace {

using testing::EventLog;
using testing::ScriptedSeeds;

MSA<DNA> alignment(std::vector<SequenceObject> sequences) {
  return testing::value_or_throw(build_msa<DNA>(std::move(sequences)), "build_msa");
}

// By default there are no replicates, four threads, no extra outputs, events are recorded and
// there is no stop source; tests override fields with designated initializers. stop_on names the
// event at which the log asks stop_source to stop.
struct Options {
  std::uint64_t replicates = 0;
  std::size_t threads = 4;
  bool matrix = false;
  bool mean = false;
  bool with_callback = true;
  StopSource* stop_source = nullptr;
  std::string stop_on = {};
};

// The result of one run_kavo call and the events it reported, in order.
struct Run {
  std::expected<KavoResult, OrStopped<std::string>> result;
  std::vector<std::string> events;
};

// throw_on names the event at which the log throws. The seed state is passed by address so its
// draw count can be read after the call.
Run run(std::vector<SequenceObject> sequences, Options options, ScriptedSeeds::State& seeds,
        const std::string& throw_on = "") {
  testing::Watchdog watchdog(std::chrono::seconds(120), "run_kavo");
  EventLog log;
  log.throw_on = throw_on;
  log.stop_on = options.stop_on;
  log.stop_source = options.stop_source;
  // Without a source the run gets a default token.
  const StopToken stop = options.stop_source ? options.stop_source->token() : StopToken{};
  // An empty EventCallback when with_callback is false shows that the work and the text do not
  // depend on events.
  auto result = run_kavo<DNA, JukesCantor>(alignment(std::move(sequences)), options.replicates,
                                           options.with_callback ? log.callback() : EventCallback{},
                                           options.threads, options.matrix, options.mean,
                                           RateParams{}, ScriptedSeeds{&seeds}, stop);
  return {std::move(result), std::move(log.events)};
}

// Removes the number right after each ')', which is the support label. Branch lengths follow ':'
// and leaf names follow '(' or ',', so neither is touched; for example "(a,b)66:0.1" becomes
// "(a,b):0.1".
std::string without_support(const std::string& newick) {
  return std::regex_replace(newick, std::regex(R"(\)[0-9]+)"), ")");
}

// Support labels in text order, read as the digits right after each ')'.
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
  // Replicates run and report before the main tree's steps, and AnnotatingBootstrap follows only
  // when replicates were asked for.
  const std::vector<std::string> main_steps{"ComputingDistances", "RunningKavo"};
  // One and two sequences still go through every replicate and annotation event.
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
    ASSERT_TRUE(with.result) << testing::describe_failure(with.result.error());
    EXPECT_EQ(with.events, c.events);

    // Without a callback the same work gives the same text.
    ScriptedSeeds::State same_seeds;
    // A fresh seed state hands out the same seeds as the first run, so the texts must match.
    auto without = run(testing::evolved_dna(c.n, 40, 1),
                       {.replicates = c.replicates, .with_callback = false}, same_seeds);
    ASSERT_TRUE(without.result);
    EXPECT_TRUE(without.events.empty());
    EXPECT_EQ(without.result->newick, with.result->newick);
    // One seed is drawn per replicate.
    EXPECT_EQ(same_seeds.calls.load(), c.replicates);
  }
}

TEST(RunKavo, FewSequencesCarryNoSupportLabel) {
  for (std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    ScriptedSeeds::State seeds;
    auto plain = run(testing::evolved_dna(n, 30, 2), {}, seeds);
    // Sharing seeds with the plain run changes nothing, since that run draws none. With one or two
    // sequences no internal node has at least two and fewer than n leaves, so nothing is labelled.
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
  // There is exactly one ';', and it is at the end.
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

// One internal node of a Newick text: the names of the leaves below it and its
// support label, if it has one.
struct NewickNode {
  std::set<std::string> leaves;
  std::optional<std::uint64_t> support;
};

// Every internal node of a Newick text with plain names, read without the library.
std::vector<NewickNode> internal_nodes(const std::string& newick) {
  std::vector<NewickNode> nodes;
  std::vector<std::set<std::string>> open;
  std::size_t at = 0;
  // Reads up to the next delimiter; the token may be empty.
  const auto token = [&] {
    const std::size_t start = at;
    while (at < newick.size() && std::strchr("(),:;", newick[at]) == nullptr) ++at;
    return newick.substr(start, at - start);
  };
  while (at < newick.size() && newick[at] != ';') {
    const char c = newick[at];
    if (c == '(') {
      open.emplace_back();
      ++at;
    } else if (c == ',') {
      ++at;
    } else if (c == ':') {
      ++at;
      // The branch length is skipped.
      token();  // the branch length
    } else if (c == ')') {
      ++at;
      NewickNode node{std::move(open.back()), std::nullopt};
      open.pop_back();
      // An empty label means no support.
      if (const std::string label = token(); !label.empty()) node.support = std::stoull(label);
      if (!open.empty()) open.back().insert(node.leaves.begin(), node.leaves.end());
      nodes.push_back(std::move(node));
    } else {
      open.back().insert(token());
    }
  }
  return nodes;
}

TEST(RunKavo, SupportIsThePercentOfReplicateTreesWithTheClade) {
  // Few sites, so that the replicates disagree and the labels spread between 0 and 100;
  // seven replicates, so that most percentages are not whole and truncation shows.
  const auto sequences = testing::evolved_dna(7, 24, 21, 0.2);
  const std::size_t n = sequences.size();
  // 100 / 7 is not a whole number, so 3 of 7 gives 300 / 7 = 42.
  constexpr std::uint64_t m = 7;

  // The expected counts, from the replicate alignments of the seeds the run will draw:
  // each replicate's tree from neighbor joining, its clades (the leaf sets of internal
  // nodes, 2 <= k < n, as rooted) counted by name from its Newick text.
  const auto msa = alignment(sequences);
  // DistMat::from_msa is run inside a one-thread pool.
  auto pool = build_thread_pool(1);
  ASSERT_TRUE(pool) << pool.error();
  std::map<std::set<std::string>, std::uint64_t> replicates_with;
  for (std::uint64_t k = 0; k < m; ++k) {
    // Replicate k uses first_seed + k of a default seed state; the test relies on the run's
    // ScriptedSeeds handing out seeds in that order.
    const std::uint64_t seed = ScriptedSeeds::State{}.first_seed + k;
    const auto replicate = testing::value_or_throw(
        msa.bootstrap([&] { return std::expected<std::uint64_t, std::string>(seed); }),
        "bootstrap");
    const auto tree = testing::value_or_throw(
        pool->run_inside([&] { return DistMat::from_msa<DNA, JukesCantor>(replicate, {}); })
            .neighbor_joining(),
        "neighbor_joining");
    // Same clade rule as the library. The key is the set of names, so leaf order and row numbers
    // do not matter.
    for (const auto& node : internal_nodes(tree.to_newick_recursion()))
      if (node.leaves.size() >= 2 && node.leaves.size() < n) ++replicates_with[node.leaves];
  }

  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ScriptedSeeds::State seeds;
    auto boot = run(sequences, {.replicates = m, .threads = threads}, seeds);
    ASSERT_TRUE(boot.result) << testing::describe_failure(boot.result.error());
    const auto nodes = internal_nodes(boot.result->newick);
    // A tree of n leaves in which every internal node has two children has n - 1 internal nodes.
    ASSERT_EQ(nodes.size(), n - 1);
    std::size_t partial = 0;
    for (const auto& node : nodes) {
      std::string names;
      for (const auto& name : node.leaves) names += name + " ";
      SCOPED_TRACE(names);
      const auto found = replicates_with.find(node.leaves);
      std::optional<std::uint64_t> expected;
      // The root, holding all n leaves, and clades that no replicate has must stay unlabelled; any
      // other node expects found * 100 / 7, truncated.
      if (node.leaves.size() < n && found != replicates_with.end())
        expected = found->second * 100 / m;
      EXPECT_EQ(node.support, expected);
      // Counts labels strictly between 0 and 100.
      partial += expected && *expected > 0 && *expected < 100;
    }
    // The fixture must show the arithmetic: labels that are neither 0 nor 100.
    EXPECT_GE(partial, 2u);
  }
}

TEST(RunKavo, ExtraOutputsAreOfTheInputMatrix) {
  const auto sequences = testing::evolved_dna(7, 50, 8);
  auto pool = build_thread_pool(2);
  ASSERT_TRUE(pool);
  const auto msa = alignment(sequences);
  // The reference matrix comes from the input alignment alone, so the replicates cannot affect it.
  const DistMat matrix =
      pool->run_inside([&] { return DistMat::from_msa<DNA, JukesCantor>(msa, RateParams{}); });

  ScriptedSeeds::State seeds;
  // The seed state is shared; only the runs with replicates draw from it.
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
  EXPECT_EQ(both.result->distance_matrix->condensed, matrix.to_result().condensed);
  ASSERT_TRUE(both.result->average_distance);
  // The mean equals DistMat::mean_distance of the input matrix.
  EXPECT_EQ(*both.result->average_distance, matrix.mean_distance());
  EXPECT_FALSE(mean_only.result->distance_matrix);
  EXPECT_EQ(mean_only.result->average_distance, both.result->average_distance);
}

TEST(RunKavo, ReplicateFailureStopsBeforeTheMainMatrix) {
  ScriptedSeeds::State seeds;
  // The first seed draw fails.
  seeds.fail_at = 0;
  auto failed = run(testing::evolved_dna(6, 40, 3), {.replicates = 5, .threads = 1}, seeds);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(testing::error_of(failed.result.error()), "RNG error: injected failure");
  // Neither progress events nor the main steps follow the failure.
  EXPECT_EQ(failed.events, std::vector<std::string>{"BootstrapStarted 5"});
  // Other workers may draw seeds before the failure ends the run, up to the five replicates.
  EXPECT_LE(seeds.calls.load(), 5u);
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
    // The log throws at each named step, and the InternalError reaches the caller of run_kavo.
    EXPECT_THROW(run(testing::evolved_dna(6, 40, 5), {.replicates = 4}, seeds, step),
                 InternalError);
  }
  ScriptedSeeds::State seeds;
  // The seed draw at index 1 throws.
  seeds.throw_at = 1;
  EXPECT_THROW(run(testing::evolved_dna(6, 40, 5), {.replicates = 4}, seeds), InternalError);
}

TEST(RunKavo, StopAskedForByAnEventEndsTheRunAtOnce) {
  // The Python sink asks for the stop when on_event raises KeyboardInterrupt: no event
  // follows, the replicates not yet started are skipped, and the run ends as Stopped.
  const std::string steps[] = {"BootstrapStarted 200", "BootstrapProgress 1/200",
                               "ComputingDistances", "RunningKavo", "AnnotatingBootstrap"};
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    ScriptedSeeds::State seeds;
    StopSource source;
    // Sixty sequences of 1000 sites and 200 replicates keep the run busy when the stop arrives.
    auto stopped =
        run(testing::evolved_dna(60, 1000, 2),
            {.replicates = 200, .threads = 2, .stop_source = &source, .stop_on = step}, seeds);
    ASSERT_FALSE(stopped.result);
    EXPECT_TRUE(std::holds_alternative<Stopped>(stopped.result.error()));
    // The event that asked for the stop is the last one recorded.
    EXPECT_EQ(stopped.events.back(), step);
    if (step == "BootstrapStarted 200") {
      // A stop at BootstrapStarted comes before any seed is drawn.
      EXPECT_EQ(seeds.calls.load(), 0u);
    } else if (step == "BootstrapProgress 1/200") {
      EXPECT_LT(seeds.calls.load(), 200u);
    }
  }
}

TEST(RunKavo, StopFromTheCheckWhileReplicatesRun) {
  KAVO_NATIVE_ONLY("bounds wall-clock time, which under emulation measures the emulator");
  // The check stands for a signal handler that raises, once replicates are running.
  ScriptedSeeds::State seeds;
  // Checked every millisecond, the stop fires once four seeds have been drawn.
  StopSource source([&] { return seeds.calls.load() >= 4; }, std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  auto stopped = run(testing::evolved_dna(60, 2000, 4),
                     {.replicates = 100000, .threads = 2, .stop_source = &source}, seeds);
  // 100000 replicates would take far longer, so staying within the bound shows the remaining
  // replicates were skipped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(20)));
  ASSERT_FALSE(stopped.result);
  EXPECT_TRUE(std::holds_alternative<Stopped>(stopped.result.error()));
  EXPECT_LT(seeds.calls.load(), 100000u);
  ASSERT_FALSE(stopped.events.empty());
  EXPECT_EQ(stopped.events.front(), "BootstrapStarted 100000");
  // Only progress events follow, so the main steps are never reached.
  for (std::size_t k = 1; k < stopped.events.size(); ++k) {
    EXPECT_TRUE(stopped.events[k].starts_with("BootstrapProgress")) << stopped.events[k];
  }
}

}  // namespace
}  // namespace kavo
