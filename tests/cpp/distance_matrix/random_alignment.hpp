// Random related alignments for matrix and driver tests: a root sequence mutated per
// row, with a few percent gaps and catch-all symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "alphabet.hpp"
#include "msa/msa.hpp"

namespace kavo::testing {

template <AlphabetTraits A>
MSA<A> random_alignment(std::size_t n, std::size_t sites, std::uint64_t seed,
                        double mutation = 0.2) {
  const std::string letters = std::is_same_v<A, DNA> ? "ACGT" : "ARNDCQEGHILKMFPSTWYV";
  const char unknown = std::is_same_v<A, DNA> ? 'N' : 'X';
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string root(sites, 'A');
  for (char& c : root) c = letters[letter(rng)];
  MSA<A> msa;
  for (std::size_t i = 0; i < n; ++i) {
    std::string row = root;
    const double rate = mutation * unit(rng);
    for (char& c : row) {
      const double u = unit(rng);
      if (u < 0.03)
        c = '-';
      else if (u < 0.04)
        c = unknown;
      else if (u < 0.04 + rate)
        c = letters[letter(rng)];
    }
    (void)msa.push("seq" + std::to_string(i), std::move(row));
  }
  return msa;
}

}  // namespace kavo::testing
