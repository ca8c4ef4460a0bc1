// Bounds on elapsed wall-clock time in the tests. The instrumented builds run several
// times slower, so every such bound is scaled by one factor, the one the Python suite
// uses for its sanitized run; and a busy machine can stall any one run, so a bound on a
// latency counts once one of a few attempts meets it, while the fault it guards (a poll
// left out) shows in every attempt.
#pragma once

#include <chrono>

namespace kavo::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerFactor = 5;
#else
inline constexpr int kSanitizerFactor = 1;
#endif

inline constexpr int kAttempts = 3;

// The bound `plain` of an uninstrumented build, in this build.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> plain) {
  return plain * kSanitizerFactor;
}

}  // namespace kavo::testing
