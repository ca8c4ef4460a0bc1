// The vector Q scans and block filters against their scalar forms, over every length
// and mix of special values.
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

TEST(QScan, VectorFormsMatchScalar) {
  std::mt19937_64 rng(99);
  for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
    if (!isa_supported(isa)) continue;
    const nj::RowScanFn scan = nj::row_scan_for(isa);
    for (std::size_t len = 1; len <= 80; ++len) {
      for (Mix mix : {Mix::Continuous, Mix::FewValues, Mix::Specials}) {
        std::vector<double> row(len);
        std::vector<double> sums(len);
        for (double& d : row) d = draw(rng, mix);
        for (double& s : sums) s = draw(rng, mix) * 10.0;
        const double s_r = draw(rng, mix) * 10.0;
        const double m_minus_2 = static_cast<double>(len);
        SCOPED_TRACE(std::string(display_name(isa)) + ", len " + std::to_string(len));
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
  for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
    if (!isa_supported(isa)) continue;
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
        SCOPED_TRACE(std::string(display_name(isa)) + ", count " + std::to_string(count));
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
