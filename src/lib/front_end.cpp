// The entry operations: each runs the shared entry sequence and then its own driver;
// the tree entry's replicates are seeded from the operating system.
#include "lib/front_end.hpp"

#include "lib/pipeline/distance_drivers.hpp"
#include "lib/pipeline/front_end_internal.hpp"

namespace kavo {

RunOutcome<KavoResult> kavo_from_config(KavoConfig config, EventCallback on_event, StopToken stop) {
  return front_end_detail::kavo_from_config(std::move(config), std::move(on_event), OsSeedSource{},
                                            stop);
}

RunOutcome<DistanceResult> distance_matrix_from_config(DistConfig config, StopToken stop) {
  front_end_detail::NoEntryEvents events;
  return front_end_detail::run_entry<DistanceResult>(
      config, events, [&]<AlphabetTraits A, class M>(MSA<A> msa, const RateParams& params) {
        return run_distance_matrix<A, M>(std::move(msa), config.num_threads, params, stop);
      });
}

RunOutcome<double> average_distance_from_config(DistConfig config, StopToken stop) {
  front_end_detail::NoEntryEvents events;
  return front_end_detail::run_entry<double>(
      config, events, [&]<AlphabetTraits A, class M>(MSA<A> msa, const RateParams& params) {
        return run_average_distance<A, M>(std::move(msa), config.num_threads, params, stop);
      });
}

}  // namespace kavo
