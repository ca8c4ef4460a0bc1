// The vector kernels against their scalar forms, over every length and mix of special
// values: the Q scan of a row, the row bounds and the block filter.
#include "kavo/q_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kavo/nj_fixtures.hpp"

namespace kavo {
namespace {

using namespace kavo::testing;

constexpr Isa kVectorForms[] = {Isa::Avx2, Isa::Avx512, Isa::Neon};
constexpr Mix kMixes[] = {Mix::Continuous, Mix::FewValues, Mix::Specials, Mix::Huge};

std::string trace(Isa isa, std::size_t len, Mix mix) {
  return std::string(display_name(isa)) + ", length " + std::to_string(len) + ", mix " +
         std::to_string(static_cast<int>(mix));
}

TEST(QScan, VectorFormsMatchScalar) {
  std::mt19937_64 rng(99);
  for (Isa isa : kVectorForms) {
    if (!isa_supported(isa)) continue;
    const nj::RowScanFn scan = nj::row_scan_for(isa);
    for (std::size_t len = 1; len <= 80; ++len) {
      for (Mix mix : kMixes) {
        std::vector<double> row(len);
        std::vector<double> sums(len);
        for (double& d : row) d = draw(rng, mix);
        for (double& s : sums) s = draw(rng, mix) * 10.0;
        const double s_r = draw(rng, mix) * 10.0;
        const double m_minus_2 = static_cast<double>(len);
        SCOPED_TRACE(trace(isa, len, mix));
        const nj::RowScan want = nj::scan_row_scalar(row.data(), sums.data(), len, s_r, m_minus_2);
        const nj::RowScan got = scan(row.data(), sums.data(), len, s_r, m_minus_2);
        EXPECT_EQ(got.has_nan, want.has_nan);
        EXPECT_EQ(got.q_min, want.q_min);
      }
    }
  }
}

TEST(QScan, VectorRowBoundsMatchScalar) {
  std::mt19937_64 rng(7);
  for (Isa isa : kVectorForms) {
    if (!isa_supported(isa)) continue;
    const nj::RowBoundsFn bounds = nj::row_bounds_for(isa);
    for (std::size_t groups = 1; groups <= 4; ++groups) {
      for (std::size_t bins = 1; bins <= 9; ++bins) {
        for (Mix mix : kMixes) {
          std::vector<float> lows(groups * bins * nj::kBoundLanes);
          std::vector<double> sums(groups * nj::kBoundLanes);
          std::vector<double> drifts(bins);
          for (float& low : lows) low = static_cast<float>(draw(rng, mix));
          for (double& s : sums) s = draw(rng, mix) * 10.0;
          for (double& d : drifts) d = draw(rng, mix) * 0.1;
          SCOPED_TRACE(trace(isa, groups * 100 + bins, mix));
          std::vector<double> want(sums.size());
          std::vector<double> got(sums.size());
          const std::size_t want_first = nj::row_bounds_scalar(
              lows.data(), sums.data(), drifts.data(), bins, groups, 3.0, want.data());
          const std::size_t got_first =
              bounds(lows.data(), sums.data(), drifts.data(), bins, groups, 3.0, got.data());
          EXPECT_EQ(got_first, want_first);
          for (std::size_t s = 0; s < want.size(); ++s) {
            EXPECT_TRUE(got[s] == want[s] || (std::isnan(got[s]) && std::isnan(want[s])))
                << "row " << s << ": " << got[s] << " vs " << want[s];
          }
        }
      }
    }
  }
}

TEST(QScan, VectorBlockFiltersMatchScalar) {
  std::mt19937_64 rng(5);
  for (Isa isa : kVectorForms) {
    if (!isa_supported(isa)) continue;
    const nj::BlockFilterFn filter = nj::block_filter_for(isa);
    for (std::size_t count = 1; count <= 40; ++count) {
      for (Mix mix : kMixes) {
        std::vector<float> lows(count);
        std::vector<double> drifts(count);
        for (float& low : lows) low = static_cast<float>(draw(rng, mix));
        for (double& d : drifts) d = draw(rng, mix) * 0.1;
        const double s_r = draw(rng, mix) * 10.0;
        const double m_minus_2 = static_cast<double>(count);
        // A limit near the middle of the bounds, so that some pass and some do not.
        const double limit =
            ((static_cast<double>(lows[count / 2]) - drifts[count / 2]) * m_minus_2) - s_r;
        SCOPED_TRACE(trace(isa, count, mix));
        std::vector<std::uint32_t> want(count);
        std::vector<std::uint32_t> got(count);
        want.resize(nj::filter_blocks_scalar(lows.data(), drifts.data(), count, s_r, m_minus_2,
                                             limit, want.data()));
        got.resize(filter(lows.data(), drifts.data(), count, s_r, m_minus_2, limit, got.data()));
        EXPECT_EQ(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace kavo
