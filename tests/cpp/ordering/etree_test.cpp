/*
 * Checks the elimination tree and the quantities derived from it against answers worked out
 * another way: the Cholesky structure, the tree of an explicitly permuted pattern, and walks from
 * each node to its ancestors. Patterns come from seeds, so a failing case can be repeated. Trees
 * and buffers are passed in with leftover contents, so code that relied on old sizes or values
 * would give a wrong answer here. Malformed parents, permutations and rows must raise Stop.
 */
#include "ordering/etree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/require.hpp"
#include "ordering/postorder.hpp"
#include "sparse/pattern_permutation.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo {
namespace {

using test::cholesky_structure;
using test::pattern_from_edges;
using test::random_pattern;
using Vec = std::vector<std::uint64_t>;
// Marks a root in the parent lists below and ends the upward walks.
constexpr std::uint64_t X = kNoParent;

TEST(EliminationTree, ParentsMatchTheCholeskyStructureOnRandomPatterns) {
  // One tree is rebuilt in place for every pattern: its arrays come from patterns of other sizes.
  EliminationTree reused{Vec(7, 3), 7};
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const SymmetricPattern p = random_pattern(seed);
    const EliminationTree tree = elimination_tree(p);
    ASSERT_EQ(tree.n, p.n);
    // The parent of column j is the smallest row below the diagonal in column j of the Cholesky
    // factor, so the factor's structure determines the whole tree.
    ASSERT_EQ(tree.parent, test::oracle_parents(cholesky_structure(p))) << "seed " << seed;
    elimination_tree_into(p, reused);
    ASSERT_EQ(reused.n, p.n);
    ASSERT_EQ(reused.parent, tree.parent) << "seed " << seed;
  }
}

