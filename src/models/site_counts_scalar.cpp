// Site-by-site counting: the clearest statement of what every count means, the oracle
// the vector kernels are tested against, the tail step of those kernels, and the path
// on CPUs without a vector kernel.
#include <cstddef>
#include <cstdint>

#include "models/site_counts_internal.hpp"

namespace kavo::site_counts::scalar {
namespace {

constexpr bool is_transition(std::uint8_t x, std::uint8_t y) noexcept {
  // Bitwise, not short-circuit operators, so the test compiles without branches.
  return ((x == dna_a) & (y == dna_g)) | ((x == dna_g) & (y == dna_a)) |
         ((x == dna_c) & (y == dna_t)) | ((x == dna_t) & (y == dna_c));
}

// Bytes outside the encoding (never produced by the alphabets) count as the catch-all.
constexpr std::uint8_t state_of(std::uint8_t x) noexcept {
  return x < dna_n ? x : dna_n;
}

constexpr std::uint64_t is_gc(std::uint8_t x) noexcept {
  return (x == dna_c) | (x == dna_g);
}

}  // namespace

// The loops keep their counts in locals: the rows are bytes, which may alias anything,
// so counting straight into *c would store and reload every count at every site. They
// are branch-free because gaps and differences fall at random positions.

void add_pairs(PairCounts& c, const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
               std::uint8_t gap) noexcept {
  std::uint64_t compared = 0, differing = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const bool site_compared = (a[k] != gap) & (b[k] != gap);  // pairwise deletion
    compared += site_compared;
    differing += site_compared & (a[k] != b[k]);
  }
  c.compared += compared;
  c.differing += differing;
}

void add_substitutions(SubstitutionCounts& c, const std::uint8_t* a, const std::uint8_t* b,
                       std::size_t n, bool with_gc) noexcept {
  std::uint64_t compared = 0, differing = 0, transitions = 0, gc = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t x = a[k], y = b[k];
    const bool site_compared = (x != dna_gap) & (y != dna_gap);
    const bool site_differs = site_compared & (x != y);
    compared += site_compared;
    differing += site_differs;
    transitions += site_differs & is_transition(x, y);
    gc += site_compared * (is_gc(x) + is_gc(y));
  }
  c.compared += compared;
  c.differing += differing;
  c.transitions += transitions;
  if (with_gc) c.gc += gc;
}

void add_states(StateCounts& c, const std::uint8_t* a, const std::uint8_t* b,
                std::size_t n) noexcept {
  StateCounts local;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t x = a[k], y = b[k];
    const bool site_compared = (x != dna_gap) & (y != dna_gap);
    const std::uint8_t sx = state_of(x), sy = state_of(y);
    local.compared += site_compared;
    local.differing += site_compared & (x != y);
    local.states[sx] += site_compared;
    local.states[sy] += site_compared;
    // Same states add 0 to the diagonal, which stays 0.
    local.pairs[sx < sy ? sx : sy][sx < sy ? sy : sx] += site_compared & (sx != sy);
  }
  c.compared += local.compared;
  c.differing += local.differing;
  for (std::size_t s = 0; s < StateCounts::n_states; ++s) {
    c.states[s] += local.states[s];
    for (std::size_t t = s + 1; t < StateCounts::n_states; ++t) c.pairs[s][t] += local.pairs[s][t];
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
