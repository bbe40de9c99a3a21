// Plain and multi-right-hand-side solves: the D rule to the bit, backward errors on generated
// systems, the agreement of the multi-column solve with the one-vector solve, and the shape errors.
#include "numeric/solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fixtures.hpp"
#include "numeric/solve_block_kernel.hpp"
#include "numeric/solve_multi.hpp"
#include "processor/cpu_probe.hpp"
#include "solve_support.hpp"

namespace kelvo {
namespace {

using test::column;
using test::Fixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One application of D⁻¹. A nonzero d_subdiag[i] joins positions i and i + 1 into a 2×2 block,
// whose second sub-diagonal slot is then not read: in block_then_one_by_one the 9.0 has no effect
// and the third entry is simply 2/8 = 0.25. The vector v is solved in place and must end up as
// expected.
struct DiagonalCase {
  std::string name;
  std::vector<double> d_diag;
  std::vector<double> d_subdiag;
  std::vector<double> v;
  std::vector<double> expected;
};

// Expected values are those of the rule evaluated step by step in IEEE double elsewhere.
std::vector<DiagonalCase> diagonal_cases() {
  // clang-format off
  return {
      {"one_by_one", {2.0, -4.0}, {0.0, 0.0}, {3.0, 1.0}, {1.5, -0.25}},
      {"zero_pivots_leave_entries", {0.0, -0.0}, {0.0, 0.0}, {3.0, 5.0}, {3.0, 5.0}},
      {"nan_pivot_divides", {kNaN}, {0.0}, {3.0}, {kNaN}},
      {"two_by_two", {2.0, 3.0}, {1.0, 0.0}, {1.0, 2.0},
       {0x1.999999999999ap-3, 0x1.3333333333334p-1}},
      {"swap_block", {0.0, 0.0}, {1.0, 0.0}, {3.0, 5.0}, {5.0, 3.0}},
      {"singular_block_skipped", {1.0, 1.0}, {1.0, 0.0}, {3.0, 5.0}, {3.0, 5.0}},
      {"negligible_block_skipped", {1e-21, 1e-21}, {1e-21, 0.0}, {3.0, 5.0}, {3.0, 5.0}},
      {"nearly_singular_block_skipped", {1.0, 1.0 + 1e-10}, {1.0, 0.0}, {1.0, 2.0}, {1.0, 2.0}},
      {"tiny_offdiagonal_takes_determinant", {2.0, 3.0}, {1e-17, 0.0}, {1.0, 2.0},
       {0.5, 0x1.5555555555555p-1}},
      {"indefinite_block", {-4.0, 0.5}, {3.0, 0.0}, {7.0, -1.0},
       {-0x1.2e8ba2e8ba2e8p-1, 0x1.8ba2e8ba2e8bap+0}},
      {"badly_scaled_block", {1e200, 3.0}, {1e-300, 0.0}, {1.0, 2.0},
       {0x1.87e92154ef7acp-665, 0x1.5555555555555p-1}},
      {"small_entries_block", {3e-9, -2e-5}, {7e-3, 0.0}, {0.25, -8.0},
       {-0x1.1db05391a4225p+10, 0x1.1db7dc3323d54p+5}},
      {"nan_offdiagonal_opens_block", {1.0, 1.0}, {kNaN, 0.0}, {1.0, 2.0}, {kNaN, kNaN}},
      {"last_offdiagonal_ignored", {2.0, 4.0}, {0.0, 7.0}, {2.0, 2.0}, {1.0, 0.5}},
      {"block_then_one_by_one", {0.0, 0.0, 8.0}, {1.0, 9.0, 0.0}, {3.0, 5.0, 2.0},
       {5.0, 3.0, 0.25}},
  };
  // clang-format on
}

// The front is given D only, as the diagonal step needs neither L nor the row lists. Skipped
// pivots and blocks leave their entries as they were: {1, 1} with off-diagonal 1 has determinant
// 1·1 − 1·1 = 0, so (3, 5) comes back unchanged.
TEST(SolveDiagonal, RuleTable) {
  for (const DiagonalCase& c : diagonal_cases()) {
    FrontFactor front;
    front.d_diag = c.d_diag;
    front.d_subdiag = c.d_subdiag;
    std::vector<double> v = c.v;
    solve_diagonal(v, front, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // NaN results are tested by kind, because the sign and payload bits of a NaN are not part of
      // the rule.
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(v[i])) << c.name << " entry " << i;
      } else {
        // Comparing bits separates 0.0 from −0.0 and catches a reordered formula. In two_by_two
        // the determinant is 2·3 − 1·1 = 5 and the exact answer is (0.2, 0.6), yet the expected
        // second value lies one unit in the last place above the double nearest 0.6, so even an
        // equally accurate rearrangement could fail.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v[i]), std::bit_cast<std::uint64_t>(c.expected[i]))
            << c.name << " entry " << i << ": " << v[i] << " vs " << c.expected[i];
      }
    }
  }
}

