// The Newick writer: tree shapes, label escaping, branch-length digits, and writing and
// releasing trees far deeper than a worker's stack would allow by recursion.
#include "tree/tree.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kavo {
namespace {

// Builds a childless node whose label is a Name; only chain below passes distinct ids.
TreeNode leaf(std::string name, std::optional<double> length = std::nullopt, std::uint64_t id = 0) {
  return TreeNode(length, label::Name{std::move(name)}, id);
}

// Builds an internal node that owns its two children through one heap-allocated Children pair. The
// default Empty label writes nothing between the closing parenthesis and the colon.
TreeNode join(TreeNode first, TreeNode second, std::optional<double> length = std::nullopt,
              NodeLabel node_label = label::Empty{}, std::uint64_t id = 0) {
  return TreeNode(length, std::move(node_label), id,
                  std::make_unique<TreeNode::Children>(
                      TreeNode::Children{std::move(first), std::move(second)}));
}

struct TextCase {
  const char* name;
  TreeNode tree;
  std::string text;
};

// The root's own branch length is never written, for a lone leaf (0.5) as for an internal root
// (0.0). A child without a length gets no colon at all.
TEST(NewickWriter, WorkedExamples) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<TextCase> cases;
  cases.push_back({"lone leaf", leaf("A"), "A"});
  cases.push_back({"lone leaf quoted", leaf("my seq"), "'my seq'"});
  cases.push_back({"lone leaf with a length prints no length", leaf("A", 0.5), "A"});
  cases.push_back({"two leaves", join(leaf("A", 0.15), leaf("B", 0.15), 0.0), "(A:0.150,B:0.150)"});
  // The sign of negative zero survives formatting, so -0.0 is written as -0.000, not 0.000.
  cases.push_back(
      {"negative zero", join(leaf("A", -0.0), leaf("B", -0.0), 0.0), "(A:-0.000,B:-0.000)"});
  cases.push_back({"infinity and NaN", join(leaf("A", inf), leaf("B", nan), 0.0), "(A:inf,B:NaN)"});
  cases.push_back({"empty name", join(leaf("", 0.1), leaf("B", 0.2)), "(:0.100,B:0.200)"});
  cases.push_back(
      {"support label",
       join(join(leaf("A", 0.1), leaf("B", 0.2), 0.012, label::Support{75}), leaf("C", 0.3)),
       "((A:0.100,B:0.200)75:0.012,C:0.300)"});
  cases.push_back({"empty label", join(join(leaf("A", 0.1), leaf("B", 0.2), 0.012), leaf("C", 0.3)),
                   "((A:0.100,B:0.200):0.012,C:0.300)"});
  cases.push_back({"child without a length", join(leaf("A"), leaf("B", 1.0)), "(A,B:1.000)"});
  cases.push_back({"support zero and a named internal node",
                   join(join(leaf("A", 1.0), leaf("B", 1.0), 2.0, label::Support{0}),
                        join(leaf("C", 1.0), leaf("D", 1.0), 2.0, label::Name{"x y"}), 0.0,
                        label::Support{100}),
                   "((A:1.000,B:1.000)0:2.000,(C:1.000,D:1.000)'x y':2.000)100"});
  // A Support label on a leaf is written as its bare number, and the length 0.5 is dropped because
  // this leaf is the root.
  cases.push_back({"support on a leaf", TreeNode(0.5, label::Support{42}, 0), "42"});
  cases.push_back({"empty leaf", TreeNode(std::nullopt, label::Empty{}, 0), ""});
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree.to_newick_recursion(), c.text);
  }
}

