// The kernel variants behind site_counts.hpp, one namespace per instruction set, which
// dispatch.cpp puts in its table by Isa. Used by dispatch.cpp, the kernel tests and the model
// benchmark only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "alphabet.hpp"
#include "models/site_counts.hpp"

namespace kavo::site_counts {

struct Kernels {
  const char* name;
  PairCounts (*pairs)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                      std::uint8_t gap) noexcept;
  SubstitutionCounts (*substitutions)(const std::uint8_t* a, const std::uint8_t* b,
                                      std::size_t n) noexcept;
  SubstitutionCounts (*substitutions_gc)(const std::uint8_t* a, const std::uint8_t* b,
                                         std::size_t n) noexcept;
  StateCounts (*states)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;
};

// The DNA codes the DNA kernels test for.
inline constexpr std::uint8_t dna_a = DNA::A, dna_c = DNA::C, dna_g = DNA::G, dna_t = DNA::T,
                              dna_n = DNA::catch_all, dna_gap = DNA::gap;

namespace scalar {
PairCounts pairs(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                 std::uint8_t gap) noexcept;
SubstitutionCounts substitutions(const std::uint8_t* a, const std::uint8_t* b,
                                 std::size_t n) noexcept;
SubstitutionCounts substitutions_gc(const std::uint8_t* a, const std::uint8_t* b,
                                    std::size_t n) noexcept;
StateCounts states(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;
// Adds the counts of n sites to c: the tail step of the vector kernels.
void add_pairs(PairCounts& c, const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
               std::uint8_t gap) noexcept;
void add_substitutions(SubstitutionCounts& c, const std::uint8_t* a, const std::uint8_t* b,
                       std::size_t n, bool with_gc) noexcept;
void add_states(StateCounts& c, const std::uint8_t* a, const std::uint8_t* b,
                std::size_t n) noexcept;
}  // namespace scalar

inline constexpr Kernels scalar_kernels{"scalar", scalar::pairs, scalar::substitutions,
                                        scalar::substitutions_gc, scalar::states};

// The vector state counters sort each compared site into one of the 15 classes of an
// unordered pair of states {x <= y} (the state of a byte is min(code, 4): anything above
// the codes counts as the catch-all), with class index y(y+1)/2 + x, and count the sites
// of every class. A site's two states add to their state counts; a class of two
// different states is a pair count.
inline constexpr std::size_t n_state_classes = 15;

inline StateCounts states_from_classes(
    std::uint64_t differing, const std::array<std::uint64_t, n_state_classes>& classes) noexcept {
  StateCounts counts;
  counts.differing = differing;
  for (std::size_t y = 0; y < StateCounts::n_states; ++y) {
    for (std::size_t x = 0; x <= y; ++x) {
      const std::uint64_t sites = classes[y * (y + 1) / 2 + x];
      counts.compared += sites;
      counts.states[x] += sites;
      counts.states[y] += sites;
      if (x != y) counts.pairs[x][y] = sites;
    }
  }
  return counts;
}

#if defined(__x86_64__)
// Each runs only where isa_supported says so for its set.
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;
#endif
#if defined(__aarch64__)
extern const Kernels neon_kernels;
#endif

// The set of selected_isa(); chosen on first call.
const Kernels& selected_kernels() noexcept;

// Every set this CPU can run, scalar first (for tests and benchmarks).
std::span<const Kernels* const> runnable_kernels() noexcept;

}  // namespace kavo::site_counts
