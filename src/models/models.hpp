// The seven substitution models: each turns two aligned rows into one distance.
//
// Every formula is written as single IEEE-754 operations in a fixed order and grouping
// (the build forbids contraction into fused multiply-add); reordering any of them changes
// the bits users compare across machines. A saturation test is an ordered `x <= 0.0`, so
// it holds for both zeros and fails for NaN. The last step of every model but PDiff is
// the invariant-site factor w = 1 - p_invar.
//
// pair_distance never fails, allocates nothing, touches no shared state and may run on
// many threads at once; swapping the rows gives the same bits. It returns +0.0 when no
// site is compared and +inf when the model saturates.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>

#include "alphabet.hpp"
#include "models/site_counts.hpp"
#include "types.hpp"

namespace kavo {

struct PDiff;
struct JukesCantor;
struct Kimura2P;
struct TajimaNei;
struct Tamura;
struct Poisson;
struct KimuraProtein;

// The eight (alphabet, model) pairs the library computes.
template <class A, class M>
inline constexpr bool model_supports_v = false;
template <>
inline constexpr bool model_supports_v<DNA, PDiff> = true;
template <>
inline constexpr bool model_supports_v<DNA, JukesCantor> = true;
template <>
inline constexpr bool model_supports_v<DNA, Kimura2P> = true;
template <>
inline constexpr bool model_supports_v<DNA, TajimaNei> = true;
template <>
inline constexpr bool model_supports_v<DNA, Tamura> = true;
template <>
inline constexpr bool model_supports_v<Protein, PDiff> = true;
template <>
inline constexpr bool model_supports_v<Protein, Poisson> = true;
template <>
inline constexpr bool model_supports_v<Protein, KimuraProtein> = true;

namespace model_detail {

inline constexpr double infinity = std::numeric_limits<double>::infinity();

inline double real(std::uint64_t count) noexcept {
  return static_cast<double>(count);
}

// A gamma form can meet 0 * inf: for a tiny admitted shape g, g times a constant
// underflows to 0 while pow(b, -1/g) overflows. The distance has saturated, so it is
// +inf rather than NaN; every other value passes through untouched.
inline double saturate_nan(double d) noexcept {
  return std::isnan(d) ? infinity : d;
}

}  // namespace model_detail

// Proportion of differing sites; the rate parameters are not read.
struct PDiff {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    static_assert(model_supports_v<A, PDiff>);
    (void)params;
    const PairCounts n = count_pairs(row_a, row_b, A::gap);
    if (n.compared == 0) return 0.0;
    return model_detail::real(n.differing) / model_detail::real(n.compared);
  }
};

struct JukesCantor {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    static_assert(model_supports_v<A, JukesCantor>);
    using namespace model_detail;
    const PairCounts n = count_pairs(row_a, row_b, A::gap);
    if (n.compared == 0) return 0.0;
    const double p = real(n.differing) / real(n.compared);
    const double w = 1.0 - params.p_invar;
    double b = (p / w) * -1.3333333333333333;  // the double nearest -4/3
    b = b + 1.0;
    if (b <= 0.0) return infinity;
    double d;
    if (params.gamma_shape) {
      const double g = *params.gamma_shape;
      const double e = -1.0 / g;
      d = saturate_nan((g * 0.75) * (std::pow(b, e) - 1.0));
    } else {
      d = std::log(b) * -0.75;
    }
    return w * d;
  }
};

struct Kimura2P {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    static_assert(model_supports_v<A, Kimura2P>);
    using namespace model_detail;
    const SubstitutionCounts n = count_substitutions(row_a, row_b);
    if (n.compared == 0) return 0.0;
    const double l = real(n.compared);
    const double w = 1.0 - params.p_invar;
    const double q = (real(n.differing - n.transitions) / l) / w;
    const double b2 = 1.0 - (q + q);
    if (b2 <= 0.0) return infinity;
    const double p = (real(n.transitions) / l) / w;
    const double b1 = (1.0 - (p + p)) - q;
    if (b1 <= 0.0) return infinity;
    double d;
    if (params.gamma_shape) {
      const double g = *params.gamma_shape;
      const double e = -1.0 / g;
      d = saturate_nan((g * 0.5) * (std::pow(b1, e) - 1.0) + (g * 0.25) * (std::pow(b2, e) - 1.0));
    } else {
      d = std::log(b1) * -0.5 + std::log(b2) * -0.25;
    }
    return w * d;
  }
};

