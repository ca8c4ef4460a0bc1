// Probes the CPU once and settles the instruction set of every kernel family.
#include "isa.hpp"

#include <cstdlib>
#include <cstring>

namespace kavo {
namespace {

// supported is indexed by Isa value; widest is the last supported set in all_isas order.
struct Probe {
  IsaTable<bool> supported{};
  Isa widest = Isa::Scalar;

  Probe() noexcept {
    supported[static_cast<std::size_t>(Isa::Scalar)] = true;
#if defined(__x86_64__)
    supported[static_cast<std::size_t>(Isa::Avx2)] =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    // AVX-512 counts only when AVX2 (with POPCNT) also holds, so a CPU never reports Avx512
    // without Avx2.
    supported[static_cast<std::size_t>(Isa::Avx512)] =
        supported[static_cast<std::size_t>(Isa::Avx2)] && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
#elif defined(__aarch64__)
    supported[static_cast<std::size_t>(Isa::Neon)] = true;
#endif
    // all_isas runs Scalar, Avx2, Avx512, Neon, so the last supported entry wins: Avx512 on a CPU
    // with both x86 sets.
    for (Isa isa : all_isas)
      if (supported[static_cast<std::size_t>(isa)]) widest = isa;
  }
};

const Probe& probe() noexcept {
  // Initialised once, thread-safely, on first use; later calls only read it.
  static const Probe cpu;
  return cpu;
}

bool scalar_forced() noexcept {
  const char* value = std::getenv("KAVO_FORCE_SCALAR");
  // Only the exact text "1" forces scalar; "true" or "0" do not.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

std::string_view display_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::Scalar:
      return "scalar";
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512:
      return "avx512";
    case Isa::Neon:
      return "neon";
  }
  return "";
}

bool isa_supported(Isa isa) noexcept {
  const auto index = static_cast<std::size_t>(isa);
  return index < all_isas.size() && probe().supported[index];
}

Isa selected_isa() noexcept {
  // Static, so the environment is read at the first call only; later changes to KAVO_FORCE_SCALAR
  // are ignored.
  static const Isa selected = scalar_forced() ? Isa::Scalar : probe().widest;
  return selected;
}

}  // namespace kavo
