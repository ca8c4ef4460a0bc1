// Test helpers for the bootstrap stage, the tree driver and the front end: readable
// event records, alignments with a tree-like signal, and a seed source whose seeds,
// failures and internal errors the test chooses.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "events.hpp"
#include "stop.hpp"
#include "types.hpp"

namespace kavo::testing {

inline std::string describe(const KavoEvent& event) {
  std::string text(event_name(event));
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::MsaValidated>) {
          text += " " + std::to_string(e.n_sequences) + " " + std::to_string(e.n_sites);
        } else if constexpr (std::is_same_v<E, event::AlphabetDetected>) {
          text += " " + std::string(display_name(e.alphabet));
        } else if constexpr (std::is_same_v<E, event::BootstrapStarted>) {
          text += " " + std::to_string(e.total);
        } else if constexpr (std::is_same_v<E, event::BootstrapProgress>) {
          text += " " + std::to_string(e.completed) + "/" + std::to_string(e.total);
        } else if constexpr (std::is_same_v<E, event::Log>) {
          text += " " + std::string(display_name(e.level)) + ": " + e.message;
        }
      },
      event);
  return text;
}

// Records every event as its description; optionally throws InternalError when the
// event with the given description arrives, as the Python sink does to end a call, or
// asks stop_source to stop the run, as the sink does for an interrupt.
struct EventLog {
  std::vector<std::string> events;
  std::string throw_on;
  std::string stop_on;
  StopSource* stop_source = nullptr;

  EventCallback callback() {
    return [this](KavoEvent event) {
      events.push_back(describe(event));
      if (!throw_on.empty() && events.back() == throw_on) throw InternalError("sink raised");
      if (stop_source != nullptr && events.back() == stop_on) stop_source->request_stop();
    };
  }
};

// The value of a step a helper cannot go on without. A helper that returns a value
// cannot ASSERT, and going on would dereference an error, so a failure throws: the
// test then fails with the step's error text instead of crashing.
template <class T>
T value_or_throw(std::expected<T, std::string> result, const char* step) {
  if (!result) throw std::runtime_error(std::string(step) + " failed: " + result.error());
  return std::move(*result);
}

inline std::vector<std::string> progress_events(std::uint64_t total) {
  std::vector<std::string> out;
  for (std::uint64_t k = 1; k <= total; ++k)
    out.push_back("BootstrapProgress " + std::to_string(k) + "/" + std::to_string(total));
  return out;
}

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// n DNA sequences of length sites that evolved along a random tree:
// every sequence copies an earlier one and mutates a few sites, so replicates recover
// much of the same tree.
inline std::vector<SequenceObject> evolved_dna(std::size_t n, std::size_t sites, std::uint32_t seed,
                                               double mutation = 0.08) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> base(0, 3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<SequenceObject> out;
  std::string root(sites, 'A');
  for (auto& c : root) c = "ACGT"[base(gen)];
  for (std::size_t i = 0; i < n; ++i) {
    std::string seq =
        i == 0 ? root : out[std::uniform_int_distribution<std::size_t>(0, i - 1)(gen)].sequence;
    for (auto& c : seq)
      if (unit(gen) < mutation) c = "ACGT"[base(gen)];
    out.push_back({"s" + std::to_string(i), std::move(seq)});
  }
  return out;
}

// Hands out seeds first_seed, first_seed + 1, ... in call order, from any thread. Call
// number fail_at (and fail_again_at) fails with its text; call number throw_at throws
// InternalError. Copies share one state, as replicates share the source.
struct ScriptedSeeds {
  struct State {
    std::atomic<std::uint64_t> calls{0};
    std::uint64_t first_seed = 1000;
    std::uint64_t fail_at = std::numeric_limits<std::uint64_t>::max();
    std::string fail_text = "injected failure";
    std::uint64_t fail_again_at = std::numeric_limits<std::uint64_t>::max();
    std::string fail_again_text = "second failure";
    std::uint64_t throw_at = std::numeric_limits<std::uint64_t>::max();
  };
  State* state;

  std::expected<std::uint64_t, std::string> operator()() const {
    const std::uint64_t call = state->calls.fetch_add(1);
    if (call == state->throw_at) throw InternalError("replicate invariant broken");
    if (call == state->fail_at) return std::unexpected(state->fail_text);
    if (call == state->fail_again_at) return std::unexpected(state->fail_again_text);
    return state->first_seed + call;
  }
};

}  // namespace kavo::testing
