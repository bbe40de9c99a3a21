#include "sparse/csc_matrix.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sparse/pattern_permutation.hpp"

namespace kelvo {
namespace {

using U64s = std::vector<std::uint64_t>;
constexpr std::uint64_t kU64Max = UINT64_MAX;

std::string validate_message(const CscMatrix& m) {
  const auto r = CscMatrix::validate(m);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidInput);
  return r.error().text();
}

TEST(CscMatrixValidate, ReportsTheFirstRuleBrokenInOrder) {
  struct Case {
    const char* name;
    CscMatrix m;
    std::string message;
  } cases[] = {
      {"empty", {{0}, {}, {}, 0}, "ok"},
      {"valid", {{0, 2, 3, 3}, {0, 2, 2}, {1, 2, 3}, 3}, "ok"},
      {"short col_ptr", {{0, 0}, {}, {}, 2}, "col_ptr length 2 != n+1=3"},
      // n+1 wraps at 2^64-1: the length is refused, never read.
      {"n at the top", {{}, {}, {}, kU64Max}, "col_ptr length 0 != n+1=18446744073709551616"},
      {"empty col_ptr", {{}, {}, {}, 0}, "col_ptr length 0 != n+1=1"},
      {"values length", {{0, 1, 1}, {0}, {}, 2}, "row_idx and values length mismatch"},
      {"col_ptr[0]", {{1, 1, 1}, {0}, {1}, 2}, "col_ptr[0] must be 0, got 1"},
      // The last pointer is checked before monotonicity or any row.
      {"col_ptr[n]", {{0, 5, 3}, {9, 9}, {1, 1}, 2}, "col_ptr[n] != nnz"},
      {"n = 0 with entries", {{0}, {0}, {1}, 0}, "col_ptr[n] != nnz"},
      {"monotone",
       {{0, 2, 1, 2}, {0, 1}, {1, 1}, 3},
       "col_ptr not monotonically non-decreasing at column 1 (2 > 1)"},
      // All of col_ptr before any row index.
      {"monotone before rows",
       {{0, 2, 1, 2}, {7, 7}, {1, 1}, 3},
       "col_ptr not monotonically non-decreasing at column 1 (2 > 1)"},
      {"row bound", {{0, 1, 2}, {0, 2}, {1, 1}, 2}, "row index 2 out of bounds in column 1"},
      {"upper triangle",
       {{0, 1, 2}, {0, 0}, {1, 1}, 2},
       "row index 0 in column 1 is upper-triangle; CscMatrix stores only the lower triangle "
       "(row >= col)"},
      // Entry by entry: row 0's triangle test comes before row 9's bound test.
      {"triangle before later bound",
       {{0, 0, 2, 2, 2}, {0, 9}, {1, 1}, 4},
       "row index 0 in column 1 is upper-triangle; CscMatrix stores only the lower triangle "
       "(row >= col)"},
      {"bound before sortedness",
       {{0, 0, 2, 2, 2}, {3, 9}, {1, 1}, 4},
       "row index 9 out of bounds in column 1"},
      {"sortedness after the column's entries",
       {{0, 0, 2, 2, 2}, {3, 1}, {1, 1}, 4},
       "row indices not sorted in column 1 (3>=1)"},
      {"duplicate row",
       {{0, 2, 2}, {1, 1}, {1, 1}, 2},
       "row indices not sorted in column 0 (1>=1)"},
      {"column finished first",
       {{0, 2, 3}, {1, 0, 5}, {1, 1, 1}, 2},
       "row indices not sorted in column 0 (1>=0)"},
      {"values not inspected", {{0, 1}, {0}, {std::numeric_limits<double>::quiet_NaN()}, 1}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_message(c.m), c.message) << c.name;
}

std::string triplet_message(std::uint64_t n, const U64s& rows, const U64s& cols,
                            const std::vector<double>& vals) {
  const auto r = CscMatrix::from_triplet(n, rows, cols, vals);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidInput);
  return r.error().text();
}

TEST(CscMatrixFromTriplet, ReportsErrorsInTheirOrder) {
  struct Case {
    const char* name;
    std::uint64_t n;
    U64s rows, cols;
    std::vector<double> vals;
    std::string message;
  } cases[] = {
      {"lengths", 3, {0, 1}, {0}, {1, 1}, "triplet arrays must have equal length"},
      {"n = 0, any triplet", 0, {0}, {0}, {1}, "column index 0 out of bounds for n=0"},
      // A bad column anywhere comes before an earlier bad row.
      {"columns first", 3, {5, 2}, {0, 7}, {1, 1}, "column index 7 out of bounds for n=3"},
      {"row bound", 3, {1, 3}, {0, 0}, {1, 1}, "row index 3 out of bounds for n=3"},
      {"upper triangle",
       3,
       {0},
       {1},
       {1},
       "triplet 0 (0, 1) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)"},
      {"rows in input order",
       3,
       {0, 9},
       {2, 0},
       {1, 1},
       "triplet 0 (0, 2) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)"},
      {"too large", kU64Max, {}, {}, {}, "matrix dimension 18446744073709551615 too large"},
      {"too large before columns",
       std::uint64_t{1} << 61,
       {0},
       {kU64Max},
       {1},
       "matrix dimension 2305843009213693952 too large"},
      {"lengths before size", kU64Max, {0}, {}, {}, "triplet arrays must have equal length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(triplet_message(c.n, c.rows, c.cols, c.vals), c.message) << c.name;
  }
}

TEST(CscMatrixFromTriplet, EdgeCases) {
  const auto empty = CscMatrix::from_triplet(0, {}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->col_ptr, U64s{0});
  EXPECT_TRUE(empty->row_idx.empty());

  // Opposite duplicates sum to an explicit zero, which stays stored.
  const auto zero = CscMatrix::from_triplet(3, U64s{2, 2}, U64s{1, 1}, std::vector<double>{1, -1});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->col_ptr, (U64s{0, 0, 1, 1}));
  EXPECT_EQ(zero->row_idx, U64s{2});
  EXPECT_EQ(zero->values, std::vector<double>{0.0});

  // A long column already in row order, each row twice: kept in order, pairs summed.
  U64s rows, cols;
  std::vector<double> vals;
  for (std::uint64_t r = 0; r < 100; ++r) {
    for (int twice = 0; twice < 2; ++twice) rows.push_back(r), cols.push_back(0), vals.push_back(1);
  }
  const auto sorted = CscMatrix::from_triplet(100, rows, cols, vals);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->col_ptr[1], 100u);
  for (std::uint64_t r = 0; r < 100; ++r) {
    EXPECT_EQ(sorted->row_idx[r], r);
    EXPECT_EQ(sorted->values[r], 2.0);
  }
}

