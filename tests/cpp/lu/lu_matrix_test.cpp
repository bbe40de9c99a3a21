/*
 * Checks how LuMatrix turns column pointers, dense columns or triplets into compressed columns,
 * which inputs it refuses, and what its products and lu_column_adjacency return. The factories
 * hand back either a matrix or an error, so a test establishes success before it reads the matrix.
 * Expected results are worked out by hand, except for the random adjacency cases, which are
 * compared with a dense brute-force pattern. The tests share no mutable state and can run in any
 * order.
 */
#include "lu/lu_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct CreateCase {
  const char* name;
  std::uint64_t n;
  std::vector<std::uint64_t> col_ptr;
  std::vector<std::uint64_t> rows;
  std::vector<double> values;
  /// Empty when accepted.
  std::string message;
};

// Several rows break two rules at once to pin which one is reported. Rows {5, 1} with n = 3 are
// both out of range and descending, and the range error wins. A NaN in column 0 loses to the
// ordering error in column 1, so structure is checked before values. Entries outside every column
// are allowed, yet their values must still be finite.
TEST(LuMatrix, CreateRulesInOrder) {
  // clang-format off
  const CreateCase cases[] = {
      {"empty", 0, {0}, {}, {}, ""},
      {"entry outside every column", 1, {1, 1}, {0}, {2.0}, ""},
      {"short col_ptr", 2, {0, 1}, {0}, {1.0}, "col_ptr length != m+1"},
      {"length mismatch", 1, {0, 1}, {0}, {1.0, 2.0}, "row_idx and values length mismatch"},
      {"decreasing col_ptr", 2, {0, 2, 1}, {0, 1}, {1.0, 2.0}, "malformed col_ptr"},
      {"col_ptr past the entries", 1, {0, 2}, {0}, {1.0}, "malformed col_ptr"},
      {"repeated row", 3, {0, 2, 2, 2}, {2, 2}, {1.0, 1.0}, "row indices not strictly ascending"},
      {"range before order", 3, {0, 2, 2, 2}, {5, 1}, {1.0, 1.0}, "row index out of range"},
      {"descending", 3, {0, 2, 2, 2}, {1, 0}, {1.0, 1.0}, "row indices not strictly ascending"},
      {"structure before values", 2, {0, 1, 3}, {0, 1, 0}, {kNan, 1.0, 1.0},
       "row indices not strictly ascending"},
      {"NaN", 1, {0, 1}, {0}, {kNan}, "non-finite value"},
      {"infinite outside every column", 1, {0, 0}, {0}, {-kInf}, "non-finite value"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = LuMatrix::create(c.n, c.col_ptr, c.rows, c.values);
    if (c.message.empty()) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->n(), c.n);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().kind(), CoreErrorKind::InvalidInput);
      EXPECT_EQ(m.error().text(), c.message);
    }
  }
}

