// Bootstrap resampling of an alignment: the OS seed, the wyrand generator, the
// bounded draw, and MSA::bootstrap, which rebuilds every row from one list of
// columns drawn with replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "msa/msa.hpp"

namespace kavo {

// Eight bytes of the kernel's random source as a little-endian integer: getrandom(2),
// or /dev/urandom where that call does not exist. The error is the source's
// description of the failure: the system's message for the error number, or
// "OS Error: N" when it has none. Safe to call from several threads at once.
std::expected<std::uint64_t, std::string> read_os_seed();

// The seed source of production runs. A seed source is any callable returning
// std::expected<std::uint64_t, std::string>; tests substitute fixed seeds and failures.
struct OsSeedSource {
  std::expected<std::uint64_t, std::string> operator()() const { return read_os_seed(); }
};

// The 64x64->128 products below; __extension__ keeps -Wpedantic quiet about the
// GCC/Clang type, which exists on every 64-bit target we build for.
__extension__ typedef unsigned __int128 Uint128;

// wyrand (Wang Yi's wyhash family): a Weyl sequence mixed by one 64x64->128 multiply.
class Wyrand {
 public:
  explicit constexpr Wyrand(std::uint64_t seed) noexcept : state_(seed) {}

  constexpr std::uint64_t next() noexcept {
    state_ += 0xa0761d6478bd642fULL;
    const Uint128 product = static_cast<Uint128>(state_) * (state_ ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  }

  constexpr std::uint64_t state() const noexcept { return state_; }

 private:
  std::uint64_t state_;
};

// Uniform positions in [0, bound) by Lemire's multiply-high method with rejection
// ("Fast Random Integer Generation in an Interval", ACM TOMACS 2019). The threshold
// (2^64 - bound) mod bound is computed once here, not per draw: a bootstrap call
// draws all its positions under one bound. bound must be at least 1.
class BoundedDraw {
 public:
  explicit constexpr BoundedDraw(std::uint64_t bound) noexcept
      : bound_(bound), threshold_((0 - bound) % bound) {}

  constexpr std::uint64_t threshold() const noexcept { return threshold_; }

  // Every output taken advances the generator, rejected ones included. Of the 2^64
  // outputs exactly threshold() are rejected, which leaves a multiple of bound
  // accepted outputs, bound per position.
  constexpr std::uint64_t operator()(Wyrand& rng) const noexcept {
    for (;;) {
      const Uint128 m = static_cast<Uint128>(rng.next()) * bound_;
      if (static_cast<std::uint64_t>(m) >= threshold_) return static_cast<std::uint64_t>(m >> 64);
    }
  }

 private:
  std::uint64_t bound_;
  std::uint64_t threshold_;
};

using ColumnList = std::vector<std::size_t>;

template <AlphabetTraits A>
template <class SeedSource>
std::expected<MSA<A>, std::string> MSA<A>::bootstrap(SeedSource seed_source) const {
  static_assert(
      std::is_same_v<std::invoke_result_t<SeedSource&>, std::expected<std::uint64_t, std::string>>,
      "a seed source returns std::expected<std::uint64_t, std::string>");
  auto seed = seed_source();
  if (!seed) return std::unexpected("RNG error: " + seed.error());
  Wyrand rng(*seed);

  const std::size_t length = n_sites;
  ColumnList columns(length);
  if (length > 0) {
    const BoundedDraw draw(length);
    for (auto& column : columns) column = static_cast<std::size_t>(draw(rng));
  }

  MSA<A> replicate;
  replicate.identifiers.reserve(n_sequences);
  replicate.sequences.reserve(n_sequences);
  for (std::size_t row_index = 0; row_index < n_sequences; ++row_index) {
    const Row& source = sequences[row_index];
    if (source.size() != length) throw InternalError("bootstrap: row shorter than the alignment");
    Row row(length);
    for (std::size_t k = 0; k < length; ++k) row[k] = source[columns[k]];
    replicate.identifiers.push_back(identifiers[row_index]);
    replicate.sequences.push_back(std::move(row));
  }
  replicate.n_sequences = n_sequences;
  replicate.n_sites = n_sequences > 0 ? length : 0;
  return replicate;
}

}  // namespace kavo
