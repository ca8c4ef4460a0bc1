/*
 * Checks MSA<A>::push and to_index_map. The first pushed row, even an empty one, fixes n_sites. A
 * row of another length is refused with an error text and leaves every field as it was. Each byte
 * of a row becomes one column, and each identifier maps to its row index.
 */
#include "msa/msa.hpp"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(Msa, PushEncodesAndFixesLengthWithFirstRow) {
  MSA<DNA> msa;
  ASSERT_TRUE(msa.push("a", "ACGT"));
  ASSERT_TRUE(msa.push("b", "ac-n"));
  EXPECT_EQ(msa.n_sequences, 2u);
  EXPECT_EQ(msa.n_sites, 4u);
  EXPECT_EQ(msa.identifiers, (std::vector<std::string>{"a", "b"}));
  // Lower case encodes like upper case: a gives 0, c gives 1, the gap 5 and n 4.
  EXPECT_EQ(msa.sequences[1], (std::vector<DnaSymbol>{0, 1, 5, 4}));

  MSA<Protein> empty_first;
  ASSERT_TRUE(empty_first.push("x", ""));
  EXPECT_EQ(empty_first.n_sequences, 1u);
  EXPECT_EQ(empty_first.n_sites, 0u);
}

TEST(Msa, PushOfAnotherLengthFailsAndLeavesMsaUnchanged) {
  MSA<DNA> msa;
  ASSERT_TRUE(msa.push("a", "ACGT"));
  auto pushed = msa.push("b", "ACGTA");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "All sequences must have the same length. Expected 4, got 5");
  EXPECT_EQ(msa.n_sequences, 1u);
  EXPECT_EQ(msa.n_sites, 4u);
  EXPECT_EQ(msa.identifiers.size(), 1u);
  EXPECT_EQ(msa.sequences.size(), 1u);
}

TEST(Msa, BytesAreColumnsWhateverTheyHold) {
  MSA<DNA> msa;
  const std::string odd("\0\xff\xc3\xa9", 4);
  ASSERT_TRUE(msa.push(std::string("id\0x", 4), odd));
  EXPECT_EQ(msa.n_sites, 4u);
  // NUL, 0xff and both bytes of a two-byte UTF-8 letter all get the code 4, the same code n gets.
  EXPECT_EQ(msa.sequences[0], (std::vector<DnaSymbol>{4, 4, 4, 4}));
  EXPECT_EQ(msa.identifiers[0].size(), 4u);
}

TEST(Msa, IndexMap) {
  EXPECT_TRUE(MSA<DNA>{}.to_index_map().empty());
  MSA<Protein> msa;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(msa.push(id, "MK"));
  EXPECT_EQ(msa.to_index_map(), (IndexMap{{"a", 0}, {"b", 1}, {"c", 2}}));
  // Were an identifier held twice, its later row would win.
  msa.identifiers[2] = "a";
  EXPECT_EQ(msa.to_index_map(), (IndexMap{{"a", 2}, {"b", 1}}));
}

}  // namespace
}  // namespace kavo