// A zero of either sign is not stored. Column 0 keeps rows 0 and 2, column 1 keeps nothing and
// column 2 keeps row 1, which gives the pointers 0, 2, 2, 3.
TEST(LuMatrix, FromColumnsDropsZerosAndReportsFirstFailureInColumnOrder) {
  const std::vector<std::vector<double>> cols{{1.0, -0.0, 3.0}, {0.0, 0.0, 0.0}, {0.0, 5.0, 0.0}};
  const auto m = LuMatrix::from_columns(3, cols);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::vector<std::uint64_t>(m->col_ptr().begin(), m->col_ptr().end()),
            (std::vector<std::uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(std::vector<std::uint64_t>(m->row_idx().begin(), m->row_idx().end()),
            (std::vector<std::uint64_t>{0, 2, 1}));

  EXPECT_EQ(LuMatrix::from_columns(2, std::vector<std::vector<double>>{{1.0, 2.0}}).error(),
            CoreError::dimension_mismatch(2, 1));
  // Columns are examined from left to right, length and values together: the NaN in column 0 is
  // reported although column 1 is too short. Swapping the two faults below swaps the error.
  const std::vector<std::vector<double>> nan_then_short{{1.0, kNan}, {1.0}};
  EXPECT_EQ(LuMatrix::from_columns(2, nan_then_short).error().text(),
            "LU basis column contains non-finite entries");
  const std::vector<std::vector<double>> short_then_nan{{1.0}, {kInf, 1.0}};
  EXPECT_EQ(LuMatrix::from_columns(2, short_then_nan).error(), CoreError::dimension_mismatch(2, 1));
  // Dimension 0 still has one column pointer, because the array holds n + 1 entries.
  const auto empty = LuMatrix::from_columns(0, std::vector<std::vector<double>>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->col_ptr().size(), 1u);
}

TEST(LuMatrix, FromTripletSumsRepeatsAndDropsExactZeros) {
  const std::vector<LuColumnEntries> cols{
      {{0, 1.5}, {0, -1.5}, {1, 0.0}},            // everything cancels or is zero
      {{0, 1.0}, {0, -1.0}, {0, 2.0}, {2, 4.0}},  // row 0 touched twice, kept once
      {{2, 1.0}, {1, 3.0}, {2, 1.0}},             // unsorted input
  };
  // In column 1 the running sum for row 0 goes 1, 0, 2. Passing through zero must neither lose the
  // row nor list it twice, so zeros can be dropped only after summing.
  const auto m = LuMatrix::from_triplet(3, cols);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::vector<std::uint64_t>(m->col_ptr().begin(), m->col_ptr().end()),
            (std::vector<std::uint64_t>{0, 0, 2, 4}));
  EXPECT_EQ(std::vector<std::uint64_t>(m->row_idx().begin(), m->row_idx().end()),
            (std::vector<std::uint64_t>{0, 2, 1, 2}));
  EXPECT_EQ(std::vector<double>(m->values().begin(), m->values().end()),
            (std::vector<double>{2.0, 4.0, 3.0, 2.0}));

  const std::vector<LuColumnEntries> bad_row{{{3, 1.0}}, {}, {}};
  EXPECT_EQ(LuMatrix::from_triplet(3, bad_row).error().text(),
            "row index 3 out of range for dimension 3");
  // Each term is finite, but the sum 2e308 exceeds the largest double, so finiteness has to be
  // tested on the sums and not just on the input.
  const std::vector<LuColumnEntries> overflow{{{0, 1e308}, {0, 1e308}}};
  EXPECT_EQ(LuMatrix::from_triplet(1, overflow).error().text(), "non-finite value");
  // The same overflowing column with n = 2 reports the column count instead, so that check comes
  // before any summing.
  EXPECT_EQ(LuMatrix::from_triplet(2, overflow).error(), CoreError::dimension_mismatch(2, 1));
  EXPECT_TRUE(LuMatrix::from_triplet(0, std::vector<LuColumnEntries>{}).has_value());
}

TEST(LuMatrix, ProductsMatchDenseOracleAndIgnoreEntriesOutsideColumns) {
  // Column ranges [1, 3) and [3, 4): the entry at position 0 belongs to no column.
  const auto m = LuMatrix::create(2, {1, 3, 4}, {1, 0, 1, 1}, {100.0, 2.0, 3.0, -4.0});
  ASSERT_TRUE(m.has_value());
  // B = [[2, 0], [3, -4]]
  std::vector<double> y(3, 7.0);
  // Row 0 gives 2 * 1 = 2 and row 1 gives 3 * 1 - 4 * 2 = -5. The output is one longer than n, and
  // its old 7.0 in the last place must be overwritten with zero.
  m->matvec(std::vector<double>{1.0, 2.0}, y);
  EXPECT_EQ(y, (std::vector<double>{2.0, -5.0, 0.0}));
  // Column 0 gives 2 * 1 + 3 * 2 = 8 and column 1 gives -4 * 2 = -8; the stray 100.0 would show up
  // in either product if it were read.
  std::vector<double> z(2);
  m->matvec_transpose(std::vector<double>{1.0, 2.0}, z);
  EXPECT_EQ(z, (std::vector<double>{8.0, -8.0}));
  // A NaN in x is never skipped as zero.
  m->matvec(std::vector<double>{kNan, 0.0}, y);
  EXPECT_TRUE(std::isnan(y[0]) && std::isnan(y[1]));
  // A shorter x leaves columns out; the lengths that would write or read out of range stop.
  m->matvec(std::vector<double>{1.0}, y);
  EXPECT_EQ(y, (std::vector<double>{2.0, 3.0, 0.0}));
  std::vector<double> short_y(1);
  EXPECT_THROW(m->matvec(std::vector<double>{1.0, 1.0}, short_y), Stop);
  EXPECT_THROW(m->matvec_transpose(std::vector<double>{1.0}, z), Stop);
}

