/*
 * Checks the text that the error and formatting helpers produce. Each KavoError alternative is
 * matched to its variant name and to its message, both as a returned string and as text appended
 * to an existing buffer. format_shortest is checked against a table of plain decimal renderings,
 * and extreme values are read back through std::from_chars to the same bits. os_error_text,
 * display_name and event_name are held to fixed wordings. The tests share no state.
 */
#include "errors.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "events.hpp"

namespace kavo {
namespace {

// One row of the message table: a label for the trace, the error under test, and the variant name
// and full message it must give.
struct MessageCase {
  const char* name;
  KavoError error;
  std::string_view variant;
  std::string message;
};

TEST(KavoError, MessagesAndVariantNames) {
  // NaN of either sign must print as a bare "NaN", while zero keeps its sign as "-0", so both
  // signs of each are listed.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const MessageCase cases[] = {
      {"empty msa", error::EmptyMsa{}, "EmptyMsa", "Input MSA is empty"},
      {"empty sequence", error::EmptySequence{}, "EmptySequence", "Sequences must not be empty"},
      {"length", error::SequenceLengthMismatch{"b", 4, 3}, "SequenceLengthMismatch",
       "All sequences must have the same length. Expected 4, got 3 for 'b'"},
      {"duplicate with quote", error::DuplicateIdentifier{"O'Brien"}, "DuplicateIdentifier",
       "Duplicate sequence identifier: 'O'Brien'"},
      {"jc protein", error::IncompatibleModel{SubstitutionModel::JukesCantor, Alphabet::Protein},
       "IncompatibleModel", "Substitution model JukesCantor is incompatible with Protein alphabet"},
      {"poisson dna", error::IncompatibleModel{SubstitutionModel::Poisson, Alphabet::DNA},
       "IncompatibleModel", "Substitution model Poisson is incompatible with DNA alphabet"},
      {"gamma 0", error::InvalidGammaShape{0.0}, "InvalidGammaShape",
       "Gamma shape parameter must be a finite positive number, got 0"},
      {"gamma -0", error::InvalidGammaShape{-0.0}, "InvalidGammaShape",
       "Gamma shape parameter must be a finite positive number, got -0"},
      {"gamma nan", error::InvalidGammaShape{nan}, "InvalidGammaShape",
       "Gamma shape parameter must be a finite positive number, got NaN"},
      {"gamma -nan", error::InvalidGammaShape{-nan}, "InvalidGammaShape",
       "Gamma shape parameter must be a finite positive number, got NaN"},
      {"gamma inf", error::InvalidGammaShape{inf}, "InvalidGammaShape",
       "Gamma shape parameter must be a finite positive number, got inf"},
      {"pinvar 1", error::InvalidPInvar{1.0}, "InvalidPInvar",
       "Proportion of invariant sites must be a finite number in [0, 1), got 1"},
      {"pinvar 1.5", error::InvalidPInvar{1.5}, "InvalidPInvar",
       "Proportion of invariant sites must be a finite number in [0, 1), got 1.5"},
      {"pinvar -1e-7", error::InvalidPInvar{-1e-7}, "InvalidPInvar",
       "Proportion of invariant sites must be a finite number in [0, 1), got -0.0000001"},
      {"algorithm", error::AlgorithmFailure{"No pair found"}, "AlgorithmFailure",
       "Kavo algorithm failure: No pair found"},
      {"rng", error::RngError{"x"}, "RngError", "RNG error: x"},
      {"parse", error::ParseError{"y"}, "ParseError", "FASTA parse error: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.variant_name(), c.variant);
    EXPECT_EQ(c.error.message(), c.message);
    // The overload that takes a string appends to it rather than replacing it, so the prefix must
    // stay in front of the message.
    std::string sink = "prefix:";
    c.error.message(sink);
    EXPECT_EQ(sink, "prefix:" + c.message);
  }
}

TEST(KavoError, IdentifierBytesInsertedUnchanged) {
  // The explicit length of 5 keeps the embedded NUL and the bytes after it, where a C-string
  // constructor would stop at the NUL. The message must carry all five bytes between the quotes,
  // unescaped.
  std::string odd("a\0b\xff\xfe", 5);
  EXPECT_EQ(KavoError(error::DuplicateIdentifier{odd}).message(),
            "Duplicate sequence identifier: '" + odd + "'");
}

// The expected texts use the shortest digits that read back to the same double, always written out
// positionally and never with an exponent. So 1e21 is a 1 and 21 zeros, and 5e-324 has 323 zeros
// after the point. 2^64 prints as 18446744073709552000, because 17 significant digits identify it
// and the remaining places are filled with zeros.
TEST(FormatShortest, Table) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {2.5, "2.5"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1" + std::string(21, '0')},
      {1e-7, "0.0000001"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1e22, "1" + std::string(22, '0')},
      {-1e22, "-1" + std::string(22, '0')},
      {1e23, "1" + std::string(23, '0')},
      {-1e23, "-1" + std::string(23, '0')},
      {3e25, "3" + std::string(25, '0')},
      {-3e25, "-3" + std::string(25, '0')},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {-9007199254740992.0, "-9007199254740992"},
      {9007199254740994.0, "9007199254740994"},  // 2^53 + 2
      {-9007199254740994.0, "-9007199254740994"},
      {18446744073709551616.0, "18446744073709552000"},  // 2^64
      {-18446744073709551616.0, "-18446744073709552000"},
      {1e300, "1" + std::string(300, '0')},
      {-1e300, "-1" + std::string(300, '0')},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {-std::numeric_limits<double>::max(), "-17976931348623157" + std::string(292, '0')},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
  };
  // The expected text labels the failing row in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_shortest(c.value), c.text);
  }
}