TEST(EliminationTree, PermutedTreeEqualsTheTreeOfThePermutedPattern) {
  // Reversed, rotated and shuffled node orders; the tree arrays are reused across sizes.
  EliminationTree reused{Vec(5, 1), 5};
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const SymmetricPattern p = random_pattern(seed);
    Vec perm(p.n);
    // The residue of the seed picks the order. With seed 7 and five nodes the rotation gives 2, 3,
    // 4, 0, 1. An empty pattern never enters the loop, so the modulo by p.n cannot divide by zero.
    for (std::uint64_t k = 0; k < p.n; ++k) {
      switch (seed % 3) {
        case 0: perm[k] = p.n - 1 - k; break;
        case 1: perm[k] = (k + seed) % p.n; break;
        default: perm[k] = k;
      }
    }
    if (seed % 3 == 2) {
      std::uint64_t s = seed;
      // Swaps from the last position down, drawing a partner among the first k entries. The shift
      // takes high bits of s, because the low bits of such a generator modulo a power of two
      // repeat after short periods.
      for (std::uint64_t k = p.n; k > 1; --k) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        std::swap(perm[k - 1], perm[(s >> 33) % k]);
      }
    }
    elimination_tree_permuted_into(p, perm, reused);
    ASSERT_EQ(reused.n, p.n);
    ASSERT_EQ(reused.parent, elimination_tree(permute_pattern(p, perm)).parent) << "seed " << seed;
    // The same tree from the columns renamed once into the new numbering.
    TreeWorkspace workspace;
    const RenamedColumns renamed = rename_columns(p, perm);
    EliminationTree from_renamed;
    elimination_tree_into(renamed, from_renamed, workspace);
    ASSERT_EQ(from_renamed.n, p.n);
    ASSERT_EQ(from_renamed.parent, reused.parent) << "seed " << seed;
    // Renamed into memory an ordering left behind, its narrowed pattern or (taken first) its
    // workspace's storage: the same columns, in that memory.
    const std::uint64_t words = p.n + 1 + p.row_idx.size();
    for (const bool in_workspace : {false, true}) {
      ReusableOrderingBuffers spare;
      spare.pattern = std::make_unique<std::int32_t[]>(words);
      spare.pattern_size = words;
      spare.perm.resize(p.n);
      // Capacity is enough here, the size stays zero. The division is rounded up by the extra one:
      // 7 words reserve at least 4 elements.
      if (in_workspace) spare.workspace.storage.reserve(words / 2 + 1);
      // The address has to be read before spare is moved from. The narrowed pattern is present in
      // both rounds, so the second round also shows that the workspace wins when both could serve.
      const void* const memory = in_workspace
                                     ? static_cast<const void*>(spare.workspace.storage.data())
                                     : static_cast<const void*>(spare.pattern.get());
      const RenamedColumns in_spare = rename_columns(p, perm, std::move(spare));
      ASSERT_EQ(static_cast<const void*>(in_spare.columns), memory);
      // The words counted are the p.n + 1 column pointers plus the row entries, so a single
      // comparison starting at ptr() runs through the pointers and on into the rows.
      ASSERT_TRUE(std::equal(renamed.ptr(), renamed.ptr() + words, in_spare.ptr()));
      ASSERT_TRUE(std::equal(renamed.position(), renamed.position() + p.n, in_spare.position()));
    }
    // The renamed columns give the pattern in their own order and in any other, with the work
    // arrays in lent memory (whatever it holds) of exactly the size they take, or too short for
    // them, or none.
    Vec other(perm.rbegin(), perm.rend());
    // Were perm 3, 2, 1, 0 with seed 3, its reverse 0, 1, 2, 3 would rotate to 3, 0, 1, 2. The
    // test for zero keeps the modulo defined for an empty pattern.
    std::rotate(other.begin(),
                other.begin() + static_cast<std::ptrdiff_t>(p.n == 0 ? 0 : seed % p.n),
                other.end());
    for (const Vec& order : {perm, other}) {
      const SymmetricPattern expected = permute_pattern(p, order);
      for (const std::uint64_t words : {2 * p.n, p.n, std::uint64_t{0}}) {
        // All bits set is no valid index, so reading an entry before writing it would not pass for
        // a plausible value.
        std::vector<std::uint64_t> lent(words, ~std::uint64_t{0});
        SymmetricPattern permuted;
        permute_pattern_into(renamed.compact(), order, permuted,
                             {.scratch = std::as_writable_bytes(std::span(lent))});
        ASSERT_EQ(permuted.n, p.n);
        ASSERT_EQ(permuted.col_ptr, expected.col_ptr) << "seed " << seed << " " << words;
        ASSERT_EQ(permuted.row_idx, expected.row_idx) << "seed " << seed << " " << words;
      }
    }
  }
  // Renaming checks the permutation and the rows it reads.
  const SymmetricPattern path = pattern_from_edges(3, {{0, 1}, {1, 2}});
  // Node 3 is out of range for three nodes; in the next order node 1 appears twice and node 2 is
  // missing.
  EXPECT_THROW(rename_columns(path, Vec{0, 3, 1}), Stop);
  EXPECT_THROW(rename_columns(path, Vec{0, 1, 1}), Stop);
  const RenamedColumns renamed = rename_columns(path, Vec{2, 0, 1});
  SymmetricPattern permuted;
  EXPECT_THROW(permute_pattern_into(renamed.compact(), Vec{0, 1, 1}, permuted), Stop);
  // Each entry is valid and distinct here; the order is refused for its length, two entries for
  // three nodes.
  EXPECT_THROW(permute_pattern_into(renamed.compact(), Vec{0, 1}, permuted), Stop);
  SymmetricPattern wild = path;
  // The permutation passed next is valid, so the row index 9 is what has to be caught.
  wild.row_idx[0] = 9;
  EXPECT_THROW(rename_columns(wild, Vec{0, 1, 2}), Stop);
}

TEST(EliminationTree, SmallShapes) {
  struct Case {
    const char* name;
    std::uint64_t n;
    test::Edges edges;
    Vec parent;
  };
  // In the last case eliminating node 0 joins its neighbours 2 and 3, so 3 becomes the parent of 2
  // although the pattern has no edge between them.
  const Case cases[] = {
      {"empty", 0, {}, {}},
      {"diagonal", 3, {}, {X, X, X}},
      {"tridiagonal", 4, {{0, 1}, {1, 2}, {2, 3}}, {1, 2, 3, X}},
      {"star on the last node", 4, {{0, 3}, {1, 3}, {2, 3}}, {3, 3, 3, X}},
      {"two components", 5, {{0, 2}, {1, 4}, {3, 4}}, {2, 4, X, 4, X}},
      {"fill links a branch", 4, {{0, 2}, {0, 3}, {1, 2}}, {2, 2, 3, X}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elimination_tree(pattern_from_edges(c.n, c.edges)).parent, c.parent) << c.name;
  }
}

