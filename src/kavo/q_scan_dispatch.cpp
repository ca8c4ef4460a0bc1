// Picks the widest Q scan this CPU runs; on other architectures only the scalar form
// exists.
#include "kavo/q_scan.hpp"

namespace kavo::nj {

bool scan_isa_supported(ScanIsa isa) noexcept {
  switch (isa) {
    case ScanIsa::Scalar:
      return true;
#if defined(__x86_64__)
    case ScanIsa::Avx2:
      return __builtin_cpu_supports("avx2");
    case ScanIsa::Avx512:
      return __builtin_cpu_supports("avx512f");
#else
    case ScanIsa::Avx2:
    case ScanIsa::Avx512:
      return false;
#endif
  }
  return false;
}

ScanIsa best_scan_isa() noexcept {
  static const ScanIsa best = scan_isa_supported(ScanIsa::Avx512) ? ScanIsa::Avx512
                              : scan_isa_supported(ScanIsa::Avx2) ? ScanIsa::Avx2
                                                                  : ScanIsa::Scalar;
  return best;
}

RowScanFn row_scan_for(ScanIsa isa) noexcept {
#if defined(__x86_64__)
  if (isa == ScanIsa::Avx512 && scan_isa_supported(isa)) return scan_row_avx512;
  if (isa == ScanIsa::Avx2 && scan_isa_supported(isa)) return scan_row_avx2;
#else
  (void)isa;
#endif
  return scan_row_scalar;
}

BlockFilterFn block_filter_for(ScanIsa isa) noexcept {
#if defined(__x86_64__)
  if (isa == ScanIsa::Avx512 && scan_isa_supported(isa)) return filter_blocks_avx512;
  if (isa == ScanIsa::Avx2 && scan_isa_supported(isa)) return filter_blocks_avx2;
#else
  (void)isa;
#endif
  return filter_blocks_scalar;
}

}  // namespace kavo::nj
