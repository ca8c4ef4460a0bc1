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
//
// Each model type names its SubstitutionModel value and the alphabets it is defined for;
// AllModels at the end lists them once for the front end's dispatch.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>

#include "alphabet.hpp"
#include "models/distance_model.hpp"
#include "models/site_counts.hpp"
#include "types.hpp"

namespace kavo {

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

// The gamma form's power term b^e - 1 with e = -1 / g.
inline double gamma_power(double b, double g) noexcept {
  return std::pow(b, -1.0 / g) - 1.0;
}

// d = -ln(b), or g (b^e - 1) with a gamma shape: the last form of the protein models.
inline double log_or_gamma(double b, const RateParams& params) noexcept {
  if (params.gamma_shape) {
    const double g = *params.gamma_shape;
    return saturate_nan(g * gamma_power(b, g));
  }
  return -std::log(b);
}

}  // namespace model_detail

// Proportion of differing sites, for both alphabets; the rate parameters are not read.
struct PDiff {
  static constexpr SubstitutionModel value = SubstitutionModel::PDiff;
  template <class A>
  static constexpr bool supports = AlphabetTraits<A>;

  template <AlphabetTraits A>
  requires supports<A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    (void)params;
    const PairCounts n = count_pairs(row_a, row_b, A::gap);
    if (n.compared == 0) return 0.0;
    return model_detail::real(n.differing) / model_detail::real(n.compared);
  }
};

struct JukesCantor {
  static constexpr SubstitutionModel value = SubstitutionModel::JukesCantor;
  template <class A>
  static constexpr bool supports = std::same_as<A, DNA>;

  template <AlphabetTraits A>
  requires supports<A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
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
      d = saturate_nan((g * 0.75) * gamma_power(b, g));
    } else {
      d = std::log(b) * -0.75;
    }
    return w * d;
  }
};

struct Kimura2P {
  static constexpr SubstitutionModel value = SubstitutionModel::Kimura2P;
  template <class A>
  static constexpr bool supports = std::same_as<A, DNA>;

  template <AlphabetTraits A>
  requires supports<A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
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
      d = saturate_nan((g * 0.5) * gamma_power(b1, g) + (g * 0.25) * gamma_power(b2, g));
    } else {
      d = std::log(b1) * -0.5 + std::log(b2) * -0.25;
    }
    return w * d;
  }
};

struct Tamura {
  static constexpr SubstitutionModel value = SubstitutionModel::Tamura;
  template <class A>
  static constexpr bool supports = std::same_as<A, DNA>;

  template <AlphabetTraits A>
  requires supports<A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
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
      d = saturate_nan((c * g) * gamma_power(b1, g) + (((1.0 - c) * 0.5) * g) * gamma_power(b2, g));
    } else {
      d = -(c * std::log(b1)) + ((1.0 - c) * -0.5) * std::log(b2);
    }
    return w * d;
  }
};

struct TajimaNei {
  static constexpr SubstitutionModel value = SubstitutionModel::TajimaNei;
  template <class A>
  static constexpr bool supports = std::same_as<A, DNA>;

  template <AlphabetTraits A>
  requires supports<A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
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
      d = saturate_nan((b * g) * gamma_power(t, g));
    } else {
      d = -(b * std::log(t));
    }
    return w * d;
  }
};

struct Poisson {
  static constexpr SubstitutionModel value = SubstitutionModel::Poisson;
  template <class A>
  static constexpr bool supports = std::same_as<A, Protein>;

  template <AlphabetTraits A>
  requires supports<A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    using namespace model_detail;
    const PairCounts n = count_pairs(row_a, row_b, A::gap);
    if (n.compared == 0) return 0.0;
    const double p = real(n.differing) / real(n.compared);
    const double w = 1.0 - params.p_invar;
    const double b = 1.0 - (p / w);
    if (b <= 0.0) return infinity;
    return w * log_or_gamma(b, params);
  }
};

struct KimuraProtein {
  static constexpr SubstitutionModel value = SubstitutionModel::KimuraProtein;
  template <class A>
  static constexpr bool supports = std::same_as<A, Protein>;

  template <AlphabetTraits A>
  requires supports<A>
  static double pair_distance(std::span<const std::uint8_t> row_a,
                              std::span<const std::uint8_t> row_b,
                              const RateParams& params) noexcept {
    using namespace model_detail;
    const PairCounts n = count_pairs(row_a, row_b, A::gap);
    if (n.compared == 0) return 0.0;
    const double p = real(n.differing) / real(n.compared);
    const double w = 1.0 - params.p_invar;
    const double pw = p / w;
    // The 0.2 p'^2 term is formed with the double nearest -0.2 and added.
    const double b = (1.0 - pw) + pw * (pw * -0.2);
    if (b <= 0.0) return infinity;
    return w * log_or_gamma(b, params);
  }
};

// Every model, in SubstitutionModel value order: the front end's dispatch folds over
// this list, so a new model is its enumerator, its display name and its type here.
template <class... Models>
struct ModelList {};
using AllModels =
    ModelList<PDiff, JukesCantor, Kimura2P, TajimaNei, Tamura, Poisson, KimuraProtein>;

namespace model_detail {
template <class... Models>
constexpr bool lists_every_value(ModelList<Models...>) noexcept {
  std::size_t k = 0;
  return sizeof...(Models) == substitution_model_names.size() &&
         ((static_cast<std::size_t>(Models::value) == k++) && ...);
}
}  // namespace model_detail
static_assert(model_detail::lists_every_value(AllModels{}),
              "AllModels must hold one model per SubstitutionModel value, in value order");

// Whether model M is defined for alphabet A: the eight pairs the library computes.
template <class A, class M>
inline constexpr bool model_supports_v = M::template supports<A>;

}  // namespace kavo
