/*
 * Runs markowitz_factor on small hand-made matrices with known pivots, then on 300 generated bases
 * where only properties are checked. In the factors, row_perm and col_perm give the original row
 * and column of each pivot step. L and U keep original indices, so the helpers first invert the
 * permutations and then multiply the factors back together for comparison with the input. The
 * singular cases run the same matrix twice, once expecting an error that names a column and once
 * expecting a made-up pivot there.
 */
#include "lu/markowitz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lu_test_matrices.hpp"

namespace kelvo {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Takes the default LuParams and changes only the singular policy, so the tests pivot with the
// default threshold and tolerances unless they override a field themselves.
MarkowitzSettings settings(OnSingular on_singular = OnSingular::Fail) {
  MarkowitzSettings s = MarkowitzSettings::from(LuParams{});
  s.on_singular = on_singular;
  return s;
}

// Turns "step to original index" into "original index to step": {2, 0, 1} gives {1, 2, 0}. Each
// value of p must be below p.size(), since it is used as an index. The ~0 fill marks an index that
// p never names.
std::vector<std::uint64_t> inverse(const std::vector<std::uint64_t>& p) {
  std::vector<std::uint64_t> inv(p.size(), ~0ull);
  for (std::uint64_t k = 0; k < p.size(); ++k) inv[p[k]] = k;
  return inv;
}

// A length of n, values below n and no repeats together prove a permutation. A failed ASSERT
// returns from this helper only; the calling test goes on.
void expect_permutation(const std::vector<std::uint64_t>& p, std::uint64_t n) {
  ASSERT_EQ(p.size(), n);
  std::vector<bool> seen(n, false);
  for (const auto v : p) {
    ASSERT_LT(v, n);
    ASSERT_FALSE(seen[v]);
    seen[v] = true;
  }
}

/// max over (k, l) of |A[P[k]][Q[l]] − (L·U)[k][l]|, divided by the largest entry of |L|·|U|.
/// Computed column by column with dense accumulators over the touched positions only, so large
/// bases stay cheap.
double reconstruction_error(const LuMatrix& a, const MarkowitzFactors& f) {
  const std::uint64_t n = a.n();
  const auto pinv = inverse(f.row_perm);
  const auto qinv = inverse(f.col_perm);
  // U by columns in pivot numbering.
  std::vector<std::vector<std::pair<std::uint64_t, double>>> u_cols(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    // Entries of u_rows carry original column indices, hence qinv. Visiting k in ascending order
    // leaves each column of U sorted by pivot step.
    for (const auto& [col, v] : f.u_rows[k]) u_cols[qinv[col]].push_back({k, v});
  }
  // These are indexed by pivot step and must be all zero, with nothing marked, whenever a new
  // column begins.
  std::vector<double> lu(n, 0.0), abs_lu(n, 0.0), target(n, 0.0);
  std::vector<bool> marked(n, false);
  std::vector<std::uint64_t> touched;
  auto touch = [&](std::uint64_t k) {
    // The mark keeps a position from being listed twice when several products land on it.
    if (!marked[k]) {
      marked[k] = true;
      touched.push_back(k);
    }
  };
  double max_err = 0.0;
  double max_abs = 0.0;
  for (std::uint64_t l = 0; l < n; ++l) {
    for (const auto& [m, u] : u_cols[l]) {
      touch(m);
      // The unit diagonal of L is not stored, so u itself is its contribution to row m; the loop
      // below adds the stored multipliers. For the matrix of the threshold test, the second column
      // gives 1 in row 0 and 1e-3 · 1 + 0.999 = 1 in row 1.
      lu[m] += u;
      abs_lu[m] += std::fabs(u);
      for (std::uint64_t p = f.l_col_ptr[m]; p < f.l_col_ptr[m + 1]; ++p) {
        const std::uint64_t k = pinv[f.l_row_idx[p]];
        touch(k);
        lu[k] += f.l_values[p] * u;
        abs_lu[k] += std::fabs(f.l_values[p] * u);
      }
    }
    const std::uint64_t j = f.col_perm[l];
    for (std::uint64_t p = a.col_begin(j); p < a.col_end(j); ++p) {
      const std::uint64_t k = pinv[a.row_idx()[p]];
      touch(k);
      target[k] = a.values()[p];
    }
    for (const std::uint64_t k : touched) {
      max_err = std::fmax(max_err, std::fabs(target[k] - lu[k]));
      max_abs = std::fmax(max_abs, abs_lu[k]);
      // Clearing just the touched positions restores the zero state at a cost that follows the
      // entries, not n.
      lu[k] = abs_lu[k] = target[k] = 0.0;
      marked[k] = false;
    }
    touched.clear();
  }
  // With no products at all, as for n = 0, the absolute error is returned instead of dividing by
  // zero.
  return max_abs == 0.0 ? max_err : max_err / max_abs;
}

TEST(Markowitz, DiagonalPivotsFromTheHighestColumnDown) {
  std::vector<LuColumnEntries> cols(5);
  for (std::uint64_t j = 0; j < 5; ++j) cols[j].push_back({j, static_cast<double>(j) - 2.5});
  const auto d = LuMatrix::from_triplet(5, cols);
  const auto f = markowitz_factor(*d, settings());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->row_perm, (std::vector<std::uint64_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(f->col_perm, (std::vector<std::uint64_t>{4, 3, 2, 1, 0}));
  EXPECT_TRUE(f->l_row_idx.empty());
  EXPECT_EQ(f->l_col_ptr, (std::vector<std::uint64_t>(6, 0)));
  for (std::uint64_t k = 0; k < 5; ++k) {
    ASSERT_EQ(f->u_rows[k].size(), 1u);
    EXPECT_EQ(f->u_rows[k][0].first, 4 - k);
  }
  // The diagonal runs from -2.5 to 1.5, so the largest magnitude comes from a negative entry.
  EXPECT_EQ(f->zero_ref, 2.5);
}

// Column 0 has a single entry; pivoting on it removes row 0, which leaves column 1 with a single
// entry, and so on. Nothing lies below any pivot, so L stays empty and row k of U keeps its n - k
// original entries.
TEST(Markowitz, UpperTriangularPivotsInOrderWithoutFill) {
  const std::uint64_t n = 6;
  std::vector<LuColumnEntries> cols(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i <= j; ++i) cols[j].push_back({i, i == j ? 3.0 : 1.0});
  }
  const auto u = LuMatrix::from_triplet(n, cols);
  const auto f = markowitz_factor(*u, settings());
  ASSERT_TRUE(f.has_value());
  for (std::uint64_t k = 0; k < n; ++k) {
    EXPECT_EQ(f->row_perm[k], k);
    EXPECT_EQ(f->col_perm[k], k);
    EXPECT_EQ(f->u_rows[k].size(), n - k);
  }
  EXPECT_TRUE(f->l_values.empty());
}

TEST(Markowitz, EqualCandidatesGoToTheOneFoundFirst) {
  // No singletons; every entry has cost 1 and magnitude 2: column 0 is searched first and its
  // first entry (row 0) wins.
  const auto a = LuMatrix::create(2, {0, 2, 4}, {0, 1, 0, 1}, {2.0, 2.0, 2.0, -2.0});
  const auto f = markowitz_factor(*a, settings());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->row_perm, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(f->col_perm, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(f->l_values, (std::vector<double>{1.0}));
  // The multiplier is 2 / 2 = 1, so the remaining entry becomes -2 - 1 · 2 = -4.
  EXPECT_EQ(f->u_rows[1], (std::vector<LuEntry>{{1, -4.0}}));
}

TEST(Markowitz, ThresholdRejectsSmallEntriesOfTheSparsestColumn) {
  // Every entry costs 1; without the threshold the first one, 1e-3 in row 0, would win.
  const auto b = LuMatrix::create(2, {0, 2, 4}, {0, 1, 0, 1}, {1e-3, 1.0, 1.0, 1.0});
  const auto f = markowitz_factor(*b, settings());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->col_perm[0], 0u);
  // Row 1 as pivot gives the multiplier 1e-3; row 0 would have given 1000.
  EXPECT_EQ(f->row_perm[0], 1u);
  EXPECT_LT(reconstruction_error(*b, *f), 1e-15);
}

TEST(Markowitz, EmptyMatrix) {
  const auto a = LuMatrix::create(0, {0}, {}, {});
  const auto f = markowitz_factor(*a, settings());
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->row_perm.empty() && f->col_perm.empty() && f->u_rows.empty());
  // The column pointers have n + 1 elements, so one zero remains even for n = 0.
  EXPECT_EQ(f->l_col_ptr, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(f->zero_ref, 0.0);
}

TEST(Markowitz, ZeroRefTakesEntriesOutsideEveryColumn) {
  // Column 0 starts at position 1, so the value -50 at position 0 belongs to no column, yet it
  // still counts towards zero_ref.
  const auto a = LuMatrix::create(1, {1, 2}, {0, 0}, {-50.0, 2.0});
  const auto f = markowitz_factor(*a, settings());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->zero_ref, 50.0);
}

