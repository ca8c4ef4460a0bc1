// Neighbor-joining: the worked tie, rounding, clamp and NaN cases as whole Newick texts
// with node ids, the sequential pair selection, and the compact engine (every scan form,
// with and without pruning) against the sequential method on random matrices.
#include "kavo/kavo_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kavo/compact_join.hpp"
#include "kavo/q_scan.hpp"

namespace kavo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Names "A", "B", ... and the distances of every pair, lower triangle row by row.
DistMat matrix(std::size_t n, const std::vector<double>& condensed) {
  std::vector<std::string> names;
  for (std::size_t r = 0; r < n; ++r) names.push_back(std::string(1, static_cast<char>('A' + r)));
  return DistMat(condensed, std::move(names));
}

// The ids of the tree in the order the Newick text lists its nodes, children before
// their parent, e.g. "((1,0)3,2)4"; walked with an explicit stack.
std::string id_text(const TreeNode& root) {
  std::string text;
  std::vector<std::pair<const TreeNode*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto& [node, step] = stack.back();
    if (node->is_leaf()) {
      text += std::to_string(node->id);
      stack.pop_back();
    } else if (step == 0) {
      text += '(';
      step = 1;
      stack.push_back({&node->children->first, 0});
    } else if (step == 1) {
      text += ',';
      step = 2;
      stack.push_back({&node->children->second, 0});
    } else {
      text += ')' + std::to_string(node->id);
      stack.pop_back();
    }
  }
  return text;
}

struct Engine {
  std::string name;
  bool sequential;
  nj::CompactOptions options;
};

// The sequential method, then the compact engine with every scan form this CPU runs,
// each with and without pruning.
std::vector<Engine> engines() {
  std::vector<Engine> all{{"sequential", true, {}}};
  const std::pair<nj::ScanIsa, const char*> forms[] = {
      {nj::ScanIsa::Scalar, "scalar"}, {nj::ScanIsa::Avx2, "avx2"}, {nj::ScanIsa::Avx512, "avx512"}};
  for (const auto& [isa, isa_name] : forms) {
    if (!nj::scan_isa_supported(isa)) continue;
    for (bool prune : {true, false}) {
      all.push_back({std::string("compact ") + isa_name + (prune ? " pruned" : " unpruned"), false,
                     nj::CompactOptions{isa, prune, nullptr}});
    }
  }
  return all;
}

std::expected<TreeNode, std::string> run(const Engine& engine, DistMat m) {
  if (engine.sequential) return neighbor_joining_sequential(std::move(m));
  return nj::neighbor_joining_compact(std::move(m), engine.options);
}

// Newick text with the driver's ";", and the ids.
std::pair<std::string, std::string> texts(const TreeNode& root) {
  return {root.to_newick_recursion() + ";", id_text(root)};
}

struct TreeCase {
  const char* name;
  std::size_t n;
  std::vector<double> condensed;
  std::string newick;
  std::string ids;
};

TEST(NeighborJoining, WorkedExamples) {
  // Lower triangle order: (1,0) (2,0) (2,1) (3,0) (3,1) (3,2) (4,0) ...
  const TreeCase cases[] = {
      {"one row", 1, {}, "A;", "0"},
      {"two rows", 2, {0.3}, "(A:0.150,B:0.150);", "(0,1)2"},
      {"two rows at -0.0, the half is not clamped", 2, {-0.0}, "(A:-0.000,B:-0.000);", "(0,1)2"},
      {"two rows at +inf", 2, {kInf}, "(A:inf,B:inf);", "(0,1)2"},
      {"two rows, negative distance", 2, {-1.0}, "(A:-0.500,B:-0.500);", "(0,1)2"},
      {"three rows, all Q tie at -12: the first candidate (B, A)", 3, {2, 4, 6},
       "((B:2.000,A:0.000):2.000,C:2.000);", "((1,0)3,2)4"},
      {"three rows, rounding makes Q(C, A) the smallest", 3, {0.3, 0.5, 0.6},
       "(B:0.100,(C:0.400,A:0.100):0.100);", "(1,(2,0)3)4"},
      {"five rows, tie in the second join goes to the earlier pair", 5,
       {5, 9, 10, 9, 10, 8, 8, 9, 7, 3},
       "((D:2.000,(C:4.000,(B:3.000,A:2.000):3.000):2.000):0.500,E:0.500);",
       "((3,(2,(1,0)5)6)7,4)8"},
      {"four rows all ones", 4, {1, 1, 1, 1, 1, 1},
       "((C:0.500,(B:0.500,A:0.500):0.000):0.250,D:0.250);", "((2,(1,0)4)5,3)6"},
      {"clamped first length, second not recomputed from the raw value", 4, {1, 5, 5, 5, 1, 5},
       "((C:3.500,(B:0.000,A:1.000):1.000):0.750,D:0.750);", "((2,(1,0)4)5,3)6"},
      {"NaN best is replaced by the next candidate; NaN reaches the root", 4,
       {1, kNan, 2, 2, 2, 2}, "(A:NaN,((D:0.000,C:2.000):0.000,B:1.000):NaN);",
       "(0,((3,2)4,1)5)6"},
  };
  for (const Engine& engine : engines()) {
    for (const TreeCase& c : cases) {
      SCOPED_TRACE(engine.name + ": " + c.name);
      auto tree = run(engine, matrix(c.n, c.condensed));
      ASSERT_TRUE(tree.has_value()) << tree.error();
      const auto [newick, ids] = texts(*tree);
      EXPECT_EQ(newick, c.newick);
      EXPECT_EQ(ids, c.ids);
    }
    SCOPED_TRACE(engine.name);
    auto empty = run(engine, matrix(0, {}));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "Empty distance matrix");
  }
}

