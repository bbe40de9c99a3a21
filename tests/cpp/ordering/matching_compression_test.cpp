/*
 * Checks how a matching is turned into pairs and singletons, and how a pattern is compressed so
 * that each pair becomes one node. The matching is compressed first; its result then drives both
 * compress_pattern and expand_perm, which takes an order of the compressed nodes back to the
 * variables. Hand-worked cases fix the exact pairing, while random ones check coverage and compare
 * the compressed graph with sets built edge by edge. Out-of-range input must raise Stop.
 */
#include "ordering/matching_compression.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/require.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Vec = std::vector<std::uint64_t>;
// Stands for a variable without a match; it is accepted, unlike other values beyond the range.
constexpr std::uint64_t X = kMatchNone;

TEST(LdltCompress, CasesOfTheMatching) {
  struct Case {
    const char* name;
    Vec matching;
    Pairs pairs;
    Vec singletons;
  };
  // Cycles are cut into consecutive pairs from their lowest variable, and an odd one leaves its
  // last variable single. In the four-cycle the walk takes 0 with 3, then 2 with 1, stored smaller
  // first as {1, 2}. With {X, 0}, variable 0 is already a singleton when 1 looks for it, so 1
  // stays single too.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"identity", {0, 1, 2, 3}, {}, {0, 1, 2, 3}},
      {"swap plus fixed point", {1, 0, 2}, {{0, 1}}, {2}},
      {"three-cycle", {1, 2, 0}, {{0, 1}}, {2}},
      {"four-cycle walked 0,3,2,1", {3, 0, 1, 2}, {{0, 3}, {1, 2}}, {}},
      {"chain ending unmatched", {1, X}, {{0, 1}}, {}},
      {"successor already visited", {X, 0}, {}, {0, 1}},
      {"five-cycle", {1, 2, 3, 4, 0}, {{0, 1}, {2, 3}}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PairCompression pc = ldlt_compress(c.matching);
    EXPECT_EQ(pc.pairs, c.pairs);
    EXPECT_EQ(pc.singletons, c.singletons);
    ASSERT_EQ(pc.node_of.size(), c.matching.size());
    // Pairs take the first node numbers and singletons follow: the swap plus fixed point gives
    // node_of 0, 0, 1.
    for (std::uint64_t k = 0; k < pc.pairs.size(); ++k) {
      EXPECT_EQ(pc.node_of[pc.pairs[k].first], k);
      EXPECT_EQ(pc.node_of[pc.pairs[k].second], k);
    }
    for (std::uint64_t k = 0; k < pc.singletons.size(); ++k) {
      EXPECT_EQ(pc.node_of[pc.singletons[k]], pc.pairs.size() + k);
    }
  }
}

TEST(LdltCompress, RandomMatchingsCoverEveryVariableOnce) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint64_t n = rng() % 40;
    Vec matching(n);
    for (std::uint64_t j = 0; j < n; ++j) matching[j] = j;
    std::shuffle(matching.begin(), matching.end(), rng);
    // Removing matches at random opens cycles into chains. The remaining rows stay distinct, so no
    // row is matched twice.
    for (auto& m : matching) {
      if (rng() % 8 == 0) m = X;
    }
    const PairCompression pc = ldlt_compress(matching);
    // This total could still balance with one variable taken twice and another missed, hence the
    // count per variable below.
    EXPECT_EQ(2 * pc.pairs.size() + pc.singletons.size(), n);
    std::vector<int> seen(n, 0);
    for (auto [a, b] : pc.pairs) {
      EXPECT_LT(a, b);
      ++seen[a];
      ++seen[b];
    }
    for (auto s : pc.singletons) ++seen[s];
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
  }
}

TEST(LdltCompress, MatchedRowOutOfRangeStops) {
  // Row 5 does not exist among two variables.
  const Vec matching = {5, 0};
  EXPECT_THROW(ldlt_compress(matching), base::Stop);
}

