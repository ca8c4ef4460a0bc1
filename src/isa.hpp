// The instruction sets the vector kernels are written for, which of them this CPU runs,
// and the one set that every kernel family (site counts, Q scans) uses in this process.
// Each family keeps a table indexed by Isa and reads its entry through kernel_for, so
// the choice below, and the forced-scalar setting, reach every family at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavo {

// Widening order within an architecture: a CPU that runs a set runs every set before it
// of the same architecture (and Scalar). NEON is AArch64's, and every AArch64 CPU runs it.
enum class Isa : std::uint8_t { Scalar, Avx2, Avx512, Neon };

inline constexpr std::array<Isa, 4> all_isas{Isa::Scalar, Isa::Avx2, Isa::Avx512, Isa::Neon};

// The architecture a set's kernels are written for; Scalar's run on every one.
enum class IsaArch : std::uint8_t { Any, X86_64, Aarch64 };

constexpr IsaArch arch_of(Isa isa) noexcept {
  switch (isa) {
    case Isa::Avx2:
    case Isa::Avx512:
      return IsaArch::X86_64;
    case Isa::Neon:
      return IsaArch::Aarch64;
    case Isa::Scalar:
      break;
  }
  return IsaArch::Any;
}

// One entry per set, indexed by the set's value.
template <class T>
using IsaTable = std::array<T, all_isas.size()>;

// "scalar", "avx2", "avx512" or "neon": for test names, benchmarks and logs.
std::string_view display_name(Isa isa) noexcept;

// Whether this CPU runs every kernel written for isa: AVX2 kernels need AVX2 and POPCNT,
// AVX-512 kernels AVX-512 F and BW, POPCNT and BMI2; NEON kernels an AArch64 CPU (the
// architecture makes Advanced SIMD mandatory). Scalar always. The CPU is probed once;
// any thread may call this.
bool isa_supported(Isa isa) noexcept;

// The set every family runs: the widest supported one, or Scalar when the environment
// held KAVO_FORCE_SCALAR=1 at the first call (so tests and bug reports can take every
// vector kernel out of the picture). Chosen once per process; any thread may call this.
Isa selected_isa() noexcept;

// The entry of isa in a family's table, or its scalar entry when this CPU does not run
// isa; so entries of sets that are not compiled for this architecture are never read.
template <class T>
const T& kernel_for(const IsaTable<T>& table, Isa isa) noexcept {
  return table[static_cast<std::size_t>(isa_supported(isa) ? isa : Isa::Scalar)];
}

}  // namespace kavo
