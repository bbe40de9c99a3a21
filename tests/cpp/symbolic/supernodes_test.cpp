#include "symbolic/supernodes.hpp"

#include <gtest/gtest.h>

#include "ordering/column_counts.hpp"
#include "ordering/postorder.hpp"
#include "sparse/pattern_permutation.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo {
namespace {

using Vec = std::vector<std::uint64_t>;
constexpr std::uint64_t X = kNoParent;

// A pattern renumbered the way the symbolic analysis sees it: by postorder_by_key of its tree.
struct Postordered {
  SymmetricPattern full;  // the unpermuted pattern
  Vec perm;
  SymmetricPattern pattern;
  EliminationTree tree;
  Vec counts;
};

Postordered postordered(const SymmetricPattern& full) {
  const Postorder po = postorder_by_key(elimination_tree(full));
  Postordered r{full, po.post, permute_pattern(full, po.post), {}, {}};
  r.tree = elimination_tree(r.pattern);
  r.counts = col_counts(r.pattern, r.tree);
  return r;
}

SymbolicOptions options_with(std::uint64_t amalgamation_cols, bool renumber) {
  SymbolicOptions o;
  o.amalgamation_cols = amalgamation_cols;
  o.renumber = renumber;
  return o;
}

// Structural invariants of a supernode list: the columns 0 … n−1 covered in order without gap,
// every front at least as tall as wide, and each supernode's parent being the supernode that
// holds the tree parent of its last column, with children lists increasing and before parents.
void expect_consistent(const std::vector<SymbolicSupernode>& sns, const EliminationTree& tree,
                       std::uint64_t seed) {
  Vec sn_of(tree.n, X);
  std::uint64_t next_col = 0;
  for (std::uint64_t s = 0; s < sns.size(); ++s) {
    ASSERT_EQ(sns[s].first_col, next_col) << "seed " << seed;
    ASSERT_GE(sns[s].ncol, 1u);
    ASSERT_GE(sns[s].nrow, sns[s].ncol);
    for (std::uint64_t c = 0; c < sns[s].ncol; ++c) sn_of[next_col + c] = s;
    next_col += sns[s].ncol;
  }
  ASSERT_EQ(next_col, tree.n);
  std::vector<Vec> want_children(sns.size());
  for (std::uint64_t s = 0; s < sns.size(); ++s) {
    const std::uint64_t last = sns[s].first_col + sns[s].ncol - 1;
    if (tree.has_parent(last)) want_children[sn_of[tree.parent[last]]].push_back(s);
  }
  for (std::uint64_t s = 0; s < sns.size(); ++s) {
    EXPECT_EQ(sns[s].children, want_children[s]) << "seed " << seed << " supernode " << s;
  }
}

TEST(FundamentalSupernodes, MatchTheDefinitionOnRandomPatterns) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const Postordered p = postordered(test::random_pattern(seed));
    const auto below = test::cholesky_structure(p.pattern);
    const std::uint64_t n = p.tree.n;
    // Column i continues column i−1's supernode when i is the parent of i−1, i has one child,
    // and L(:, i−1) below its diagonal is exactly column i of L (i and the rows below it).
    Vec children(n, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
      if (p.tree.has_parent(j)) ++children[p.tree.parent[j]];
    }
    Vec starts;
    for (std::uint64_t i = 0; i < n; ++i) {
      bool joins = false;
      if (i > 0 && p.tree.parent[i - 1] == i && children[i] == 1) {
        Vec with_i{i};
        with_i.insert(with_i.end(), below[i].begin(), below[i].end());
        joins = below[i - 1] == with_i;
      }
      if (!joins) starts.push_back(i);
    }
    const FundamentalSupernodes fs = fundamental_supernodes(p.tree, p.counts);
    ASSERT_EQ(fs.starts, starts) << "seed " << seed;
    for (std::uint64_t k = 0; k < fs.starts.size(); ++k) {
      const std::uint64_t last = fs.starts[k] + fs.sizes[k] - 1;
      ASSERT_EQ(last + 1, k + 1 < starts.size() ? starts[k + 1] : n);
      if (!p.tree.has_parent(last)) {
        EXPECT_EQ(fs.parents[k], X);
      } else {
        const std::uint64_t q = fs.parents[k];
        EXPECT_TRUE(fs.starts[q] <= p.tree.parent[last] &&
                    p.tree.parent[last] < fs.starts[q] + fs.sizes[q]);
      }
    }
  }
}

