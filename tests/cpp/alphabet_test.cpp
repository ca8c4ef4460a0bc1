/*
 * Checks how both alphabets encode bytes: all 256 byte values against a table built independently
 * in the test, then short strings with their expected codes.
 */
#include "alphabet.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kavo {
namespace {

// DNA maps A, C, G and T or U, in either case, to 0 to 3, and '-' to 5; every other byte must give
// the catch-all, which the worked examples show is 4.
TEST(Alphabet, DnaEncodesEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    DnaSymbol want = DNA::catch_all;
    switch (c) {
      case 'A':
      case 'a':
        want = 0;
        break;
      case 'C':
      case 'c':
        want = 1;
        break;
      case 'G':
      case 'g':
        want = 2;
        break;
      case 'T':
      case 't':
      case 'U':
      case 'u':
        want = 3;
        break;
      case '-':
        want = 5;
        break;
      default:
        break;
    }
    EXPECT_EQ(DNA::encode(static_cast<unsigned char>(b)), want) << "byte " << b;
  }
}

TEST(Alphabet, ProteinEncodesEveryByte) {
  constexpr std::string_view residues = "ARNDCQEGHILKMFPSTWYV";
  for (int b = 0; b < 256; ++b) {
    // Lower-case ASCII is folded to upper case by subtracting 32, so 'a' (97) is checked as 'A'
    // (65).
    const char upper = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : static_cast<char>(b);
    ProteinSymbol want = Protein::catch_all;
    if (upper == '-') {
      want = Protein::gap;
    } else if (auto pos = residues.find(upper); pos != std::string_view::npos) {
      // A residue's code is its position in the string, so 'A' is 0 and 'V' is 19; the worked
      // examples expect 20 for the catch-all and 21 for the gap.
      want = static_cast<ProteinSymbol>(pos);
    }
    EXPECT_EQ(Protein::encode(static_cast<unsigned char>(b)), want) << "byte " << b;
  }
}

TEST(Alphabet, WorkedExamples) {
  auto encode_all = [](auto alphabet, std::string_view text) {
    std::vector<int> out;
    for (unsigned char c : text) out.push_back(decltype(alphabet)::encode(c));
    return out;
  };
  EXPECT_EQ(encode_all(DNA{}, "acgtuACGTU"), (std::vector<int>{0, 1, 2, 3, 3, 0, 1, 2, 3, 3}));
  EXPECT_EQ(encode_all(DNA{}, "NnR.?*-"), (std::vector<int>{4, 4, 4, 4, 4, 4, 5}));
  EXPECT_EQ(encode_all(Protein{}, "arndcqeghilkmfpstwyv"),
            encode_all(Protein{}, "ARNDCQEGHILKMFPSTWYV"));
  EXPECT_EQ(
      encode_all(Protein{}, "arndcqeghilkmfpstwyv"),
      (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(encode_all(Protein{}, "BJOUXZ*.0-"),
            (std::vector<int>{20, 20, 20, 20, 20, 20, 20, 20, 20, 21}));
  // A two-byte UTF-8 character is two columns of the catch-all symbol.
  EXPECT_EQ(encode_all(DNA{}, "\xc3\xa9"), (std::vector<int>{4, 4}));
  EXPECT_EQ(encode_all(Protein{}, "\xc3\xa9"), (std::vector<int>{20, 20}));
}

}  // namespace
}  // namespace kavo
