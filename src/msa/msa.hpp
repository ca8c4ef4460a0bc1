// MSA<A>: the encoded alignment, one symbol row per sequence, all rows of one length.
// Built on the calling thread by push; afterwards read-only and shared by reference
// with pool workers.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "alphabet.hpp"

namespace kavo {

using IndexMap = std::unordered_map<std::string, std::size_t>;

struct OsSeedSource;  // msa/bootstrap.hpp

template <AlphabetTraits A>
class MSA {
 public:
  using Symbol = typename A::Symbol;
  using Row = std::vector<Symbol>;

  std::vector<std::string> identifiers;
  std::vector<Row> sequences;
  std::size_t n_sequences = 0;
  std::size_t n_sites = 0;

  // Encodes sequence and appends it as a row under identifier. Fails, leaving the MSA
  // unchanged, when rows already exist and the new row has another length.
  std::expected<void, std::string> push(std::string identifier, std::string sequence) {
    Row row(sequence.size());
    for (std::size_t k = 0; k < sequence.size(); ++k)
      row[k] = A::encode(static_cast<unsigned char>(sequence[k]));
    if (n_sequences > 0 && row.size() != n_sites) {
      return std::unexpected("All sequences must have the same length. Expected " +
                             std::to_string(n_sites) + ", got " + std::to_string(row.size()));
    }
    identifiers.push_back(std::move(identifier));
    sequences.push_back(std::move(row));
    ++n_sequences;
    n_sites = sequences.back().size();
    return {};
  }

  // A bootstrap replicate: the same identifiers in the same order, every row rebuilt
  // from one list of n_sites columns drawn with replacement under a fresh seed from
  // seed_source. Fails only with "RNG error: {}" when no seed can be had. The MSA is
  // only read, so replicates may be drawn from several threads at once. Defined in
  // msa/bootstrap.hpp, which callers include.
  template <class SeedSource = OsSeedSource>
  std::expected<MSA, std::string> bootstrap(SeedSource seed_source = {}) const;

  // Identifier -> row; a repeated identifier would map to its later row.
  IndexMap to_index_map() const {
    IndexMap map;
    map.reserve(identifiers.size());
    for (std::size_t i = 0; i < identifiers.size(); ++i) map.insert_or_assign(identifiers[i], i);
    return map;
  }
};

}  // namespace kavo
