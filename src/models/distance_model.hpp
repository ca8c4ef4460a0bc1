// The DistanceModel concept: what the matrix code needs of a model type, so that the
// drivers and DistMat::from_msa can name it on their template parameter without
// pulling in the formulas.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "alphabet.hpp"
#include "types.hpp"

namespace kavo {

// A model the matrix code can run over rows of alphabet A: an empty type whose static
// pair_distance<A>(row_a, row_b, params) gives the distance of two rows and cannot fail.
template <class M, class A>
concept DistanceModel = AlphabetTraits<A> &&
    requires(std::span<const std::uint8_t> row, const RateParams& params) {
  { M::template pair_distance<A>(row, row, params) }
  noexcept->std::same_as<double>;
};

}  // namespace kavo