TEST(RelabelFundamentalSupernodes, EqualTheSupernodesFoundAfterAnyPostorder) {
  // A postorder of the tree renames the columns; the renamed supernodes must be those found from
  // scratch on the permuted pattern's own tree and counts, boundaries, order and parents alike.
  // The postorders come from the renumbering's own marks and from random marks, so that children
  // and whole subtrees move in many ways.
  std::uint64_t moved = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const Postordered p = postordered(test::random_pattern(seed, 80));
    const std::uint64_t n = p.tree.n;
    FundamentalSupernodes fs;
    Vec supernode_of;
    fundamental_supernodes_into(p.tree, p.counts, fs, supernode_of);
    std::vector<std::uint8_t> random_marks(n);
    for (std::uint64_t j = 0; j < n; ++j) {
      random_marks[j] = ((seed * 2654435761u + j * 40503u) >> 7) & 1;
    }
    std::vector<std::uint8_t> merge_marks = renumber_marks(fs, p.counts, 4);
    // The same marks per supernode: each is the flag of all its columns.
    std::vector<std::uint8_t> per_supernode(3, 7);
    EXPECT_EQ(renumber_supernode_marks(fs, p.counts, 4, per_supernode), !merge_marks.empty());
    if (merge_marks.empty()) merge_marks.assign(n, 0);
    ASSERT_EQ(per_supernode.size(), fs.starts.size());
    for (std::uint64_t s = 0; s < fs.starts.size(); ++s) {
      for (std::uint64_t k = fs.starts[s]; k < fs.starts[s] + fs.sizes[s]; ++k) {
        ASSERT_EQ(merge_marks[k], per_supernode[s]) << "seed " << seed << " column " << k;
      }
    }
    for (const auto& marks : {merge_marks, random_marks}) {
      const Postorder order = postorder_grouped(p.tree, marks);
      Vec perm(n);
      for (std::uint64_t k = 0; k < n; ++k) perm[k] = p.perm[order.post[k]];
      const SymmetricPattern pattern = permute_pattern(p.full, perm);
      const EliminationTree tree = elimination_tree(pattern);
      const FundamentalSupernodes want = fundamental_supernodes(tree, col_counts(pattern, tree));
      // Stale contents and lengths in the reused arrays must not leak into the result.
      FundamentalSupernodes got{Vec(n + 3, 7), Vec(1, 7), {}};
      Vec rank(fs.parents.size() + 2, 9);
      relabel_fundamental_supernodes(fs.parents, supernode_of, order.post, rank, got);
      ASSERT_EQ(got.starts, want.starts) << "seed " << seed;
      ASSERT_EQ(got.sizes, want.sizes) << "seed " << seed;
      ASSERT_EQ(got.parents, want.parents) << "seed " << seed;
      for (std::uint64_t k = 0; k < n; ++k) moved += order.post[k] != k ? 1 : 0;
    }
  }
  EXPECT_GT(moved, 1000u);
}

TEST(FindSupernodes, ConsistentWithAndWithoutRenumbering) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const Postordered p = postordered(test::random_pattern(seed, 120));
    for (const std::uint64_t amalgamation : {0u, 4u, 16u}) {
      expect_consistent(find_supernodes(p.tree, p.counts, options_with(amalgamation, false)),
                        p.tree, seed);
      const auto renumbered = renumber_for_merging(p.tree, p.counts, p.perm, p.full, amalgamation);
      if (!renumbered) continue;
      // The replacement is self-consistent: a permutation with its inverse, and the pattern, tree
      // and counts are those of the matrix in the new numbering.
      const RenumberResult& r = *renumbered;
      for (std::uint64_t k = 0; k < r.perm.size(); ++k) ASSERT_EQ(r.perm_inv[r.perm[k]], k);
      const SymmetricPattern again = permute_pattern(p.full, r.perm);
      ASSERT_EQ(r.pattern.row_idx, again.row_idx);
      ASSERT_EQ(r.tree.parent, elimination_tree(again).parent);
      ASSERT_EQ(r.col_counts, test::oracle_counts(test::cholesky_structure(again)));
      const auto sns = find_supernodes(r.tree, r.col_counts, options_with(amalgamation, true));
      expect_consistent(sns, r.tree, seed);
    }
  }
}

