// The second phase's steps on hand-made supernode lists: small-leaf groups, peak contribution
// memory (with saturation) and static rows.
#include "symbolic/analysis.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/etree_patterns.hpp"
#include "support/symbolic_matrices.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo {
namespace {

using Vec = std::vector<std::uint64_t>;

Vec as_vec(std::span<const std::uint64_t> list) { return Vec(list.begin(), list.end()); }

SymbolicSupernode leaf(std::uint64_t first, std::uint64_t ncol, std::uint64_t nrow) {
  SymbolicSupernode s;
  s.first_col = first;
  s.ncol = ncol;
  s.nrow = nrow;
  return s;
}

// The lists must read back as pushed whether the reservation was exact, too small for the lists,
// too small for the entries or absent, with empty lists among them, and in a copy.
TEST(RowLists, ReadBackAsPushedWhateverTheReservation) {
  const std::vector<Vec> lists = {{3, 1, 4}, {},           {1}, {5, 9, 2, 6, 5},       {},
                                  {3, 5},    {8, 9, 7, 9}, {3}, {2, 3, 8, 4, 6, 2, 6}, {4, 3}};
  struct Case {
    const char* name;
    bool reserve;
    std::uint64_t lists, entries;
  };
  const Case cases[] = {{"none", false, 0, 0},
                        {"exact", true, 10, 25},
                        {"few lists", true, 2, 25},
                        {"few entries", true, 10, 1},
                        {"both short", true, 1, 0}};
  for (const Case& c : cases) {
    RowLists rows;
    EXPECT_EQ(rows.size(), 0u) << c.name;
    if (c.reserve) rows.reserve(c.lists, c.entries);
    // Before any list, nothing is held whatever was reserved.
    EXPECT_TRUE(rows.entries().empty()) << c.name;
    EXPECT_EQ(rows.offset(0), 0u) << c.name;
    Vec joined;
    for (std::uint64_t i = 0; i < lists.size(); ++i) {
      rows.push_back(lists[i]);
      joined.insert(joined.end(), lists[i].begin(), lists[i].end());
      // Growth must keep the lists already held, back to back in push order.
      ASSERT_EQ(rows.size(), i + 1) << c.name;
      for (std::uint64_t j = 0; j <= i; ++j) EXPECT_EQ(as_vec(rows[j]), lists[j]) << c.name;
      EXPECT_EQ(as_vec(rows.entries()), joined) << c.name;
      for (std::uint64_t j = 0; j <= i; ++j) {
        EXPECT_EQ(rows.offset(j + 1) - rows.offset(j), lists[j].size()) << c.name;
      }
      EXPECT_EQ(rows.offset(i + 1), joined.size()) << c.name;
    }
    const RowLists copy = rows;
    ASSERT_EQ(copy.size(), lists.size()) << c.name;
    for (std::uint64_t j = 0; j < lists.size(); ++j) EXPECT_EQ(as_vec(copy[j]), lists[j]) << c.name;
    EXPECT_EQ(as_vec(copy.entries()), joined) << c.name;
  }
}

TEST(SmallLeafGroups, DiagonalOfTwentyIsOneGroup) {
  SymbolicOptions o;
  o.preprocess = OrderingPreprocess::None;
  const auto a =
      symbolic_factorize_with_method(test::matrix_from_edges(20, {}), o, OrderingKind::Amd);
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->num_supernodes(), 20u);
  ASSERT_EQ(a->small_leaf_groups.size(), 1u);
  const SmallLeafGroup& g = a->small_leaf_groups[0];
  EXPECT_EQ(g.members.size(), 20u);
  EXPECT_EQ(g.total, 20u);
  EXPECT_EQ(g.offsets.back(), 20u);
  for (std::uint64_t s = 0; s < 20; ++s) {
    EXPECT_EQ(a->small_leaf_group_of[s], 0u);
    EXPECT_EQ(as_vec(g.rows[s]), Vec{s});
    EXPECT_EQ(a->supernodes[s].delay_capacity, 0u);
  }
  EXPECT_EQ(a->peak_contrib_bytes, 0u);
}