struct SingularCase {
  const char* name;
  std::uint64_t n;
  std::vector<std::uint64_t> col_ptr, rows;
  std::vector<double> values;
  double zero_pivot_tol;
  // Magnitude of the made-up pivot in these cases; with a floor of 0 the smallest normal double is
  // expected instead, so the pivot is never zero.
  double perturb_floor;
  /// The column named under Fail.
  std::uint64_t column;
  /// Under Perturb: the pivot of that column becomes (row, value).
  std::uint64_t perturbed_row;
  double perturbed_value;
};

TEST(Markowitz, SingularBasesUnderFailAndPerturb) {
  constexpr double kMinNormal = 0x1p-1022;
  // clang-format off
  const SingularCase cases[] = {
      // Column 1 is empty: passed over by the search until it is the last active column.
      {"empty column", 3, {0, 2, 2, 4}, {0, 1, 1, 2}, {4.0, 1.0, 2.0, 5.0}, 1e-13, 1e-13, 1, 0,
       1e-13},
      {"empty column, floor 0", 3, {0, 2, 2, 4}, {0, 1, 1, 2}, {4.0, 1.0, 2.0, 5.0}, 1e-13, 0.0,
       1, 0, kMinNormal},
      // Equal columns cancel exactly in the second.
      {"equal columns", 2, {0, 2, 4}, {0, 1, 0, 1}, {1.0, 1.0, 1.0, 1.0}, 1e-13, 1e-13, 1, 1,
       1e-13},
      // A zero row: column 0 loses its only row to column 1's pivot.
      {"zero row", 2, {0, 1, 2}, {0, 0}, {1.0, 2.0}, 1e-13, 1e-13, 0, 1, 1e-13},
      // An entry at the tolerance is no pivot; its sign survives the perturbation.
      {"tiny negative entry", 2, {0, 1, 2}, {0, 1}, {1.0, -1e-20}, 1e-13, 1e-13, 1, 1, -1e-13},
      // Tolerance 0: only exact zeros fail, so an all-zero column must be built.
      {"tolerance zero", 2, {0, 1, 1}, {0}, {1e-300}, 0.0, 1e-13, 1, 1, 1e-13},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = LuMatrix::create(c.n, c.col_ptr, c.rows, c.values);
    ASSERT_TRUE(a.has_value());
    MarkowitzSettings s = settings(OnSingular::Fail);
    s.zero_pivot_tol = c.zero_pivot_tol;
    s.perturb_floor = c.perturb_floor;
    const auto failed = markowitz_factor(*a, s);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CoreError::singular_basis(c.column));

    s.on_singular = OnSingular::Perturb;
    const auto f = markowitz_factor(*a, s);
    ASSERT_TRUE(f.has_value());
    expect_permutation(f->row_perm, c.n);
    expect_permutation(f->col_perm, c.n);
    const auto qinv = inverse(f->col_perm);
    // The singular column may be pivoted at any step, so its step is looked up before its row and
    // value are compared.
    const std::uint64_t k = qinv[c.column];
    EXPECT_EQ(f->row_perm[k], c.perturbed_row);
    EXPECT_EQ(f->u_rows[k][0], (LuEntry{c.column, c.perturbed_value}));
  }
}

