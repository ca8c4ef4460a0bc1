/*
 * Gives log levels and events their display names; event_name indexes a table by the variant's
 * alternative, so the table must follow KavoEvent's order.
 */
#include "events.hpp"

#include <iterator>

namespace kavo {

std::string_view display_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Info:
      return "Info";
    case LogLevel::Warning:
      return "Warning";
  }
  return "";
}

std::string_view event_name(const KavoEvent& event) noexcept {
  static constexpr std::string_view names[] = {
      "MsaValidated",     "AlphabetDetected",  "ComputingDistances",  "RunningKavo",
      "BootstrapStarted", "BootstrapProgress", "AnnotatingBootstrap", "Log"};
  // Checks only the count, not the order.
  static_assert(std::size(names) == std::variant_size_v<KavoEvent>);
  return names[event.index()];
}

}  // namespace kavo
