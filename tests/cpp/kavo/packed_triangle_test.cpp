#include "kavo/packed_triangle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>

#include "stop.hpp"

namespace kavo::nj {
namespace {

// Resident bytes of this process, from /proc/self/statm (its second field, in pages).
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double total = 0.0;
  double resident = 0.0;
  statm >> total >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The engine's end gives the distances back before it frees them, so that the free,
// which has no poll, is short: the pages must really leave the process, with the stop
// polled between the slices.
TEST(PackedTriangle, ReleasedStorageLeavesTheProcessBetweenPolls) {
  const std::size_t n = 4000;  // 64 MB of distances
  const double bytes = static_cast<double>(n * (n - 1) / 2 * sizeof(double));
  PackedTriangle triangle(CondensedMatrix(n * (n - 1) / 2, 1.0), n, n);
  const double before = resident_bytes();
  int checks = 0;
  StopSource source(
      [&] {
        ++checks;
        return false;
      },
      std::chrono::nanoseconds(0));
  WorkPoll poll(source.token());
  triangle.release_storage(poll);
  EXPECT_LT(resident_bytes(), before - 0.9 * bytes);
  EXPECT_GE(checks, 3);
}

}  // namespace
}  // namespace kavo::nj