TEST(Markowitz, ReconstructsGeneratedBasesWithBoundedMultipliers) {
  constexpr std::uint64_t kSizes[] = {1, 2, 3, 5, 8, 13, 30, 60, 120, 250, 500, 1000, 5000};
  constexpr std::uint64_t kSeedsPerShape = 50;
  const MarkowitzSettings s = settings();
  // A pivot is at least threshold times the largest candidate in its column, so no multiplier
  // exceeds 1 / threshold; a threshold of 0.1 would allow 10. The few kEps leave room for rounding
  // in the division.
  const double bound = (1.0 / s.threshold) * (1.0 + 4.0 * kEps);
  int run = 0;
  for (const auto shape : lu_test::kShapes) {
    for (std::uint64_t seed = 0; seed < kSeedsPerShape; ++seed) {
      // Adding the shape shifts the cycle, so one seed gives different sizes to different shapes.
      // The 50 seeds go round the 13 sizes at least three times per shape.
      std::uint64_t n = kSizes[(seed + static_cast<std::uint64_t>(shape)) % std::size(kSizes)];
      // Random patterns fill in heavily (a few million entries at 5000): kept smaller.
      if (shape == lu_test::Shape::RandomPlusDiagonal) n = std::min<std::uint64_t>(n, 1000);
      SCOPED_TRACE(testing::Message()
                   << "shape " << static_cast<int>(shape) << " n " << n << " seed " << seed);
      const LuMatrix a = lu_test::generate(shape, n, seed);
      const auto f = markowitz_factor(a, s);
      ASSERT_TRUE(f.has_value()) << f.error().display();
      expect_permutation(f->row_perm, n);
      expect_permutation(f->col_perm, n);
      ASSERT_EQ(f->l_col_ptr.size(), n + 1);
      for (const double l : f->l_values) ASSERT_LE(std::fabs(l), bound);
      for (std::uint64_t k = 0; k < n; ++k) {
        // The pivot has to be the first entry of its U row; the rest of the row has no order
        // checked here.
        ASSERT_EQ(f->u_rows[k][0].first, f->col_perm[k]);
      }
      ASSERT_LE(reconstruction_error(a, *f), 1e-12);
      ++run;
    }
  }
  // Six shapes times 50 seeds; a change to kShapes or to the seed count has to be matched here.
  EXPECT_EQ(run, 300);
}

}  // namespace
}  // namespace kelvo