TEST(CscMatrixFromTriplet, DuplicatesThatOverflowAreRefused) {
  const double big = 1e308;
  const double inf = std::numeric_limits<double>::infinity();
  const std::string beyond = ") sum to a value beyond the range of a double";
  // A column longer than the insertion-sort limit takes the general sort; the duplicates sit at
  // its end, after rows 0 … 39.
  U64s long_rows, long_cols;
  std::vector<double> long_vals;
  for (std::uint64_t r = 0; r < 40; ++r) long_rows.push_back(r), long_cols.push_back(0);
  long_vals.assign(40, 1.0);
  long_rows.insert(long_rows.end(), {45, 41, 45});
  long_cols.insert(long_cols.end(), {0, 0, 0});
  long_vals.insert(long_vals.end(), {-big, 2.0, -big});
  // clang-format off
  struct Case {
    const char* name;
    std::uint64_t n;
    U64s rows, cols;
    std::vector<double> vals;
    std::string message;
  } cases[] = {
      {"diagonal", 1, {0, 0}, {0, 0}, {big, big}, "duplicate entries at (0, 0" + beyond},
      {"negative, another row between", 3, {2, 1, 2}, {1, 1, 1}, {-big, 5, -big},
       "duplicate entries at (2, 1" + beyond},
      {"general sort", 50, long_rows, long_cols, long_vals, "duplicate entries at (45, 0" + beyond},
      // Once the running sum is infinite the later terms cannot bring it back: refused although
      // the exact sum is finite.
      {"in input order", 1, {0, 0, 0}, {0, 0, 0}, {big, big, -big},
       "duplicate entries at (0, 0" + beyond},
      // Rounding at the top of the range stays finite.
      {"largest double plus one", 1, {0, 0}, {0, 0}, {std::numeric_limits<double>::max(), 1.0},
       "ok"},
      {"cancelling", 1, {0, 0, 0}, {0, 0, 0}, {big, -big, big}, "ok"},
      // A value that is not finite is stored as given, whether or not it has duplicates.
      {"infinite summand", 1, {0, 0}, {0, 0}, {inf, 1.0}, "ok"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(triplet_message(c.n, c.rows, c.cols, c.vals), c.message) << c.name;
  }
}

/// Random lower-triangle triplets with many duplicates; the oracle sums each position's values in
/// input order, which from_triplet also does, so the comparison is exact.
void check_against_oracle(std::uint64_t n, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  U64s rows, cols;
  std::vector<double> vals;
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> oracle;  // (col, row) -> sum
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t r = gen() % n;
    std::uint64_t c = gen() % n;
    if (gen() % 4 == 0) c = r;                                      // diagonal entries
    if (gen() % 3 == 0 && k > 0) r = rows[k - 1], c = cols[k - 1];  // duplicates
    if (r < c) std::swap(r, c);
    const double v = static_cast<double>(static_cast<std::int64_t>(gen() % 2001) - 1000) / 7.0;
    rows.push_back(r), cols.push_back(c), vals.push_back(v);
    auto [it, fresh] = oracle.try_emplace({c, r}, v);
    if (!fresh) it->second += v;
  }
  const auto m = CscMatrix::from_triplet(n, rows, cols, vals);
  ASSERT_TRUE(m);
  ASSERT_TRUE(CscMatrix::validate(*m));
  ASSERT_EQ(m->nnz(), oracle.size());
  std::size_t pos = 0;
  for (const auto& [key, sum] : oracle) {
    const auto [c, r] = key;
    ASSERT_GE(pos, m->col_ptr[c]);
    ASSERT_LT(pos, m->col_ptr[c + 1]);
    EXPECT_EQ(m->row_idx[pos], r);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(m->values[pos]), std::bit_cast<std::uint64_t>(sum));
    ++pos;
  }
}

