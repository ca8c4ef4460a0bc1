// Tests that need what user-mode emulation does not give, and skip under it with their
// reason: a real address-space limit (the emulator maps the guest's memory itself, and
// a gigabyte maps under a 200 MiB limit), or a bound on time (emulated code runs some
// tens of times slower, unevenly, so a bound that holds on hardware says nothing there).
// The runner of the emulated suite sets KAVO_EMULATED (cmake/aarch64-linux-gnu.cmake).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavo::testing {

inline bool under_emulation() {
  const char* value = std::getenv("KAVO_EMULATED");
  return value != nullptr && *value != '\0';
}

}  // namespace kavo::testing

#define KAVO_NATIVE_ONLY(reason)                                                         \
  do {                                                                                   \
    if (::kavo::testing::under_emulation()) GTEST_SKIP() << "native only: " << (reason); \
  } while (false)
