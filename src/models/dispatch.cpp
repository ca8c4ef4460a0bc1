// Picks the site-counting kernel set once per process and forwards the public counting
// functions to it.
#include <cstdlib>
#include <cstring>

#include "models/site_counts_internal.hpp"

namespace kavo {
namespace site_counts {
namespace {

// KAVO_FORCE_SCALAR=1 pins the site-by-site kernels so that tests and bug reports can
// take the vector kernels out of the picture.
bool scalar_forced() noexcept {
  const char* value = std::getenv("KAVO_FORCE_SCALAR");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

#if defined(__x86_64__)
bool cpu_runs_avx512() noexcept {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2");
}
bool cpu_runs_avx2() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
#endif

const Kernels& choose_kernels() noexcept {
  if (scalar_forced()) return scalar_kernels;
#if defined(__x86_64__)
  if (cpu_runs_avx512()) return avx512_kernels;
  if (cpu_runs_avx2()) return avx2_kernels;
#endif
  return scalar_kernels;
}

}  // namespace

std::span<const Kernels* const> runnable_kernels() noexcept {
  static const struct Runnable {
    const Kernels* list[3] = {&scalar_kernels, nullptr, nullptr};
    std::size_t size = 1;
    Runnable() noexcept {
#if defined(__x86_64__)
      if (cpu_runs_avx2()) list[size++] = &avx2_kernels;
      if (cpu_runs_avx512()) list[size++] = &avx512_kernels;
#endif
    }
  } runnable;
  return {runnable.list, runnable.size};
}

const Kernels& selected_kernels() noexcept {
  // Initialised once, thread-safely, on first use; later calls only read it.
  static const Kernels& kernels = choose_kernels();
  return kernels;
}

}  // namespace site_counts

namespace {
std::size_t common_length(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() < b.size() ? a.size() : b.size();
}
}  // namespace

PairCounts count_pairs(std::span<const std::uint8_t> row_a, std::span<const std::uint8_t> row_b,
                       std::uint8_t gap) noexcept {
  return site_counts::selected_kernels().pairs(row_a.data(), row_b.data(),
                                               common_length(row_a, row_b), gap);
}

SubstitutionCounts count_substitutions(std::span<const std::uint8_t> row_a,
                                       std::span<const std::uint8_t> row_b) noexcept {
  return site_counts::selected_kernels().substitutions(row_a.data(), row_b.data(),
                                                       common_length(row_a, row_b));
}

SubstitutionCounts count_substitutions_gc(std::span<const std::uint8_t> row_a,
                                          std::span<const std::uint8_t> row_b) noexcept {
  return site_counts::selected_kernels().substitutions_gc(row_a.data(), row_b.data(),
                                                          common_length(row_a, row_b));
}

StateCounts count_states(std::span<const std::uint8_t> row_a,
                         std::span<const std::uint8_t> row_b) noexcept {
  return site_counts::selected_kernels().states(row_a.data(), row_b.data(),
                                                common_length(row_a, row_b));
}

const char* site_counts_kernel_name() noexcept {
  return site_counts::selected_kernels().name;
}

}  // namespace kavo
