// The threshold pivot step and its shared operations: decision tables of the 1×1 test, the 2×2
// helpers, the Bunch-Kaufman choices of pivot_step, and the overflow regressions of 2×2 blocks.
#include "dense/pivoting/pivot_step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "front_fixtures.hpp"
#include "support/dense_kernel_values.hpp"

namespace kelvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A front built from a full symmetric matrix, with its local order and subdiag.
struct Front {
  explicit Front(const test::FullMatrix& m)
      : n(m.n), a(test::front_of(m).data), perm(m.n), subdiag(m.n, 0.0) {
    for (std::uint64_t i = 0; i < n; ++i) perm[i] = i;
  }
  double at(std::uint64_t i, std::uint64_t j) const { return a[i + n * j]; }
  Result<PivotOutcome> step(std::uint64_t k, std::uint64_t last, bool may_delay,
                            const FrontParams& p = {}) {
    return pivot_step(a, n, last, k, may_delay, p, perm, subdiag, counts);
  }
  std::uint64_t n;
  std::vector<double> a;
  std::vector<std::uint64_t> perm;
  std::vector<double> subdiag;
  PivotCounts counts;
};

test::FullMatrix full(std::uint64_t n, std::vector<double> lower_rows) {
  // lower_rows lists the lower triangle row by row: (0,0), (1,0), (1,1), (2,0), …
  test::FullMatrix m{n, std::vector<double>(n * n, 0.0)};
  std::size_t t = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j <= i; ++j) m.at(i, j) = m.at(j, i) = lower_rows[t++];
  }
  return m;
}

TEST(ColumnMax, EveryVariantFindsTheFirstStrictMaximum) {
  // Columns drawn from few magnitudes (ties between x and −x, zeros of both signs, NaN and
  // infinities) or from awkward values, at every length around the vector widths and from
  // several starting rows; a row scan before the column in row_column_max; the maximum alone
  // (column_max_value) with the same bits.
  test::AwkwardValues gen(41);
  const double few[] = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, kNaN, kInf, -kInf};
  for (std::uint64_t n = 1; n <= 37; ++n) {
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<double> a(n * n);
      for (double& x : a) {
        x = trial < 3 ? few[gen.next_u64() % (trial == 0 ? 6 : 9)] : gen.next();
      }
      auto scan = [&](ColumnMax best, auto at, std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t i = lo; i < hi; ++i) {
          if (std::fabs(at(i)) > best.value) best = {std::fabs(at(i)), i};
        }
        return best;
      };
      const std::uint64_t c = n / 2;
      auto column = [&](std::uint64_t i) { return a[i + n * c]; };
      auto row = [&](std::uint64_t j) { return a[c + n * j]; };
      test::for_each_variant([&](const std::string& variant) {
        SCOPED_TRACE(variant + " n=" + std::to_string(n) + " trial=" + std::to_string(trial));
        for (std::uint64_t from : {std::uint64_t{0}, c, c + 1, n}) {
          const ColumnMax want = scan(ColumnMax{0.0, from}, column, from, n);
          const ColumnMax got = column_max(a, n, c, from);
          EXPECT_EQ(got.row, want.row) << from;
          EXPECT_EQ(std::memcmp(&got.value, &want.value, sizeof(double)), 0) << from;
          // The value alone skips the search for the row, not any entry.
          const double value = column_max_value(a, n, c, from);
          EXPECT_EQ(std::memcmp(&value, &want.value, sizeof(double)), 0) << from;
        }
        for (std::uint64_t k : {std::uint64_t{0}, c}) {
          const ColumnMax want = scan(scan(ColumnMax{0.0, k}, row, k, c), column, c + 1, n);
          const ColumnMax got = row_column_max(a, n, k, c);
          EXPECT_EQ(got.row, want.row) << k;
          EXPECT_EQ(std::memcmp(&got.value, &want.value, sizeof(double)), 0) << k;
        }
      });
    }
  }
}

