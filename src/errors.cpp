#include "errors.hpp"

#include <charconv>
#include <cmath>

namespace kavo {

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation with no precision is the shortest round-tripping digit string in
  // positional form; the longest is the smallest subnormal, 0.000...0005 (~330 chars).
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) throw InternalError("number formatting buffer too small");
  return std::string(buffer, end);
}

namespace {

struct MessageWriter {
  std::string& sink;

  void operator()(const error::EmptyMsa&) const { sink += "Input MSA is empty"; }
  void operator()(const error::EmptySequence&) const { sink += "Sequences must not be empty"; }
  void operator()(const error::SequenceLengthMismatch& e) const {
    sink += "All sequences must have the same length. Expected ";
    sink += std::to_string(e.expected);
    sink += ", got ";
    sink += std::to_string(e.found);
    sink += " for '";
    sink += e.identifier;
    sink += '\'';
  }
  void operator()(const error::DuplicateIdentifier& e) const {
    sink += "Duplicate sequence identifier: '";
    sink += e.identifier;
    sink += '\'';
  }
  void operator()(const error::IncompatibleModel& e) const {
    sink += "Substitution model ";
    sink += display_name(e.model);
    sink += " is incompatible with ";
    sink += display_name(e.alphabet);
    sink += " alphabet";
  }
  void operator()(const error::InvalidGammaShape& e) const {
    sink += "Gamma shape parameter must be a finite positive number, got ";
    sink += format_shortest(e.value);
  }
  void operator()(const error::InvalidPInvar& e) const {
    sink += "Proportion of invariant sites must be a finite number in [0, 1), got ";
    sink += format_shortest(e.value);
  }
  void operator()(const error::AlgorithmFailure& e) const {
    sink += "Kavo algorithm failure: ";
    sink += e.message;
  }
  void operator()(const error::RngError& e) const {
    sink += "RNG error: ";
    sink += e.message;
  }
  void operator()(const error::ParseError& e) const {
    sink += "FASTA parse error: ";
    sink += e.message;
  }
};

}  // namespace

void KavoError::message(std::string& sink) const {
  std::visit(MessageWriter{sink}, payload_);
}

std::string KavoError::message() const {
  std::string text;
  message(text);
  return text;
}

std::string_view KavoError::variant_name() const noexcept {
  static constexpr std::string_view names[] = {
      "EmptyMsa",          "EmptySequence",     "SequenceLengthMismatch", "DuplicateIdentifier",
      "IncompatibleModel", "InvalidGammaShape", "InvalidPInvar",          "AlgorithmFailure",
      "RngError",          "ParseError"};
  static_assert(std::size(names) == std::variant_size_v<Payload>);
  return names[payload_.index()];
}

}  // namespace kavo