TEST(SolveDiagonal, BlockEndsAtTheCountGiven) {
  // Solving only the first position: the off-diagonal there cannot open a block.
  FrontFactor front;
  front.d_diag = {2.0, 3.0};
  front.d_subdiag = {1.0, 0.0};
  std::vector<double> v = {4.0, 6.0};
  // With a count of 1 the result is 4/2 = 2. Had the block been opened, the first entry would be
  // (3·4 − 1·6)/5 = 1.2 and the second would have changed too.
  solve_diagonal(v, front, 1);
  EXPECT_EQ(v[0], 2.0);
  EXPECT_EQ(v[1], 6.0);
}

// Covers positive definite and indefinite systems, so that the solves meet different pivot
// patterns. The triples of the last two are inertias: 150 positive and 80 negative for the
// saddle-point matrix, and 6³ = 216 positive for the unshifted Laplacian.
std::vector<Fixture> solve_fixtures() {
  return {test::spd_fixture(60, 11),
          test::kkt_fixture(50, 20, 12),
          test::saddle_fixture(40, 25, 13),
          test::congruence_fixture(70, 23, 14),
          test::laplacian_2d(12),
          Fixture{"kkt_well_conditioned", test::well_conditioned_kkt(150, 80, 15), {150, 80, 0}},
          Fixture{"laplace3d_6", test::laplacian_3d(6), {216, 0, 0}}};
}

// The solve has to apply the scaling stored in the factor on the way in and again on the way out,
// so each system is factorized once under each of these choices.
std::vector<ScalingStrategy> solve_scalings() {
  using K = ScalingStrategy::Kind;
  return {ScalingStrategy::of(K::Auto), ScalingStrategy::of(K::Identity),
          ScalingStrategy::of(K::Mc64Symmetric)};
}

TEST(PlainSolve, BackwardErrorOnGeneratedSystems) {
  for (const Fixture& fx : solve_fixtures()) {
    for (const ScalingStrategy& scaling : solve_scalings()) {
      SolverOptions o;
      o.scaling = scaling;
      const NumericFactor f = test::factor_sequential(fx.a, o);
      const std::vector<double> b = test::random_vector(fx.a.n, 21);
      auto x = solve_new(f, b);
      ASSERT_TRUE(x.has_value()) << fx.name;
      // The backward error measures the residual against the data and stays near rounding level
      // for a stable solve whatever the conditioning. The difference between two computed
      // solutions grows with the condition number, hence the much looser bound on the next check.
      EXPECT_LE(test::backward_error(fx.a, *x, b), 1e-12) << fx.name;
      // The dense oracle through the exported L, D and permutation agrees within rounding.
      EXPECT_LE(test::relative_difference(*x, test::solve_with_export(f, b)), 1e-9) << fx.name;
    }
  }
}

// Solves twice with the same factor, first along the path without scaling and then with a vector
// of ones. Multiplying by 1.0 is exact, so the two paths must agree in every bit and not just
// within a tolerance.
TEST(PlainSolve, NotAppliedScalingMatchesUnitVector) {
  const Fixture fx = test::kkt_fixture(40, 15, 31);
  SolverOptions o;
  o.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Identity);
  NumericFactor f = test::factor_sequential(fx.a, o);
  // The comparison means something only if the first solve really runs unscaled.
  ASSERT_EQ(f.scaling_outcome.kind, ScalingOutcome::Kind::NotApplied);
  const std::vector<double> b = test::random_vector(fx.a.n, 3);
  const auto plain = solve_new(f, b);
  f.scaling_outcome = ScalingOutcome::applied();
  f.scaling.assign(f.n, 1.0);
  const auto ones = solve_new(f, b);
  ASSERT_TRUE(plain && ones);
  EXPECT_TRUE(test::same_bits(*plain, *ones));
}