TEST(EliminationTree, SubtreeSizesChildrenAndFirstDescendants) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const EliminationTree tree = elimination_tree(random_pattern(seed));
    const std::uint64_t n = tree.n;
    const Vec size = subtree_sizes(tree);
    const EtreeChildren children = etree_children(tree);
    const Vec post = etree_postorder(tree);
    const Vec first = first_descendants(tree, post);
    Vec pos(n);
    // Inverts the postorder, because first descendants are given as postorder positions, not as
    // node numbers.
    for (std::uint64_t k = 0; k < n; ++k) pos[post[k]] = k;
    // Brute force: walk up from every node to every ancestor.
    Vec want_size(n, 0);
    // Starting from a node's own position covers leaves, which have no other descendant.
    Vec want_first(pos);
    std::vector<Vec> want_children(n);
    // Nodes are visited in ascending order, so the expected child lists are ascending and
    // etree_children must return them that way.
    for (std::uint64_t v = 0; v < n; ++v) {
      if (tree.has_parent(v)) want_children[tree.parent[v]].push_back(v);
      // The walk begins at v itself, so a node counts towards its own subtree size.
      for (std::uint64_t a = v; a != X; a = tree.parent[a]) {
        ++want_size[a];
        want_first[a] = std::min(want_first[a], pos[v]);
      }
    }
    ASSERT_EQ(size, want_size) << "seed " << seed;
    ASSERT_EQ(first, want_first) << "seed " << seed;
    ASSERT_EQ(children.ptr.size(), n + 1);
    for (std::uint64_t v = 0; v < n; ++v) {
      const auto got = children.of(v);
      ASSERT_EQ(Vec(got.begin(), got.end()), want_children[v]) << "seed " << seed;
    }
  }
}

TEST(EliminationTree, FirstDescendantOfLeafIsItselfAndOfRootItsTreesFirst) {
  // Two trees: 0,1 -> 2 and 3 -> 4.
  const EliminationTree tree{{2, 2, X, 4, X}, 5};
  const Vec post = etree_postorder(tree);
  EXPECT_EQ(post, (Vec{0, 1, 2, 3, 4}));
  // Root 2 reaches back to position 0. Root 4 stops at position 3, where its child 3 stands, and
  // does not run into the first tree.
  EXPECT_EQ(first_descendants(tree, post), (Vec{0, 1, 0, 3, 3}));
}

TEST(EliminationTree, MalformedParentsStopInsteadOfWritingOutOfRange) {
  // Parent 5 lies outside a tree of two nodes. In the cycle both parents are in range, but there
  // is no root, so a range check alone would not detect it.
  const EliminationTree beyond{{5, X}, 2};
  const EliminationTree cycle{{1, 0}, 2};
  EXPECT_THROW(subtree_sizes(beyond), base::Stop);
  EXPECT_THROW(etree_children(beyond), base::Stop);
  EXPECT_THROW(etree_postorder(beyond), base::Stop);
  EXPECT_THROW(subtree_sizes(cycle), base::Stop);
  EXPECT_THROW(etree_postorder(cycle), base::Stop);
  EXPECT_THROW(postorder_by_key(cycle), base::Stop);
  // The order given is a valid permutation, leaving the parent as the reason to stop.
  EXPECT_THROW(first_descendants(beyond, Vec{0, 1}), base::Stop);
}

// A path is the deepest tree n nodes can form, so a traversal that recursed once per level would
// need a million stack frames.
TEST(EliminationTree, PathOfAMillionNodes) {
  const std::uint64_t n = 1'000'000;
  const SymmetricPattern p = test::tridiagonal_pattern(n);
  const EliminationTree tree = elimination_tree(p);
  // ASSERT leaves the test at the first wrong parent; EXPECT could report up to a million of them.
  for (std::uint64_t j = 0; j + 1 < n; ++j) ASSERT_EQ(tree.parent[j], j + 1);
  EXPECT_EQ(tree.parent[n - 1], X);
  EXPECT_EQ(subtree_sizes(tree)[n - 1], n);
  EXPECT_EQ(first_descendants(tree, etree_postorder(tree))[n - 1], 0u);
}

}  // namespace
}  // namespace kelvo
