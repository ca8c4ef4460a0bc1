// The kernel variants behind site_counts.hpp, one namespace per instruction set, and the
// table dispatch.cpp picks from. Only dispatch.cpp and the kernel tests use this header.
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
// unordered pair of states {x, y}, x <= y, keyed x * 8 + y. Fourteen are counted; the
// last, {N, N}, is what the compared sites leave. finish_states turns the class counts
// into StateCounts.
struct StateClasses {
  static constexpr std::size_t n_counted = 14;
  static constexpr std::array<std::uint8_t, n_counted> keys = [] {
    std::array<std::uint8_t, n_counted> k{};
    std::size_t i = 0;
    for (std::uint8_t x = 0; x < StateCounts::n_states; ++x)
      for (std::uint8_t y = x; y < StateCounts::n_states; ++y)
        if (i < n_counted) k[i++] = static_cast<std::uint8_t>(x * 8 + y);
    return k;
  }();
};

inline StateCounts finish_states(std::uint64_t compared, std::uint64_t differing,
                                 const std::array<std::uint64_t, StateClasses::n_counted>& classes) noexcept {
  StateCounts c;
  c.compared = compared;
  c.differing = differing;
  std::uint64_t rest = compared;
  for (std::size_t i = 0; i < StateClasses::n_counted; ++i) {
    const std::size_t x = StateClasses::keys[i] / 8, y = StateClasses::keys[i] % 8;
    rest -= classes[i];
    c.states[x] += classes[i];
    c.states[y] += classes[i];
    if (x != y) c.pairs[x][y] = classes[i];
  }
  c.states[dna_n] += 2 * rest;  // the {N, N} sites
  return c;
}

#if defined(__x86_64__)
// Each needs the CPU features its name says (AVX-512: F and BW); dispatch.cpp checks them.
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;
#endif

// The set in use; chosen on first call.
const Kernels& selected_kernels() noexcept;

// Every set this CPU can run, scalar first (for tests and benchmarks).
std::span<const Kernels* const> runnable_kernels() noexcept;

}  // namespace kavo::site_counts