// The four expected values fit max(16, 10 * sqrt(n)): for n = 2 the root term is about 14, so the
// floor of 16 applies, while n = 400 gives 200.
TEST(LuColumnAdjacency, DenseRowLimit) {
  EXPECT_EQ(lu_dense_row_limit(2), 16u);
  EXPECT_EQ(lu_dense_row_limit(4), 20u);
  EXPECT_EQ(lu_dense_row_limit(100), 100u);
  EXPECT_EQ(lu_dense_row_limit(400), 200u);
}

TEST(LuColumnAdjacency, MatchesBruteForceAndLeavesDenseRowsOut) {
  // A diagonal with one full row (n = 400, limit 200): the full row is left out.
  const std::uint64_t n = 400;
  std::vector<LuColumnEntries> cols(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    cols[j].push_back({j, 1.0});
    // Column 7 already holds its entry in row 7 from the diagonal. Row 7 ends up with 400 entries,
    // above the limit of 200.
    if (j != 7) cols[j].push_back({7, 1.0});
  }
  const auto arrow = LuMatrix::from_triplet(n, cols);
  ASSERT_TRUE(arrow.has_value());
  const LuAdjacency a = lu_column_adjacency(*arrow);
  ASSERT_EQ(a.xadj.size(), n + 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Column 7 has no entry outside the dropped row, yet it must still list itself, so the self
    // entry cannot depend on a shared row.
    ASSERT_EQ(a.xadj[j + 1] - a.xadj[j], 1u);
    EXPECT_EQ(a.adjncy[a.xadj[j]], j);
  }

  // Random sparse matrices against a dense BᵀB, with an empty column included.
  std::mt19937_64 gen(5);
  // The oracle below applies no dense-row limit, so it agrees only while no row is left out. Keep
  // the sizes small if this list is changed.
  for (const std::uint64_t size : {1u, 5u, 30u}) {
    std::vector<LuColumnEntries> c(size);
    std::vector<std::vector<bool>> dense(size, std::vector<bool>(size, false));
    for (std::uint64_t j = 1; j < size; ++j) {
      for (std::uint64_t i = 0; i < size; ++i) {
        if (gen() % 5 == 0) {
          c[j].push_back({i, 1.0});
          dense[i][j] = true;
        }
      }
    }
    const auto m = LuMatrix::from_triplet(size, c);
    ASSERT_TRUE(m.has_value());
    const LuAdjacency g = lu_column_adjacency(*m);
    for (std::uint64_t j = 0; j < size; ++j) {
      std::vector<std::uint64_t> expected;
      for (std::uint64_t k = 0; k < size; ++k) {
        // A column neighbours itself even when empty, and another column once they share a row.
        // Since k ascends, the comparison also requires each adjacency list to be sorted.
        bool share = k == j;
        for (std::uint64_t i = 0; i < size && !share; ++i) share = dense[i][j] && dense[i][k];
        if (share) expected.push_back(k);
      }
      const auto first = g.adjncy.begin() + static_cast<std::ptrdiff_t>(g.xadj[j]);
      const auto last = g.adjncy.begin() + static_cast<std::ptrdiff_t>(g.xadj[j + 1]);
      EXPECT_EQ(std::vector<std::uint64_t>(first, last), expected);
    }
  }
}

}  // namespace
}  // namespace kelvo
