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
// The trace prints a mix as its place in this list: 0 continuous, 1 few values, 2 specials, 3
// huge.
constexpr Mix kMixes[] = {Mix::Continuous, Mix::FewValues, Mix::Specials, Mix::Huge};

std::string trace(Isa isa, std::size_t len, Mix mix) {
  return std::string(display_name(isa)) + ", length " + std::to_string(len) + ", mix " +
         std::to_string(static_cast<int>(mix));
}

// All draws come from one engine with a fixed seed in a fixed order, so a failing length and mix
// repeats with the same values on the next run.
TEST(QScan, VectorFormsMatchScalar) {
  std::mt19937_64 rng(99);
  for (Isa isa : kVectorForms) {
    // A form this CPU cannot run is skipped, not failed.
    if (!isa_supported(isa)) continue;
    const nj::RowScanFn scan = nj::row_scan_for(isa);
    for (std::size_t len = 1; len <= 80; ++len) {
      for (Mix mix : kMixes) {
        std::vector<double> row(len);
        std::vector<double> sums(len);
        for (double& d : row) d = draw(rng, mix);
        for (double& s : sums) s = draw(rng, mix) * 10.0;
        const double s_r = draw(rng, mix) * 10.0;
        // m - 2 follows the length here, so each length scales the products differently.
        const double m_minus_2 = static_cast<double>(len);
        SCOPED_TRACE(trace(isa, len, mix));
        const nj::RowScan want = nj::scan_row_scalar(row.data(), sums.data(), len, s_r, m_minus_2);
        const nj::RowScan got = scan(row.data(), sums.data(), len, s_r, m_minus_2);
        // Both the NaN flag and the least Q must equal the scalar form's bit for bit, not within a
        // tolerance.
        EXPECT_EQ(got.has_nan, want.has_nan);
        EXPECT_EQ(got.q_min, want.q_min);
      }
    }
  }
}

// Every form against the bounds' definition: the least term of each row, term by term,
// which the kernels reach through the least low less drift. m - 2 = 1e9 takes the Huge
// values' products beyond the double range.
TEST(QScan, RowBoundsMatchTheirDefinition) {
  std::mt19937_64 rng(7);
  // Scalar is checked too, since the reference here is the bound's definition written out below,
  // not a kernel.
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512, Isa::Neon}) {
    if (!isa_supported(isa)) continue;
    const nj::RowBoundsFn bounds = nj::row_bounds_for(isa);
    for (std::size_t groups = 1; groups <= 4; ++groups) {
      for (std::size_t bins = 1; bins <= 9; ++bins) {
        for (Mix mix : kMixes) {
          for (double m_minus_2 : {3.0, 1e9}) {
            // Each group holds kBoundLanes rows, one per lane; for each bin a group stores one low
            // per lane, so row s's low in bin b sits at (g * bins + b) * kBoundLanes + s %
            // kBoundLanes, e.g. group 1, bin 2 of 3 bins starts at 5 * kBoundLanes.
            std::vector<float> lows(groups * bins * nj::kBoundLanes);
            std::vector<double> sums(groups * nj::kBoundLanes);
            std::vector<double> drifts(bins);
            for (float& low : lows) low = static_cast<float>(draw(rng, mix));
            for (double& s : sums) s = draw(rng, mix) * 10.0;
            for (double& d : drifts) d = draw(rng, mix) * 0.1;
            // Groups and bins go into the length slot as groups * 100 + bins, e.g. 3 groups of 4
            // bins read as length 304.
            SCOPED_TRACE(trace(isa, groups * 100 + bins, mix) +
                         ", m - 2 = " + std::to_string(m_minus_2));
            // Every row starts at +inf, so a row whose terms are all NaN keeps +inf as its bound.
            std::vector<double> want(sums.size(), kInf);
            std::size_t want_first = 0;
            for (std::size_t s = 0; s < want.size(); ++s) {
              const std::size_t g = s / nj::kBoundLanes;
              for (std::size_t b = 0; b < bins; ++b) {
                const double low = lows[(g * bins + b) * nj::kBoundLanes + s % nj::kBoundLanes];
                // With m - 2 = 1e9, a Huge low near 1e300 gives a product beyond the double range,
                // which becomes infinity.
                const double term = ((low - drifts[b]) * m_minus_2) - sums[s];
                if (term < want[s]) want[s] = term;  // a NaN term is left out
              }
              // Only a strictly smaller bound moves the index, so ties go to the earlier row, e.g.
              // bounds {2, 1, 1} give row 1.
              if (want[s] < want[want_first]) want_first = s;
            }
            std::vector<double> got(sums.size());
            // The kernel must return that first row and also write every row's bound into got.
            EXPECT_EQ(bounds(lows.data(), sums.data(), drifts.data(), bins, groups, m_minus_2,
                             got.data()),
                      want_first);
            for (std::size_t s = 0; s < want.size(); ++s) {
              EXPECT_EQ(got[s], want[s]) << "row " << s;
            }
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
        // Each filter returns how many block indices it wrote; cutting the vector to that count
        // means both the set and the order of passing blocks must match.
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