TEST(FindSupernodes, WithCapacitiesEqualsTheTwoStepsFieldByField) {
  auto same = [](const SymbolicSupernode& a, const SymbolicSupernode& b) {
    return a.children == b.children && a.first_col == b.first_col && a.ncol == b.ncol &&
           a.nrow == b.nrow && a.delay_capacity == b.delay_capacity;
  };
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const Postordered p = postordered(test::random_pattern(seed, 150));
    for (const std::uint64_t amalgamation : {0u, 4u, 16u}) {
      for (const bool downward : {false, true}) {
        const SymbolicOptions o = options_with(amalgamation, downward);
        std::vector<SymbolicSupernode> want = find_supernodes(p.tree, p.counts, o);
        compute_delay_capacities(want);
        const std::vector<SymbolicSupernode> got = supernodes_with_capacities(
            fundamental_supernodes(p.tree, p.counts), p.tree.n, p.counts, o);
        ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
        for (std::uint64_t s = 0; s < got.size(); ++s) {
          EXPECT_TRUE(same(got[s], want[s])) << "seed " << seed << " supernode " << s;
        }
      }
    }
  }
  EXPECT_TRUE(supernodes_with_capacities({}, 0, {}, SymbolicOptions{}).empty());
}

// A chain of columns first … first+len−1, each the parent of the one before, with the column
// counts of a dense chain ending in `tail_count` (so that they form one fundamental supernode).
void add_chain(EliminationTree& tree, Vec& counts, std::uint64_t first, std::uint64_t len,
               std::uint64_t tail_count) {
  for (std::uint64_t k = 0; k < len; ++k) {
    if (k + 1 < len) tree.parent[first + k] = first + k + 1;
    counts[first + k] = tail_count + len - 1 - k;
  }
}

TEST(FindSupernodes, MergeRulesAndCapacities) {
  struct Case {
    const char* name;
    std::uint64_t child_cols;   // the child chain, right before the parent
    std::uint64_t parent_cols;  // the parent chain
    std::uint64_t n;            // order; the columns before the child are isolated roots
    std::uint64_t parent_tail;  // column count of the parent's last column
    bool parent_has_other_child;
    Vec ncols;  // expected ncol of the surviving supernodes holding child and parent
  };
  const Case cases[] = {
      {"15 + 15 columns merge (both below 16)", 15, 15, 30, 1, false, {30}},
      {"16 + 15 columns stay apart", 16, 15, 31, 1, false, {16, 15}},
      {"n = 2000: 100-column chain into a root is blocked", 100, 1, 2000, 1, true, {100, 1}},
      {"n = 2000: 99-column chain into a root merges", 99, 1, 2000, 1, true, {100}},
  };
  for (const Case& c : cases) {
    EliminationTree tree{Vec(c.n, X), c.n};
    Vec counts(c.n, 1);
    const std::uint64_t parent_first = c.n - c.parent_cols;
    const std::uint64_t child_first = parent_first - c.child_cols;
    add_chain(tree, counts, parent_first, c.parent_cols, c.parent_tail);
    // The child's columns carry ten more rows than a chain into the parent would, so that the
    // two never form one fundamental supernode; with a one-column parent it is an exact chain.
    const std::uint64_t extra = c.parent_cols == 1 ? 0 : 10;
    add_chain(tree, counts, child_first, c.child_cols, counts[parent_first] + 1 + extra);
    tree.parent[parent_first - 1] = parent_first;
    if (c.parent_has_other_child) {
      tree.parent[child_first - 1] = parent_first;
      counts[child_first - 1] = 2;
    }
    const auto sns = find_supernodes(tree, counts, options_with(16, false));
    Vec got;
    for (const auto& sn : sns) {
      if (sn.first_col + sn.ncol > child_first) got.push_back(sn.ncol);
    }
    EXPECT_EQ(got, c.ncols) << c.name;
  }

  // Capacities: min(max(3·nrow, 4096 − nrow), descendant columns).
  struct CapCase {
    std::uint64_t nrow;
    std::uint64_t descendant_cols;
    std::uint64_t capacity;
  };
  const CapCase caps[] = {
      {10, 100, 100}, {5000, 20000, 15000}, {1, 0, 0}, {4096, 20000, 3 * 4096}, {4097, 9000, 9000}};
  for (const CapCase& c : caps) {
    std::vector<SymbolicSupernode> sns(2);
    sns[0].ncol = c.descendant_cols;
    sns[0].nrow = c.descendant_cols;
    sns[1] = SymbolicSupernode{{0}, 0, 1, c.nrow, kUnboundedDelayCapacity};
    if (c.descendant_cols == 0) sns[1].children.clear();
    compute_delay_capacities(sns);
    EXPECT_EQ(sns[1].delay_capacity, c.capacity) << "nrow " << c.nrow;
  }
  std::vector<SymbolicSupernode> huge{SymbolicSupernode{{}, 0, 1, UINT64_MAX / 2, 0}};
  compute_delay_capacities(huge);
  EXPECT_EQ(huge[0].delay_capacity, 0u);
}