// The values are small binary fractions, so each step is exact and the results can be compared
// with plain equality. In the column-major l the 0.5 at index 1 is row 1 of column 0.
TEST(PlainSolve, ZeroPivotLeavesItsEntry) {
  // L = [[1, 0], [0.5, 1]], D = diag(0, 2): the forward value of row 0 stays, row 1 is divided.
  const std::vector<double> l = {0.0, 0.5, 0.0, 0.0};
  const NumericFactor f =
      test::one_front_factor(2, l, std::vector<double>{0.0, 2.0}, std::vector<double>{0.0, 0.0});
  const auto x = solve_new(f, std::vector<double>{4.0, 6.0});
  ASSERT_TRUE(x.has_value());
  // Forward: (4, 6 − 2) = (4, 4); D: (4, 2); backward: x0 = 4 − 0.5·2 = 3.
  EXPECT_EQ(*x, (std::vector<double>{3.0, 2.0}));
}

/// Supernode 0 holds no pivots (all its columns went to supernode 1); both sweeps skip it.
NumericFactor factor_with_empty_supernode() {
  const std::vector<double> l = {0.0, 0.5, 0.0, 0.0};
  NumericFactor f =
      test::one_front_factor(2, l, std::vector<double>{2.0, 4.0}, std::vector<double>{0.0, 0.0});
  SupernodeFactor empty;
  // The rows are listed in reverse, so this supernode's front order differs from the global order.
  empty.rows = {1, 0};
  empty.nrow = empty.front.nrow = 2;
  empty.front.perm = {0, 1};
  // Children come before their parents in the supernode list. Inserting at the front moves the
  // real supernode to index 1, so the parent list must be rewritten: 0 points to 1, and 1 is the
  // root.
  f.supernodes.insert(f.supernodes.begin(), std::move(empty));
  f.parents = {1, std::nullopt};
  return f;
}

TEST(PlainSolve, SupernodeWithoutPivotsIsPassedOver) {
  const NumericFactor f = factor_with_empty_supernode();
  const auto x = solve_new(f, std::vector<double>{4.0, 6.0});
  ASSERT_TRUE(x.has_value());
  // Forward (4, 4), D (2, 1), backward x0 = 2 − 0.5 = 1.5.
  EXPECT_EQ(*x, (std::vector<double>{1.5, 1.0}));
}

TEST(PlainSolve, ShapeErrors) {
  const NumericFactor empty;
  // A factor of order 0 accepts an empty right-hand side and returns an empty solution; a single
  // value is already a mismatch, reported as needed length first, given length second.
  auto e = solve_new(empty, std::vector<double>{});
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->empty());
  auto bad = solve_new(empty, std::vector<double>{1.0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), CoreError::dimension_mismatch(0, 1));

  const NumericFactor f = test::factor_sequential(test::laplacian_2d(4).a);
  SolveWorkspace ws = SolveWorkspace::make(f);
  std::vector<double> x(16, 7.0);
  // Both lengths are wrong here, 15 for b and 3 for x, and the error names 15: b is checked before
  // x. The next call corrects b so that the error for x can show.
  auto wrong_b = solve_scaled(f, std::vector<double>(15, 1.0), std::span<double>(x).first(3), ws);
  EXPECT_EQ(wrong_b.error(), CoreError::dimension_mismatch(16, 15));
  auto wrong_x = solve_scaled(f, std::vector<double>(16, 1.0), std::span<double>(x).first(3), ws);
  EXPECT_EQ(wrong_x.error(), CoreError::dimension_mismatch(16, 3));
  // The refused calls must not have written to the output, not even to the three entries they were
  // given.
  EXPECT_EQ(x, std::vector<double>(16, 7.0));
}

