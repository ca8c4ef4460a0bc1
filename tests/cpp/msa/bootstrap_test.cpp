#include "msa/bootstrap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kavo {
namespace {

// The expected values below were computed independently with Python integers:
//   s = (s + 0xa0761d6478bd642f) % 2**64; t = s * (s ^ 0xe7037ed1a0b428db)
//   r = (t >> 64) ^ (t % 2**64)
TEST(Wyrand, OutputsForFixedSeeds) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 4> outputs;
  };
  const Case cases[] = {
      {0x0, {0x111cb3a78f59a58e, 0xceabd938ff4e856d, 0x61fb51318f47d2a4, 0x78bd03c491909760}},
      {0x1, {0xcdef1695e1f8ed2c, 0x61d6d24b1c9aad40, 0x8cf880c22eebfadf, 0x05b3a992fedc4f8a}},
      {0x0123456789abcdef,
       {0x58b962217aafc627, 0xd7488e0f880dbd37, 0xa175b746466eac63, 0x159c6469d42795c0}},
      {0xffffffffffffffff,
       {0xba1dc814e82d5d44, 0x57accfe85fe29d15, 0x3afa6e616fb3aa6f, 0x6cfb4186089762e0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    Wyrand rng(c.seed);
    for (std::uint64_t expected : c.outputs) EXPECT_EQ(rng.next(), expected);
  }
}

std::vector<std::uint64_t> draw_many(std::uint64_t seed, std::uint64_t bound, std::size_t count,
                                     Wyrand* out = nullptr) {
  Wyrand rng(seed);
  const BoundedDraw draw(bound);
  std::vector<std::uint64_t> positions;
  for (std::size_t k = 0; k < count; ++k) positions.push_back(draw(rng));
  if (out) *out = rng;
  return positions;
}

TEST(BoundedDraw, PositionsForFixedSeeds) {
  EXPECT_EQ(draw_many(42, 10, 12),
            (std::vector<std::uint64_t>{6, 9, 7, 9, 3, 9, 2, 0, 8, 4, 1, 9}));
  EXPECT_EQ(draw_many(7, 3, 12), (std::vector<std::uint64_t>{2, 2, 1, 0, 2, 0, 1, 1, 0, 1, 2, 2}));
  EXPECT_EQ(draw_many(0x0123456789abcdef, 1000, 6),
            (std::vector<std::uint64_t>{346, 840, 630, 84, 797, 647}));
  EXPECT_EQ(draw_many(99, 1, 5), (std::vector<std::uint64_t>(5, 0)));
}

TEST(BoundedDraw, ThresholdAndRejections) {
  EXPECT_EQ(BoundedDraw(1).threshold(), 0u);
  EXPECT_EQ(BoundedDraw(10).threshold(), 6u);  // 2^64 mod 10
  EXPECT_EQ(BoundedDraw(1000).threshold(), 616u);

  // Just above 2^63 almost half of all outputs are rejected, so rejection runs here:
  // 6 positions take 11 outputs, and every output, rejected or not, steps the state.
  const std::uint64_t bound = (std::uint64_t{1} << 63) + 1;
  EXPECT_EQ(BoundedDraw(bound).threshold(), 0x7fffffffffffffffu);
  Wyrand after(0);
  EXPECT_EQ(draw_many(5, bound, 6, &after),
            (std::vector<std::uint64_t>{6200481550374081766u, 857939337049932326u,
                                        4212192978141074306u, 6834696247734309786u,
                                        6298206290349426528u, 4637912077622088731u}));
  EXPECT_EQ(after.state(), 0xe513435130234e0au);
  EXPECT_EQ(after.state(), 5 + 11 * 0xa0761d6478bd642fULL);
}

TEST(BoundedDraw, Uniform) {
  // Chi-square over the positions of several bounds, 2000 expected draws per
  // position; the limit lies far in the tail (p < 1e-6 for every bound used).
  for (std::uint64_t bound : {2u, 3u, 7u, 10u, 97u}) {
    SCOPED_TRACE(bound);
    const std::size_t draws = 2000 * bound;
    std::vector<double> counts(bound, 0.0);
    for (std::uint64_t p : draw_many(0x5eed + bound, bound, draws)) {
      ASSERT_LT(p, bound);
      counts[p] += 1.0;
    }
    const double expected = static_cast<double>(draws) / static_cast<double>(bound);
    double chi2 = 0.0;
    for (double c : counts) chi2 += (c - expected) * (c - expected) / expected;
    const double df = static_cast<double>(bound - 1);
    EXPECT_LT(chi2, df + 8.0 * std::sqrt(2.0 * df) + 25.0);
  }
}

struct FixedSeed {
  std::uint64_t seed;
  int* calls = nullptr;
  std::expected<std::uint64_t, std::string> operator()() const {
    if (calls) ++*calls;
    return seed;
  }
};

template <class A>
MSA<A> make_msa(std::vector<std::pair<std::string, std::string>> rows) {
  MSA<A> msa;
  for (auto& [id, seq] : rows) EXPECT_TRUE(msa.push(id, seq));
  return msa;
}

TEST(MsaBootstrap, OneColumnListForAllRows) {
  // Protein rows whose symbols name their column (A=0 R=1 ... I=9), plus a row that is
  // the same column order reversed: row 0's new symbols are the drawn columns, and
  // row 1 must show the same columns.
  const auto msa = make_msa<Protein>({{"first", "ARNDCQEGHI"}, {"second", "IHGEQCDNRA"}});
  auto replicate = msa.bootstrap(FixedSeed{42});
  ASSERT_TRUE(replicate);
  const std::vector<std::size_t> columns{6, 9, 7, 9, 3, 9, 2, 0, 8, 4};
  EXPECT_EQ(replicate->identifiers, msa.identifiers);
  EXPECT_EQ(replicate->n_sequences, 2u);
  EXPECT_EQ(replicate->n_sites, 10u);
  ASSERT_EQ(replicate->sequences.size(), 2u);
  for (std::size_t row = 0; row < 2; ++row) {
    ASSERT_EQ(replicate->sequences[row].size(), 10u);
    for (std::size_t k = 0; k < 10; ++k)
      EXPECT_EQ(replicate->sequences[row][k], msa.sequences[row][columns[k]]) << row << " " << k;
  }
  EXPECT_EQ(msa.sequences[0][0], 0u);  // input unchanged
}

TEST(MsaBootstrap, DnaSymbolsGapAndCatchAllCarriedOver) {
  const auto msa = make_msa<DNA>({{"a", "-"}, {"b", "N"}, {"c", "u"}});
  int calls = 0;
  auto replicate = msa.bootstrap(FixedSeed{3, &calls});
  ASSERT_TRUE(replicate);
  EXPECT_EQ(calls, 1);
  // L = 1: the threshold is 0, nothing is rejected and every row is its input row.
  EXPECT_EQ(replicate->sequences, msa.sequences);
  EXPECT_EQ(replicate->identifiers, msa.identifiers);
  EXPECT_EQ(replicate->n_sites, 1u);
}

TEST(MsaBootstrap, EmptyInputs) {
  int calls = 0;
  const MSA<DNA> no_rows;
  auto empty = no_rows.bootstrap(FixedSeed{1, &calls});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n_sequences, 0u);
  EXPECT_EQ(empty->n_sites, 0u);
  EXPECT_TRUE(empty->identifiers.empty());
  EXPECT_TRUE(empty->sequences.empty());

  const auto empty_rows = make_msa<DNA>({{"x", ""}, {"y", ""}});
  auto replicate = empty_rows.bootstrap(FixedSeed{1, &calls});
  ASSERT_TRUE(replicate);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(replicate->identifiers, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(replicate->n_sequences, 2u);
  EXPECT_EQ(replicate->n_sites, 0u);
  EXPECT_EQ(replicate->sequences, (std::vector<MSA<DNA>::Row>{{}, {}}));
}

TEST(MsaBootstrap, SeedFailureIsRngErrorText) {
  const auto msa = make_msa<DNA>({{"a", "ACGT"}, {"b", "ACGA"}});
  auto failed = msa.bootstrap(
      [] { return std::expected<std::uint64_t, std::string>(std::unexpected("Bad address")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "RNG error: Bad address");
}

TEST(MsaBootstrap, OsSeedsDifferBetweenCalls) {
  auto a = read_os_seed();
  auto b = read_os_seed();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);

  std::string row;
  for (int k = 0; k < 1000; ++k) row += "ACGT"[k % 4];
  const auto msa = make_msa<DNA>({{"a", row}});
  auto first = msa.bootstrap();
  auto second = msa.bootstrap();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->sequences, second->sequences);
}

}  // namespace
}  // namespace kavo
