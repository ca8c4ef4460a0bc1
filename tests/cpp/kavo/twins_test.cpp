// Twin rows of the packed triangle, directly: small matrices and the expected twin of
// every slot after find_twins, after joins take rows out of their chains, and after a
// compaction moves them; and rows that agree everywhere the cheap checks look but are
// not twins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavo/packed_triangle.hpp"
#include "stop.hpp"

namespace kavo::nj {
namespace {

constexpr int kNone = -1;

// The twin of every slot, kNone for none.
std::vector<int> twins_of(const PackedTriangle& tri) {
  std::vector<int> twins;
  for (std::size_t s = 0; s < tri.stored(); ++s) {
    const std::size_t t = tri.twin(s);
    twins.push_back(t == PackedTriangle::kNoTwin ? kNone : static_cast<int>(t));
  }
  return twins;
}

std::size_t twinned(const std::vector<int>& twins) {
  return static_cast<std::size_t>(
      std::count_if(twins.begin(), twins.end(), [](int t) { return t != kNone; }));
}

PackedTriangle triangle(const std::vector<double>& full, std::size_t n) {
  CondensedMatrix condensed;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) condensed.push_back(full[i * n + j]);
  }
  PackedTriangle tri(std::move(condensed), n, n);
  WorkPoll poll{StopToken{}};
  tri.initial_sums(poll);
  tri.find_twins(poll);
  return tri;
}

// Rows labelled by their haplotype: equal letters are copies (distance 0), and letters
// x < y lie 1 + x + 2 y apart, so different haplotypes differ in every column.
std::vector<double> copies(const std::string& labels) {
  const std::size_t n = labels.size();
  std::vector<double> full(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const int x = std::min(labels[i], labels[j]) - 'A';
      const int y = std::max(labels[i], labels[j]) - 'A';
      full[i * n + j] = x == y ? 0.0 : 1.0 + x + 2.0 * y;
    }
  }
  return full;
}

struct Step {
  enum Kind { Join, Compact } kind;
  std::size_t r = 0;  // Join: the slot of the new node
  std::size_t c = 0;  // Join: the slot retired
  std::vector<int> twins;
};

TEST(Twins, EverySlotAfterFindingJoinsAndCompaction) {
  struct Case {
    const char* name;
    std::string labels;
    std::vector<int> found;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no copies", "ABCD", {kNone, kNone, kNone, kNone}, {}},
      {"two pairs", "ABAB", {kNone, kNone, 0, 1}, {}},
      {"one chain: rows joined leave it, the others stay twins",
       "AAAAB",
       {kNone, 0, 1, 2, kNone},
       {{Step::Join, 2, 1, {kNone, kNone, kNone, 0, kNone}},
        {Step::Compact, 0, 0, {kNone, kNone, 0, kNone}}}},
      {"the new node leaves its chain, the retired row too",
       "AABABA",
       {kNone, 0, kNone, 1, 2, 3},
       {{Step::Join, 3, 2, {kNone, 0, kNone, kNone, kNone, 1}},
        {Step::Compact, 0, 0, {kNone, 0, kNone, kNone, 1}},
        {Step::Join, 4, 0, {kNone, kNone, kNone, kNone, kNone}}}},
      {"chains of three haplotypes, moved by the compaction",
       "ABCABCCBA",
       {kNone, kNone, kNone, 0, 1, 2, 5, 4, 3},
       {{Step::Join, 5, 0, {kNone, kNone, kNone, kNone, 1, kNone, 2, 4, 3}},
        {Step::Join, 7, 4, {kNone, kNone, kNone, kNone, kNone, kNone, 2, kNone, 3}},
        {Step::Compact, 0, 0, {kNone, kNone, kNone, kNone, 1, kNone, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.labels.size();
    PackedTriangle tri = triangle(copies(c.labels), n);
    EXPECT_EQ(twins_of(tri), c.found);
    EXPECT_EQ(tri.twinned(), twinned(c.found));
    for (const Step& step : c.steps) {
      if (step.kind == Step::Join) {
        // What a join does to the chains: the new node's row is renewed, the other
        // retired (the distances, which a join of two rows changes alike for twins,
        // do not matter to the chains).
        tri.renew_row(step.r);
        tri.retire(step.c);
      } else {
        WorkPoll poll{StopToken{}};
        tri.compact(
            false, poll, [] {}, [](std::size_t) {});
      }
      EXPECT_EQ(twins_of(tri), step.twins);
      EXPECT_EQ(tri.twinned(), twinned(step.twins));
    }
  }
}

// Rows a and b that a cheap check would take for twins: d_ab = 0, equal sums and equal
// distances in the first 32 columns (the digest's), but one difference further on. The
// distances are multiples of 1/8, so every sum is exact and the sums tie.
TEST(Twins, RowsEqualWhereTheCheapChecksLookAreNotTwins) {
  const std::size_t n = 40;
  const std::size_t a = 5;
  struct Case {
    const char* name;
    std::size_t b;
    std::size_t x;  // the columns where rows a and b differ
    std::size_t y;
    bool one_ulp;  // b differs from a by one ulp in column x alone
  };
  const Case cases[] = {
      {"two columns swapped, between a and b", 38, 33, 35, false},
      {"two columns swapped, one between a and b, one beyond b", 36, 34, 38, false},
      {"two columns swapped, beyond b", 34, 36, 39, false},
      {"the last column one ulp apart, which the sums' rounding hides", 36, 39, 39, true},
      {"a column between a and b one ulp apart", 38, 33, 33, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> full(n * n, 0.0);
    const auto set = [&](std::size_t i, std::size_t j, double d) {
      full[i * n + j] = full[j * n + i] = d;
    };
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j)
        set(i, j, static_cast<double>((i * 7 + j * 3) % 13 + 1) / 8);
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (k != a && k != c.b) set(c.b, k, full[a * n + k]);
    }
    set(a, c.b, 0.0);
    if (c.one_ulp) {
      // 1/4 beside sums near 20, whose last bit is 2^-48: an ulp of 2^-54 leaves no trace.
      set(a, c.x, 0.25);
      set(c.b, c.x, std::nextafter(0.25, 1.0));
    } else {
      set(a, c.x, 0.5);
      set(a, c.y, 1.5);
      set(c.b, c.x, 1.5);
      set(c.b, c.y, 0.5);
    }
    PackedTriangle tri = triangle(full, n);
    ASSERT_EQ(tri.sum(a), tri.sum(c.b));  // the trap is set: only the full row comparison tells
    EXPECT_EQ(tri.twin(c.b), PackedTriangle::kNoTwin);
    // The same rows with the difference taken back are twins.
    set(c.b, c.x, full[a * n + c.x]);
    set(c.b, c.y, full[a * n + c.y]);
    EXPECT_EQ(triangle(full, n).twin(c.b), a);
  }
}

}  // namespace
}  // namespace kavo::nj