// Solves n × nrhs blocks stored column after column and compares each column with its own
// one-vector solve. The two cases differ in matrix type and in scaling.
TEST(MultiSolve, ColumnsMatchSingleSolves) {
  const Fixture kkt{"kkt_well_conditioned", test::well_conditioned_kkt(150, 80, 41), {150, 80, 0}};
  SolverOptions identity;
  identity.scaling = ScalingStrategy::of(ScalingStrategy::Kind::Identity);
  const std::vector<std::pair<Fixture, SolverOptions>> cases = {{kkt, SolverOptions{}},
                                                                {test::laplacian_2d(14), identity}};
  for (const auto& [fx, options] : cases) {
    const NumericFactor f = test::factor_sequential(fx.a, options);
    const std::uint64_t n = f.n;
    for (std::uint64_t nrhs : {1, 2, 7, 31, 32, 33, 45, 64}) {
      const std::vector<double> b = test::random_vector(n * nrhs, nrhs);
      auto x = solve_multi_rhs(f, b, nrhs);
      ASSERT_TRUE(x.has_value());
      for (std::uint64_t c = 0; c < nrhs; ++c) {
        const std::vector<double> bc = column(b, n, c);
        const auto single = solve_new(f, bc);
        const std::vector<double> xc = column(*x, n, c);
        // Below kBlockedRhsMin a column must carry the same bits as the one-vector solve. From
        // that count on only closeness is required, since the blocked sweeps may round
        // differently, and the backward error is checked as well so that the columns stand on
        // their own.
        if (nrhs < kBlockedRhsMin) {
          EXPECT_TRUE(test::same_bits(xc, *single)) << fx.name << " nrhs " << nrhs << " col " << c;
        } else {
          EXPECT_LE(test::relative_difference(xc, *single), 1e-12)
              << fx.name << " nrhs " << nrhs << " col " << c;
          EXPECT_LE(test::backward_error(fx.a, xc, bc), 1e-12) << fx.name;
        }
      }
    }
  }
}

