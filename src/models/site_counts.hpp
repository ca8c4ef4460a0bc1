// Site counts of two aligned rows: the integers every distance model is built from.
// The counts are exact for any byte values in the rows (not only encoded symbols), so
// every kernel variant gives the same integers and the models the same bits.
// All functions are noexcept, allocate nothing and may run on many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kavo {

// L and D: sites where neither symbol is the gap, and those of them whose symbols differ.
struct PairCounts {
  std::uint64_t compared = 0;
  std::uint64_t differing = 0;

  friend bool operator==(const PairCounts&, const PairCounts&) = default;
};

// DNA counts for the transition/transversion models. A transition is a compared site
// holding exactly {A, G} or {C, T}; every other differing site is a transversion, so
// transversions = differing - transitions. gc counts the C and G symbols of both rows
// at compared sites (filled only by count_substitutions_gc; 0 otherwise).
struct SubstitutionCounts {
  std::uint64_t compared = 0;
  std::uint64_t differing = 0;
  std::uint64_t transitions = 0;
  std::uint64_t gc = 0;

  friend bool operator==(const SubstitutionCounts&, const SubstitutionCounts&) = default;
};

// DNA counts for the base-frequency model, over compared sites: states[s] counts the
// symbols equal to s (A, C, G, T, catch-all) in both rows; pairs[x][y] with x < y counts
// differing sites holding states x and y (entries with x >= y stay 0). A byte outside
// the encoding (other than the gap) counts as the catch-all state.
struct StateCounts {
  static constexpr std::size_t n_states = 5;
  std::uint64_t compared = 0;
  std::uint64_t differing = 0;
  std::array<std::uint64_t, n_states> states{};
  std::array<std::array<std::uint64_t, n_states>, n_states> pairs{};

  friend bool operator==(const StateCounts&, const StateCounts&) = default;
};

// The counts over the first min(row_a.size(), row_b.size()) sites, by the kernel of
// selected_isa() (isa.hpp): the fastest this CPU runs, or the site-by-site one when
// scalar kernels are forced.
PairCounts count_pairs(std::span<const std::uint8_t> row_a, std::span<const std::uint8_t> row_b,
                       std::uint8_t gap) noexcept;
// DNA rows (A 0, C 1, G 2, T 3, gap 5).
SubstitutionCounts count_substitutions(std::span<const std::uint8_t> row_a,
                                       std::span<const std::uint8_t> row_b) noexcept;
SubstitutionCounts count_substitutions_gc(std::span<const std::uint8_t> row_a,
                                          std::span<const std::uint8_t> row_b) noexcept;
StateCounts count_states(std::span<const std::uint8_t> row_a,
                         std::span<const std::uint8_t> row_b) noexcept;

// Name of the kernel set in use (display_name of its Isa), for benchmarks and logs.
const char* site_counts_kernel_name() noexcept;

}  // namespace kavo