TEST(Inertia2x2, SignsOfDeterminantAndTrace) {
  struct Case {
    double d11, d21, d22;
    InertiaCounts want;
  };
  // clang-format off
  const Case cases[] = {
      {1, 0, -1, {1, 1, 0}},       {0, 0, 0, {0, 0, 2}},       {2, 1, 2, {2, 0, 0}},
      {-2, 1, -2, {0, 2, 0}},      {1, 1, 1, {1, 0, 1}},       {-1, 1, -1, {0, 1, 1}},
      // The products overflow: inf − inf gives a NaN determinant, rescaled by a power of two.
      {1, 1e160, 1, {1, 1, 0}},    {1e200, 1e160, 1e200, {2, 0, 0}},
      {-1e200, 1e160, -1e200, {0, 2, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto got = inertia_2x2(c.d11, c.d21, c.d22);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.d11 << " " << c.d21 << " " << c.d22;
  }
  auto bad = inertia_2x2(kInf, 1.0, kNaN);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "invalid input: non-finite 2x2 pivot block: d11=inf, d21=1, d22=NaN");
}

TEST(Regularize2x2, MovesTheSmallEigenvalueToTheStaticPivot) {
  EXPECT_FALSE(regularize_2x2(1, 0, 1e-12, 0.0).has_value());
  EXPECT_FALSE(regularize_2x2(1, 0, 2, 1.0).has_value());
  auto up = regularize_2x2(1, 0, 1e-12, 1e-8);
  ASSERT_TRUE(up.has_value());
  EXPECT_NEAR(up->second, 1e-8, 1e-16);
  EXPECT_DOUBLE_EQ(up->first, 1.0 + (1e-8 - 1e-12));
  auto down = regularize_2x2(-1, 0, -1e-12, 1e-8);
  ASSERT_TRUE(down.has_value());
  EXPECT_NEAR(down->second, -1e-8, 1e-16);
  // A zero small eigenvalue goes the way of the large one.
  auto zero_neg = regularize_2x2(-1, 0, 0, 1e-8);
  ASSERT_TRUE(zero_neg.has_value());
  EXPECT_EQ(zero_neg->second, -1e-8);
  auto zero_pos = regularize_2x2(0, 0, 0, 1e-8);
  ASSERT_TRUE(zero_pos.has_value());
  EXPECT_EQ(zero_pos->first, 1e-8);
}

TEST(Is2x2IllConditioned, CancellationAndTinyBlocks) {
  EXPECT_TRUE(is_2x2_ill_conditioned(1e-21, 0, 1e-22));
  EXPECT_TRUE(is_2x2_ill_conditioned(1, 1, 1 + 1e-10));
  EXPECT_FALSE(is_2x2_ill_conditioned(1, 0, 1));
  EXPECT_FALSE(is_2x2_ill_conditioned(0, 1, 0));
  EXPECT_FALSE(is_2x2_ill_conditioned(1, 1e160, 1));
}

TEST(Accept1x1, DecisionTable) {
  using K = PivotDecision::Kind;
  FrontParams zero;
  FrontParams fail;
  fail.zero_pivot = ZeroPivotPolicy::fail();
  FrontParams replace;
  replace.zero_pivot = ZeroPivotPolicy::replace(1e-3);
  FrontParams stat;
  stat.static_pivot = 1e-4;
  struct Case {
    const char* name;
    const FrontParams* p;
    double d;
    double colmax;
    bool may_delay;
    K want;
    double d_after;
    std::uint64_t pos, neg, zero, tiny, tfa;
    bool refine;
  };
  const double t = 1e-8;  // u·colmax with colmax 1
  const Case cases[] = {
      {"passes", &zero, 2e-8, 1, false, K::Accept1x1, 2e-8, 1, 0, 0, 0, 0, false},
      {"equal to bound fails, delays", &zero, t, 1, true, K::Delay, t, 0, 0, 0, 0, 0, false},
      {"threshold fail accepted", &zero, -t, 1, false, K::Accept1x1, -t, 0, 1, 0, 0, 1, true},
      {"zero pivot cleared", &zero, 1e-17, 1, false, K::ZeroPivot, 0.0, 0, 0, 1, 0, 0, true},
      {"replace zero", &replace, -1e-17, 1, false, K::Accept1x1, -1e-3, 0, 1, 0, 1, 0, true},
      {"replace small", &replace, 1e-9, 1, false, K::Accept1x1, 1e-3, 1, 0, 0, 1, 0, true},
      {"static before threshold", &stat, 1e-5, 1, true, K::Accept1x1, 1e-4, 1, 0, 0, 1, 0, true},
      {"static zero goes positive", &stat, 0.0, 1, false, K::Accept1x1, 1e-4, 1, 0, 0, 1, 0, true},
      {"small pivot floor", &zero, 1e-16, 0, true, K::Delay, 1e-16, 0, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = {c.d, 0.5, 0.0, 0.0};
    PivotCounts counts;
    auto got = accept_1x1(a, 2, 0, c.may_delay, c.colmax, *c.p, counts);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, c.want);
    EXPECT_EQ(a[0], c.d_after);
    EXPECT_EQ(counts.pos, c.pos);
    EXPECT_EQ(counts.neg, c.neg);
    EXPECT_EQ(counts.zero, c.zero);
    EXPECT_EQ(counts.n_tiny, c.tiny);
    EXPECT_EQ(counts.n_threshold_fail_accepts, c.tfa);
    EXPECT_EQ(counts.needs_refinement, c.refine);
    if (c.want == K::ZeroPivot) {
      EXPECT_EQ(a[1], 0.0);
    }
  }
  std::vector<double> a = {1e-17, 0.5, 0.0, 0.0};
  PivotCounts counts;
  auto failed = accept_1x1(a, 2, 0, false, 1.0, fail, counts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreErrorKind::NumericallyRankDeficient);
}

TEST(SignRule, ZeroCountsNegativeAndNaNCountsNowhere) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double d;
    std::uint64_t pos, neg;
  } cases[] = {{1.0, 1, 0},
               {-1.0, 0, 1},
               {0.0, 0, 1},
               {-0.0, 0, 1},
               {inf, 1, 0},
               {-inf, 0, 1},
               {std::numeric_limits<double>::quiet_NaN(), 0, 0}};
  for (const auto& c : cases) {
    PivotCounts counts;
    count_1x1_sign(c.d, counts);
    EXPECT_EQ(counts.pos, c.pos) << c.d;
    EXPECT_EQ(counts.neg, c.neg) << c.d;
    EXPECT_EQ(counts.zero, 0u) << c.d;
  }
  // Through a whole step: a NaN pivot that the threshold test lets through is eliminated but
  // counted as no eigenvalue.
  std::vector<double> a = {std::numeric_limits<double>::quiet_NaN(), 0.5, 0.0, 0.0};
  PivotCounts counts;
  const auto got = accept_1x1(a, 2, 0, false, 1.0, FrontParams{}, counts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, PivotDecision::Kind::Accept1x1);
  EXPECT_EQ(counts.pos + counts.neg + counts.zero, 0u);
}

