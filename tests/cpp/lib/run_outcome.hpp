// Reading the error side of a run's outcome in tests that expect an error, not a stop.
#pragma once

#include <string>
#include <variant>

#include "stop.hpp"

namespace kavo::testing {

// The error; a Stopped outcome throws std::bad_variant_access, failing the test.
template <class E>
const E& error_of(const OrStopped<E>& error) {
  return std::get<E>(error);
}

// "stopped", or the error's text.
inline std::string describe_failure(const OrStopped<std::string>& error) {
  return std::holds_alternative<Stopped>(error) ? "stopped" : std::get<std::string>(error);
}

}  // namespace kavo::testing