TEST(NeighborJoining, PublicEntryMatchesSequential) {
  std::vector<double> five{5, 9, 10, 9, 10, 8, 8, 9, 7, 3};
  auto tree = matrix(5, five).neighbor_joining();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(texts(*tree), texts(*neighbor_joining_sequential(matrix(5, five))));
  EXPECT_EQ(tree->branch_length, 0.0);
  EXPECT_TRUE(std::holds_alternative<label::Empty>(tree->label));
}

TEST(SelectMinQPair, RoundingAndNanRule) {
  {
    // S_B = (-0.0 + 0.3) + 0.0 + 0.6 = 0.8999999999999999, so Q(C, A) rounds below -1.4.
    KavoState state(matrix(3, {0.3, 0.5, 0.6}));
    EXPECT_EQ(state.row_sums[1], 0.8999999999999999);
    const auto pair = state.select_min_q_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->i, 2U);
    EXPECT_EQ(pair->j, 0U);
    EXPECT_EQ(pair->q, -1.4000000000000001);
    EXPECT_EQ(pair->d, 0.5);
  }
  {
    // Q(D, B) = -7 is the only ordered value, but the NaN Q(D, A) before it hands the
    // best on, and the NaN Q(D, C) after it takes it again.
    KavoState state(matrix(4, {1, kNan, 2, 2, 2, 2}));
    const auto pair = state.select_min_q_pair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->i, 3U);
    EXPECT_EQ(pair->j, 2U);
    EXPECT_TRUE(std::isnan(pair->q));
  }
  EXPECT_FALSE(KavoState(matrix(1, {})).select_min_q_pair().has_value());
}

// Draws of distances that make ties, NaN, infinities, signed zeros and negative values
// frequent, so the differential test walks the rare branches of the compact engine.
enum class Mix { Continuous, FewValues, Specials };

double draw(std::mt19937_64& rng, Mix mix) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (mix) {
    case Mix::Continuous:
      return unit(rng);
    case Mix::FewValues:
      return static_cast<double>(std::uniform_int_distribution<int>(0, 3)(rng)) * 0.25;
    case Mix::Specials: {
      const int pick = std::uniform_int_distribution<int>(0, 199)(rng);
      if (pick == 0) return kNan;
      if (pick == 1) return kInf;
      if (pick == 2) return -kInf;
      if (pick == 3) return -0.0;
      if (pick < 10) return -unit(rng);
      return static_cast<double>(std::uniform_int_distribution<int>(1, 4)(rng));
    }
  }
  return 0.0;
}

TEST(NeighborJoining, CompactEngineMatchesSequentialOnRandomMatrices) {
  std::mt19937_64 rng(20261215);
  const std::vector<Engine> all = engines();
  const std::size_t sizes[] = {3, 4, 5, 7, 8, 9, 16, 17, 33, 40, 65, 100, 150};
  for (Mix mix : {Mix::Continuous, Mix::FewValues, Mix::Specials}) {
    for (std::size_t n : sizes) {
      for (int round = 0; round < 3; ++round) {
        std::vector<double> condensed(n * (n - 1) / 2);
        for (double& d : condensed) d = draw(rng, mix);
        if (mix == Mix::Continuous && round == 2 && n > 20) {
          condensed[condensed.size() / 2] = kNan;  // one NaN among finite values
        }
        auto expected = neighbor_joining_sequential(matrix(n, condensed));
        ASSERT_TRUE(expected.has_value());
        const auto want = texts(*expected);
        for (std::size_t e = 1; e < all.size(); ++e) {
          SCOPED_TRACE(all[e].name + ", n = " + std::to_string(n) + ", mix " +
                       std::to_string(static_cast<int>(mix)) + ", round " + std::to_string(round));
          auto got = run(all[e], matrix(n, condensed));
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(texts(*got), want);
        }
      }
    }
  }
}