TEST(CscMatrixFromTriplet, MatchesAnOracle) {
  check_against_oracle(1, 50, 1);
  check_against_oracle(7, 300, 2);
  check_against_oracle(500, 5000, 3);
  // Large orders take the bucketed placement.
  check_against_oracle(300'000, 20'000, 4);
  // One long column (the comparison-sort path) among short ones.
  check_against_oracle(70'000, 4000, 5);
  {
    std::mt19937_64 gen(6);
    U64s rows, cols;
    std::vector<double> vals;
    std::map<std::uint64_t, double> oracle;
    for (int k = 0; k < 3000; ++k) {
      const std::uint64_t r = 1 + gen() % 500;
      rows.push_back(r), cols.push_back(1), vals.push_back(static_cast<double>(k));
      oracle[r] += static_cast<double>(k);
    }
    const auto m = CscMatrix::from_triplet(600, rows, cols, vals);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->col_ptr[2] - m->col_ptr[1], oracle.size());
    std::size_t pos = m->col_ptr[1];
    for (const auto& [r, sum] : oracle) {
      EXPECT_EQ(m->row_idx[pos], r);
      EXPECT_EQ(m->values[pos], sum);
      ++pos;
    }
  }
}

TEST(CscMatrixSymv, FullSymmetricProduct) {
  // Integer values keep every sum exact, so a dense product is an exact oracle.
  const std::uint64_t n = 6;
  U64s rows{0, 2, 5, 1, 3, 3, 4, 5, 5}, cols{0, 0, 0, 1, 1, 3, 3, 4, 5};
  std::vector<double> vals{4, -1, 2, 3, 7, -5, 1, 6, 9};
  const auto m = CscMatrix::from_triplet(n, rows, cols, vals);
  ASSERT_TRUE(m);
  std::vector<double> dense(n * n, 0.0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    dense[rows[k] * n + cols[k]] = vals[k];
    dense[cols[k] * n + rows[k]] = vals[k];  // the diagonal is written twice, counted once
  }
  const std::vector<double> x{1, -2, 3, 0.5, -1, 2, 99};  // x beyond n is not read
  std::vector<double> y(n + 2, 77.0);                     // y beyond n is left alone
  m->symv(x, y);
  for (std::uint64_t i = 0; i < n; ++i) {
    double want = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) want += dense[i * n + j] * x[j];
    EXPECT_EQ(y[i], want) << i;
  }
  EXPECT_EQ(y[n], 77.0);
  EXPECT_EQ(y[n + 1], 77.0);

  std::vector<double> short_y(n - 1);
  EXPECT_THROW(m->symv(x, short_y), Stop);
}