// The 3×3 grid gives n = 9, so two right-hand sides need 18 values. Each step spoils one size
// while b, x and the workspace otherwise fit, which ties the reported numbers to that size.
TEST(MultiSolve, ShapeErrorsInOrder) {
  const NumericFactor f = test::factor_sequential(test::laplacian_2d(3).a);
  const std::uint64_t n = f.n;
  std::vector<double> x(2 * n, 0.0);
  const std::vector<double> b(2 * n, 1.0);
  MultiSolveWorkspace ws = MultiSolveWorkspace::make(f, 3);
  // A workspace made for three columns is refused for two, 27 against 18: its size must match
  // exactly, being larger is not enough.
  EXPECT_EQ(solve_blocked_rhs(f, b, 2, x, ws).error(), CoreError::dimension_mismatch(2 * n, 3 * n));
  ws = MultiSolveWorkspace::make(f, 2);
  EXPECT_EQ(solve_blocked_rhs(f, std::span(b).first(n), 2, x, ws).error(),
            CoreError::dimension_mismatch(2 * n, n));
  EXPECT_EQ(solve_blocked_rhs(f, b, 2, std::span(x).first(n), ws).error(),
            CoreError::dimension_mismatch(2 * n, n));
  // Spoils just the buffer for scaled values; the factor's scaling is applied, so that buffer must
  // hold n · nrhs values.
  ws.scaled.resize(5);
  EXPECT_EQ(solve_blocked_rhs(f, b, 2, x, ws).error(), CoreError::dimension_mismatch(2 * n, 5));
  NumericFactor unscaled = f;
  unscaled.scaling_outcome = ScalingOutcome::not_applied();
  // Without applied scaling the same buffer must be empty, so the needed length becomes 0 while
  // the workspace still holds 5.
  EXPECT_EQ(solve_blocked_rhs(unscaled, b, 2, x, ws).error(), CoreError::dimension_mismatch(0, 5));
  EXPECT_EQ(x, std::vector<double>(2 * n, 0.0));

  // Zero columns give an empty result even though b holds two values, so the count is settled
  // before b's length is looked at.
  auto none = solve_multi_rhs(f, std::vector<double>{1.0, 2.0}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(solve_multi_rhs(f, b, 3).error(), CoreError::dimension_mismatch(3 * n, 2 * n));
  // A count whose n·nrhs overflows is refused before anything is sized from it.
  const auto huge = std::numeric_limits<std::uint64_t>::max() / 2;
  // Here n · nrhs is 9 · (2⁶³ − 1), beyond 64 bits. Only the kind of the error is compared, as
  // there is no exact product to expect.
  EXPECT_EQ(solve_multi_rhs(f, b, huge).error().kind(), CoreErrorKind::DimensionMismatch);
}

/// D(r, c) −= A(r, t)·B(t, c) one value at a time, t increasing: the order every variant keeps.
std::vector<double> block_reference(std::vector<double> dst, const StridedView& a,
                                    const std::vector<double>& src, std::uint64_t m,
                                    std::uint64_t k, std::uint64_t nrhs) {
  // Destination and source are row-major with nrhs values per row, while A is read through its
  // offset and two strides, so the same loop serves plain and transposed views. With k = 0 the
  // destination comes back unchanged.
  for (std::uint64_t r = 0; r < m; ++r) {
    for (std::uint64_t c = 0; c < nrhs; ++c) {
      for (std::uint64_t t = 0; t < k; ++t) {
        const double art = a.l[a.offset + r * a.row_stride + t * a.column_stride];
        // The running value is rounded after each t. Summing the products first and subtracting
        // once would give other bits, so the kernels have to keep this order.
        dst[r * nrhs + c] = dst[r * nrhs + c] - art * src[t * nrhs + c];
      }
    }
  }
  return dst;
}

TEST(SolveBlockKernel, VariantsMatchTheReferenceToTheBit) {
  std::uint64_t seed = 1;
  // The sizes include empty blocks and counts that are not multiples of four or eight, so both
  // full vector widths and leftovers are exercised.
  for (std::uint64_t m : {0, 1, 3, 4, 7, 9}) {
    for (std::uint64_t k : {0, 1, 5, 8}) {
      for (std::uint64_t nrhs : {1, 8, 13, 32, 37}) {
        for (bool transposed : {false, true}) {
          // The leading dimension exceeds both m and k and the view starts at offset 2, so a
          // kernel that mixes up strides or drops the offset reads wrong values. For m = 9, k = 8
          // the transposed view ends at 2 + 8·20 + 7 = 169, inside the panel's 380 values.
          const std::uint64_t lead = m + k + 3;
          const std::vector<double> panel = test::random_vector(lead * (m + k + 2), ++seed);
          const StridedView a = transposed ? StridedView{panel.data(), panel.size(), 2, lead, 1}
                                           : StridedView{panel.data(), panel.size(), 2, 1, lead};
          const std::vector<double> src = test::random_vector(k * nrhs, ++seed);
          const std::vector<double> dst0 = test::random_vector(m * nrhs, ++seed);
          const std::vector<double> want = block_reference(dst0, a, src, m, k, nrhs);
          std::vector<double> got = dst0;
          solve_block_kernel(got, a, src, m, k, nrhs);
          EXPECT_TRUE(test::same_bits(got, want)) << m << "x" << k << "x" << nrhs;
          std::vector<double> portable = dst0;
          solve_block_kernel_portable(portable.data(), a, src.data(), m, k, nrhs);
          EXPECT_TRUE(test::same_bits(portable, want)) << m << "x" << k << "x" << nrhs;
          // The AVX2 kernel is called directly, past any dispatch, and would hit an illegal
          // instruction on a processor without that support.
          if (has_x86_v3()) {
            std::vector<double> avx2 = dst0;
            solve_kernels_avx2::block_kernel(avx2.data(), a, src.data(), m, k, nrhs);
            EXPECT_TRUE(test::same_bits(avx2, want)) << m << "x" << k << "x" << nrhs;
          }
        }
      }
    }
  }
}

// The last element of the view is at 5 + 1·1 + 1·4 = 10, one past the panel's final index 9.
// Destination and source have the right 2·2 values, so the view alone causes the stop.
TEST(SolveBlockKernel, StopsOnAViewPastItsPanel) {
  const std::vector<double> panel(10, 1.0);
  std::vector<double> dst(4, 0.0);
  const std::vector<double> src(4, 1.0);
  EXPECT_THROW(
      solve_block_kernel(dst, StridedView{panel.data(), panel.size(), 5, 1, 4}, src, 2, 2, 2),
      Stop);
}

}  // namespace
}  // namespace kelvo