TEST(CompressPattern, PathOfTwoPairsIsOneEdge) {
  const SymmetricPattern path = test::pattern_from_edges(4, {{0, 1}, {1, 2}, {2, 3}});
  const PairCompression pc = ldlt_compress(Vec{1, 0, 3, 2});
  const SymmetricPattern c = compress_pattern(path, pc);
  EXPECT_EQ(c.n, 2u);
  // Edges 0-1 and 2-3 fall inside a pair and vanish; 1-2 becomes the edge between nodes 0 and 1,
  // stored in both columns.
  EXPECT_EQ(c.col_ptr, (Vec{0, 1, 2}));
  EXPECT_EQ(c.row_idx, (PatternRows{1, 0}));
  // Node 1 comes first, so its members 2 and 3 precede 0 and 1.
  EXPECT_EQ(expand_perm(Vec{1, 0}, pc), (Vec{2, 3, 0, 1}));
}

TEST(CompressPattern, IdentityMatchingDropsOnlyTheDiagonal) {
  const SymmetricPattern p = test::pattern_from_edges(5, {{0, 4}, {1, 2}, {3, 4}, {0, 2}});
  // Each variable becomes its own node under its old number, so rows can be compared without
  // translation.
  const SymmetricPattern c = compress_pattern(p, ldlt_compress(Vec{0, 1, 2, 3, 4}));
  ASSERT_EQ(c.n, p.n);
  for (std::uint64_t j = 0; j < p.n; ++j) {
    Vec expected;
    for (auto q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
      if (p.row_idx[q] != j) expected.push_back(p.row_idx[q]);
    }
    EXPECT_EQ(Vec(c.row_idx.begin() + c.col_ptr[j], c.row_idx.begin() + c.col_ptr[j + 1]),
              expected);
  }
}

TEST(CompressPattern, EmptyAndMisuse) {
  const SymmetricPattern empty =
      compress_pattern(SymmetricPattern{{0}, {}, 0}, ldlt_compress(Vec{}));
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(empty.col_ptr, Vec{0});
  EXPECT_TRUE(empty.row_idx.empty());
  const PairCompression pc = ldlt_compress(Vec{1, 0, 2});
  // One pair and one singleton make two nodes, so an order naming node 2 is invalid.
  EXPECT_THROW(expand_perm(Vec{0, 2}, pc), base::Stop);
  SymmetricPattern bad = test::pattern_from_edges(3, {});
  // Without edges the pattern still holds its diagonal entries, and one of them is overwritten
  // with a row beyond the three columns.
  bad.row_idx[1] = 7;
  EXPECT_THROW(compress_pattern(bad, pc), base::Stop);
}

// Brute force: node c touches node t when some member edge joins them.
TEST(CompressPattern, RandomGraphsMatchBruteForce) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 100; ++trial) {
    const std::uint64_t n = 1 + rng() % 30;
    Pairs edges;
    for (std::uint64_t a = 0; a < n; ++a) {
      for (std::uint64_t b = a + 1; b < n; ++b) {
        if (rng() % 5 == 0) edges.emplace_back(a, b);
      }
    }
    Vec matching(n);
    for (std::uint64_t j = 0; j < n; ++j) matching[j] = j;
    std::shuffle(matching.begin(), matching.end(), rng);
    const PairCompression pc = ldlt_compress(matching);
    const SymmetricPattern c = compress_pattern(test::pattern_from_edges(n, edges), pc);
    // Sets sort and remove duplicates, so the compressed rows must be ascending and unique. With
    // pairs {0, 1} and {2, 3}, edges 0-2 and 1-3 give a single neighbour.
    std::vector<std::set<std::uint64_t>> expected(pc.num_nodes());
    for (auto [a, b] : edges) {
      const auto ca = pc.node_of[a], cb = pc.node_of[b];
      // An edge between the two members of a pair would land on the diagonal, which the compressed
      // pattern leaves out.
      if (ca != cb) {
        expected[ca].insert(cb);
        expected[cb].insert(ca);
      }
    }
    ASSERT_EQ(c.n, pc.num_nodes());
    for (std::uint64_t k = 0; k < c.n; ++k) {
      EXPECT_EQ(Vec(c.row_idx.begin() + c.col_ptr[k], c.row_idx.begin() + c.col_ptr[k + 1]),
                Vec(expected[k].begin(), expected[k].end()));
    }
  }
}

}  // namespace
}  // namespace kelvo
