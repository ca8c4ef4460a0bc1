#include "error_mapping.hpp"

#include <utility>

namespace kavo::py {

CallError map_kavo_error(KavoError error) {
  std::string message = "[";
  message += error.variant_name();
  message += "] ";
  error.message(message);
  // A failure of the algorithm or of the random source is a fault at run time, not
  // a fault of the caller's input.
  const bool run_time =
      error.is<kavo::error::AlgorithmFailure>() || error.is<kavo::error::RngError>();
  return CallError{run_time ? PyExc_RuntimeError : PyExc_ValueError, std::move(message)};
}

}  // namespace kavo::py