TEST(PivotStep, BunchKaufmanBoundTakesTheDiagonal) {
  FrontParams p;
  const double colmax = 1.0;
  Front f(full(3, {p.alpha * colmax, colmax, 0.1, 0.2, 0.3, 5.0}));
  auto out = f.step(0, 3, false, p);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PivotOutcome::eliminated(1));
  EXPECT_EQ(f.perm, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(PivotStep, IsolatedColumnAndLastColumnRules) {
  Front iso(full(3, {1e-300, 0, 1, 0, 0.5, 2}));
  auto out = iso.step(0, 3, true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PivotOutcome::eliminated(1));
  EXPECT_EQ(iso.counts.zero, 1u);
  EXPECT_EQ(iso.at(0, 0), 1e-300);
  EXPECT_TRUE(iso.counts.needs_refinement);

  // The last eligible column has no isolated-column rule: a tiny diagonal is delayed.
  Front last(full(2, {1, 0, 1e-17}));
  auto delayed = last.step(1, 2, true);
  ASSERT_TRUE(delayed.has_value());
  EXPECT_EQ(*delayed, PivotOutcome::delayed());
}

TEST(PivotStep, TwoByTwoPivotWithAndWithoutInterchange) {
  // Largest entry of column 0 in eligible row 2: rows 1 and 2 are interchanged first.
  Front f(full(3, {0, 0.1, 0, 1, 0.2, 0}));
  auto out = f.step(0, 3, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PivotOutcome::eliminated(2));
  EXPECT_EQ(f.perm, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(f.subdiag[0], 1.0);
  EXPECT_EQ(f.counts.pos + f.counts.neg, 2u);

  // Largest entry in a row that is not eligible: columns 0 and 1 as they stand.
  Front g(full(3, {0, 0.5, 0, 1, 0.2, 0}));
  auto out2 = g.step(0, 2, false);
  ASSERT_TRUE(out2.has_value());
  EXPECT_EQ(*out2, PivotOutcome::eliminated(2));
  EXPECT_EQ(g.perm, (std::vector<std::uint64_t>{0, 1, 2}));

  // … and with (1, 0) zero no 2×2 attempt: the 1×1 rescue delays.
  Front h(full(3, {0, 0, 0, 1, 0.2, 0}));
  auto out3 = h.step(0, 2, true);
  ASSERT_TRUE(out3.has_value());
  EXPECT_EQ(*out3, PivotOutcome::delayed());
  EXPECT_EQ(h.subdiag[0], 0.0);
}

TEST(PivotStep, RejectedShiftedBlockKeepsItsShift) {
  FrontParams p;
  p.static_pivot = 1e-3;
  p.pivot_threshold = 0.9;
  // [[0, 1e-4], [1e-4, 0]] has eigenvalues ±1e-4 below the static pivot: both diagonals move by
  // 9e-4; the growth test against the entry 1 below then rejects the block.
  Front f(full(3, {0, 1e-4, 0, 0, 1, 5}));
  auto out = f.step(0, 2, true, p);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PivotOutcome::delayed());
  EXPECT_EQ(f.counts.n_tiny, 1u);
  EXPECT_TRUE(f.counts.needs_refinement);
  EXPECT_NEAR(f.at(0, 0), 9e-4, 1e-18);
  EXPECT_NEAR(f.at(1, 1), 9e-4, 1e-18);
}

TEST(PivotStep, IllConditionedBlockGoesOnAsOneByOneWithoutDelay) {
  // Column 0's largest entry lies in row 2, which is not eligible, so the block on columns 0 and 1
  // is tried as it stands: 0.1·(2.5 + 1e-10) − 0.5² cancels.
  const test::FullMatrix m = full(3, {0.1, 0.5, 2.5 + 1e-10, 1, 0.1, 5});
  Front f(m);
  Front g = f;
  auto delayed = g.step(0, 2, true);
  auto out = f.step(0, 2, false);
  ASSERT_TRUE(out.has_value() && delayed.has_value());
  EXPECT_EQ(*delayed, PivotOutcome::delayed());
  EXPECT_EQ(*out, PivotOutcome::eliminated(1));
  EXPECT_TRUE(f.counts.needs_refinement);
  FrontParams fail;
  fail.zero_pivot = ZeroPivotPolicy::fail();
  Front h(m);
  auto failed = h.step(0, 2, false, fail);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreErrorKind::NumericallyRankDeficient);
}