TEST(SmallLeafGroups, BudgetCutsAndNonLeavesClose) {
  // Twenty leaves of one column with 16 front rows each: column s reaches rows 20 … 34.
  const std::uint64_t n = 35;
  test::Edges e;
  for (std::uint64_t s = 0; s < 20; ++s) {
    for (std::uint64_t r = 20; r < n; ++r) e.emplace_back(s, r);
  }
  const SymmetricPattern p = test::pattern_from_edges(n, e);
  std::vector<SymbolicSupernode> sns;
  for (std::uint64_t s = 0; s < 20; ++s) sns.push_back(leaf(s, 1, 16));
  SymbolicSupernode root = leaf(20, 15, 15);
  for (std::uint64_t s = 0; s < 20; ++s) root.children.push_back(s);
  sns.push_back(root);

  std::vector<SmallLeafGroup> groups;
  Vec group_of;
  small_leaf_groups(sns, p, SymbolicOptions{}, groups, group_of);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members.size(), 16u);
  EXPECT_EQ(groups[0].total, 4096u);
  EXPECT_EQ(groups[1].members.size(), 4u);
  EXPECT_EQ(groups[1].total, 1024u);
  EXPECT_EQ(groups[1].offsets, (Vec{0, 256, 512, 768, 1024}));
  EXPECT_EQ(group_of[15], 0u);
  EXPECT_EQ(group_of[16], 1u);
  EXPECT_EQ(group_of[20], kNoGroup);
  Vec rows0 = {0};
  for (std::uint64_t r = 20; r < n; ++r) rows0.push_back(r);
  EXPECT_EQ(as_vec(groups[0].rows[0]), rows0);

  // A non-leaf between leaves closes the open group.
  std::vector<SymbolicSupernode> mixed = {leaf(0, 1, 1), leaf(1, 1, 1), leaf(2, 1, 1),
                                          leaf(3, 1, 1)};
  mixed[2].children = {1};
  small_leaf_groups(mixed, test::pattern_from_edges(4, {}), SymbolicOptions{}, groups, group_of);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members, (Vec{0, 1}));
  EXPECT_EQ(groups[1].members, (Vec{3}));
  EXPECT_EQ(group_of, (Vec{0, 0, kNoGroup, 1}));
}

TEST(SmallLeafGroups, LeafRowsAreOwnColumnsThenTheOthersAscending) {
  // Leaves of one, two and three columns; a column may also hold rows before its leaf (only
  // hand-made lists have them), which come first among the other rows.
  struct Case {
    const char* name;
    std::uint64_t n;
    test::Edges edges;
    std::uint64_t first, ncol;
    Vec rows;
  };
  const std::vector<Case> cases = {
      {"one column", 5, {{1, 4}, {1, 2}}, 1, 1, {1, 2, 4}},
      {"one column, a row before", 4, {{0, 2}, {2, 3}}, 2, 1, {2, 0, 3}},
      {"two columns, rows shared", 6, {{1, 3}, {2, 3}, {2, 5}, {1, 2}}, 1, 2, {1, 2, 3, 5}},
      {"two columns, a row before", 5, {{0, 2}, {1, 3}}, 1, 2, {1, 2, 0, 3}},
      {"two columns, no other row", 3, {{0, 1}}, 0, 2, {0, 1}},
      {"three columns", 7, {{2, 6}, {3, 5}, {4, 5}, {4, 0}}, 2, 3, {2, 3, 4, 0, 5, 6}},
  };
  for (const Case& c : cases) {
    const std::vector<SymbolicSupernode> sns = {leaf(c.first, c.ncol, c.rows.size())};
    std::vector<SmallLeafGroup> groups;
    Vec group_of;
    small_leaf_groups(sns, test::pattern_from_edges(c.n, c.edges), SymbolicOptions{}, groups,
                      group_of);
    ASSERT_EQ(groups.size(), 1u) << c.name;
    EXPECT_EQ(as_vec(groups[0].rows[0]), c.rows) << c.name;
    EXPECT_EQ(groups[0].total, c.rows.size() * c.rows.size()) << c.name;
  }
}

TEST(PeakContrib, ParentAndChildrenCountTogetherAndSaturate) {
  std::vector<SymbolicSupernode> path = {leaf(0, 4, 10), leaf(4, 6, 6)};
  path[1].children = {0};
  EXPECT_EQ(peak_contrib(path), 288u);
  EXPECT_EQ(peak_contrib({}), 0u);

  // Two siblings alive at once under their parent: 9 + 16 + 1.
  std::vector<SymbolicSupernode> fork = {leaf(0, 1, 4), leaf(1, 1, 5), leaf(2, 1, 2)};
  fork[2].children = {0, 1};
  EXPECT_EQ(peak_contrib(fork), 8u * 26u);

  // A front too large for 64 bits saturates instead of wrapping.
  const std::uint64_t big = std::uint64_t{1} << 31;
  std::vector<SymbolicSupernode> huge = {leaf(0, 1, 4 * big), leaf(1, 1, 4 * big)};
  EXPECT_EQ(peak_contrib(huge), std::numeric_limits<std::uint64_t>::max());
}

