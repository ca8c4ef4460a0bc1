/*
 * Tests the substitution-model distance functions by encoding text rows with the alphabet's
 * encoder and dispatching to each model's pair_distance template. Results are checked in four
 * ways: bit patterns for zeros and saturation, closed-form values within a relative tolerance, a
 * site-by-site textbook recomputation for Tamura and Tajima-Nei, and invariants (no compared
 * sites, invariant-site scaling, a subnormal gamma shape, and swap symmetry on random rows). The
 * bits helper makes EXPECT_EQ tell -0.0 from +0.0, so the sign of a zero is part of each model's
 * contract here.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "alphabet.hpp"
#include "types.hpp"

namespace kavo {
namespace {

using Row = std::vector<std::uint8_t>;
using SM = SubstitutionModel;

constexpr double inf = std::numeric_limits<double>::infinity();
// The smallest positive subnormal double, used as a gamma shape so that shape times a constant
// underflows to 0.
constexpr double tiny_gamma = std::numeric_limits<double>::denorm_min();

template <class A>
Row encode(std::string_view text) {
  Row row;
  // The cast to unsigned char keeps bytes above 127 from reaching encode as negative values.
  for (char c : text) row.push_back(A::encode(static_cast<unsigned char>(c)));
  return row;
}

// The model's alphabet; PDiff is run on DNA here (its protein version is covered below).
Alphabet alphabet_of(SM model) {
  // Every other model, PDiff included, is treated as DNA; protein PDiff is called directly further
  // down.
  return model == SM::Poisson || model == SM::KimuraProtein ? Alphabet::Protein : Alphabet::DNA;
}

// Turns the runtime model and alphabet into a template call. A combination with no case records a
// test failure and returns 0.0, so the loop keeps running.
double distance_of_rows(SM model, Alphabet alphabet, const Row& a, const Row& b,
                        const RateParams& params) {
  if (alphabet == Alphabet::Protein) {
    switch (model) {
      case SM::PDiff:
        return PDiff::pair_distance<Protein>(a, b, params);
      case SM::Poisson:
        return Poisson::pair_distance<Protein>(a, b, params);
      case SM::KimuraProtein:
        return KimuraProtein::pair_distance<Protein>(a, b, params);
      default:
        ADD_FAILURE() << "unsupported pair";
        return 0.0;
    }
  }
  switch (model) {
    case SM::PDiff:
      return PDiff::pair_distance<DNA>(a, b, params);
    case SM::JukesCantor:
      return JukesCantor::pair_distance<DNA>(a, b, params);
    case SM::Kimura2P:
      return Kimura2P::pair_distance<DNA>(a, b, params);
    case SM::TajimaNei:
      return TajimaNei::pair_distance<DNA>(a, b, params);
    case SM::Tamura:
      return Tamura::pair_distance<DNA>(a, b, params);
    default:
      ADD_FAILURE() << "unsupported pair";
      return 0.0;
  }
}

// The default RateParams is the case with no gamma shape and no invariant sites, judging by the
// cases that set them: the first field is the gamma shape and the second the invariant fraction.
double distance(SM model, std::string_view a, std::string_view b, RateParams params = {}) {
  const Alphabet alphabet = alphabet_of(model);
  if (alphabet == Alphabet::Protein)
    return distance_of_rows(model, alphabet, encode<Protein>(a), encode<Protein>(b), params);
  return distance_of_rows(model, alphabet, encode<DNA>(a), encode<DNA>(b), params);
}

std::uint64_t bits(double x) {
  // Comparing raw bits makes -0.0 differ from +0.0 and compares infinities exactly, which
  // operator== on doubles would not do for zeros.
  return std::bit_cast<std::uint64_t>(x);
}

constexpr SM all_models[] = {SM::PDiff,  SM::JukesCantor, SM::Kimura2P,     SM::TajimaNei,
                             SM::Tamura, SM::Poisson,     SM::KimuraProtein};

// In order: no parameters, gamma only, invariant sites only, and both together.
const RateParams param_sets[] = {{}, {1.5, 0.0}, {std::nullopt, 0.25}, {0.7, 0.4}};

// Compile-time check of which alphabet and model pairs model_supports_v admits: PDiff on both
// alphabets, JukesCantor on DNA only, and Poisson not on DNA.
static_assert(model_supports_v<DNA, JukesCantor> && model_supports_v<Protein, PDiff> &&
              model_supports_v<DNA, PDiff> && !model_supports_v<Protein, JukesCantor> &&
              !model_supports_v<DNA, Poisson>);

// Results that are exactly a zero or an infinity: compared by bit pattern, so the sign
// of a zero counts.
struct ExactCase {
  const char* name;
  SM model;
  std::string_view a, b;
  RateParams params;
  double expected;
};

TEST(Models, ZerosAndSaturationBitForBit) {
  const RateParams gamma{2.0, 0.0};
  // As the table pins it, identical rows give -0.0 under JC, K2P, Poisson and KimuraProtein
  // without gamma, but +0.0 under gamma and under PDiff, Tajima-Nei and Tamura. Worked saturation:
  // 3 differences in 8 sites gives p = 0.375, and an invariant fraction of 0.5 makes p' = 0.375 /
  // 0.5 = 0.75, where 1 - 4p'/3 = 0. With only A and T, the GC content is 0, so any Tamura
  // difference saturates.
  const ExactCase cases[] = {
      {"identical pdiff", SM::PDiff, "ACGTN", "ACGTN", {}, 0.0},
      {"identical jc", SM::JukesCantor, "ACGTN", "ACGTN", {}, -0.0},
      {"identical k2p", SM::Kimura2P, "ACGTN", "ACGTN", {}, -0.0},
      {"identical tajima-nei", SM::TajimaNei, "ACGTN", "ACGTN", {}, 0.0},
      {"identical tamura", SM::Tamura, "ACGTN", "ACGTN", {}, 0.0},
      {"identical poisson", SM::Poisson, "ARNDX", "ARNDX", {}, -0.0},
      {"identical kimura protein", SM::KimuraProtein, "ARNDX", "ARNDX", {}, -0.0},
      {"identical jc with invariant sites",
       SM::JukesCantor,
       "ACGT",
       "ACGT",
       {std::nullopt, 0.5},
       -0.0},
      {"identical jc gamma", SM::JukesCantor, "ACGTN", "ACGTN", gamma, 0.0},
      {"identical k2p gamma", SM::Kimura2P, "ACGTN", "ACGTN", gamma, 0.0},
      {"identical tajima-nei gamma", SM::TajimaNei, "ACGTN", "ACGTN", gamma, 0.0},
      {"identical tamura gamma", SM::Tamura, "ACGTN", "ACGTN", gamma, 0.0},
      {"identical poisson gamma", SM::Poisson, "ARNDX", "ARNDX", gamma, 0.0},
      {"identical kimura protein gamma", SM::KimuraProtein, "ARNDX", "ARNDX", gamma, 0.0},
      {"catch-all equals itself", SM::JukesCantor, "NNNN", "NNNN", {}, -0.0},
      {"catch-all equals itself, k2p", SM::Kimura2P, "ANNA", "ANNA", {}, -0.0},
      {"jc b exactly 0", SM::JukesCantor, "AAAA", "ACGT", {}, inf},
      {"jc saturates at p' = 0.75",
       SM::JukesCantor,
       "AAAAAAAA",
       "CCCAAAAA",
       {std::nullopt, 0.5},
       inf},
      {"pdiff all differ", SM::PDiff, "ACGT", "CATG", {}, 1.0},
      {"pdiff ignores gamma and invariant sites", SM::PDiff, "ACGT", "CATG", {0.1, 0.9}, 1.0},
      {"poisson all differ", SM::Poisson, "ARND", "RNDA", {}, inf},
      {"kimura protein all differ", SM::KimuraProtein, "ARND", "RNDA", {}, inf},
      {"kimura protein all differ gamma", SM::KimuraProtein, "ARND", "RNDA", gamma, inf},
      {"k2p all transversions", SM::Kimura2P, "AC", "CA", {}, inf},
      {"k2p A against catch-all is a transversion", SM::Kimura2P, "A", "N", {}, inf},
      {"tamura only A and T, one difference", SM::Tamura, "AATT", "AATA", {}, inf},
      {"tamura only A and T, no difference", SM::Tamura, "AATT", "AATT", {}, 0.0},
      {"tamura only C and G, one difference", SM::Tamura, "CCGG", "CCGC", {}, inf},
      {"tajima-nei all differ", SM::TajimaNei, "AAAA", "CCCC", {}, inf},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(distance(c.model, c.a, c.b, c.params)), bits(c.expected));
  }
}

// No compared site gives +0.0 under every model and every parameter set.
TEST(Models, NoComparedSiteIsPositiveZero) {
  // In every pair each site has a gap on at least one side, or the rows are empty, so no site is
  // compared.
  const std::string_view dna_rows[][2] = {{"----", "ACGT"}, {"AC--", "--GT"}, {"", ""}};
  const std::string_view protein_rows[][2] = {{"----", "ARND"}, {"AR--", "--ND"}, {"", ""}};
  for (SM model : all_models) {
    for (const RateParams& params : param_sets) {
      const auto& rows = alphabet_of(model) == Alphabet::DNA ? dna_rows : protein_rows;
      for (const auto& pair : rows) {
        SCOPED_TRACE(std::string(display_name(model)) + " " + std::string(pair[0]));
        EXPECT_EQ(bits(distance(model, pair[0], pair[1], params)), bits(0.0));
      }
    }
  }
  // PDiff on protein gets a separate check, because alphabet_of sends PDiff to DNA.
  for (const RateParams& params : param_sets) {
    EXPECT_EQ(
        bits(PDiff::pair_distance<Protein>(encode<Protein>("--"), encode<Protein>("AR"), params)),
        bits(0.0));
  }
}

// Finite distances against the closed forms of the models (so a wrong count or constant
// shows; the operation order is pinned by the exact cases and the identities below).
struct FiniteCase {
  const char* name;
  SM model;
  std::string_view a, b;
  RateParams params;
  double expected;
};

TEST(Models, FiniteDistancesMatchClosedForms) {
  // JC at p = 0.25: -0.75 ln(2/3), about 0.304.
  const double jc_quarter = -0.75 * std::log(1.0 - 4.0 / 3.0 * 0.25);
  // "pdiff with gaps": the gap column is dropped, leaving 4 compared sites, and C/G and A/N
  // differ, so the result is 2/4. The gamma JC case is 0.75a((1 - 4p/3)^(-1/a) - 1) with a = 0.5
  // and p = 0.25.
  const FiniteCase cases[] = {
      {"pdiff with gaps", SM::PDiff, "AC-TA", "AGGTN", {}, 2.0 / 4.0},
      {"jc one of four", SM::JukesCantor, "ACGT", "ACGA", {}, jc_quarter},
      {"jc gamma",
       SM::JukesCantor,
       "ACGT",
       "ACGA",
       {0.5, 0.0},
       0.75 * 0.5 * (std::pow(2.0 / 3.0, -2.0) - 1.0)},
      {"jc invariant sites",
       SM::JukesCantor,
       "AAAAAAAA",
       "CAAAAAAA",
       {std::nullopt, 0.5},
       0.5 * jc_quarter},
      // One transversion (A against the catch-all) in ten sites.
      {"k2p catch-all transversion",
       SM::Kimura2P,
       "AAAAAAAAAA",
       "NAAAAAAAAA",
       {},
       -0.5 * std::log(1.0 - 0.1) - 0.25 * std::log(1.0 - 0.2)},
      {"k2p one transition",
       SM::Kimura2P,
       "AAAAAAAAAA",
       "GAAAAAAAAA",
       {},
       -0.5 * std::log(1.0 - 0.2)},
      {"k2p gamma",
       SM::Kimura2P,
       "AACCAACCAA",
       "GAACAACCAA",
       {2.0, 0.0},
       0.5 * 2.0 * (std::pow(1.0 - 0.2 - 0.1, -0.5) - 1.0) +
           0.25 * 2.0 * (std::pow(1.0 - 0.2, -0.5) - 1.0)},
      {"poisson", SM::Poisson, "ARNDARND", "ARNDARNA", {}, -std::log(1.0 - 0.125)},
      {"poisson gamma invariant",
       SM::Poisson,
       "ARNDARND",
       "ARNDARNA",
       {3.0, 0.5},
       0.5 * 3.0 * (std::pow(1.0 - 0.25, -1.0 / 3.0) - 1.0)},
      {"kimura protein",
       SM::KimuraProtein,
       "ARNDARND",
       "ARNDARNA",
       {},
       -std::log(1.0 - 0.125 - 0.2 * 0.125 * 0.125)},
      {"protein catch-all differs",
       SM::Poisson,
       "XXXXXXXX",
       "XXXXXXXA",
       {},
       -std::log(1.0 - 0.125)},
  };
  for (const FiniteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double d = distance(c.model, c.a, c.b, c.params);
    // The tolerance is relative: 1e-14 of the expected value.
    EXPECT_NEAR(d, c.expected, 1e-14 * std::fabs(c.expected));
  }
}

// Reference Tamura and Tajima-Nei from their textbook forms, counted here site by site.
TEST(Models, TamuraAndTajimaNeiMatchTextbookForms) {
  const std::string_view a = "ACGTNACGTAACCGGTTAAN", b = "ACGANCCGTAGCCTGTTAAA";
  Row ra = encode<DNA>(a), rb = encode<DNA>(b);
  // l is the site count, s and v are transitions and transversions, gc counts codes 1 and 2 over
  // both rows, f holds the frequencies of the five codes, and c holds unordered counts of
  // differing pairs.
  double l = 0, s = 0, v = 0, gc = 0, f[5] = {}, c[5][5] = {};
  for (std::size_t k = 0; k < ra.size(); ++k) {
    const int x = ra[k], y = rb[k];
    ++l;
    f[x] += 1, f[y] += 1;
    gc += (x == 1 || x == 2) + (y == 1 || y == 2);
    if (x == y) continue;
    ++c[std::min(x, y)][std::max(x, y)];
    ((x ^ y) == 2 && x < 4) ? ++s : ++v;
  }
  // theta is the GC fraction over both rows, and cc = 2θ(1 - θ) is Tamura's weight; cc = 0 is what
  // saturates the A/T-only cases above.
  const double theta = gc / (2 * l), cc = 2 * theta * (1 - theta), p_ = s / l, q_ = v / l;
  const double tamura = -cc * std::log(1 - p_ / cc - q_) - 0.5 * (1 - cc) * std::log(1 - 2 * q_);
  EXPECT_NEAR(distance(SM::Tamura, a, b), tamura, 1e-15);

  double sum_q2 = 0, h = 0;
  for (int x = 0; x < 5; ++x) sum_q2 += (f[x] / (2 * l)) * (f[x] / (2 * l));
  for (int x = 0; x < 5; ++x)
    for (int y = x + 1; y < 5; ++y)
      if (c[x][y] > 0)
        h += (c[x][y] / l) * (c[x][y] / l) / (2 * (f[x] / (2 * l)) * (f[y] / (2 * l)));
  // Tajima-Nei's b = (1 - Σg² + p²/h) / 2, using the five-state frequencies and pair terms just
  // summed.
  const double p = (s + v) / l, bb = 0.5 * (1 - sum_q2 + p * p / h);
  EXPECT_NEAR(distance(SM::TajimaNei, a, b), -bb * std::log(1 - p / bb), 1e-15);
  // The catch-all is a fifth state: turning it into A changes the distance.
  std::string a2(a), b2(b);
  // Folding N into A merges the fifth state into A, so equal distances would mean the catch-all
  // was not kept apart.
  for (char& ch : a2) ch = ch == 'N' ? 'A' : ch;
  for (char& ch : b2) ch = ch == 'N' ? 'A' : ch;
  EXPECT_NE(distance(SM::TajimaNei, a, b), distance(SM::TajimaNei, a2, b2));
}

// The invariant-site factor divides p exactly and scales the result: with w = 0.5,
// p = 1/8 gives the same inner distance as p = 1/4 without invariant sites.
TEST(Models, InvariantSitesScaleTheDistance) {
  const RateParams half{std::nullopt, 0.5};
  for (SM model : {SM::JukesCantor, SM::Kimura2P}) {
    SCOPED_TRACE(std::string(display_name(model)));
    // Bit equality holds here because dividing 1/8 by 0.5 is exact, and it gives the same inner p
    // of 1/4 as the four-site row.
    EXPECT_EQ(bits(distance(model, "AAAAAAAA", "GAAAAAAA", half)),
              bits(0.5 * distance(model, "AAAA", "GAAA")));
  }
  EXPECT_EQ(bits(distance(SM::Poisson, "AAAAAAAA", "RAAAAAAA", half)),
            bits(0.5 * distance(SM::Poisson, "AAAA", "RAAA")));
}

// A subnormal gamma shape makes g times a constant 0 while pow(b, -1/g) overflows; the
// distance is saturated (+inf), never NaN. Identical rows stay +0.0.
TEST(Models, TinyGammaShapeSaturatesInsteadOfNaN) {
  const RateParams tiny{tiny_gamma, 0.0};
  const RateParams tiny_invariant{tiny_gamma, 0.3};
  for (SM model : all_models) {
    // PDiff is skipped because it ignores gamma, as the exact cases show.
    if (model == SM::PDiff) continue;
    const bool protein = alphabet_of(model) == Alphabet::Protein;
    // One difference in ten sites, so only the gamma term can drive the result to infinity.
    const std::string_view a = protein ? "ARNDARNDAR" : "ACGTACGTAC";
    const std::string_view b = protein ? "ARNDARNDAA" : "ACGTACGTAT";
    for (const RateParams& params : {tiny, tiny_invariant}) {
      SCOPED_TRACE(std::string(display_name(model)));
      EXPECT_EQ(bits(distance(model, a, b, params)), bits(inf));
      EXPECT_EQ(bits(distance(model, a, a, params)), bits(0.0));
    }
  }
  // A small normal shape overflows pow to +inf on its own: +inf as before.
  EXPECT_EQ(bits(distance(SM::JukesCantor, "ACGTACGTAC", "ACGTACGTAT", {1e-300, 0.0})), bits(inf));
}

// Random rows with gaps and catch-alls: swapping the rows gives the same bits, and no
// model gives NaN or a negative non-zero distance.
TEST(Models, SwapInvarianceOnRandomRows) {
  // A fixed seed, so a failing trial repeats exactly.
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 200; ++trial) {
    // Lengths run from 0 to 299, so empty rows are included.
    const std::size_t length = rng() % 300;
    // The percent chance that a site of b copies a, which spreads trials from near-identical to
    // unrelated rows.
    const int similarity = static_cast<int>(rng() % 100);
    for (SM model : all_models) {
      const bool protein = alphabet_of(model) == Alphabet::Protein;
      const unsigned n_symbols = protein ? 22 : 6;
      Row a(length), b(length);
      for (std::size_t k = 0; k < length; ++k) {
        // Raw codes are drawn below the symbol count instead of going through encode, so every
        // code is reached, gaps and catch-alls among them.
        a[k] = static_cast<std::uint8_t>(rng() % n_symbols);
        b[k] = static_cast<int>(rng() % 100) < similarity
                   ? a[k]
                   : static_cast<std::uint8_t>(rng() % n_symbols);
      }
      const Alphabet alphabet = protein ? Alphabet::Protein : Alphabet::DNA;
      for (const RateParams& params : param_sets) {
        const double ab = distance_of_rows(model, alphabet, a, b, params);
        const double ba = distance_of_rows(model, alphabet, b, a, params);
        // ASSERT ends the test at the first failing trial instead of reporting up to 200 more.
        ASSERT_EQ(bits(ab), bits(ba)) << display_name(model) << " length " << length;
        ASSERT_FALSE(std::isnan(ab)) << display_name(model);
        ASSERT_TRUE(ab >= 0.0) << display_name(model);
      }
    }
  }
}

}  // namespace
}  // namespace kavo
