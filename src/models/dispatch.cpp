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

const Kernels& choose_kernels() noexcept {
  if (scalar_forced()) return scalar_kernels;
  return scalar_kernels;
}

}  // namespace

std::span<const Kernels* const> runnable_kernels() noexcept {
  static const Kernels* const kernels[] = {&scalar_kernels};
  return kernels;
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

const char* site_counts_kernel_name() noexcept { return site_counts::selected_kernels().name; }

}  // namespace kavo