TEST(NeighborJoining, PruningSkipsRowsOnSpreadMatrices) {
  std::mt19937_64 rng(7);
  const std::size_t n = 300;
  std::vector<double> condensed(n * (n - 1) / 2);
  for (double& d : condensed) d = draw(rng, Mix::Continuous);
  nj::CompactStats pruned_stats;
  nj::CompactStats full_stats;
  auto pruned = nj::neighbor_joining_compact(matrix(n, condensed),
                                             {nj::best_scan_isa(), true, &pruned_stats});
  auto full = nj::neighbor_joining_compact(matrix(n, condensed),
                                           {nj::best_scan_isa(), false, &full_stats});
  ASSERT_TRUE(pruned.has_value() && full.has_value());
  EXPECT_EQ(texts(*pruned), texts(*full));
  EXPECT_EQ(pruned_stats.q_candidates, full_stats.q_candidates);
  EXPECT_LT(pruned_stats.q_evaluated * 2, full_stats.q_evaluated);
}

TEST(QScan, VectorFormsMatchScalar) {
  std::mt19937_64 rng(99);
  const nj::ScanIsa vector_forms[] = {nj::ScanIsa::Avx2, nj::ScanIsa::Avx512};
  for (nj::ScanIsa isa : vector_forms) {
    if (!nj::scan_isa_supported(isa)) continue;
    const nj::RowScanFn scan = nj::row_scan_for(isa);
    for (std::size_t len = 1; len <= 80; ++len) {
      for (Mix mix : {Mix::Continuous, Mix::FewValues, Mix::Specials}) {
        std::vector<double> row(len);
        std::vector<double> sums(len);
        for (double& d : row) d = draw(rng, mix);
        for (double& s : sums) s = draw(rng, mix) * 10.0;
        const double s_r = draw(rng, mix) * 10.0;
        const double m_minus_2 = static_cast<double>(len);
        SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + ", len " + std::to_string(len));
        const nj::RowScan want = nj::scan_row_scalar(row.data(), sums.data(), len, s_r, m_minus_2);
        const nj::RowScan got = scan(row.data(), sums.data(), len, s_r, m_minus_2);
        EXPECT_EQ(got.has_nan, want.has_nan);
        if (!want.has_nan) {
          EXPECT_EQ(got.q_min, want.q_min);
        }
        EXPECT_EQ(got.d_min, want.d_min);
      }
    }
  }
}

TEST(QScan, VectorBlockFiltersMatchScalar) {
  std::mt19937_64 rng(5);
  const nj::ScanIsa vector_forms[] = {nj::ScanIsa::Avx2, nj::ScanIsa::Avx512};
  for (nj::ScanIsa isa : vector_forms) {
    if (!nj::scan_isa_supported(isa)) continue;
    const nj::BlockFilterFn filter = nj::block_filter_for(isa);
    for (std::size_t count = 1; count <= 40; ++count) {
      for (Mix mix : {Mix::Continuous, Mix::FewValues, Mix::Specials}) {
        std::vector<double> mins(count);
        std::vector<double> maxes(count);
        for (double& d : mins) d = draw(rng, mix);
        for (double& s : maxes) s = draw(rng, mix) * 10.0;
        const double s_r = draw(rng, mix) * 10.0;
        const double m_minus_2 = static_cast<double>(count);
        // A best near the middle of the bounds, so that some pass and some do not.
        const double best = ((mins[count / 2] * m_minus_2) - s_r) - maxes[count / 2];
        SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + ", count " +
                     std::to_string(count));
        std::vector<std::uint32_t> want(count);
        std::vector<std::uint32_t> got(count);
        double want_min = 0.0;
        double got_min = 0.0;
        const std::size_t want_n = nj::filter_blocks_scalar(
            mins.data(), maxes.data(), count, s_r, m_minus_2, best, want.data(), &want_min);
        const std::size_t got_n =
            filter(mins.data(), maxes.data(), count, s_r, m_minus_2, best, got.data(), &got_min);
        want.resize(want_n);
        got.resize(got_n);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got_min, want_min);
      }
    }
  }
}

}  // namespace
}  // namespace kavo
