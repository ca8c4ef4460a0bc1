// The entry operations: the distance operations' shared checks, and the tree entry
// seeded from the operating system.
#include "lib/front_end.hpp"

#include "lib/pipeline/distance_drivers.hpp"
#include "lib/pipeline/front_end_internal.hpp"

namespace kavo {

RunOutcome<KavoResult> kavo_from_config(KavoConfig config, EventCallback on_event, StopToken stop) {
  return front_end_detail::kavo_from_config(std::move(config), std::move(on_event), OsSeedSource{},
                                            stop);
}

namespace {

// The shared steps of the two distance operations; run picks the driver.
template <class T, class Run>
RunOutcome<T> from_dist_config(DistConfig config, StopToken stop, Run run) {
  if (auto valid = validate_msa(config.msa); !valid) return std::unexpected(valid.error());
  auto params = check_rate_params(config.gamma_shape, config.p_invar);
  if (!params) return std::unexpected(std::move(params.error()));
  const Alphabet alphabet = config.alphabet ? *config.alphabet : detect_alphabet(config.msa);
  return front_end_detail::dispatch<T>(
      alphabet, config.substitution_model, std::move(config.msa),
      [&]<AlphabetTraits A, class M>(MSA<A> msa) -> RunOutcome<T> {
        return front_end_detail::wrap_driver_outcome(
            run.template operator()<A, M>(std::move(msa), config.num_threads, *params, stop));
      });
}

}  // namespace

RunOutcome<DistanceResult> distance_matrix_from_config(DistConfig config, StopToken stop) {
  return from_dist_config<DistanceResult>(
      std::move(config), stop,
      []<AlphabetTraits A, class M>(MSA<A> msa, std::optional<std::size_t> num_threads,
                                    const RateParams& params, StopToken token) {
        return run_distance_matrix<A, M>(std::move(msa), num_threads, params, token);
      });
}

RunOutcome<double> average_distance_from_config(DistConfig config, StopToken stop) {
  return from_dist_config<double>(
      std::move(config), stop,
      []<AlphabetTraits A, class M>(MSA<A> msa, std::optional<std::size_t> num_threads,
                                    const RateParams& params, StopToken token) {
        return run_average_distance<A, M>(std::move(msa), num_threads, params, token);
      });
}

}  // namespace kavo
