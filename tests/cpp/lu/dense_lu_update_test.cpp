// Column replacement on the dense engine: its refusals, its records and a long soak.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "dense_lu_checks.hpp"
#include "lu/dense_lu.hpp"
#include "lu_test_matrices.hpp"
#include "sparse_lu_support.hpp"

namespace kelvo {
namespace {

using lu_test::Columns;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Columns identity_columns(std::uint64_t n) {
  Columns b(n, std::vector<double>(n, 0.0));
  for (std::uint64_t j = 0; j < n; ++j) b[j][j] = 1.0;
  return b;
}

/// After an accepted update of `slot`, B⁻¹ times the entering column is the unit vector of slot.
void expect_unit_solution(DenseLu& lu, const std::vector<double>& entering, std::uint64_t slot,
                          double tol) {
  // Column `slot` of the new basis B is the entering column, so B·e_slot = entering and the solve
  // must return e_slot.
  std::vector<double> x = entering;
  ASSERT_TRUE(lu.ftran(x).has_value());
  for (std::uint64_t i = 0; i < x.size(); ++i) {
    ASSERT_NEAR(x[i], i == slot ? 1.0 : 0.0, tol) << "position " << i;
  }
}

TEST(DenseLuUpdate, BudgetOfUpdates) {
  const std::uint64_t n = 4;
  const Columns b = lu_test::random_columns(n, 5);
  const Columns entering = lu_test::random_columns(n, 6);
  LuParams none;
  none.max_updates = 0;
  auto lu0 = DenseLu::factor(b, n, none);
  ASSERT_TRUE(lu0.has_value());
  // A budget of 0 refuses the very first update, even though the factor itself is valid.
  EXPECT_EQ(lu0->update(0, entering[0]).error(), CoreError::needs_refactor());

  LuParams two;
  two.max_updates = 2;
  auto lu = DenseLu::factor(b, n, two);
  ASSERT_TRUE(lu.has_value());
  Columns current = b;
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t k = 0; k < 2; ++k) {
      // Round 0 replaces slots 0 and 1, round 1 slots 2 and 3, so after both rounds every column
      // has been exchanged.
      const std::uint64_t slot = (k + 2 * round) % n;
      ASSERT_TRUE(lu->update(slot, entering[slot]).has_value());
      current[slot] = entering[slot];
      expect_unit_solution(*lu, entering[slot], slot, 1e-12);
    }
    EXPECT_EQ(lu->updates_since_refactor(), 2u);
    const auto before = lu_test::DenseLuState::of(*lu);
    // The third update is refused because of the count alone; the column and slot are valid. The
    // state must not change, as the caller still needs a working factor.
    EXPECT_EQ(lu->update(3, entering[3]).error(), CoreError::needs_refactor());
    lu_test::expect_same_state(before, lu_test::DenseLuState::of(*lu));
    // `current` has followed each accepted update, so this rebuilds the same basis and resets the
    // count. Without it the second round would be refused at once.
    ASSERT_TRUE(lu->refactor(current).has_value());
  }
}

TEST(DenseLuUpdate, RefusedArgumentsInTheirOrder) {
  const std::uint64_t n = 3;
  auto lu = DenseLu::factor(lu_test::random_columns(n, 2), n, LuParams{});
  ASSERT_TRUE(lu.has_value());
  const auto slot_message = [](std::uint64_t slot) {
    // The slot is printed as an unsigned number, so ~0ull appears as 18446744073709551615 and not
    // as −1.
    return CoreError::invalid_input("leaving_slot " + std::to_string(slot) +
                                    " out of range for basis dimension 3");
  };
  const auto non_finite =
      CoreError::invalid_input("LU entering column contains non-finite entries");
  struct Case {
    const char* name;
    std::uint64_t slot;
    std::vector<double> column;
    CoreError error;
  };
  // The order is length, slot, finiteness. The first case breaks all three rules and must report
  // the length; the third breaks the last two and must report the slot. Slot 3 is the smallest
  // invalid one, as the slots of a basis of dimension 3 run from 0 to 2.
  const Case cases[] = {
      {"length before slot", 7, {1.0, kNaN}, CoreError::dimension_mismatch(3, 2)},
      {"slot n", 3, {1.0, 2.0, 3.0}, slot_message(3)},
      {"slot before finiteness", ~0ull, {kNaN, 0.0, 0.0}, slot_message(~0ull)},
      {"NaN", 0, {1.0, kNaN, 3.0}, non_finite},
      {"infinity", 2, {-kInf, 0.0, 3.0}, non_finite},
  };
  const auto before = lu_test::DenseLuState::of(*lu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lu->update(c.slot, c.column).error(), c.error);
    lu_test::expect_same_state(before, lu_test::DenseLuState::of(*lu));
  }
}