TEST(CscMatrixToDense, ZeroesEverythingAndWritesTheLowerTriangle) {
  const auto m =
      CscMatrix::from_triplet(3, U64s{0, 2, 1}, U64s{0, 0, 1}, std::vector<double>{1.5, -2, 3});
  ASSERT_TRUE(m);
  std::vector<double> buffer(20, 9.0);
  const double* storage = buffer.data();
  const DenseMatrix d = m->to_dense_into(std::move(buffer));
  EXPECT_EQ(d.n, 3u);
  EXPECT_EQ(d.data, (std::vector<double>{1.5, 0, -2, 0, 3, 0, 0, 0, 0}));
  EXPECT_EQ(d.data.data(), storage);  // the storage is reused

  const auto empty = CscMatrix::from_triplet(0, {}, {}, {});
  EXPECT_TRUE(empty->to_dense_into(std::vector<double>(4, 1.0)).data.empty());

  CscMatrix huge;
  huge.n = std::uint64_t{1} << 32;
  try {
    huge.to_dense_into({});
    FAIL() << "no stop";
  } catch (const Stop& e) {
    EXPECT_STREQ(e.what(), "to_dense_into: n*n overflows");
  }
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(CscMatrixFields, BrokenFieldsStopInsteadOfReachingOutsideAnArray) {
  const std::vector<double> x(4, 1.0);
  std::vector<double> y(4);
  struct Case {
    const char* name;
    CscMatrix m;
  } cases[] = {
      {"short col_ptr", {{0, 1}, {0}, {1}, 3}},
      {"col_ptr past nnz", {{0, 1, 5, 5}, {0, 1}, {1, 1}, 3}},
      {"col_ptr decreasing", {{0, 2, 1, 2}, {0, 1}, {1, 1}, 3}},
      {"col_ptr past nnz, then back", {{0, 5, 2, 2}, {0, 1}, {1, 1}, 3}},
      {"row out of range", {{0, 1, 2, 2}, {0, 7}, {1, 1}, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.m.symv(x, y), Stop) << c.name;
    EXPECT_THROW(c.m.to_dense_into({}), Stop) << c.name;
    EXPECT_THROW(symmetric_pattern(c.m), Stop) << c.name;
    const SymmetricPattern p{c.m.col_ptr, {c.m.row_idx.begin(), c.m.row_idx.end()}, c.m.n};
    EXPECT_THROW(permute_pattern(p, std::vector<std::uint64_t>{0, 1, 2}), Stop) << c.name;
  }
  const CscMatrix short_values{{0, 1, 2, 2}, {0, 1}, {1}, 3};
  EXPECT_THROW(short_values.symv(x, y), Stop);
  EXPECT_THROW(short_values.to_dense_into({}), Stop);
}

}  // namespace
// The memory rules refuse sizes beyond the machine's physical memory before anything is allocated,
// and let every size a test machine holds through.
TEST(MemoryRules, RefuseOnlyWhatCannotFit) {
  EXPECT_FALSE(bytes_exceed_memory(0));
  EXPECT_FALSE(bytes_exceed_memory(std::uint64_t{1} << 20));
  EXPECT_TRUE(bytes_exceed_memory(kU64Max));
  EXPECT_FALSE(dimension_exceeds_memory(1000));
  EXPECT_TRUE(dimension_exceeds_memory(kU64Max));      // n + 1 overflows
  EXPECT_TRUE(dimension_exceeds_memory(kU64Max / 8));  // 8·(n + 1) overflows
  EXPECT_TRUE(dimension_exceeds_memory(std::uint64_t{1} << 58));
}

}  // namespace kelvo
