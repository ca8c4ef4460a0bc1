// Progress events of a tree run and the receiver they are handed to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "types.hpp"

namespace kavo {

enum class LogLevel : std::uint8_t { Info, Warning };

std::string_view display_name(LogLevel level) noexcept;

namespace event {
struct MsaValidated {
  std::uint64_t n_sequences;
  std::uint64_t n_sites;  // byte length of the first sequence
};
struct AlphabetDetected {
  Alphabet alphabet;
};
struct ComputingDistances {};
struct RunningKavo {};
struct BootstrapStarted {
  std::uint64_t total;
};
struct BootstrapProgress {
  std::uint64_t completed;
  std::uint64_t total;
};
struct AnnotatingBootstrap {};
struct Log {
  LogLevel level;
  std::string message;
};
}  // namespace event

// Alternatives in the order of the event's index.
using KavoEvent =
    std::variant<event::MsaValidated, event::AlphabetDetected, event::ComputingDistances,
                 event::RunningKavo, event::BootstrapStarted, event::BootstrapProgress,
                 event::AnnotatingBootstrap, event::Log>;

// The event's variant name ("MsaValidated", ..., "Log").
std::string_view event_name(const KavoEvent& event) noexcept;

// The optional receiver of events. An empty function means "no callback": then no
// event is ever built. It is only called on the thread that started the run, and
// takes the event by value (the receiver owns it).
using EventCallback = std::function<void(KavoEvent)>;

}  // namespace kavo