TEST(DenseLuUpdate, LastPositionAddsNoRecords) {
  const std::uint64_t n = 4;
  auto lu = DenseLu::factor(lu_test::random_columns(n, 8), n, LuParams{});
  ASSERT_TRUE(lu.has_value());
  const std::vector<double> entering = lu_test::random_columns(n, 9)[0];
  // In a new factor, slot n − 1 sits at the last position. Its column in U may be full down to the
  // diagonal, so replacing it keeps U triangular and no row has to be swapped or eliminated. The
  // update still counts against the budget.
  ASSERT_TRUE(lu->update(n - 1, entering).has_value());
  EXPECT_TRUE(lu->eta_file().empty());
  EXPECT_EQ(lu->updates_since_refactor(), 1u);
  EXPECT_GE(lu->growth(), 1.0);
  expect_unit_solution(*lu, entering, n - 1, 1e-12);
}

TEST(DenseLuUpdate, CopyOfAnotherColumnIsRefused) {
  auto lu = DenseLu::factor(identity_columns(2), 2, LuParams{});
  ASSERT_TRUE(lu.has_value());
  const auto before = lu_test::DenseLuState::of(*lu);
  // Both columns would be (0, 1). With slot 0 moved to the end, U has rows (0, 0) and (1, 1);
  // swapping them gives (1, 1) and (0, 0), whose last pivot is 0. The new basis is singular, yet
  // the update answers needs_refactor and not singular_basis.
  EXPECT_EQ(lu->update(0, std::vector<double>{0.0, 1.0}).error(), CoreError::needs_refactor());
  lu_test::expect_same_state(before, lu_test::DenseLuState::of(*lu));
  std::vector<double> x = {2.0, 3.0};
  // The refused column must have left no trace: the engine still solves with the identity.
  ASSERT_TRUE(lu->ftran(x).has_value());
  EXPECT_EQ(x, (std::vector<double>{2.0, 3.0}));
}

TEST(DenseLuUpdate, ReplacingAColumnByItself) {
  const std::uint64_t n = 6;
  const Columns b = lu_test::random_columns(n, 21);
  for (const LuScaling s : {LuScaling::None, LuScaling::Mc64ThenInfNorm}) {
    LuParams p;
    p.scaling = s;
    auto lu = DenseLu::factor(b, n, p);
    ASSERT_TRUE(lu.has_value());
    const std::vector<double> rhs = lu_test::random_columns(n, 22)[0];
    std::vector<double> x0 = rhs;
    ASSERT_TRUE(lu->ftran(x0).has_value());
    // The basis is the same matrix before and after, so the solutions must agree up to rounding.
    // The factor does change, because the replaced column moves to the last position, which the
    // next check confirms.
    ASSERT_TRUE(lu->update(1, b[1]).has_value());
    EXPECT_EQ(lu->col_perm()[n - 1], 1u);
    std::vector<double> x = rhs;
    ASSERT_TRUE(lu->ftran(x).has_value());
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], x0[i], 1e-12 * (1 + std::fabs(x0[i])));
    // btran of a unit vector is the matching row of B⁻¹: Bᵀ·y = e_slot.
    std::vector<double> y = lu_test::unit_vector(n, 4);
    ASSERT_TRUE(lu->btran(y).has_value());
    // The residual is taken against b itself, which is still the current basis.
    EXPECT_LE(lu_test::backward_error(b, y, lu_test::unit_vector(n, 4), true), 1e-14);
  }
}

TEST(DenseLuUpdate, GrowthAboveTheLimitIsRefused) {
  const std::uint64_t n = 3;
  LuParams p;
  p.max_growth = 10.0;
  auto lu = DenseLu::factor(identity_columns(n), n, p);
  ASSERT_TRUE(lu.has_value());
  const auto before = lu_test::DenseLuState::of(*lu);
  // On the identity, growth is the largest entry of U relative to 1. The column (100, 1, 0) gives
  // 100, above the limit of 10, while (5, 1, 0) gives 5 and is accepted. Its pivot is 1 in both
  // cases, so size alone decides.
  EXPECT_EQ(lu->update(1, std::vector<double>{100.0, 1.0, 0.0}).error(),
            CoreError::needs_refactor());
  lu_test::expect_same_state(before, lu_test::DenseLuState::of(*lu));
  ASSERT_TRUE(lu->update(1, std::vector<double>{5.0, 1.0, 0.0}).has_value());
  // Exact, since updating an identity with these numbers involves no rounding.
  EXPECT_EQ(lu->growth(), 5.0);
}

