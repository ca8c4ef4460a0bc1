// Site-by-site counting: the clearest statement of what every count means, the oracle
// the vector kernels are tested against, the tail step of those kernels, and the path
// on CPUs without a vector kernel.
#include <cstddef>
#include <cstdint>

#include "models/site_counts_internal.hpp"

namespace kavo::site_counts::scalar {
namespace {

constexpr bool is_transition(std::uint8_t x, std::uint8_t y) noexcept {
  return (x == dna_a && y == dna_g) || (x == dna_g && y == dna_a) ||
         (x == dna_c && y == dna_t) || (x == dna_t && y == dna_c);
}

// Bytes outside the encoding (never produced by the alphabets) count as the catch-all.
constexpr std::uint8_t state_of(std::uint8_t x) noexcept { return x < dna_n ? x : dna_n; }

constexpr std::uint64_t is_gc(std::uint8_t x) noexcept { return x == dna_c || x == dna_g; }

}  // namespace

void add_pairs(PairCounts& c, const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
               std::uint8_t gap) noexcept {
  // Branch-free: gaps fall at random positions, and a mispredicted branch per gap
  // costs more than the two additions.
  for (std::size_t k = 0; k < n; ++k) {
    const bool compared = (a[k] != gap) & (b[k] != gap);  // pairwise deletion
    c.compared += compared;
    c.differing += compared & (a[k] != b[k]);
  }
}

void add_substitutions(SubstitutionCounts& c, const std::uint8_t* a, const std::uint8_t* b,
                       std::size_t n, bool with_gc) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t x = a[k], y = b[k];
    if (x == dna_gap || y == dna_gap) continue;
    ++c.compared;
    if (with_gc) c.gc += is_gc(x) + is_gc(y);
    if (x == y) continue;
    ++c.differing;
    c.transitions += is_transition(x, y);
  }
}

void add_states(StateCounts& c, const std::uint8_t* a, const std::uint8_t* b,
                std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t x = a[k], y = b[k];
    if (x == dna_gap || y == dna_gap) continue;
    ++c.compared;
    const std::uint8_t sx = state_of(x), sy = state_of(y);
    ++c.states[sx];
    ++c.states[sy];
    if (x == y) continue;
    ++c.differing;
    if (sx != sy) ++c.pairs[sx < sy ? sx : sy][sx < sy ? sy : sx];
  }
}

PairCounts pairs(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                 std::uint8_t gap) noexcept {
  PairCounts c;
  add_pairs(c, a, b, n, gap);
  return c;
}

SubstitutionCounts substitutions(const std::uint8_t* a, const std::uint8_t* b,
                                 std::size_t n) noexcept {
  SubstitutionCounts c;
  add_substitutions(c, a, b, n, false);
  return c;
}

SubstitutionCounts substitutions_gc(const std::uint8_t* a, const std::uint8_t* b,
                                    std::size_t n) noexcept {
  SubstitutionCounts c;
  add_substitutions(c, a, b, n, true);
  return c;
}

StateCounts states(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  StateCounts c;
  add_states(c, a, b, n);
  return c;
}

}  // namespace kavo::site_counts::scalar
