// DistMat::from_msa: every pair distance of an alignment under one model, computed on
// the pool the calling worker belongs to and written straight into its condensed slot.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>

#include "distance_matrix/dist_mat.hpp"
#include "lib/pool/fork_join.hpp"

namespace kavo {

namespace dist_mat_detail {

// Rows are grouped into blocks of `rows` rows; a tile is the pairs between one block
// (the i rows) and one block at or before it (the j rows). A worker walks a tile i by
// i, so the tile's j rows stay in cache while every i row passes over them, instead of
// streaming the whole alignment from memory for each row.
struct Tiling {
  std::size_t rows = 1;    // rows per block
  std::size_t blocks = 0;  // blocks of rows
  std::size_t tiles = 0;   // blocks * (blocks + 1) / 2: the lower triangle with diagonal

  // Tile t's blocks: t = r * (r + 1) / 2 + c with c <= r.
  void tile_blocks(std::size_t t, std::size_t& r, std::size_t& c) const noexcept {
    r = static_cast<std::size_t>((std::sqrt(8.0 * static_cast<double>(t) + 1.0) - 1.0) / 2.0);
    while (r * (r + 1) / 2 > t) --r;
    while ((r + 1) * (r + 2) / 2 <= t) ++r;
    c = t - r * (r + 1) / 2;
  }
};

inline Tiling make_tiling(std::size_t n, std::size_t n_sites, std::size_t workers) noexcept {
  constexpr std::size_t kCacheBytes = 256 * 1024;  // the j rows of a tile, well inside L2
  constexpr std::size_t kMaxRows = 64;
  Tiling tiling;
  tiling.rows =
      std::clamp<std::size_t>(kCacheBytes / std::max<std::size_t>(n_sites, 1), 1, kMaxRows);
  // Enough tiles that stealing can balance the pool; the split has no effect on the
  // values, since every entry is computed on its own.
  auto count_tiles = [&](std::size_t rows) {
    const std::size_t blocks = (n + rows - 1) / rows;
    return blocks * (blocks + 1) / 2;
  };
  while (tiling.rows > 1 && count_tiles(tiling.rows) < 8 * workers) tiling.rows /= 2;
  tiling.blocks = (n + tiling.rows - 1) / tiling.rows;
  tiling.tiles = tiling.blocks * (tiling.blocks + 1) / 2;
  return tiling;
}

}  // namespace dist_mat_detail

// The pairs (i, j), i > j, are the lower triangle; slot condensed_index(i, j) receives
// M's distance of row i against row j. The pool splits the tiles among its workers;
// each entry has exactly one writer and nothing is locked. Neither a pair list nor a
// result list is built, so the matrix and the alignment are the only large memory.
// Once stop asks, tiles not yet started are skipped and their slots keep +0.0.
template <AlphabetTraits A, DistanceModel<A> M>
DistMat DistMat::from_msa(const MSA<A>& msa, const RateParams& params, StopToken stop) {
  DistMat matrix;
  matrix.names = msa.identifiers;
  const std::size_t n = matrix.names.size();
  if (msa.sequences.size() != n) throw InternalError("alignment row index out of range");

  const std::uint64_t m = n == 0 ? 0 : std::uint64_t{n} - 1;
  if (m != 0 && std::uint64_t{n} > std::numeric_limits<std::uint64_t>::max() / m) {
    throw InternalError("distance matrix too large: n * (n - 1) overflows the size type");
  }
  const std::uint64_t size = std::uint64_t{n} * m / 2;
  if (size > matrix.condensed.max_size()) {
    throw InternalError("distance matrix too large for the address space");
  }
  try {
    matrix.condensed.assign(static_cast<std::size_t>(size), 0.0);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("distance matrix allocation failed");
  }
  if (n < 2) return matrix;

  const dist_mat_detail::Tiling tiling =
      dist_mat_detail::make_tiling(n, msa.n_sites, current_num_workers());
  double* const slots = matrix.condensed.data();
  const auto& rows = msa.sequences;
  parallel_for_blocks(tiling.tiles, [&](std::size_t first_tile, std::size_t end_tile) {
    for (std::size_t t = first_tile; t < end_tile; ++t) {
      if (stop.should_stop()) return;
      std::size_t r, c;
      tiling.tile_blocks(t, r, c);
      const std::size_t i_begin = r * tiling.rows, i_end = std::min(n, i_begin + tiling.rows);
      const std::size_t j_begin = c * tiling.rows;
      for (std::size_t i = i_begin; i < i_end; ++i) {
        const std::span<const std::uint8_t> row_i(rows[i]);
        const std::size_t j_end = std::min(i, j_begin + tiling.rows);
        double* const row_slots = slots + condensed_index(i, 0);
        for (std::size_t j = j_begin; j < j_end; ++j) {
          row_slots[j] =
              M::template pair_distance<A>(row_i, std::span<const std::uint8_t>(rows[j]), params);
        }
      }
    }
  });
  return matrix;
}

}  // namespace kavo