TEST(DenseLuUpdate, NonFinitePivotIsRefusedEvenWithoutAGrowthLimit) {
  // B = L with multipliers −1, −1 and 1: the spike of (1e308, 1e308, 1e308) overflows to
  // (1e308, inf, inf − inf = NaN). Replacing the last column puts the NaN on U's last diagonal,
  // which no pivot test written as |d| ≤ tol would catch.
  const Columns b = {{1.0, -1.0, -1.0}, {0.0, 1.0, 1.0}, {0.0, 0.0, 1.0}};
  LuParams p;
  // No growth compares greater than an infinite limit, so the refusal has to come from the test of
  // the pivot.
  p.max_growth = kInf;
  auto lu = DenseLu::factor(b, 3, p);
  ASSERT_TRUE(lu.has_value());
  const auto before = lu_test::DenseLuState::of(*lu);
  EXPECT_EQ(lu->update(2, std::vector<double>{1e308, 1e308, 1e308}).error(),
            CoreError::needs_refactor());
  lu_test::expect_same_state(before, lu_test::DenseLuState::of(*lu));
}

TEST(DenseLuUpdate, RecordsAreSwapsAndEliminationsOfAdjacentPositions) {
  const std::uint64_t n = 5;
  auto lu = DenseLu::factor(lu_test::random_columns(n, 31), n, LuParams{});
  ASSERT_TRUE(lu.has_value());
  // Slot 1 is at position 1, so moving it to the end shifts positions 2 to 4 down by one and
  // leaves entries below the diagonal at positions 1 to 3. Each is removed with its neighbouring
  // row, by an elimination, after a swap where one is needed.
  ASSERT_TRUE(lu->update(1, lu_test::random_columns(n, 32)[0]).has_value());
  ASSERT_FALSE(lu->eta_file().empty());
  for (const EtaOp& op : lu->eta_file()) {
    if (op.kind == kEtaSwap) {
      // A swap exchanges positions i and i + 1. An elimination changes row i using the row j just
      // above it. Rows before the replaced position take no part, hence j ≥ 1.
      EXPECT_EQ(op.j, op.i + 1);
    } else {
      EXPECT_EQ(op.kind, kEtaEliminate);
      EXPECT_EQ(op.i, op.j + 1);
      EXPECT_GE(op.j, 1u);
    }
  }
  // U is upper triangular again.
  for (std::uint64_t j = 0; j < n; ++j) {
    // Eliminated entries must be stored as zero; a rounding remainder from the subtraction would
    // fail here.
    for (std::uint64_t i = j + 1; i < n; ++i) EXPECT_EQ(lu->u()[j * n + i], 0.0);
  }
  EXPECT_EQ(lu->col_perm()[n - 1], 1u);
  // The column order is now 0, 2, 3, 4, 1 and its inverse 0, 4, 1, 2, 3. The two must be kept in
  // step, or slots and positions would no longer match.
  for (std::uint64_t k = 0; k < n; ++k) EXPECT_EQ(lu->col_perm_inv()[lu->col_perm()[k]], k);
}

TEST(DenseLuUpdate, RotateColumnToEnd) {
  // Column j of the 3 × 3 array holds the values 10·j, 10·j + 1, 10·j + 2.
  const std::vector<double> a = {0, 1, 2, 10, 11, 12, 20, 21, 22};
  struct Case {
    std::uint64_t t;
    std::vector<double> want;
  };
  // The columns after t move one place left and column t goes last. For t = 2 it is last already,
  // and t = 7 lies outside the array; both leave the data as it was.
  const Case cases[] = {
      {0, {10, 11, 12, 20, 21, 22, 0, 1, 2}},
      {1, {0, 1, 2, 20, 21, 22, 10, 11, 12}},
      {2, a},
      {7, a},
  };
  for (const auto& c : cases) {
    std::vector<double> x = a;
    rotate_column_to_end(x, 3, c.t);
    EXPECT_EQ(x, c.want) << "t " << c.t;
  }
  // A 3 × 3 array needs 9 values. `order` has its proper length, so the short array alone causes
  // the stops below.
  std::vector<double> wrong(8);
  EXPECT_THROW(rotate_column_to_end(wrong, 3, 0), Stop);
  std::vector<std::uint64_t> order(3);
  EXPECT_THROW((void)dense_lu_in_place(LuParams{}, wrong, order, 3), Stop);
  EXPECT_THROW((void)split_lu(wrong, 3), Stop);
}