TEST(StaticRows, OwnColumnsPatternRowsAndChildren) {
  // Column 0 reaches 3, column 1 reaches 2, column 2 reaches 4; the root {3, 4} gets nothing new.
  const SymmetricPattern p = test::pattern_from_edges(5, {{0, 3}, {1, 2}, {2, 4}});
  std::vector<SymbolicSupernode> sns = {leaf(0, 1, 2), leaf(1, 1, 2), leaf(2, 1, 3), leaf(3, 2, 2)};
  sns[2].children = {1};
  sns[3].children = {0, 2};
  Vec ptr;
  PatternRows rows;
  static_row_indices(sns, p, ptr, rows);
  EXPECT_EQ(ptr, (Vec{0, 2, 4, 6, 8}));
  EXPECT_EQ(Vec(rows.begin(), rows.end()), (Vec{0, 3, 1, 2, 2, 4, 3, 4}));

  static_row_indices({}, test::pattern_from_edges(0, {}), ptr, rows);
  EXPECT_EQ(ptr, Vec{0});
  EXPECT_TRUE(rows.empty());
}

TEST(FinishSymbolic, GroupedLeavesGiveStaticRowsBelowTheirColumnsOnly) {
  // A first phase handed in by hand whose tree does not fit its pattern: leaf {1}'s column holds
  // row 0, before its first column. Leaves {0} and {1} share a small-leaf group (the copy of a
  // whole group's lists then does not apply), whose list for {1} keeps row 0; its static rows
  // do not, and every supernode's static rows are those the plain pass finds.
  SymbolicPipelineResult r;
  r.n = 4;
  r.pattern = test::pattern_from_edges(4, {{0, 1}, {0, 3}, {1, 3}, {2, 3}});
  r.etree.n = 4;
  r.etree.parent = {3, 3, 3, kNoParent};
  r.col_counts = {2, 3, 2, 1};
  r.perm = r.perm_inv = {0, 1, 2, 3};
  const SymbolicAnalysis a = finish_symbolic(std::move(r), nullptr);
  ASSERT_EQ(a.num_supernodes(), 3u);
  ASSERT_EQ(a.small_leaf_groups.size(), 1u);
  ASSERT_EQ(a.small_leaf_groups[0].members, (Vec{0, 1}));
  EXPECT_EQ(as_vec(a.small_leaf_groups[0].rows[1]), (Vec{1, 0, 3}));
  EXPECT_EQ(as_vec(a.static_rows_of(0)), (Vec{0, 1, 3}));
  EXPECT_EQ(as_vec(a.static_rows_of(1)), (Vec{1, 3}));
  EXPECT_EQ(as_vec(a.static_rows_of(2)), (Vec{2, 3}));
  Vec ptr;
  PatternRows rows;
  static_row_indices(a.supernodes, a.pattern, ptr, rows);
  EXPECT_EQ(a.static_row_ptr, ptr);
  EXPECT_EQ(Vec(a.static_rows.begin(), a.static_rows.end()), Vec(rows.begin(), rows.end()));
}

TEST(FinishSymbolic, EmptyMatrix) {
  const auto a = symbolic_factorize_with_method(test::matrix_from_edges(0, {}), SymbolicOptions{},
                                                OrderingKind::Auto);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->num_supernodes(), 0u);
  EXPECT_EQ(a->static_row_ptr, Vec{0});
  EXPECT_TRUE(a->static_rows.empty());
  EXPECT_TRUE(a->small_leaf_groups.empty());
  EXPECT_EQ(a->peak_contrib_bytes, 0u);
  EXPECT_EQ(a->ordering.kind(), OrderingKind::Amd);
  EXPECT_EQ(a->factor_slack, 1.2);
}

TEST(FactorNnzEstimate, Saturates) {
  EXPECT_EQ(factor_nnz_estimate(Vec{10, 0}), 12u);
  EXPECT_EQ(factor_nnz_estimate(Vec{5}), 6u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(factor_nnz_estimate(Vec{max / 2, max / 2}), max);
}

}  // namespace
}  // namespace kelvo
