// The records that travel through a run: configuration in, results out, and the
// enumerations that name alphabets and models.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

enum class Alphabet : std::uint8_t { DNA, Protein };

enum class SubstitutionModel : std::uint8_t {
  PDiff,
  JukesCantor,
  Kimura2P,
  TajimaNei,
  Tamura,
  Poisson,
  KimuraProtein,
};

// The model variant names in value order (display_name reads them here).
inline constexpr auto substitution_model_names = std::to_array<std::string_view>(
    {"PDiff", "JukesCantor", "Kimura2P", "TajimaNei", "Tamura", "Poisson", "KimuraProtein"});

// Every model value, in value order.
inline constexpr auto all_substitution_models = [] {
  std::array<SubstitutionModel, substitution_model_names.size()> all{};
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<SubstitutionModel>(k);
  return all;
}();

// The variant names, as written in messages, event dicts and exception texts.
std::string_view display_name(Alphabet alphabet) noexcept;
std::string_view display_name(SubstitutionModel model) noexcept;

struct SequenceObject {
  std::string identifier;
  std::string sequence;
};

struct KavoConfig {
  std::vector<SequenceObject> msa;
  std::uint64_t n_bootstrap_samples = 0;
  SubstitutionModel substitution_model = SubstitutionModel::PDiff;
  std::optional<Alphabet> alphabet;
  std::optional<std::size_t> num_threads;
  bool return_distance_matrix = false;
  bool return_average_distance = false;
  std::optional<double> gamma_shape;
  std::optional<double> p_invar;
};

struct DistConfig {
  std::vector<SequenceObject> msa;
  SubstitutionModel substitution_model = SubstitutionModel::PDiff;
  std::optional<Alphabet> alphabet;
  std::optional<std::size_t> num_threads;
  std::optional<double> gamma_shape;
  std::optional<double> p_invar;
};

// Rate variation of one call, checked once by check_rate_params and read-only after.
// gamma_shape is present only when finite and > 0; p_invar is finite, in [0, 1).
struct RateParams {
  std::optional<double> gamma_shape;
  double p_invar = 0.0;
};

// The full n x n matrix, symmetric with a +0.0 diagonal, held as its lower triangle:
// the distance of rows i > j at condensed[j + i * (i - 1) / 2], row by row. Both cells
// of a pair are the same entry, so they have the same bits; the writer of the Python
// result builds its rows from here without a square copy.
struct DistanceResult {
  std::vector<std::string> names;
  std::vector<double> condensed;

  // Row i, column j of the full matrix; i and j below names.size().
  double at(std::size_t i, std::size_t j) const noexcept {
    if (i == j) return 0.0;
    const std::size_t high = i > j ? i : j;
    const std::size_t low = i > j ? j : i;
    return condensed[low + high * (high - 1) / 2];
  }
};

struct KavoResult {
  std::string newick;
  std::optional<DistanceResult> distance_matrix;
  std::optional<double> average_distance;
};

}  // namespace kavo