/// A simplex-like sequence: random sparse entering columns, the leaving slot the one with the
/// largest |B⁻¹·a| (the most stable choice a ratio test could make), a refactorization whenever an
/// update is refused. Checks every accepted update against its unit solution and, every 16
/// updates, the solutions against a fresh factorization.
void soak(std::uint64_t n, LuScaling scaling, std::uint64_t updates, std::uint64_t seed) {
  SCOPED_TRACE(testing::Message() << "n " << n << " scaling " << static_cast<int>(scaling)
                                  << " seed " << seed);
  const LuMatrix start = lu_test::generate(lu_test::Shape::LpLike, n, seed);
  const lu_test::Dense d = lu_test::to_dense(start);
  Columns current(n, std::vector<double>(n));
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < n; ++i) current[j][i] = d.at(i, j);
  }
  LuParams p;
  p.scaling = scaling;
  auto lu = DenseLu::factor(current, n, p);
  ASSERT_TRUE(lu.has_value());
  std::mt19937_64 gen(seed);
  auto unit = [&] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };
  std::uint64_t accepted = 0;
  std::uint64_t refactors = 0;
  for (std::uint64_t step = 0; step < updates; ++step) {
    std::vector<double> a(n, 0.0);
    // The exponent runs from −2 to 2, so entries span several decades. Rows may repeat, in which
    // case the values add up and the column has fewer than four nonzeros.
    for (int e = 0; e < 4; ++e) a[gen() % n] += (unit() - 0.5) * std::pow(10.0, gen() % 5 - 2.0);
    std::vector<double> w = a;
    ASSERT_TRUE(lu->ftran(w).has_value());
    std::uint64_t slot = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
      // w[slot] is the factor by which the determinant changes when a replaces column slot, so the
      // largest one keeps the basis furthest from singular. On a tie the lowest slot wins.
      if (std::fabs(w[i]) > std::fabs(w[slot])) slot = i;
    }
    if (w[slot] == 0.0) continue;  // the column is zero
    const auto r = lu->update(slot, a);
    // Stored before the result is looked at, on purpose for both outcomes: an accepted update
    // already holds the column, and after a refusal the refactorization below brings it in.
    current[slot] = a;
    if (!r) {
      // The arguments are valid, so a request to refactor is the only refusal allowed.
      ASSERT_EQ(r.error(), CoreError::needs_refactor());
      ASSERT_TRUE(lu->refactor(current).has_value());
      ++refactors;
      continue;
    }
    ++accepted;
    expect_unit_solution(*lu, a, slot, 1e-10);
    // The unit solution tests the new column only. Comparing both solves with a fresh factor on a
    // random right-hand side also catches errors building up in the other columns.
    if (accepted % 16 == 0) {
      auto fresh = DenseLu::factor(current, n, p);
      ASSERT_TRUE(fresh.has_value());
      const std::vector<double> rhs = lu_test::random_columns(n, step)[0];
      for (const bool transposed : {false, true}) {
        std::vector<double> x = rhs, y = rhs;
        ASSERT_TRUE((transposed ? lu->btran(x) : lu->ftran(x)).has_value());
        ASSERT_TRUE((transposed ? fresh->btran(y) : fresh->ftran(y)).has_value());
        // Scaling by the largest entry of the reference solution keeps the bound meaningful for
        // large solutions; the 1 covers small ones.
        const double scale = 1.0 + lu_test::inf_norm(y);
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_NEAR(x[i], y[i], 1e-9 * scale);
      }
    }
  }
  // The loop would also pass if nearly every step were skipped or refused, so at least this share
  // must have been real updates.
  EXPECT_GT(accepted, updates / 2);
  // The budget forces a refusal after at most max_updates accepted updates. Halving allows for
  // skipped zero columns: with a limit of 49, 300 steps would require 300 / 50 / 2 = 3
  // refactorizations.
  EXPECT_GE(refactors, updates / (p.max_updates + 1) / 2);
}