TEST(NewickWriter, LabelEscaping) {
  struct Case {
    const char* name;
    std::string label;
    std::string escaped;
  };
  // Quoting is forced only by a blank, any White_Space character or one of '(),:;[]{}; the label
  // is then wrapped in single quotes with each inner quote doubled, so a lone quote gives four
  // quotes. NUL, DEL, non-ASCII letters, zero width space and BOM pass through bare.
  const Case cases[] = {
      {"inner quote doubled", "O'Brien", "'O''Brien'"},
      {"lone quote", "'", "''''"},
      {"underscore stays", "x_y", "x_y"},
      {"hyphen", "a-b", "a-b"},
      {"dot", "a.b", "a.b"},
      {"double quote", "a\"b", "a\"b"},
      {"tab kept inside quotes", "a\tb", "'a\tb'"},
      {"no-break space U+00A0", "a\u00A0b", "'a\u00A0b'"},
      {"zero width space U+200B", "a\u200Bb", "a\u200Bb"},
      {"empty name", "", ""},
      {"blank", "a b", "'a b'"},
      {"bracket", "a[1]", "'a[1]'"},
      {"brace", "{a}", "'{a}'"},
      {"paren", "f(x)", "'f(x)'"},
      {"comma", "a,b", "'a,b'"},
      {"colon", "a:b", "'a:b'"},
      {"semicolon", "a;b", "'a;b'"},
      {"quote after a forcing character", "a b'c", "'a b''c'"},
      {"non-ASCII letters", "Müller", "Müller"},
      {"BOM U+FEFF", "\uFEFFa", "\uFEFFa"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), std::string("a\0b\x7f", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_newick_label(c.label), c.escaped);
  }
}

// Every White_Space character forces quoting; its neighbours in the code space do not.
TEST(NewickWriter, WhiteSpaceSetIsExact) {
  // These are the White_Space code points below U+3100, which is where the scan below stops.
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  // Encodes a code point below 0x10000 as UTF-8: one byte below 0x80, two below 0x800, three
  // otherwise. For example, U+00A0 gives C2 A0.
  const auto utf8 = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  for (char32_t cp = 0; cp < 0x3100; ++cp) {
    // Surrogates are not scalar values and have no UTF-8 form, so they are left out.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    const bool is_white = std::find(white.begin(), white.end(), cp) != white.end();
    // cp 0 is excluded because strchr also matches the terminating NUL of its string, which would
    // wrongly count NUL as special.
    const bool is_special = cp < 0x80 && std::strchr("'(),:;[]{}", static_cast<int>(cp)) && cp != 0;
    // Framing the character as x…y keeps the label non-empty and puts the character in the middle,
    // so any change to the text can only come from quoting.
    std::string name = "x";
    name += utf8(cp);
    name += 'y';
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_EQ(escape_newick_label(name) != name, is_white || is_special);
  }
}

TEST(NewickWriter, BranchLengthDigits) {
  struct Case {
    double value;
    std::string text;
  };
  // Rounding is to three decimals on the exact binary value, and a true tie goes to the even
  // digit. NaN of either sign prints as NaN, while infinity keeps its sign.
  const Case cases[] = {
      {0.0625, "0.062"},  // exact tie, to even
      {0.1875, "0.188"},  // exact tie, to even
      {0.0005, "0.001"},  // nearest double lies above the tie
      {1e20, "100000000000000000000.000"},
      {-0.0004, "-0.000"},
      {-0.0, "-0.000"},
      {0.0, "0.000"},
      {2.5, "2.500"},
      {-1.0005, "-1.000"},  // nearest double lies below the tie
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(join(leaf("A", c.value), leaf("B")).to_newick_recursion(), "(A:" + c.text + ",B)");
  }
  // DBL_MAX has 309 integer digits, so the text is the six fixed characters of (A:,B), plus 309
  // digits, plus .000.
  const std::string max_text =
      join(leaf("A", std::numeric_limits<double>::max()), leaf("B")).to_newick_recursion();
  EXPECT_EQ(max_text.size(), std::string("(A:,B)").size() + 309 + 4);
}