struct Tamura {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    static_assert(model_supports_v<A, Tamura>);
    using namespace model_detail;
    const SubstitutionCounts n = count_substitutions_gc(row_a, row_b);
    if (n.compared == 0) return 0.0;
    if (n.differing == 0) return 0.0;
    const double l = real(n.compared);
    const double w = 1.0 - params.p_invar;
    const double q = (real(n.differing - n.transitions) / l) / w;
    const double b2 = 1.0 - (q + q);
    if (b2 <= 0.0) return infinity;
    const double theta = real(n.gc) / (l + l);
    // With no C or G at all, or nothing else, C is 0 and any difference saturates.
    const double c = (theta + theta) * (1.0 - theta);
    if (c <= 0.0) return infinity;
    const double b1 = (1.0 - (((real(n.transitions) / l) / w) / c)) - q;
    if (b1 <= 0.0) return infinity;
    double d;
    if (params.gamma_shape) {
      const double g = *params.gamma_shape;
      const double e = -1.0 / g;
      d = saturate_nan((c * g) * (std::pow(b1, e) - 1.0) +
                       (((1.0 - c) * 0.5) * g) * (std::pow(b2, e) - 1.0));
    } else {
      d = -(c * std::log(b1)) + ((1.0 - c) * -0.5) * std::log(b2);
    }
    return w * d;
  }
};

struct TajimaNei {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    static_assert(model_supports_v<A, TajimaNei>);
    using namespace model_detail;
    constexpr std::size_t n_states = StateCounts::n_states;
    const StateCounts n = count_states(row_a, row_b);
    if (n.compared == 0) return 0.0;
    const double l = real(n.compared);
    const double p = real(n.differing) / l;
    if (p == 0.0) return 0.0;
    double q[n_states];
    for (std::size_t s = 0; s < n_states; ++s) q[s] = real(n.states[s]) / (l + l);
    // The ten pairs in code order, (A, C), (A, G), ..., (T, N), summed one by one.
    double h = 0.0;
    for (std::size_t s = 0; s < n_states; ++s) {
      for (std::size_t t = s + 1; t < n_states; ++t) {
        const double r = real(n.pairs[s][t]) / l;
        if (r > 0.0 && q[s] > 0.0 && q[t] > 0.0) h += (r * r) / ((q[s] + q[s]) * q[t]);
      }
    }
    if (h <= 0.0) return infinity;
    const double s2 = (((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]) + q[4] * q[4];
    const double b = ((1.0 - s2) + (p * p) / h) * 0.5;  // p, not p / w
    if (b <= 0.0) return infinity;
    const double w = 1.0 - params.p_invar;
    const double t = 1.0 - ((p / w) / b);
    if (t <= 0.0) return infinity;
    double d;
    if (params.gamma_shape) {
      const double g = *params.gamma_shape;
      const double e = -1.0 / g;
      d = saturate_nan((b * g) * (std::pow(t, e) - 1.0));
    } else {
      d = -(b * std::log(t));
    }
    return w * d;
  }
};

struct Poisson {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    static_assert(model_supports_v<A, Poisson>);
    using namespace model_detail;
    const PairCounts n = count_pairs(row_a, row_b, A::gap);
    if (n.compared == 0) return 0.0;
    const double p = real(n.differing) / real(n.compared);
    const double w = 1.0 - params.p_invar;
    const double b = 1.0 - (p / w);
    if (b <= 0.0) return infinity;
    double d;
    if (params.gamma_shape) {
      const double g = *params.gamma_shape;
      const double e = -1.0 / g;
      d = saturate_nan(g * (std::pow(b, e) - 1.0));
    } else {
      d = -std::log(b);
    }
    return w * d;
  }
};

struct KimuraProtein {
  template <AlphabetTraits A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    static_assert(model_supports_v<A, KimuraProtein>);
    using namespace model_detail;
    const PairCounts n = count_pairs(row_a, row_b, A::gap);
    if (n.compared == 0) return 0.0;
    const double p = real(n.differing) / real(n.compared);
    const double w = 1.0 - params.p_invar;
    const double pw = p / w;
    // The 0.2 p'^2 term is formed with the double nearest -0.2 and added.
    const double b = (1.0 - pw) + pw * (pw * -0.2);
    if (b <= 0.0) return infinity;
    double d;
    if (params.gamma_shape) {
      const double g = *params.gamma_shape;
      const double e = -1.0 / g;
      d = saturate_nan(g * (std::pow(b, e) - 1.0));
    } else {
      d = -std::log(b);
    }
    return w * d;
  }
};

}  // namespace kavo
