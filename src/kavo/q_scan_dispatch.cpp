// The Q scan table by instruction set; off x86-64 only the scalar form exists.
#include "kavo/q_scan.hpp"

namespace kavo::nj {
namespace {

struct ScanKernels {
  RowScanFn row;
  BlockFilterFn filter;
};

// Indexed by Isa; kernel_for never reads the sets this architecture has no code for.
constexpr IsaTable<ScanKernels> scan_table {
  ScanKernels{scan_row_scalar, filter_blocks_scalar},
#if defined(__x86_64__)
      ScanKernels{scan_row_avx2, filter_blocks_avx2},
      ScanKernels{scan_row_avx512, filter_blocks_avx512},
#else
      ScanKernels{nullptr, nullptr}, ScanKernels{nullptr, nullptr},
#endif
};

}  // namespace

RowScanFn row_scan_for(Isa isa) noexcept {
  return kernel_for(scan_table, isa).row;
}

BlockFilterFn block_filter_for(Isa isa) noexcept {
  return kernel_for(scan_table, isa).filter;
}

}  // namespace kavo::nj
