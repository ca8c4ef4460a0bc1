// The library's three entry operations: check a configuration, build the alignment,
// and run the driver of the configured (alphabet, model) pair.
#pragma once

#include <expected>

#include "errors.hpp"
#include "events.hpp"
#include "types.hpp"

namespace kavo {

// The tree of config. Sends MsaValidated, a warning per all-gap sequence,
// AlphabetDetected and the PDiff rate warning (when due) before the driver's events;
// no event is built when on_event is empty. on_event is called on this thread only.
// Errors, first match wins: the input checks, InvalidGammaShape, InvalidPInvar,
// IncompatibleModel (after the alignment is built), then AlgorithmFailure with the
// driver's text. An InternalError (also one thrown by on_event) propagates. stop is
// polled throughout, on this thread also while the pools compute; once it asks, no
// further event is sent and the run ends with Stopped as soon as its running step has
// wound down.
RunOutcome<KavoResult> kavo_from_config(KavoConfig config, EventCallback on_event,
                                        StopToken stop = {});

// The full distance matrix of config, and its mean. No events; the rate parameters
// are checked before the alphabet is settled. stop as for kavo_from_config.
RunOutcome<DistanceResult> distance_matrix_from_config(DistConfig config, StopToken stop = {});
RunOutcome<double> average_distance_from_config(DistConfig config, StopToken stop = {});

}  // namespace kavo
