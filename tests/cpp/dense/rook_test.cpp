// Rook pivot search and rescue: swap plans, the guards on zero diagonals and eligibility, and the
// decisions handed back to the pivot step.
#include "dense/pivoting/rook.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "front_fixtures.hpp"

namespace kelvo {
namespace {

using Swaps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Swaps swaps_of(const RookPivot& p) { return Swaps(p.swaps.begin(), p.swaps.begin() + p.n_swaps); }

std::vector<double> lower(std::uint64_t n, std::vector<double> rows) {
  test::FullMatrix m{n, std::vector<double>(n * n, 0.0)};
  std::size_t t = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j <= i; ++j) m.at(i, j) = m.at(j, i) = rows[t++];
  }
  return test::front_of(m).data;
}

TEST(RookSwapPlan, BringsBothPositionsInPlace) {
  struct Case {
    std::uint64_t e, r;
    Swaps want;
  };
  const Case cases[] = {{1, 0, {{0, 1}}},
                        {0, 3, {{1, 3}}},
                        {2, 0, {{0, 2}, {1, 2}}},
                        {2, 3, {{0, 2}, {1, 3}}},
                        {0, 1, {}}};
  for (const Case& c : cases) {
    const RookPivot p = rook_swap_plan(0, c.e, c.r);
    EXPECT_EQ(p.kind, RookPivot::Kind::Pivot2x2);
    EXPECT_EQ(swaps_of(p), c.want) << c.e << "," << c.r;
    for (std::uint64_t s = p.n_swaps; s < 2; ++s) EXPECT_EQ(p.swaps[s], std::make_pair(0ul, 0ul));
  }
}

TEST(RookSearch, NoPivotCases) {
  FrontParams p;
  FrontParams off;
  off.pivot_threshold = 0.0;
  FrontParams one;
  one.pivot_threshold = 1.0;
  struct Case {
    const char* name;
    const FrontParams* params;
    std::uint64_t n, last;
    std::vector<double> rows;
  };
  const Case cases[] = {
      {"threshold zero never searches", &off, 2, 2, {1e-20, 1, 1}},
      {"empty column", &p, 2, 2, {0, 0, 1}},
      // u·m underflows to zero: a zero diagonal would pass |d| ≥ u·m without the guard.
      {"zero diagonals with subnormal entries", &p, 2, 2, {0, 1e-320, 0}},
      // The only coupling is to a row that is not eligible: never a 2×2 across the boundary.
      {"partner not eligible", &p, 3, 2, {0, 0, 0, 1, 0, 0}},
      // The pair (0, 1) cancels: passed over, pass after pass.
      {"ill-conditioned pair", &one, 2, 2, {0.9999, 1, 0.9999}},
  };
  for (const Case& c : cases) {
    const std::vector<double> a = lower(c.n, c.rows);
    EXPECT_EQ(rook_pivot_search(a, c.n, c.last, 0, *c.params).kind, RookPivot::Kind::NoPivot)
        << c.name;
  }
}

TEST(RookSearch, FindsOneByOneAndTwoByTwoPivots) {
  FrontParams p;
  p.pivot_threshold = 0.5;
  // Column 0 points to row 2, whose diagonal passes against its own row maximum.
  const std::vector<double> a = lower(3, {1e-3, 0.1, 0.1, 1, 0.2, 0.8});
  const RookPivot one = rook_pivot_search(a, 3, 3, 0, p);
  EXPECT_EQ(one.kind, RookPivot::Kind::Pivot1x1);
  EXPECT_EQ(swaps_of(one), (Swaps{{0, 2}}));
  // Same, but row 2's diagonal is small: (2, 0) is the largest of its row and column.
  const std::vector<double> b = lower(3, {1e-3, 0.1, 0.1, 1, 0.2, 1e-3});
  const RookPivot two = rook_pivot_search(b, 3, 3, 0, p);
  EXPECT_EQ(two.kind, RookPivot::Kind::Pivot2x2);
  EXPECT_EQ(swaps_of(two), (Swaps{{1, 2}}));
}

TEST(AcceptOneByOneOrRook, RescuesAndCounts) {
  FrontParams p;
  p.pivot_threshold = 0.5;
  std::vector<double> b = lower(3, {1e-3, 0.1, 0.1, 1, 0.2, 1e-3});
  std::vector<std::uint64_t> perm = {0, 1, 2};
  PivotCounts counts;
  auto d = accept_1x1_or_rook(b, 3, 3, 0, 1.0, true, p, perm, counts);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, PivotDecision::Kind::Accept2x2);
  EXPECT_EQ(perm, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(d->d11, 1e-3);
  EXPECT_EQ(d->d21, 1.0);
  EXPECT_EQ(d->d22, 1e-3);
  EXPECT_EQ(counts.rook_rescues, 1u);
  EXPECT_EQ(counts.pos + counts.neg, 0u);  // a 2×2 block is counted when it is applied

  // u·colmax ≤ |d| ≤ small_pivot_tol: accepted at k itself, one rescue, one tiny pivot.
  FrontParams dflt;
  std::vector<double> c = lower(2, {1e-17, 1e-12, 5});
  std::vector<std::uint64_t> perm2 = {0, 1};
  PivotCounts counts2;
  auto e = accept_1x1_or_rook(c, 2, 2, 0, 1e-12, true, dflt, perm2, counts2);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, PivotDecision::Kind::Accept1x1);
  EXPECT_EQ(perm2, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(counts2.rook_rescues, 1u);
  EXPECT_EQ(counts2.n_tiny, 1u);
  EXPECT_EQ(counts2.pos, 1u);
  EXPECT_TRUE(counts2.needs_refinement);

  // Nothing found: the final 1×1 test decides (here a delay), nothing counted.
  std::vector<double> z = lower(2, {0, 1e-320, 0});
  std::vector<std::uint64_t> perm3 = {0, 1};
  PivotCounts counts3;
  auto f = accept_1x1_or_rook(z, 2, 2, 0, 1e-320, true, dflt, perm3, counts3);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, PivotDecision::Kind::Delay);
  EXPECT_EQ(counts3.rook_rescues, 0u);
}

}  // namespace
}  // namespace kelvo
