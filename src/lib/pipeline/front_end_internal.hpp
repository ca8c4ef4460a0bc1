// The front end's dispatch over the supported (alphabet, model) pairs, the sequence of
// steps all three entries share, and the tree entry with a replaceable seed source,
// which the tests drive with fixed seeds.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "events.hpp"
#include "lib/pipeline/run_kavo.hpp"
#include "lib/pipeline/validation.hpp"
#include "models/models.hpp"
#include "msa/bootstrap.hpp"
#include "types.hpp"

namespace kavo::front_end_detail {

// run.template operator()<M>() for the model type M of AllModels whose value is model.
template <class R, class... Models, class Run>
R with_model(ModelList<Models...>, SubstitutionModel model, Run& run) {
  std::optional<R> result;
  (void)((Models::value == model && (result.emplace(run.template operator()<Models>()), true)) ||
         ...);
  if (!result) throw InternalError("unknown substitution model");
  return std::move(*result);
}

// Builds the MSA of sequences in alphabet and hands it to
// body.template operator()<A, M>(MSA<A>) for the configured model; a pair without a
// model for it is IncompatibleModel, found only after the MSA has been built.
// body returns RunOutcome<T>.
template <class T, class Body>
RunOutcome<T> dispatch(Alphabet alphabet, SubstitutionModel model,
                       std::vector<SequenceObject> sequences, Body&& body) {
  auto with_alphabet = [&]<AlphabetTraits A>() -> RunOutcome<T> {
    auto msa = build_msa<A>(std::move(sequences));
    if (!msa) return std::unexpected(KavoError(error::AlgorithmFailure{std::move(msa.error())}));
    auto run = [&]<class M>() -> RunOutcome<T> {
      if constexpr (model_supports_v<A, M>) {
        return body.template operator()<A, M>(std::move(*msa));
      } else {
        return std::unexpected(KavoError(error::IncompatibleModel{model, alphabet}));
      }
    };
    return with_model<RunOutcome<T>>(AllModels{}, model, run);
  };
  switch (alphabet) {
    case Alphabet::DNA:
      return with_alphabet.template operator()<DNA>();
    case Alphabet::Protein:
      return with_alphabet.template operator()<Protein>();
  }
  throw InternalError("unknown alphabet");
}

// A driver's outcome as the front end's: its error text becomes AlgorithmFailure.
template <class T>
RunOutcome<T> wrap_driver_outcome(std::expected<T, OrStopped<std::string>> outcome) {
  if (outcome) return std::move(*outcome);
  if (std::holds_alternative<Stopped>(outcome.error())) return std::unexpected(Stopped{});
  return std::unexpected(
      KavoError(error::AlgorithmFailure{std::move(std::get<std::string>(outcome.error()))}));
}

// Where an entry checks the rate parameters: the distance entries before the alphabet is
// settled, the tree entry after it has reported the alphabet.
enum class RateCheck { BeforeAlphabet, AfterAlphabet };

// What an entry does besides the shared steps; the distance entries do nothing.
struct NoEntryEvents {
  static constexpr RateCheck kRateCheck = RateCheck::BeforeAlphabet;
  void validated(const std::vector<SequenceObject>&) {}
  void alphabet_settled(Alphabet) {}
  // false ends the entry as Stopped.
  bool rates_checked(const std::expected<RateParams, KavoError>&) { return true; }
};

// The steps every entry runs: check the sequences and the rate parameters, settle the
// alphabet, build the alignment and dispatch on (alphabet, model) to
// run.template operator()<A, M>(MSA<A>, const RateParams&), whose driver outcome becomes
// the entry's. events is told of each step in turn (validated, alphabet_settled,
// rates_checked); its kRateCheck says whether a rate error ends the entry before the
// alphabet is settled or only after rates_checked.
template <class T, class Config, class Events, class Run>
RunOutcome<T> run_entry(Config& config, Events& events, Run run) {
  if (auto valid = validate_msa(config.msa); !valid) return std::unexpected(valid.error());
  events.validated(config.msa);
  std::optional<std::expected<RateParams, KavoError>> params;
  if constexpr (Events::kRateCheck == RateCheck::BeforeAlphabet) {
    params = check_rate_params(config.gamma_shape, config.p_invar);
    if (!*params) return std::unexpected(std::move(params->error()));
  }
  const Alphabet alphabet = config.alphabet ? *config.alphabet : detect_alphabet(config.msa);
  events.alphabet_settled(alphabet);
  if constexpr (Events::kRateCheck == RateCheck::AfterAlphabet) {
    params = check_rate_params(config.gamma_shape, config.p_invar);
  }
  if (!events.rates_checked(*params)) return std::unexpected(Stopped{});
  if (!*params) return std::unexpected(std::move(params->error()));
  return dispatch<T>(
      alphabet, config.substitution_model, std::move(config.msa),
      [&]<AlphabetTraits A, class M>(MSA<A> msa) -> RunOutcome<T> {
        return wrap_driver_outcome(run.template operator()<A, M>(std::move(msa), **params));
      });
}

inline bool only_gaps(const std::string& sequence) {
  for (char c : sequence)
    if (c != '-') return false;
  return true;
}

// The tree entry's events before its driver: MsaValidated and the all-gap warnings,
// AlphabetDetected, the PDiff rate warning; none is built without a receiver.
class KavoEntryEvents {
 public:
  static constexpr RateCheck kRateCheck = RateCheck::AfterAlphabet;

  KavoEntryEvents(const EventCallback& on_event, SubstitutionModel model, StopToken stop)
      : on_event_(on_event), model_(model), stop_(stop) {}

  void validated(const std::vector<SequenceObject>& msa) {
    if (!on_event_) return;
    notify(event::MsaValidated{msa.size(), msa.front().sequence.size()});
    for (const auto& entry : msa) {
      if (!only_gaps(entry.sequence)) continue;
      notify(event::Log{LogLevel::Warning, "Sequence '" + entry.identifier +
                                               "' contains only gaps; its pairwise "
                                               "distances will be 0.0"});
    }
  }

  void alphabet_settled(Alphabet alphabet) { notify(event::AlphabetDetected{alphabet}); }

  bool rates_checked(const std::expected<RateParams, KavoError>& params) {
    if (params && model_ == SubstitutionModel::PDiff && on_event_ &&
        (params->gamma_shape || params->p_invar > 0.0)) {
      notify(event::Log{LogLevel::Warning,
                        "Rate-variation parameters (gamma shape / invariant sites) have no "
                        "effect on the PDiff model and are ignored."});
    }
    // Whatever went wrong meanwhile, a stop that an event's receiver asked for wins.
    return !stop_.should_stop();
  }

 private:
  void notify(KavoEvent event) {
    if (on_event_ && !stop_.should_stop()) on_event_(std::move(event));
  }

  const EventCallback& on_event_;
  SubstitutionModel model_;
  StopToken stop_;
};

// kavo_from_config with the replicates seeded by seed_source (see MSA::bootstrap).
template <class SeedSource>
RunOutcome<KavoResult> kavo_from_config(KavoConfig config, EventCallback on_event,
                                        const SeedSource& seed_source, StopToken stop = {}) {
  KavoEntryEvents events(on_event, config.substitution_model, stop);
  return run_entry<KavoResult>(
      config, events, [&]<AlphabetTraits A, class M>(MSA<A> msa, const RateParams& params) {
        return run_kavo<A, M>(std::move(msa), config.n_bootstrap_samples, on_event,
                              config.num_threads, config.return_distance_matrix,
                              config.return_average_distance, params, seed_source, stop);
      });
}

}  // namespace kavo::front_end_detail
