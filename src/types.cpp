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
  switch (model) {
    case SubstitutionModel::PDiff:
      return "PDiff";
    case SubstitutionModel::JukesCantor:
      return "JukesCantor";
    case SubstitutionModel::Kimura2P:
      return "Kimura2P";
    case SubstitutionModel::TajimaNei:
      return "TajimaNei";
    case SubstitutionModel::Tamura:
      return "Tamura";
    case SubstitutionModel::Poisson:
      return "Poisson";
    case SubstitutionModel::KimuraProtein:
      return "KimuraProtein";
  }
  return "";
}

}  // namespace kavo
