// The neighbor-joining kernel table by instruction set: the x86-64 forms, the AArch64
// ones, and the scalar forms everywhere.
#include "kavo/q_scan.hpp"

namespace kavo::nj {
namespace {

struct ScanKernels {
  RowScanFn row;
  BlockFilterFn filter;
  RowBoundsFn bounds;
};

// Indexed by Isa; kernel_for never reads the sets this architecture has no code for.
constexpr IsaTable<ScanKernels> scan_table {
  ScanKernels{scan_row_scalar, filter_blocks_scalar, row_bounds_scalar},
#if defined(__x86_64__)
      ScanKernels{scan_row_avx2, filter_blocks_avx2, row_bounds_avx2},
      ScanKernels{scan_row_avx512, filter_blocks_avx512, row_bounds_avx512},
      ScanKernels{nullptr, nullptr, nullptr},
#elif defined(__aarch64__)
      ScanKernels{nullptr, nullptr, nullptr}, ScanKernels{nullptr, nullptr, nullptr},
      ScanKernels{scan_row_neon, filter_blocks_neon, row_bounds_neon},
#else
      ScanKernels{nullptr, nullptr, nullptr}, ScanKernels{nullptr, nullptr, nullptr},
      ScanKernels{nullptr, nullptr, nullptr},
#endif
};

}  // namespace

RowScanFn row_scan_for(Isa isa) noexcept {
  return kernel_for(scan_table, isa).row;
}

BlockFilterFn block_filter_for(Isa isa) noexcept {
  return kernel_for(scan_table, isa).filter;
}

RowBoundsFn row_bounds_for(Isa isa) noexcept {
  return kernel_for(scan_table, isa).bounds;
}

}  // namespace kavo::nj
