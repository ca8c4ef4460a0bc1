// DistMat: the condensed order, access, the results, the mean's summation
// rules, and from_msa giving the same bits on any number of threads.
#include "distance_matrix/dist_mat.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "distance_matrix/random_alignment.hpp"
#include "lib/pool/channel.hpp"
#include "lib/pool/fork_join.hpp"
#include "lib/pool/thread_pool.hpp"
#include "models/models.hpp"
#include "watchdog.hpp"

namespace kavo {
namespace {

using namespace std::chrono_literals;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares doubles by their bit pattern, so -0.0 and +0.0 differ and infinities match exactly.
std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

// A pool that fails to build becomes an exception carrying the pool's error text, which stops the
// test there.
WorkerPool make_pool(std::size_t n) {
  auto pool = build_thread_pool(n);
  if (!pool) throw std::runtime_error(pool.error());
  return std::move(*pool);
}

// A test model that names its arguments: the two-byte tags at the start of each row.
struct RowTag {
  // Returns tag(a) * 100000 + tag(b), where a tag is the row index held big-endian in the first
  // two bytes. For example, row 3 against row 1 gives 300001, so the stored value shows which row
  // was passed first.
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b, const RateParams&) noexcept {
    const double a = row_a[0] * 256.0 + row_a[1];
    const double b = row_b[0] * 256.0 + row_b[1];
    return a * 100000.0 + b;
  }
};

// Each row stores its index in bytes 0 and 1 as i / 256 and i % 256, so row 300 becomes 1 and 44.
// Because of this, sites must be at least 2, and the remaining bytes stay 0.
MSA<DNA> tagged_rows(std::size_t n, std::size_t sites) {
  MSA<DNA> msa;
  for (std::size_t i = 0; i < n; ++i) {
    msa.identifiers.push_back("r" + std::to_string(i));
    std::vector<std::uint8_t> row(sites, 0);
    row[0] = static_cast<std::uint8_t>(i / 256);
    row[1] = static_cast<std::uint8_t>(i % 256);
    msa.sequences.push_back(std::move(row));
  }
  msa.n_sequences = n;
  msa.n_sites = sites;
  return msa;
}

// The pair (i, j) with i > j sits at j + i * (i - 1) / 2, so (3, 1) is 1 + 3 = 4. Swapping the
// arguments must give the same slot.
TEST(CondensedIndex, LowerTriangleRowByRow) {
  const std::pair<std::size_t, std::size_t> order[] = {{1, 0}, {2, 0}, {2, 1}, {3, 0},
                                                       {3, 1}, {3, 2}, {4, 0}};
  for (std::size_t k = 0; k < std::size(order); ++k) {
    EXPECT_EQ(condensed_index(order[k].first, order[k].second), k);
    EXPECT_EQ(condensed_index(order[k].second, order[k].first), k);
  }
  // Large rows stay exact in 64 bits.
  EXPECT_EQ(condensed_index(4000000000ULL, 1), 1 + 4000000000ULL * 3999999999ULL / 2);
}

// In three rows, (2,1) is slot 2 and (0,2) is slot 1, which gives {0.0, -0.0, 7.5}. Setting the
// diagonal stores nothing, and any index of 3 or more throws.
TEST(DistMatAccess, GetSetAndTheDiagonal) {
  DistMat m(CondensedMatrix(3, 0.0), {"a", "b", "c"});
  m.set(2, 1, 7.5);
  m.set(0, 2, -0.0);
  m.set(1, 1, 9.0);  // stores nothing
  EXPECT_EQ(m.get(1, 2), 7.5);
  EXPECT_EQ(m.get(2, 1), 7.5);
  EXPECT_EQ(bits(m.get(2, 0)), bits(-0.0));
  EXPECT_EQ(bits(m.get(1, 1)), bits(0.0));
  EXPECT_EQ(m.condensed, (CondensedMatrix{0.0, -0.0, 7.5}));
  EXPECT_THROW(m.get(3, 0), InternalError);
  EXPECT_THROW(m.get(0, 3), InternalError);
  EXPECT_THROW(m.set(5, 4, 1.0), InternalError);
}

// to_result copies the entries and into_result takes them over. Both must keep -0.0 and infinity
// bit for bit and read the diagonal as +0.0, even for a one-name matrix with no entries.
TEST(DistMatResult, SquareSymmetricWithAPositiveZeroDiagonal) {
  // d(1,0) = -0.0, d(2,0) = +inf, d(2,1) = 2.5
  const DistMat m(CondensedMatrix{-0.0, kInf, 2.5}, {"a", "b", "c"});
  const DistanceResult copy = m.to_result();
  EXPECT_EQ(copy.names, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(copy.condensed.size(), 3u);
  const double expected[3][3] = {{0.0, -0.0, kInf}, {-0.0, 0.0, 2.5}, {kInf, 2.5, 0.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(bits(copy.at(i, j)), bits(expected[i][j])) << i << "," << j;
    }
  }
  EXPECT_EQ(m.names.size(), 3u);  // to_result leaves the matrix usable
  EXPECT_EQ(m.condensed.size(), 3u);
  DistMat owned = m;
  const DistanceResult moved = std::move(owned).into_result();
  EXPECT_EQ(moved.names, copy.names);
  EXPECT_TRUE(owned.condensed.empty());  // taken over, not copied
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(bits(moved.at(i, j)), bits(copy.at(i, j)));

  const DistanceResult one = DistMat(CondensedMatrix{}, {"only"}).to_result();
  EXPECT_EQ(one.names, (std::vector<std::string>{"only"}));
  EXPECT_TRUE(one.condensed.empty());
  EXPECT_EQ(one.at(0, 0), 0.0);
  EXPECT_FALSE(std::signbit(one.at(0, 0)));
  EXPECT_TRUE(DistMat().to_result().names.empty());
}

// The mean adds the entries in index order, starting from -0.0, so all-negative-zero input keeps
// its sign. With no entries the result is 0.0. Tracing {1e16, 1.0, -1e16}: 1e16 + 1 rounds back to
// 1e16, so the sum is 0.
TEST(DistMatMean, SummationRules) {
  struct Case {
    const char* name;
    CondensedMatrix entries;
    double mean;
  };
  const Case cases[] = {
      {"no pair", {}, 0.0},
      {"one pair is its own mean", {-0.0}, -0.0},
      {"all -0.0", {-0.0, -0.0, -0.0}, -0.0},
      {"a single +0.0 among -0.0", {-0.0, 0.0, -0.0}, 0.0},
      {"a positive among -0.0", {-0.0, 3.0, -0.0}, 1.0},
      {"each pair once, no diagonal", {1.0, 2.0, 3.0}, 2.0},
      {"infinity", {1.0, kInf, 2.0}, kInf},
      {"NaN", {1.0, kNaN, 2.0}, kNaN},
      {"opposite infinities", {kInf, -kInf, 1.0}, kNaN},
      // In index order 1e16 + 1 rounds back to 1e16; any other order would keep the 1.
      {"index order", {1e16, 1.0, -1e16}, 0.0},
      {"index order, reversed", {-1e16, 1.0, 1e16}, 0.0},
      {"index order, 1 lost at the front", {1.0, 1e16, -1e16}, 0.0},
      {"index order, 1 kept at the end", {1e16, -1e16, 1.0}, 1.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks the row count whose lower triangle holds exactly that many entries: 0 entries need 1
    // row, 1 entry 2 rows, 3 entries 3 rows.
    const std::size_t n = c.entries.empty() ? 1 : (c.entries.size() == 1 ? 2 : 3);
    const DistMat m(c.entries, std::vector<std::string>(n, "x"));
    const double mean = m.mean_distance();
    if (std::isnan(c.mean)) {
      EXPECT_TRUE(std::isnan(mean));
    } else {
      EXPECT_EQ(bits(mean), bits(c.mean)) << mean;
    }
  }
}

// The copy and the mean of a large matrix run on the calling thread and poll stop as
// they go. Polling changes nothing of what they give: the same entries and the same
// index-order sum, to the bit, as a loop in one piece. Once stop asks, the copy ends
// short of the whole.
TEST(DistMatResult, CopyAndMeanPollStopWithoutChangingTheirValues) {
  // 5,000 rows: 12.5 million entries whose sum depends on the order of the additions.
  const std::size_t n = 5000;
  // The pattern repeats 1e16, -1e16 and small multiples of 0.1 every 7 and 13 slots, so any
  // reordered or dropped addition changes the rounded sum.
  CondensedMatrix entries(n * (n - 1) / 2);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    entries[k] = k % 7 == 0 ? 1e16 : (k % 7 == 1 ? -1e16 : 0.1 * static_cast<double>(k % 13));
  }
  // The reference adds in index order from -0.0 in one plain loop, the order mean_distance must
  // keep while it polls.
  double expected_sum = -0.0;
  for (double d : entries) expected_sum += d;
  const DistMat m(entries, std::vector<std::string>(n, "x"));

  int checks = 0;
  // This check counts its calls and always answers false, so checks shows how often each loop
  // polled.
  StopSource never([&] { return ++checks, false; }, std::chrono::nanoseconds(0));
  EXPECT_EQ(bits(m.mean_distance(never.token())),
            bits(expected_sum / static_cast<double>(entries.size())));
  EXPECT_GT(checks, 10);  // polled throughout, not once
  checks = 0;
  const DistanceResult copy = m.to_result(never.token());
  EXPECT_GT(checks, 10);
  ASSERT_EQ(copy.condensed.size(), entries.size());
  EXPECT_EQ(std::memcmp(copy.condensed.data(), entries.data(), entries.size() * sizeof(double)), 0);

  // A check that always answers true must cut the copy short; only a shorter result is required,
  // not a particular length.
  StopSource soon([&] { return true; }, std::chrono::nanoseconds(0));
  EXPECT_LT(m.to_result(soon.token()).condensed.size(), entries.size());
}

// With four workers and 0 to 300 rows, slot k must hold RowTag's value with the higher row as
// first argument. At 300 rows some tags have a nonzero high byte.
TEST(DistMatFromMsa, SlotKHoldsPairKWithRowIFirst) {
  kavo::testing::Watchdog watchdog(60s, "tagged rows");
  WorkerPool pool = make_pool(4);
  for (std::size_t n : {0u, 1u, 2u, 3u, 65u, 300u}) {
    SCOPED_TRACE(n);
    const MSA<DNA> msa = tagged_rows(n, 8);
    const DistMat m = pool.run_inside([&] { return DistMat::from_msa<DNA, RowTag>(msa, {}); });
    EXPECT_EQ(m.names, msa.identifiers);
    // n rows give n(n-1)/2 slots, and the n == 0 branch keeps n - 1 from wrapping around in
    // unsigned arithmetic.
    ASSERT_EQ(m.condensed.size(), n * (n == 0 ? 0 : n - 1) / 2);
    std::size_t k = 0, wrong = 0;
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j, ++k)
        wrong += m.condensed[k] != static_cast<double>(i) * 100000.0 + static_cast<double>(j);
    EXPECT_EQ(wrong, 0u);
  }
}

// With 10 sites, a and b differ at 1 site (0.1), a and c at 3 sites (0.3), and b and c at 2 sites
// (0.2).
TEST(DistMatFromMsa, ThreeSequences) {
  WorkerPool pool = make_pool(2);
  MSA<DNA> msa;
  ASSERT_TRUE(msa.push("a", "ACGTACGTAC").has_value());
  ASSERT_TRUE(msa.push("b", "ACGTACGTAA").has_value());
  ASSERT_TRUE(msa.push("c", "ACGAACTTAA").has_value());
  const DistMat m = pool.run_inside([&] { return DistMat::from_msa<DNA, PDiff>(msa, {}); });
  EXPECT_EQ(m.condensed, (CondensedMatrix{0.1, 0.3, 0.2}));  // d(1,0), d(2,0), d(2,1)
}

// Builds the expected entries serially in condensed order by calling the model directly. from_msa
// on 1, 2 and 8 threads must then give the same bytes.
template <AlphabetTraits A, class M>
void expect_same_bits_on_any_pool(const MSA<A>& msa, const RateParams& params) {
  std::vector<double> expected;
  for (std::size_t i = 1; i < msa.n_sequences; ++i)
    for (std::size_t j = 0; j < i; ++j)
      expected.push_back(M::template pair_distance<A>(msa.sequences[i], msa.sequences[j], params));
  for (std::size_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool = make_pool(threads);
    const DistMat m = pool.run_inside([&] { return DistMat::from_msa<A, M>(msa, params); });
    ASSERT_EQ(m.condensed.size(), expected.size());
    EXPECT_EQ(std::memcmp(m.condensed.data(), expected.data(), expected.size() * sizeof(double)),
              0);
  }
}

TEST(DistMatFromMsa, SameBitsForOneTwoAndEightThreads) {
  kavo::testing::Watchdog watchdog(300s, "thread invariance");
  const RateParams plain{};
  const RateParams gamma{0.7, 0.15};
  // Long rows give one- or two-row blocks, short rows wide blocks: both tilings.
  const MSA<DNA> dna = kavo::testing::random_alignment<DNA>(70, 600, 1);
  const MSA<DNA> long_dna = kavo::testing::random_alignment<DNA>(9, 150000, 2);
  const MSA<Protein> protein = kavo::testing::random_alignment<Protein>(50, 300, 3);
  for (const RateParams& params : {plain, gamma}) {
    SCOPED_TRACE(params.gamma_shape.has_value() ? "gamma" : "plain");
    expect_same_bits_on_any_pool<DNA, PDiff>(dna, params);
    expect_same_bits_on_any_pool<DNA, JukesCantor>(dna, params);
    expect_same_bits_on_any_pool<DNA, Kimura2P>(dna, params);
    expect_same_bits_on_any_pool<DNA, TajimaNei>(dna, params);
    expect_same_bits_on_any_pool<DNA, Tamura>(dna, params);
    expect_same_bits_on_any_pool<DNA, JukesCantor>(long_dna, params);
    expect_same_bits_on_any_pool<Protein, PDiff>(protein, params);
    expect_same_bits_on_any_pool<Protein, Poisson>(protein, params);
    expect_same_bits_on_any_pool<Protein, KimuraProtein>(protein, params);
  }
}

// Runs twenty-four from_msa calls at once as tasks of parallel_for_range on six threads, each call
// with its own pair loop. Every result must match the single-thread reference byte for byte.
TEST(DistMatFromMsa, InsideABootstrapLikeOuterLoop) {
  // Many matrices at once on one pool, each with its own nested pair loop.
  kavo::testing::Watchdog watchdog(120s, "nested matrices");
  const MSA<DNA> msa = kavo::testing::random_alignment<DNA>(40, 200, 4);
  WorkerPool single = make_pool(1);
  const DistMat reference =
      single.run_inside([&] { return DistMat::from_msa<DNA, Kimura2P>(msa, {}); });
  WorkerPool pool = make_pool(6);
  auto [sender, receiver] = make_channel<CondensedMatrix>();
  pool.run_inside([&, s = std::move(sender)]() mutable {
    parallel_for_range(24, std::move(s), [&](Sender<CondensedMatrix>& out, std::size_t) {
      out.send(DistMat::from_msa<DNA, Kimura2P>(msa, {}).condensed);
    });
  });
  std::size_t received = 0;
  while (auto condensed = receiver.recv()) {
    ++received;
    ASSERT_EQ(condensed->size(), reference.condensed.size());
    EXPECT_EQ(std::memcmp(condensed->data(), reference.condensed.data(),
                          condensed->size() * sizeof(double)),
              0);
  }
  EXPECT_EQ(received, 24u);
}

// Removing the last sequence leaves n_sequences at 3 with only 2 rows, and from_msa must report
// this as InternalError through run_inside.
TEST(DistMatFromMsa, RowsMissingFromTheAlignmentAreAnInternalError) {
  WorkerPool pool = make_pool(2);
  MSA<DNA> msa = tagged_rows(3, 4);
  msa.sequences.pop_back();
  EXPECT_THROW(pool.run_inside([&] { return DistMat::from_msa<DNA, RowTag>(msa, {}); }),
               InternalError);
}

}  // namespace
}  // namespace kavo
