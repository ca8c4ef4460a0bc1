#include "errors.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace kavo {

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Scientific notation without a precision gives the shortest digits that read back
  // as the same double; they are then placed around the decimal point. (Fixed notation
  // would not do: among equally short integral texts it picks the exact binary value,
  // so 1e23 would come out as 99999999999999991611392.)
  char buffer[32];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) throw InternalError("number formatting buffer too small");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));  // skips the point after the first digit
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The value is 0.digits times ten to the power `point`.
  const long point = long{exponent} + 1;
  const auto n_digits = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n_digits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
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

std::string os_error_text(int number) {
  // strerrordesc_np reads a static table: no buffer, no locale, no thread hazard; it
  // returns null for numbers the system has no message for.
  if (const char* description = strerrordesc_np(number)) return description;
  return "OS Error: " + std::to_string(number);
}

}  // namespace kavo