TEST(DenseLuUpdate, SoakAgainstFreshFactorizations) {
  // Setting the variable is enough, whatever its value, since only its presence is tested.
  const bool slow = std::getenv("KELVO_SLOW_TESTS") != nullptr;
  const LuScaling scalings[] = {LuScaling::None, LuScaling::InfNorm, LuScaling::Mc64,
                                LuScaling::Mc64ThenInfNorm};
  for (const std::uint64_t n : {8u, 50u}) {
    for (std::uint64_t k = 0; k < 4; ++k) soak(n, scalings[k], slow ? 2000 : 300, k + 1);
  }
  soak(200, LuScaling::None, slow ? 2000 : 200, 9);
  if (slow) soak(500, LuScaling::InfNorm, 2000, 10);
}

TEST(DenseLuUpdate, AgreesWithTheSparseEngineOnOneSequence) {
  for (const LuScaling scaling : {LuScaling::None, LuScaling::Mc64ThenInfNorm}) {
    for (const std::uint64_t n : {12u, 90u}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " scaling " << static_cast<int>(scaling));
      LuMatrix basis = lu_test::generate(lu_test::Shape::RandomPlusDiagonal, n, n);
      Columns columns(n);
      for (std::uint64_t j = 0; j < n; ++j) columns[j] = lu_test::dense_column(basis, j);
      LuParams p;
      p.scaling = scaling;
      // The analysis is made once, from the starting basis, and handed to every later sparse
      // refactorization, even though the columns have changed by then.
      const auto symbolic = lu_sparse_symbolic(basis, false);
      ASSERT_TRUE(symbolic.has_value());
      SparseLu sparse = lu_test::factor_or_die(basis, p);
      auto dense = DenseLu::factor(columns, n, p);
      ASSERT_TRUE(dense.has_value());
      std::mt19937_64 gen(n);
      auto unit = [&] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };
      std::uint64_t refactors = 0;
      for (int step = 0; step < 300; ++step) {
        std::vector<double> a(n, 0.0);
        // Assignment, not addition: a row drawn twice keeps the later value, so the column has at
        // most three nonzeros.
        for (int e = 0; e < 3; ++e) a[gen() % n] = unit() - 0.5;
        std::vector<double> w = a;
        ASSERT_TRUE(dense->ftran(w).has_value());
        std::uint64_t slot = 0;
        for (std::uint64_t i = 1; i < n; ++i) {
          // The dense solution picks the slot for both engines. Letting each choose its own could
          // send them to different bases on a near tie.
          if (std::fabs(w[i]) > std::fabs(w[slot])) slot = i;
        }
        if (w[slot] == 0.0) continue;
        columns[slot] = a;
        const bool dense_ok = dense->update(slot, a).has_value();
        // Both updates run before either result is tested. Joined by &&, a dense refusal would
        // skip the sparse update.
        const bool sparse_ok = sparse.update(slot, a).has_value();
        if (!dense_ok || !sparse_ok) {
          // Either refused: both start again from the current basis.
          basis = *LuMatrix::from_columns(n, columns);
          // One engine may have accepted the column the other refused. Rebuilding both from
          // `columns`, which already holds it, puts them back on the same basis with empty update
          // histories.
          ASSERT_TRUE(dense->refactor(columns).has_value());
          ASSERT_TRUE(sparse.refactor(basis, *symbolic).has_value());
          ++refactors;
        }
        // Reached after updates and refactorizations alike, so the engines are compared on every
        // step that changed the basis.
        const std::vector<double> rhs = lu_test::random_columns(n, step)[0];
        for (const bool transposed : {false, true}) {
          std::vector<double> x = rhs, y = rhs;
          ASSERT_TRUE((transposed ? dense->btran(x) : dense->ftran(x)).has_value());
          ASSERT_TRUE((transposed ? sparse.btran(y) : sparse.ftran(y)).has_value());
          const double scale = 1.0 + lu_test::inf_norm(y);
          for (std::uint64_t i = 0; i < n; ++i) ASSERT_NEAR(x[i], y[i], 1e-10 * scale) << step;
        }
      }
      // Makes sure that the path through refactorization was taken several times and not just the
      // updates.
      EXPECT_GE(refactors, 4u);
    }
  }
}

}  // namespace
}  // namespace kelvo