// The digits are those of the C library's "%.3f" for any finite double, and do not follow
// a process locale whose decimal point is a comma.
TEST(NewickWriter, BranchLengthsMatchPrintf) {
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int> exponent(-12, 30);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  for (int i = 0; i < 20000; ++i) {
    // Magnitudes range from about 2^-12 up to 10·2^30, so this snprintf output fits the 400-byte
    // buffer.
    double value = std::ldexp(mantissa(rng), exponent(rng));
    if (i % 4 == 0) value = std::round(value * 8000.0) / 8000.0;  // many exact ties
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.3f", value);
    ASSERT_EQ(join(leaf("", value), leaf("")).to_newick_recursion(),
              "(:" + std::string(expected) + ",)")
        << value;
  }
  // The locale name is copied first because the string setlocale returns may be overwritten by the
  // next setlocale call.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  // The check runs only where de_DE.UTF-8 exists; otherwise setlocale returns null and the locale
  // is left untouched.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ(join(leaf("A", 0.15), leaf("B", 0.15)).to_newick_recursion(), "(A:0.150,B:0.150)");
    std::setlocale(LC_NUMERIC, saved.c_str());
  }
}

// The source lives inside tree's own children, so assignment must take its contents before the old
// children are released. The child's branch length 3.0 moves along with it.
TEST(TreeNode, MoveAssignmentFromOwnSubtree) {
  TreeNode tree = join(join(leaf("A", 1.0), leaf("B", 2.0), 3.0), leaf("C", 4.0));
  tree = std::move(tree.children->first);
  EXPECT_EQ(tree.to_newick_recursion(), "(A:1.000,B:2.000)");
  EXPECT_EQ(tree.branch_length, 3.0);
  tree = std::move(tree.children->second);
  EXPECT_TRUE(tree.is_leaf());
  EXPECT_EQ(tree.to_newick_recursion(), "B");
}

// A chain deep beyond any stack: each internal node has a leaf as one child and the rest
// of the chain as the other, alternating sides so both descents are exercised.
TreeNode chain(std::size_t n_leaves) {
  TreeNode tree = leaf("L0", 0.5, 0);
  for (std::size_t i = 1; i < n_leaves; ++i) {
    std::string name =
        "L";  // appended: "L" + to_string(i) trips a false -Wrestrict of GCC 12 at -O3
    name += std::to_string(i);
    TreeNode next = leaf(std::move(name), 0.25, i);
    // The chain built so far gets length 1.0 before it is joined, so inner subtrees print :1.000
    // while new leaves print :0.250. Internal ids start at n_leaves + i, above every leaf id.
    tree.branch_length = 1.0;
    // Odd i puts the new leaf first and even i puts it last. For three leaves, i = 1 gives (L1,L0)
    // and i = 2 gives ((L1,L0),L2), the fragment checked below.
    tree = i % 2 == 0 ? join(std::move(tree), std::move(next), 0.0, label::Empty{}, n_leaves + i)
                      : join(std::move(next), std::move(tree), 0.0, label::Empty{}, n_leaves + i);
  }
  return tree;
}

// Building, writing and destroying all 99999 nodes happen inside this block on the small-stack
// thread, so release must not recurse once per level either.
void* write_and_release_chain(void* out) {
  auto* text = static_cast<std::string*>(out);
  {
    TreeNode tree = chain(50000);
    *text = tree.to_newick_recursion();
  }
  return nullptr;
}

TEST(TreeNode, ChainOf50000LeavesOnA2MiBStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 2u << 20 is 2 MiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2u << 20), 0);
  std::string text;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &write_and_release_chain, &text), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  // The same chain written on the main thread must give identical text.
  ASSERT_EQ(text, chain(50000).to_newick_recursion());
  // The last index, 49999, is odd, so L49999 is the first child of the root and the text begins
  // (L49.
  EXPECT_EQ(text.substr(0, 4), "(L49");
  // There is one pair of parentheses per internal node: 49999 of them for 50000 leaves.
  EXPECT_EQ(std::count(text.begin(), text.end(), '('), 49999);
  EXPECT_EQ(std::count(text.begin(), text.end(), ')'), 49999);
  EXPECT_NE(text.find("((L1:0.250,L0:1.000):1.000,L2:0.250)"), std::string::npos);
}

}  // namespace
}  // namespace kavo
