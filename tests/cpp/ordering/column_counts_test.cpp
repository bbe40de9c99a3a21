#include "ordering/column_counts.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "base/require.hpp"
#include "ordering/postorder.hpp"
#include "sparse/pattern_permutation.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo {
namespace {

using test::pattern_from_edges;
using Vec = std::vector<std::uint64_t>;

Vec counts_of(const SymmetricPattern& p) { return col_counts(p, elimination_tree(p)); }

TEST(ColumnCounts, MatchTheCholeskyStructureOnRandomPatterns) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const SymmetricPattern p = test::random_pattern(seed);
    ASSERT_EQ(counts_of(p), test::oracle_counts(test::cholesky_structure(p))) << "seed " << seed;
  }
}

TEST(ColumnCounts, DenseRowsEarlyLateAndInTheMiddle) {
  // Columns far longer than a few entries, with their rows on one or both sides of the diagonal:
  // a dense row numbered last (all its rows above), first (all below) or in the middle, over a
  // sparse band, in the pattern's own numbering and in its tree's postorder.
  constexpr std::uint64_t n = 150;
  for (const std::uint64_t dense : {n - 1, std::uint64_t{0}, n / 2}) {
    test::Edges edges;
    for (std::uint64_t a = 0; a + 1 < n; ++a) {
      if (a % 3 != 0) edges.emplace_back(a, a + 1);
    }
    for (std::uint64_t a = 0; a < n; ++a) {
      if (a != dense && a % 4 != 1) edges.emplace_back(std::min(a, dense), std::max(a, dense));
    }
    const SymmetricPattern p = pattern_from_edges(n, edges);
    ASSERT_EQ(counts_of(p), test::oracle_counts(test::cholesky_structure(p))) << dense;
    const SymmetricPattern q = permute_pattern(p, postorder_by_key(elimination_tree(p)).post);
    ASSERT_EQ(counts_of(q), test::oracle_counts(test::cholesky_structure(q))) << dense;
  }
}

TEST(ColumnCounts, MatchTheCholeskyStructureInAPostorderedNumbering) {
  // The numbering the symbolic pipeline passes: the tree's own postorder. One count array is
  // refilled for every pattern, whatever order it had before.
  Vec reused(5, 9);
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const SymmetricPattern p = test::random_pattern(seed);
    const Postorder po = postorder_by_key(elimination_tree(p));
    const SymmetricPattern q = permute_pattern(p, po.post);
    const Vec want = test::oracle_counts(test::cholesky_structure(q));
    ASSERT_EQ(counts_of(q), want) << "seed " << seed;
    col_counts_into(q, elimination_tree(q), reused);
    ASSERT_EQ(reused, want) << "seed " << seed;
    // The same counts read from the unpermuted pattern through the permutation.
    TreeWorkspace workspace;
    col_counts_permuted_into(p, po.post, po.post_inv, elimination_tree(q), reused, workspace);
    ASSERT_EQ(reused, want) << "seed " << seed;
  }
}

TEST(ColumnCounts, ReadThroughAPermutationInAnyNumbering) {
  // Reversed, the tree is no longer numbered in a postorder.
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    const SymmetricPattern p = test::random_pattern(seed);
    Vec perm(p.n), perm_inv(p.n);
    for (std::uint64_t k = 0; k < p.n; ++k) perm[k] = p.n - 1 - k, perm_inv[p.n - 1 - k] = k;
    const SymmetricPattern q = permute_pattern(p, perm);
    Vec counts;
    TreeWorkspace workspace;
    col_counts_permuted_into(p, perm, perm_inv, elimination_tree(q), counts, workspace);
    ASSERT_EQ(counts, test::oracle_counts(test::cholesky_structure(q))) << "seed " << seed;
  }
}

TEST(ColumnCounts, ReadFromRenamedColumnsThroughTheirTreesPostorder) {
  // As the symbolic pipeline reads large patterns: the columns renamed by a first order, their
  // tree postordered, and the counts of the postordered numbering read in the postorder.
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const SymmetricPattern p = test::random_pattern(seed);
    Vec order(p.n);
    for (std::uint64_t k = 0; k < p.n; ++k) order[k] = (k * 7 + seed) % p.n;
    if (std::gcd(p.n, std::uint64_t{7}) != 1) std::iota(order.rbegin(), order.rend(), 0);
    TreeWorkspace workspace;
    const RenamedColumns renamed = rename_columns(p, order);
    EliminationTree tree;
    elimination_tree_into(renamed, tree, workspace);
    const Postorder po = postorder_by_key(tree);
    Vec perm(p.n);
    for (std::uint64_t k = 0; k < p.n; ++k) perm[k] = order[po.post[k]];
    const SymmetricPattern q = permute_pattern(p, perm);
    Vec counts;
    Vec delta(p.n);
    col_counts_postordered_into(renamed, tree.parent, po.post, delta, counts, workspace);
    ASSERT_EQ(counts, test::oracle_counts(test::cholesky_structure(q))) << "seed " << seed;
  }
  // An order that names a node beyond the tree is refused.
  const SymmetricPattern path = pattern_from_edges(3, {{0, 1}, {1, 2}});
  const RenamedColumns renamed = rename_columns(path, Vec{0, 1, 2});
  Vec delta(3), counts;
  TreeWorkspace workspace;
  EXPECT_THROW(col_counts_postordered_into(renamed, Vec{1, 2, kNoParent}, Vec{0, 3, 2}, delta,
                                           counts, workspace),
               Stop);
}

TEST(ColumnCounts, Shapes) {
  test::Edges full;
  for (std::uint64_t a = 0; a < 5; ++a) {
    for (std::uint64_t b = a + 1; b < 5; ++b) full.emplace_back(a, b);
  }
  struct Case {
    const char* name;
    std::uint64_t n;
    test::Edges edges;
    Vec counts;
  };
  const Case cases[] = {
      {"empty", 0, {}, {}},
      {"diagonal", 3, {}, {1, 1, 1}},
      {"full", 5, full, {5, 4, 3, 2, 1}},
      {"tridiagonal", 4, {{0, 1}, {1, 2}, {2, 3}}, {2, 2, 2, 1}},
      {"arrow", 4, {{0, 3}, {1, 3}, {2, 3}}, {2, 2, 2, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counts_of(pattern_from_edges(c.n, c.edges)), c.counts) << c.name;
  }
}

TEST(ColumnCounts, TridiagonalOfAMillionColumns) {
  const std::uint64_t n = 1'000'000;
  const SymmetricPattern p = test::tridiagonal_pattern(n);
  Vec want(n, 2);
  want[n - 1] = 1;
  EXPECT_EQ(counts_of(p), want);
}

}  // namespace
}  // namespace kelvo