TEST(FormatShortest, ExtremesReadBackToTheSameBits) {
  for (double v : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                   -std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                   0.1 + 0.2, 1.0 / 3.0}) {
    const std::string text = format_shortest(v);
    // No exponent letter may appear, even at the extremes of the range.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0.0;
    // from_chars must consume the whole text, and the result must match bit for bit. That catches
    // a lost sign or a subnormal such as denorm_min read back as zero.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc{}) << text;
    EXPECT_EQ(ptr, text.data() + text.size());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
  }
  // DBL_MAX prints as 17 significant digits plus 292 zeros, which is 309 characters.
  EXPECT_EQ(format_shortest(std::numeric_limits<double>::max()).size(), 309u);
}

// The one wording of an OS error number, whichever part of the library reports it: the
// pool adds the number, the seed's "RNG error: " text does not.
TEST(OsErrorText, SystemMessageOrTheNumber) {
  // Known error numbers map to their system wording.
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable");
  EXPECT_EQ(os_error_text(ENOMEM), "Cannot allocate memory");
  EXPECT_EQ(os_error_text(EFAULT), "Bad address");
  // A number with no system message, whether large or negative, falls back to "OS Error: "
  // followed by the number.
  EXPECT_EQ(os_error_text(100000), "OS Error: 100000");
  EXPECT_EQ(os_error_text(-1), "OS Error: -1");
}

TEST(DisplayNames, EnumerationsAndEvents) {
  EXPECT_EQ(display_name(Alphabet::DNA), "DNA");
  EXPECT_EQ(display_name(Alphabet::Protein), "Protein");
  const std::string_view models[] = {"PDiff",  "JukesCantor", "Kimura2P",     "TajimaNei",
                                     "Tamura", "Poisson",     "KimuraProtein"};
  // The casts of 0 through 6 must yield the names in the order of the models array, so the enum's
  // underlying values must follow that order.
  for (std::uint8_t m = 0; m < 7; ++m)
    EXPECT_EQ(display_name(static_cast<SubstitutionModel>(m)), models[m]);
  EXPECT_EQ(display_name(LogLevel::Info), "Info");
  EXPECT_EQ(display_name(LogLevel::Warning), "Warning");
  // event_name reports which alternative of KavoEvent is held, whatever its payload.
  EXPECT_EQ(event_name(KavoEvent{event::MsaValidated{1, 2}}), "MsaValidated");
  EXPECT_EQ(event_name(KavoEvent{event::BootstrapProgress{1, 2}}), "BootstrapProgress");
  EXPECT_EQ(event_name(KavoEvent{event::Log{LogLevel::Warning, "x"}}), "Log");
}

}  // namespace
}  // namespace kavo
