// The site-counting kernel table, and the public counting functions forwarded to the
// entry of the process's instruction set.
#include "isa.hpp"
#include "models/site_counts_internal.hpp"

namespace kavo {
namespace site_counts {
namespace {

// Indexed by Isa; kernel_for never reads the sets this architecture has no code for.
constexpr IsaTable<const Kernels*> kernel_table {
  &scalar_kernels,
#if defined(__x86_64__)
      &avx2_kernels, &avx512_kernels, nullptr,
#elif defined(__aarch64__)
      nullptr, nullptr, &neon_kernels,
#else
      nullptr, nullptr, nullptr,
#endif
};

}  // namespace

// Builds the list on the first call, in a function-local static, from every Isa in all_isas that
// isa_supported accepts, keeping that order. Later calls return a span over the same entries, its
// length being the number of supported sets.
std::span<const Kernels* const> runnable_kernels() noexcept {
  static const struct Runnable {
    IsaTable<const Kernels*> list{};
    std::size_t size = 0;
    Runnable() noexcept {
      for (Isa isa : all_isas)
        if (isa_supported(isa)) list[size++] = kernel_table[static_cast<std::size_t>(isa)];
    }
  } runnable;
  return {runnable.list.data(), runnable.size};
}

// The static reference is bound once, from kernel_for on the selected_isa() of the first call.
// Every later call returns that same kernel set.
const Kernels& selected_kernels() noexcept {
  // Read once per pair of rows: keep it one initialised load.
  static const Kernels& kernels = *kernel_for(kernel_table, selected_isa());
  return kernels;
}

}  // namespace site_counts

namespace {
// The kernels get one length for both rows, so only the sites both rows have are counted. For
// example, rows of 10 and 7 bytes give 7, and the last 3 bytes of the longer row are ignored.
std::size_t common_length(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() < b.size() ? a.size() : b.size();
}
}  // namespace

// The rows are cut to their common length; gap is passed unchanged to the selected kernel's pairs
// entry.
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

// The name of the kernel set chosen by selected_kernels, which is the one every counting function
// here uses.
const char* site_counts_kernel_name() noexcept {
  return site_counts::selected_kernels().name;
}

}  // namespace kavo