TEST(PivotStep, OverflowingTwoByTwoBlockIsRejected) {
  // det = 1 − 1e320 overflows to −inf: the growth tests would pass, inertia_2x2 would count a
  // NaN determinant as nothing. The block is rejected instead.
  const test::FullMatrix m = full(2, {1, 1e160, 1});
  Front delay(m);
  auto out = delay.step(0, 2, true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PivotOutcome::delayed());
  EXPECT_EQ(delay.subdiag[0], 0.0);

  Front keep(m);
  std::uint64_t k = 0;
  while (k < 2) {
    auto step = keep.step(k, 2, false);
    ASSERT_TRUE(step.has_value());
    k += step->width;
  }
  EXPECT_EQ(keep.counts.pos + keep.counts.neg + keep.counts.zero, 2u);
  EXPECT_EQ(keep.counts.pos, 1u);
  EXPECT_EQ(keep.counts.neg, 1u);
  for (double v : {keep.at(1, 0)}) EXPECT_FALSE(std::isnan(v));
}

TEST(PivotStep, ApplyPivotRejectsNonFiniteBlocks) {
  std::vector<double> a(9, 0.0);
  std::vector<double> sub(3, 0.0);
  PivotCounts counts;
  const PivotDecision d{PivotDecision::Kind::Accept2x2, 1.0, kNaN, 2.0};
  auto out = apply_pivot(d, a, 3, 0, false, sub, counts);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "invalid input: non-finite 2x2 pivot block: d11=1, d21=NaN, d22=2");
}

}  // namespace
}  // namespace kelvo
