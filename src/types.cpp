/*
 * Maps the alphabet and substitution-model enumerations to their display names, giving an empty
 * view for a value outside the known range.
 */
#include "types.hpp"

namespace kavo {

std::string_view display_name(Alphabet alphabet) noexcept {
  switch (alphabet) {
    case Alphabet::DNA:
      return "DNA";
    case Alphabet::Protein:
      return "Protein";
  }
  return "";
}

std::string_view display_name(SubstitutionModel model) noexcept {
  const auto index = static_cast<std::size_t>(model);
  return index < substitution_model_names.size() ? substitution_model_names[index] : "";
}

}  // namespace kavo