TEST(FindSupernodes, SmallShapes) {
  // Empty and a single column.
  EXPECT_TRUE(find_supernodes(EliminationTree{}, {}, SymbolicOptions{}).empty());
  const auto one = find_supernodes(EliminationTree{{X}, 1}, Vec{1}, SymbolicOptions{});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(std::tie(one[0].first_col, one[0].ncol, one[0].nrow), std::make_tuple(0u, 1u, 1u));

  // A dense pattern of order 6 is one fundamental supernode of 6 columns and 6 rows.
  test::Edges full;
  for (std::uint64_t a = 0; a < 6; ++a) {
    for (std::uint64_t b = a + 1; b < 6; ++b) full.emplace_back(a, b);
  }
  const Postordered dense = postordered(test::pattern_from_edges(6, full));
  const FundamentalSupernodes fs = fundamental_supernodes(dense.tree, dense.counts);
  EXPECT_EQ(fs.sizes, (Vec{6}));
  const auto sns = find_supernodes(dense.tree, dense.counts, SymbolicOptions{});
  ASSERT_EQ(sns.size(), 1u);
  EXPECT_EQ(sns[0].nrow, 6u);

  // A diagonal pattern: n parentless supernodes, none merges, every capacity 0.
  const Postordered diag = postordered(test::pattern_from_edges(5, {}));
  EXPECT_EQ(fundamental_supernodes(diag.tree, diag.counts).parents, Vec(5, X));
  auto diag_sns = find_supernodes(diag.tree, diag.counts, SymbolicOptions{});
  compute_delay_capacities(diag_sns);
  ASSERT_EQ(diag_sns.size(), 5u);
  for (const auto& sn : diag_sns) {
    EXPECT_EQ(sn.ncol, 1u);
    EXPECT_EQ(sn.delay_capacity, 0u);
  }
}

TEST(RenumberAutoPick, BranchingShare) {
  EXPECT_FALSE(renumber_auto_pick(EliminationTree{}));
  EXPECT_FALSE(renumber_auto_pick(EliminationTree{{X, X, X}, 3}));  // leaves only
  // Leaves 0 and 1 under node 2, then a path up to the root: one branching node among the
  // non-leaves, 1/20 = 0.05 is on, 1/21 is off.
  for (const auto& [non_leaves, on] : {std::pair{20u, true}, std::pair{21u, false}}) {
    const std::uint64_t n = non_leaves + 2;
    EliminationTree tree{Vec(n, X), n};
    tree.parent[0] = 2;
    for (std::uint64_t j = 1; j + 1 < n; ++j) tree.parent[j] = j + 1;
    EXPECT_EQ(renumber_auto_pick(tree), on) << non_leaves;
  }
  // A path (no node has two children) is off.
  EXPECT_FALSE(renumber_auto_pick(EliminationTree{{1, 2, 3, X}, 4}));
}

TEST(RenumberForMerging, NothingMarkedMeansNoChange) {
  const Postordered diag = postordered(test::pattern_from_edges(4, {}));
  EXPECT_FALSE(renumber_for_merging(diag.tree, diag.counts, diag.perm, diag.full, 16));
}

TEST(RenumberForMerging, MovesASmallChildNextToItsParentSoThatItMerges) {
  // A leaf a and a clique b1 … b20 are the two children of the two-column root p1 -> p2. By
  // subtree size the leaf comes first, away from its parent, so it cannot merge; the renumbering
  // marks it (small: 1 and 2 columns) and places it right before p1, where it merges.
  const std::uint64_t a = 0, p1 = 21, p2 = 22;
  test::Edges edges{{a, p1}, {p1, p2}};
  for (std::uint64_t b = 1; b <= 20; ++b) {
    edges.emplace_back(b, p1);
    for (std::uint64_t c = b + 1; c <= 20; ++c) edges.emplace_back(b, c);
  }
  const Postordered p = postordered(test::pattern_from_edges(23, edges));
  auto ncols = [](const std::vector<SymbolicSupernode>& sns) {
    Vec out;
    for (const auto& sn : sns) out.push_back(sn.ncol);
    return out;
  };
  EXPECT_EQ(ncols(find_supernodes(p.tree, p.counts, options_with(16, false))), (Vec{1, 20, 2}));
  const auto r = renumber_for_merging(p.tree, p.counts, p.perm, p.full, 16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->perm[20], a);
  const auto sns = find_supernodes(r->tree, r->col_counts, options_with(16, true));
  EXPECT_EQ(ncols(sns), (Vec{20, 3}));
  EXPECT_EQ(sns[1].nrow, 3u);
  expect_consistent(sns, r->tree, 0);
}

}  // namespace
}  // namespace kelvo
