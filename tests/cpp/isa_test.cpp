// The one instruction-set choice of the process: every kernel family runs the selected
// set, and KAVO_FORCE_SCALAR=1 pins every family to its scalar form.
#include "isa.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kavo/compact_join.hpp"
#include "kavo/q_scan.hpp"
#include "models/site_counts.hpp"
#include "native_only.hpp"

namespace kavo {
namespace {

// The families whose kernel in use is not the one of isa, comma-separated ("" if none).
std::string families_not_running(Isa isa) {
  std::string off;
  auto check = [&](const char* family, bool runs) {
    if (!runs) off += std::string(off.empty() ? "" : ", ") + family;
  };
  check("site counts", std::string_view(site_counts_kernel_name()) == display_name(isa));
  const Isa engine_isa = nj::CompactOptions{}.isa;
  check("Q scan", engine_isa == isa);
  if (isa == Isa::Scalar) {
    check("Q scan row", nj::row_scan_for(engine_isa) == nj::scan_row_scalar);
    check("Q scan filter", nj::block_filter_for(engine_isa) == nj::filter_blocks_scalar);
    check("Q scan bounds", nj::row_bounds_for(engine_isa) == nj::row_bounds_scalar);
  }
  return off;
}

// In the forced-scalar pass of the test script this shows that every scalar kernel is
// the one under test; otherwise, that every family runs the widest set this CPU runs.
TEST(Isa, EveryFamilyRunsTheSelectedSet) {
  const char* forced = std::getenv("KAVO_FORCE_SCALAR");
  ASSERT_TRUE(isa_supported(Isa::Scalar));
  Isa widest = Isa::Scalar;
  for (std::size_t k = 1; k < all_isas.size(); ++k) {
    if (!isa_supported(all_isas[k])) continue;
    // Sets widen in order: a CPU that runs one runs every set before it of its
    // architecture.
    for (std::size_t j = 1; j < k; ++j) {
      if (arch_of(all_isas[j]) == arch_of(all_isas[k])) {
        EXPECT_TRUE(isa_supported(all_isas[j])) << display_name(all_isas[k]);
      }
    }
    widest = all_isas[k];
  }
#if defined(__aarch64__)
  EXPECT_TRUE(isa_supported(Isa::Neon));
#endif
  const Isa want = forced != nullptr && std::strcmp(forced, "1") == 0 ? Isa::Scalar : widest;
  EXPECT_EQ(display_name(selected_isa()), display_name(want));
  EXPECT_EQ(families_not_running(want), "");
}

// The set is chosen once per process, so the switch is tried in a freshly started copy
// of the test program. A user-mode emulator cannot start one (the program's execve
// reaches the host kernel, which does not run the guest's code), so there the child is
// a fork made before this process has chosen its set: ctest runs each test in a process
// of its own, and nothing before this body asks for the choice.
TEST(Isa, ForceScalarPinsEveryFamily) {
  GTEST_FLAG_SET(death_test_style, kavo::testing::under_emulation() ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KAVO_FORCE_SCALAR", "1", 1);
        const std::string off = families_not_running(Isa::Scalar);
        std::fprintf(stderr, "not scalar: [%s]", off.c_str());
        std::exit(selected_isa() == Isa::Scalar && off.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "not scalar: \\[\\]");
}

}  // namespace
}  // namespace kavo
