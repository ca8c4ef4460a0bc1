/*
 * Tests the public front end: `kavo_from_config`, the two distance calls and the alphabet/model
 * dispatch beneath them. Each test builds inputs with `seqs`, runs them through an `EventLog` that
 * records every event as a string, and compares both the result and the recorded event sequence.
 * Together the tests pin down which input error wins when several apply and which events come
 * before that error. They also fix the event order of successful runs, check that the tree and
 * distance calls agree for each supported pair, and cover how a seed failure, a throwing callback
 * or a requested stop end a call.
 */
#include "lib/front_end.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bootstrap_fixtures.hpp"
#include "lib/pipeline/front_end_internal.hpp"
#include "lib/run_outcome.hpp"
#include "watchdog.hpp"

// Configurations below name only the fields a case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavo {
namespace {

using testing::EventLog;
using testing::ScriptedSeeds;

// Keeps the rows in order and keeps repeated ids, since the error cases rely on duplicates
// reaching validation.
std::vector<SequenceObject> seqs(std::vector<std::pair<std::string, std::string>> rows) {
  std::vector<SequenceObject> out;
  for (auto& [id, seq] : rows) out.push_back({id, seq});
  return out;
}

// Expected when PDiff is given a gamma shape or a nonzero p_invar; the event-order cases show that
// p_invar 0.0 and -0.0 do not send it.
const std::string pdiff_warning =
    "Log Warning: Rate-variation parameters (gamma shape / invariant sites) have no effect on "
    "the PDiff model and are ignored.";

// The id is inserted verbatim, quotes included, so an id such as "gappy 'one'" appears as 'gappy
// 'one''.
std::string gap_warning(const std::string& id) {
  return "Log Warning: Sequence '" + id +
         "' contains only gaps; its pairwise distances will be 0.0";
}

// One invalid configuration, run through the tree call and both distance calls, which must all
// report the same message.
struct ErrorCase {
  const char* name;
  std::vector<SequenceObject> msa;
  SubstitutionModel model;
  std::optional<Alphabet> alphabet;
  std::optional<double> gamma;
  std::optional<double> p_invar;
  std::string variant;
  std::string message;
  std::vector<std::string> kavo_events;  // the distance operations send none
};

TEST(FrontEnd, ErrorPrecedenceAndEventsSentBeforeIt) {
  const double nan = std::nan("");
  // "MsaValidated 2 4" means 2 sequences of 4 sites; these events precede the rate and model
  // checks, so only errors from those checks follow them.
  const std::vector<std::string> early{"MsaValidated 2 4", "AlphabetDetected DNA"};
  const auto good = seqs({{"a", "ACGT"}, {"b", "ACGA"}});
  // Ordered by precedence: most cases hold several faults and expect the one checked first. The
  // NaN gamma in the first four shows that MSA checks run before the gamma check. "empty first
  // sequence" also has a duplicate id and a length mismatch, yet EmptySequence wins. "gamma before
  // p_invar and model" also has p_invar 1 and Poisson on DNA.
  const ErrorCase cases[] = {
      {"empty msa",
       {},
       SubstitutionModel::Poisson,
       {},
       nan,
       2.0,
       "EmptyMsa",
       "Input MSA is empty",
       {}},
      {"empty first sequence",
       seqs({{"a", ""}, {"a", "AC"}}),
       SubstitutionModel::Poisson,
       {},
       nan,
       {},
       "EmptySequence",
       "Sequences must not be empty",
       {}},
      {"length before duplicate",
       seqs({{"a", "AC"}, {"a", "ACG"}}),
       SubstitutionModel::PDiff,
       {},
       nan,
       {},
       "SequenceLengthMismatch",
       "All sequences must have the same length. Expected 2, got 3 for 'a'",
       {}},
      {"duplicate before rate check",
       seqs({{"a", "AC"}, {"a", "AG"}}),
       SubstitutionModel::PDiff,
       {},
       nan,
       {},
       "DuplicateIdentifier",
       "Duplicate sequence identifier: 'a'",
       {}},
      {"gamma before p_invar and model",
       good,
       SubstitutionModel::Poisson,
       {},
       -1.0,
       1.0,
       "InvalidGammaShape",
       "Gamma shape parameter must be a finite positive number, got -1",
       early},
      {"p_invar before model",
       good,
       SubstitutionModel::Poisson,
       {},
       {},
       1.0,
       "InvalidPInvar",
       "Proportion of invariant sites must be a finite number in [0, 1), got 1",
       early},
      {"DNA with Poisson",
       good,
       SubstitutionModel::Poisson,
       {},
       {},
       {},
       "IncompatibleModel",
       "Substitution model Poisson is incompatible with DNA alphabet",
       early},
      {"Protein with Tamura",
       seqs({{"p", "EFIL"}, {"q", "EFIM"}}),
       SubstitutionModel::Tamura,
       {},
       {},
       {},
       "IncompatibleModel",
       "Substitution model Tamura is incompatible with Protein alphabet",
       {"MsaValidated 2 4", "AlphabetDetected Protein"}},
      {"configured Protein with Kimura2P",
       good,
       SubstitutionModel::Kimura2P,
       Alphabet::Protein,
       {},
       {},
       "IncompatibleModel",
       "Substitution model Kimura2P is incompatible with Protein alphabet",
       {"MsaValidated 2 4", "AlphabetDetected Protein"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    KavoConfig config{.msa = c.msa,
                      .n_bootstrap_samples = 2,
                      .substitution_model = c.model,
                      .alphabet = c.alphabet,
                      .gamma_shape = c.gamma,
                      .p_invar = c.p_invar};
    // Two bootstrap samples are requested so that a bootstrap setting cannot hide the input error.
    auto tree = kavo_from_config(config, log.callback());
    ASSERT_FALSE(tree);
    EXPECT_EQ(testing::error_of(tree.error()).variant_name(), c.variant);
    EXPECT_EQ(testing::error_of(tree.error()).message(), c.message);
    // MSA errors come before any event, so their expected list is empty.
    EXPECT_EQ(log.events, c.kavo_events);

    // The same fields without bootstrap settings; the distance operations must fail on the same
    // check with the same text.
    const DistConfig dist{.msa = c.msa,
                          .substitution_model = c.model,
                          .alphabet = c.alphabet,
                          .gamma_shape = c.gamma,
                          .p_invar = c.p_invar};
    auto matrix = distance_matrix_from_config(dist);
    auto mean = average_distance_from_config(dist);
    ASSERT_FALSE(matrix);
    ASSERT_FALSE(mean);
    EXPECT_EQ(testing::error_of(matrix.error()).message(), c.message);
    EXPECT_EQ(testing::error_of(mean.error()).message(), c.message);
  }
}

TEST(FrontEnd, EventOrder) {
  struct Case {
    const char* name;
    KavoConfig config;
    std::vector<std::string> events;
  };
  // Three sequences of six DNA sites, hence "MsaValidated 3 6".
  const auto dna = seqs({{"a", "ACGTAC"}, {"b", "ACGAAC"}, {"c", "TCGAAC"}});
  const std::vector<std::string> early{"MsaValidated 3 6", "AlphabetDetected DNA"};
  const std::vector<std::string> main_steps{"ComputingDistances", "RunningKavo"};
  // Cases that set no model use the default, which the PDiff cases below rely on for the warning.
  // Bootstrap inserts "BootstrapStarted n" and n progress events before the distances, and
  // "AnnotatingBootstrap" after the run.
  const Case cases[] = {
      {"no bootstrap",
       {.msa = dna, .substitution_model = SubstitutionModel::JukesCantor},
       testing::concat({early, main_steps})},
      {"bootstrap",
       {.msa = dna, .n_bootstrap_samples = 3, .substitution_model = SubstitutionModel::Kimura2P},
       testing::concat({early,
                        {"BootstrapStarted 3"},
                        testing::progress_events(3),
                        main_steps,
                        {"AnnotatingBootstrap"}})},
      {"all-gap sequence; '.' is no gap (and makes it protein)",
       {.msa = seqs({{"a", "ACGT"}, {"gappy 'one'", "----"}, {"dots", "...."}, {"z", "-AC-"}})},
       {"MsaValidated 4 4", gap_warning("gappy 'one'"), "AlphabetDetected Protein",
        "ComputingDistances", "RunningKavo"}},
      {"PDiff with gamma 1.0",
       {.msa = dna, .gamma_shape = 1.0},
       testing::concat({early, {pdiff_warning}, main_steps})},
      {"PDiff with p_invar 0.2",
       {.msa = dna, .p_invar = 0.2},
       testing::concat({early, {pdiff_warning}, main_steps})},
      {"PDiff with p_invar 0.0",
       {.msa = dna, .p_invar = 0.0},
       testing::concat({early, main_steps})},
      {"PDiff with p_invar -0.0",
       {.msa = dna, .p_invar = -0.0},
       testing::concat({early, main_steps})},
      {"JukesCantor with gamma",
       {.msa = dna, .substitution_model = SubstitutionModel::JukesCantor, .gamma_shape = 1.0},
       testing::concat({early, main_steps})},
      {"configured DNA on protein letters",
       {.msa = seqs({{"p", "EFIL"}, {"q", "EFIM"}}), .alphabet = Alphabet::DNA},
       {"MsaValidated 2 4", "AlphabetDetected DNA", "ComputingDistances", "RunningKavo"}},
      {"detected Protein",
       {.msa = seqs({{"p", "EFIL"}, {"q", "EFIM"}}),
        .substitution_model = SubstitutionModel::KimuraProtein},
       {"MsaValidated 2 4", "AlphabetDetected Protein", "ComputingDistances", "RunningKavo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    auto with = kavo_from_config(c.config, log.callback());
    ASSERT_TRUE(with) << testing::error_of(with.error()).message();
    EXPECT_EQ(log.events, c.events);
    // For runs without bootstrap, an empty callback must give the same Newick string, so sending
    // events does not change the tree.
    if (c.config.n_bootstrap_samples == 0) {
      auto without = kavo_from_config(c.config, EventCallback{});
      ASSERT_TRUE(without);
      EXPECT_EQ(without->newick, with->newick);
    }
  }
}

TEST(FrontEnd, EverySupportedPairRunsItsDriver) {
  struct Pair {
    Alphabet alphabet;
    SubstitutionModel model;
  };
  // Exactly the eight pairs supported by the front end; the dispatch test below checks that all
  // other pairs are rejected.
  const Pair pairs[] = {
      {Alphabet::DNA, SubstitutionModel::PDiff},
      {Alphabet::DNA, SubstitutionModel::JukesCantor},
      {Alphabet::DNA, SubstitutionModel::Kimura2P},
      {Alphabet::DNA, SubstitutionModel::TajimaNei},
      {Alphabet::DNA, SubstitutionModel::Tamura},
      {Alphabet::Protein, SubstitutionModel::PDiff},
      {Alphabet::Protein, SubstitutionModel::Poisson},
      {Alphabet::Protein, SubstitutionModel::KimuraProtein},
  };
  // Four DNA rows of ten sites; the alphabet is set explicitly, so the protein pairs read the same
  // letters as protein.
  const auto msa =
      seqs({{"a", "ACGTACGTAA"}, {"b", "ACGAACGTTA"}, {"c", "TCGAACCTTA"}, {"d", "TCGTACCTGA"}});
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(display_name(p.alphabet)) + " " + std::string(display_name(p.model)));
    const KavoConfig config{.msa = msa,
                            .substitution_model = p.model,
                            .alphabet = p.alphabet,
                            .return_distance_matrix = true,
                            .return_average_distance = true};
    const DistConfig dist{.msa = msa, .substitution_model = p.model, .alphabet = p.alphabet};
    auto tree = kavo_from_config(config, EventCallback{});
    auto matrix = distance_matrix_from_config(dist);
    auto mean = average_distance_from_config(dist);
    ASSERT_TRUE(tree) << testing::error_of(tree.error()).message();
    ASSERT_TRUE(matrix);
    ASSERT_TRUE(mean);
    ASSERT_TRUE(tree->distance_matrix);
    EXPECT_EQ(tree->distance_matrix->names, matrix->names);
    // The condensed matrix and the mean are compared with exact equality, so the tree path and the
    // standalone calls must compute bit-identical doubles.
    EXPECT_EQ(tree->distance_matrix->condensed, matrix->condensed);
    EXPECT_EQ(tree->average_distance, *mean);
    EXPECT_EQ(tree->newick.back(), ';');
  }
}

// The model type behind each value, named here independently of the models' own list.
template <class M>
std::string_view model_type_name() {
  if constexpr (std::same_as<M, PDiff>) return "PDiff";
  if constexpr (std::same_as<M, JukesCantor>) return "JukesCantor";
  if constexpr (std::same_as<M, Kimura2P>) return "Kimura2P";
  if constexpr (std::same_as<M, TajimaNei>) return "TajimaNei";
  if constexpr (std::same_as<M, Tamura>) return "Tamura";
  if constexpr (std::same_as<M, Poisson>) return "Poisson";
  if constexpr (std::same_as<M, KimuraProtein>) return "KimuraProtein";
  // Any other type yields "?", so a wrong type fails the string comparison instead of the build.
  return "?";
}

// Every (alphabet, model) value reaches the body with the model type of that name, or
// is IncompatibleModel where the model is not defined for the alphabet.
TEST(FrontEnd, DispatchHandsEachValueItsModelType) {
  // Which display names are defined for each alphabet, kept by hand so the test does not reuse the
  // front end's own table.
  const std::vector<std::string_view> dna_models{"PDiff", "JukesCantor", "Kimura2P", "TajimaNei",
                                                 "Tamura"};
  const std::vector<std::string_view> protein_models{"PDiff", "Poisson", "KimuraProtein"};
  for (Alphabet alphabet : {Alphabet::DNA, Alphabet::Protein}) {
    const auto& models = alphabet == Alphabet::DNA ? dna_models : protein_models;
    // Every enum value is tried under both alphabets, so each undefined pair must come back as
    // IncompatibleModel.
    for (SubstitutionModel model : all_substitution_models) {
      const std::string_view name = display_name(model);
      SCOPED_TRACE(std::string(display_name(alphabet)) + " " + std::string(name));
      const bool defined = std::ranges::find(models, name) != models.end();
      // The body is a template lambda that receives the alphabet traits and model type as explicit
      // template arguments. It returns, for example, "DNA Kimura2P", which must equal the display
      // names joined with a space.
      auto got = front_end_detail::dispatch<std::string>(
          alphabet, model, seqs({{"a", "ACGT"}}),
          []<AlphabetTraits A, class M>(MSA<A>) -> std::expected<std::string, KavoError> {
            return std::string(std::same_as<A, DNA> ? "DNA " : "Protein ") +
                   std::string(model_type_name<M>());
          });
      if (defined) {
        ASSERT_TRUE(got) << testing::error_of(got.error()).message();
        EXPECT_EQ(*got, std::string(display_name(alphabet)) + " " + std::string(name));
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(testing::error_of(got.error()).variant_name(), "IncompatibleModel");
      }
    }
  }
}

// The watchdog bounds the test at 120 s in case the failing stage never returns.
TEST(FrontEnd, ReplicateSeedFailureIsAlgorithmFailure) {
  testing::Watchdog watchdog(std::chrono::seconds(120), "kavo_from_config");
  ScriptedSeeds::State seeds;
  // The first seed request fails with the given text, which the front end prefixes with "Kavo
  // algorithm failure: RNG error: ".
  seeds.fail_at = 0;
  seeds.fail_text = "Resource temporarily unavailable";
  EventLog log;
  // The detail overload accepts the seed source, which the public call does not expose.
  auto result = front_end_detail::kavo_from_config(
      KavoConfig{.msa = testing::evolved_dna(8, 50, 6), .n_bootstrap_samples = 6, .num_threads = 1},
      log.callback(), ScriptedSeeds{&seeds});
  ASSERT_FALSE(result);
  EXPECT_EQ(testing::error_of(result.error()).variant_name(), "AlgorithmFailure");
  EXPECT_EQ(testing::error_of(result.error()).message(),
            "Kavo algorithm failure: RNG error: Resource temporarily unavailable");
  // The failure ends the call after "BootstrapStarted 6", with no progress event and no later
  // step.
  EXPECT_EQ(log.events, (std::vector<std::string>{"MsaValidated 8 50", "AlphabetDetected DNA",
                                                  "BootstrapStarted 6"}));
  EXPECT_LE(seeds.calls.load(), 6u);  // those left once the error came back were given up
}

TEST(FrontEnd, CallbackInternalErrorEndsTheCall) {
  for (const char* step : {"MsaValidated 3 4", "AlphabetDetected DNA", "BootstrapProgress 1/2"}) {
    SCOPED_TRACE(step);
    EventLog log;
    // The log records the matching event and then throws `InternalError`, which is why the last
    // recorded event equals the step.
    log.throw_on = step;
    auto call = [&] {
      return kavo_from_config(KavoConfig{.msa = seqs({{"a", "ACGT"}, {"b", "ACGA"}, {"c", "TCGA"}}),
                                         .n_bootstrap_samples = 2},
                              log.callback());
    };
    // The exception leaves `kavo_from_config` as an exception instead of being turned into an
    // error value.
    EXPECT_THROW(call(), InternalError);
    EXPECT_EQ(log.events.back(), step);
  }
}

TEST(FrontEnd, StopAskedForByAnEventWinsOverEveryLaterOutcome) {
  // The front end's own events stop too; what would have come next (more warnings, an
  // input error, a result) gives way to Stopped.
  const auto gaps = seqs({{"a", "--"}, {"b", "--"}, {"c", "AC"}});
  struct Case {
    const char* stop_on;
    std::optional<double> gamma;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"MsaValidated 3 2", {}, {"MsaValidated 3 2"}},
      {"MsaValidated 3 2", -1.0, {"MsaValidated 3 2"}},
      {"Log Warning: Sequence 'a' contains only gaps; its pairwise distances will be 0.0",
       {},
       {"MsaValidated 3 2", gap_warning("a")}},
      {"AlphabetDetected DNA",
       {},
       {"MsaValidated 3 2", gap_warning("a"), gap_warning("b"), "AlphabetDetected DNA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_on);
    // The log requests a stop on this source when it records the stop_on event; the call sees it
    // through the token.
    StopSource source;
    EventLog log;
    log.stop_source = &source;
    log.stop_on = c.stop_on;
    auto tree =
        kavo_from_config(KavoConfig{.msa = gaps, .n_bootstrap_samples = 2, .gamma_shape = c.gamma},
                         log.callback(), source.token());
    ASSERT_FALSE(tree);
    EXPECT_TRUE(std::holds_alternative<Stopped>(tree.error()));
    EXPECT_EQ(log.events, c.events);
  }
}

}  // namespace
}  // namespace kavo
