// KavoError, the one error value that reaches the library's caller, its message
// texts and names; RunOutcome, what an entry operation ends with; InternalError, thrown
// only for broken invariants; and the number and OS-error formatting used inside
// messages.
#pragma once

#include <cstddef>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "stop.hpp"
#include "types.hpp"

namespace kavo {

namespace error {
struct EmptyMsa {};
struct EmptySequence {};
struct SequenceLengthMismatch {
  std::string identifier;
  std::size_t expected;
  std::size_t found;
};
struct DuplicateIdentifier {
  std::string identifier;
};
struct IncompatibleModel {
  SubstitutionModel model;
  Alphabet alphabet;
};
struct InvalidGammaShape {
  double value;
};
struct InvalidPInvar {
  double value;
};
struct AlgorithmFailure {
  std::string message;
};
struct RngError {
  std::string message;
};
struct ParseError {
  std::string message;
};
}  // namespace error

class KavoError {
 public:
  // Alternatives in the order of the variant's index.
  using Payload = std::variant<error::EmptyMsa, error::EmptySequence, error::SequenceLengthMismatch,
                               error::DuplicateIdentifier, error::IncompatibleModel,
                               error::InvalidGammaShape, error::InvalidPInvar,
                               error::AlgorithmFailure, error::RngError, error::ParseError>;

  template <class T>
  requires std::is_constructible_v<Payload, T&&> KavoError(T&& payload)
      : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  const Payload& payload() const noexcept { return payload_; }
  std::size_t index() const noexcept { return payload_.index(); }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(payload_);
  }

  // Appends the filled message template to sink.
  void message(std::string& sink) const;
  std::string message() const;
  // The variant's name, e.g. "EmptyMsa".
  std::string_view variant_name() const noexcept;

 private:
  Payload payload_;
};

// What an entry operation ends with: its result, the KavoError of the input or of the
// run, or Stopped when its stop token asked it to end early (whatever else had gone
// wrong by then).
template <class T>
using RunOutcome = std::expected<T, OrStopped<KavoError>>;

// A broken internal invariant, an impossible size or an allocation failure. The only
// exception the library throws; the module boundary turns it into its internal-error
// exception.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The machine could not give what the call needed (memory, a thread): the call ends as
// for a broken invariant, but the notice must not blame the code.
class OutOfMemory : public InternalError {
 public:
  using InternalError::InternalError;
};

// The shortest decimal text that reads back as the same double, always positional:
// 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001", 1.0 -> "1", -0.0 -> "-0",
// NaN (either sign) -> "NaN", infinities -> "inf" / "-inf".
std::string format_shortest(double value);

// The system's message for an operating-system error number, the same in every locale
// and safe from any thread; "OS Error: N" for a number the system has no message for.
std::string os_error_text(int number);

}  // namespace kavo
