// The front end's input steps: check the sequence list, settle the alphabet, check
// the rate parameters, and build the encoded alignment.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "msa/msa.hpp"
#include "types.hpp"

namespace kavo {

// EmptyMsa, EmptySequence, SequenceLengthMismatch or DuplicateIdentifier for the first
// offending entry; lengths are byte lengths, identifiers compared as exact bytes.
std::expected<void, KavoError> validate_msa(const std::vector<SequenceObject>& sequences);

// DNA unless some byte (ASCII letters upper-cased) lies outside the DNA letters,
// their ambiguity codes and '-'.
Alphabet detect_alphabet(const std::vector<SequenceObject>& sequences);

// InvalidGammaShape (checked first) or InvalidPInvar carrying the given value.
std::expected<RateParams, KavoError> check_rate_params(std::optional<double> gamma_shape,
                                                       std::optional<double> p_invar);

// Moves every identifier and sequence into a new MSA, in input order. Fails only with
// the text of MSA::push, which validated input never produces.
template <AlphabetTraits A>
std::expected<MSA<A>, std::string> build_msa(std::vector<SequenceObject> sequences) {
  MSA<A> msa;
  msa.identifiers.reserve(sequences.size());
  msa.sequences.reserve(sequences.size());
  for (auto& entry : sequences) {
    auto pushed = msa.push(std::move(entry.identifier), std::move(entry.sequence));
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return msa;
}

}  // namespace kavo
