// The two alphabets: their one-byte symbols and the byte-to-symbol encodings.
// Encoding never fails: every byte has a symbol (the catch-all for unknown bytes).
#pragma once

#include <array>
#include <cstdint>

namespace kavo {

using DnaSymbol = std::uint8_t;      // A 0, C 1, G 2, T/U 3, catch-all 4, gap 5
using ProteinSymbol = std::uint8_t;  // the 20 residues 0..19, catch-all 20, gap 21

struct DNA {
  using Symbol = DnaSymbol;
  static constexpr Symbol A = 0, C = 1, G = 2, T = 3;
  static constexpr Symbol catch_all = 4;
  static constexpr Symbol gap = 5;

  // Indexed by the raw byte; case-insensitive, U reads as T.
  static constexpr std::array<Symbol, 256> table = [] {
    std::array<Symbol, 256> t{};
    t.fill(catch_all);
    for (unsigned char c : {'A', 'a'}) t[c] = A;
    for (unsigned char c : {'C', 'c'}) t[c] = C;
    for (unsigned char c : {'G', 'g'}) t[c] = G;
    for (unsigned char c : {'T', 't', 'U', 'u'}) t[c] = T;
    t['-'] = gap;
    return t;
  }();

  static constexpr Symbol encode(unsigned char byte) noexcept { return table[byte]; }
};

struct Protein {
  using Symbol = ProteinSymbol;
  static constexpr Symbol catch_all = 20;
  static constexpr Symbol gap = 21;

  // Covers the upper-cased bytes '-' (45) to 'Y' (89); anything outside is the
  // catch-all without a lookup.
  static constexpr unsigned char table_first = '-';
  static constexpr std::array<Symbol, 45> table = [] {
    std::array<Symbol, 45> t{};
    t.fill(catch_all);
    constexpr char residues[] = "ARNDCQEGHILKMFPSTWYV";
    for (Symbol s = 0; s < 20; ++s) t[static_cast<unsigned char>(residues[s]) - table_first] = s;
    t['-' - table_first] = gap;
    return t;
  }();

  static constexpr Symbol encode(unsigned char byte) noexcept {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 32);
    unsigned offset = static_cast<unsigned>(byte) - table_first;
    return offset < table.size() ? table[offset] : catch_all;
  }
};

template <class A>
concept AlphabetTraits = requires(unsigned char b) {
  typename A::Symbol;
  { A::encode(b) } -> std::same_as<typename A::Symbol>;
  { A::gap } -> std::convertible_to<typename A::Symbol>;
  { A::catch_all } -> std::convertible_to<typename A::Symbol>;
};

static_assert(AlphabetTraits<DNA> && AlphabetTraits<Protein>);

}  // namespace kavo
