/*
 * Checks the input checks of the pipeline against fixed tables: the order in which validate_msa
 * reports the first problem and its exact message, how detect_alphabet picks DNA or Protein from
 * raw bytes, the ranges check_rate_params accepts, and how build_msa turns letters into symbol
 * codes. Each table row runs under SCOPED_TRACE, so a failure names its row.
 */
#include "lib/pipeline/validation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace kavo {
namespace {

using Seqs = std::vector<SequenceObject>;

// Folds a result into one string, "ok" or the variant name, a colon and the message, so one
// comparison checks both the error kind and its text.
std::string outcome(const Seqs& seqs) {
  auto checked = validate_msa(seqs);
  if (checked) return "ok";
  return std::string(checked.error().variant_name()) + ": " + checked.error().message();
}

// Order shown by the rows: empty list, then an empty first sequence, then each later entry in
// turn, where a wrong length or a repeated identifier is reported for whichever entry comes first.
// A later empty sequence is a length mismatch ("Expected 4, got 0"). Lengths count bytes, so the
// two-byte "\xc3\xa9" matches "AC". Identifiers are compared byte for byte: case, an embedded NUL
// and a trailing space all make them distinct.
TEST(ValidateMsa, OrderOfChecks) {
  const struct {
    const char* name;
    Seqs seqs;
    std::string want;
  } cases[] = {
      {"empty list", {}, "EmptyMsa: Input MSA is empty"},
      {"empty first", {{"a", ""}, {"b", "ACGT"}}, "EmptySequence: Sequences must not be empty"},
      {"later empty",
       {{"a", "ACGT"}, {"b", ""}},
       "SequenceLengthMismatch: All sequences must have the same length. Expected 4, got 0 for "
       "'b'"},
      {"length before duplicate",
       {{"a", "ACGT"}, {"a", "ACG"}},
       "SequenceLengthMismatch: All sequences must have the same length. Expected 4, got 3 for "
       "'a'"},
      {"first offender wins",
       {{"a", "AC"}, {"a", "AC"}, {"c", "A"}},
       "DuplicateIdentifier: Duplicate sequence identifier: 'a'"},
      {"first offender wins (length)",
       {{"a", "AC"}, {"b", "A"}, {"a", "AC"}},
       "SequenceLengthMismatch: All sequences must have the same length. Expected 2, got 1 for "
       "'b'"},
      {"byte lengths", {{"a", "AC"}, {"b", "\xc3\xa9"}}, "ok"},
      {"case-sensitive identifiers", {{"a", "AC"}, {"A", "AC"}}, "ok"},
      {"two empty identifiers",
       {{"", "AC"}, {"", "AC"}},
       "DuplicateIdentifier: Duplicate sequence identifier: ''"},
      {"identifiers are bytes", {{std::string("a\0", 2), "AC"}, {"a", "AC"}}, "ok"},
      {"no trimming", {{"a", "AC"}, {"a ", "AC"}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.seqs), c.want);
  }
}

TEST(ValidateMsa, HostileBytesAndLongIdentifiers) {
  const std::string huge(1 << 20, '\xff');
  // Every sequence is three bytes long, so no length error comes first; the repeat of the 1 MiB
  // identifier at the third entry is reported.
  Seqs seqs{{huge, std::string("\0\x80\xfe", 3)}, {"b", std::string(3, '\0')}, {huge, "xyz"}};
  auto checked = validate_msa(seqs);
  ASSERT_FALSE(checked);
  ASSERT_TRUE(checked.error().is<error::DuplicateIdentifier>());
  // The payload carries the whole identifier, not a shortened one.
  EXPECT_EQ(std::get<error::DuplicateIdentifier>(checked.error().payload()).identifier, huge);
}

// One byte outside the DNA set in any sequence makes the result Protein: "ACGT" with "ACG." gives
// Protein.
TEST(DetectAlphabet, Table) {
  const struct {
    Seqs seqs;
    Alphabet want;
  } cases[] = {
      {{{"a", "acgu"}}, Alphabet::DNA},
      {{{"a", "NNNN"}}, Alphabet::DNA},
      {{{"a", "MKVH"}}, Alphabet::DNA},
      {{{"a", "-ABCDGHKMNRSTUVWYabcdghkmnrstuvwy"}}, Alphabet::DNA},
      {{{"a", "ACDE"}}, Alphabet::Protein},
      {{{"a", "ACGT"}, {"b", "ACG."}}, Alphabet::Protein},
      {{{"a", "\xc3\xa9"}, {"b", "AC"}}, Alphabet::Protein},
      {{{"a", "ACG*"}}, Alphabet::Protein},
      {{{"a", "AC G"}}, Alphabet::Protein},
      {{{"a", "ACGX"}}, Alphabet::Protein},
      {{{"a", "ACG1"}}, Alphabet::Protein},
      {{{"a", std::string("AC\0", 3)}}, Alphabet::Protein},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seqs.back().sequence);
    EXPECT_EQ(detect_alphabet(c.seqs), c.want);
  }
  // Each byte alone: only '-' and the DNA letters (either case) stay DNA.
  constexpr std::string_view dna_set = "-ABCDGHKMNRSTUVWY";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Only ASCII a to z are raised, e.g. 'u' (117) becomes 'U' (85); bytes of 128 and above never
    // land in the set.
    const char upper = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : c;
    const bool dna = dna_set.find(upper) != std::string_view::npos;
    EXPECT_EQ(detect_alphabet({{"a", std::string(1, c)}}), dna ? Alphabet::DNA : Alphabet::Protein)
        << "byte " << b;
  }
}

