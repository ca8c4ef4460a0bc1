#include "lib/pipeline/validation.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>

namespace kavo {

std::expected<void, KavoError> validate_msa(const std::vector<SequenceObject>& sequences) {
  if (sequences.empty()) return std::unexpected(error::EmptyMsa{});
  const std::size_t length = sequences.front().sequence.size();
  if (length == 0) return std::unexpected(error::EmptySequence{});

  // Views into the borrowed list: an identifier is copied only when reported.
  std::unordered_set<std::string_view> seen;
  seen.reserve(sequences.size());
  for (const auto& entry : sequences) {
    if (entry.sequence.size() != length) {
      return std::unexpected(
          error::SequenceLengthMismatch{entry.identifier, length, entry.sequence.size()});
    }
    if (!seen.insert(entry.identifier).second) {
      return std::unexpected(error::DuplicateIdentifier{entry.identifier});
    }
  }
  return {};
}

namespace {

// One test per byte: true for '-' and the nucleotide letters with their ambiguity
// codes, in either case.
constexpr std::array<bool, 256> dna_bytes = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("-ABCDGHKMNRSTUVWY")) {
    t[static_cast<unsigned char>(c)] = true;
    if (c >= 'A' && c <= 'Z') t[static_cast<unsigned char>(c + 32)] = true;
  }
  return t;
}();

}  // namespace

Alphabet detect_alphabet(const std::vector<SequenceObject>& sequences) {
  for (const auto& entry : sequences) {
    for (char c : entry.sequence) {
      if (!dna_bytes[static_cast<unsigned char>(c)]) return Alphabet::Protein;
    }
  }
  return Alphabet::DNA;
}

std::expected<RateParams, KavoError> check_rate_params(std::optional<double> gamma_shape,
                                                       std::optional<double> p_invar) {
  // Written so that NaN fails every accepting comparison.
  if (gamma_shape && !(std::isfinite(*gamma_shape) && *gamma_shape > 0.0)) {
    return std::unexpected(error::InvalidGammaShape{*gamma_shape});
  }
  if (p_invar && !(std::isfinite(*p_invar) && *p_invar >= 0.0 && *p_invar < 1.0)) {
    return std::unexpected(error::InvalidPInvar{*p_invar});
  }
  return RateParams{gamma_shape, p_invar.value_or(0.0)};
}

}  // namespace kavo