// Gamma must be finite and above zero, while even the smallest subnormal passes; p_invar must lie
// in [0, 1), with -0.0 counting as zero. When both are bad, the gamma error is reported.
TEST(CheckRateParams, AcceptsAndRejects) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* name;
    std::optional<double> gamma, p_invar;
    std::string want;  // variant name, or "ok"
  } cases[] = {
      {"none", {}, {}, "ok"},
      {"gamma 0", 0.0, {}, "InvalidGammaShape"},
      {"gamma -0", -0.0, {}, "InvalidGammaShape"},
      {"gamma negative", -1.0, {}, "InvalidGammaShape"},
      {"gamma nan", nan, {}, "InvalidGammaShape"},
      {"gamma inf", inf, {}, "InvalidGammaShape"},
      {"gamma -inf", -inf, {}, "InvalidGammaShape"},
      {"gamma subnormal", tiny, {}, "ok"},
      {"p_invar -0", {}, -0.0, "ok"},
      {"p_invar below 1", {}, 0.999, "ok"},
      {"p_invar 1", {}, 1.0, "InvalidPInvar"},
      {"p_invar nan", {}, nan, "InvalidPInvar"},
      {"p_invar inf", {}, inf, "InvalidPInvar"},
      {"p_invar negative", {}, -1e-7, "InvalidPInvar"},
      {"both invalid", 0.0, 1.0, "InvalidGammaShape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = check_rate_params(c.gamma, c.p_invar);
    EXPECT_EQ(params ? std::string("ok") : std::string(params.error().variant_name()), c.want);
  }
  // Accepted values come back unchanged, down to the sign bit of -0.0.
  auto with_zero = check_rate_params(tiny, -0.0);
  ASSERT_TRUE(with_zero);
  EXPECT_EQ(with_zero->gamma_shape, tiny);
  EXPECT_TRUE(std::signbit(with_zero->p_invar));
  // With no inputs, gamma stays empty and p_invar becomes +0.0, whose bit pattern is all zero.
  auto absent = check_rate_params({}, {});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->gamma_shape);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(absent->p_invar), 0u);
  auto rejected = check_rate_params(-0.0, {});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(std::signbit(std::get<error::InvalidGammaShape>(rejected.error().payload()).value));
}

// Entries keep their input order; lowercase letters map like uppercase, 'u' and 'T' both give 3,
// and '-' gives 5.
TEST(BuildMsa, MovesEntriesInOrder) {
  auto msa = build_msa<DNA>({{"x", "AC-T"}, {"y", "acgu"}});
  ASSERT_TRUE(msa);
  EXPECT_EQ(msa->identifiers, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(msa->sequences[0], (std::vector<DnaSymbol>{0, 1, 5, 3}));
  EXPECT_EQ(msa->sequences[1], (std::vector<DnaSymbol>{0, 1, 2, 3}));

  auto bad = build_msa<Protein>({{"x", "AC"}, {"y", "A"}, {"z", "AC"}});
  ASSERT_FALSE(bad);
  // Here the error is a plain string, and the message has no identifier suffix.
  EXPECT_EQ(bad.error(), "All sequences must have the same length. Expected 2, got 1");
}

}  // namespace
}  // namespace kavo
