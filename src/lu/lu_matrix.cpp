/*
 * Builds validated compressed-column matrices from raw arrays, dense columns or triplet lists,
 * multiplies with them and their transposes, and derives the pattern of BᵀB. Both converting
 * builders assemble the same three arrays and finish in `create`, whose checks stand before the
 * private constructor. The products index through the stored offsets and rows without testing them
 * again, so they depend on those checks. They test only the vector that the row indices address.
 */
#include "lu/lu_matrix.hpp"

#include <algorithm>
#include <cmath>

#include "base/format.hpp"
#include "base/require.hpp"
#include "base/saturate.hpp"
#include "lu/column_adjacency.hpp"

namespace kelvo {

namespace {

std::unexpected<CoreError> invalid(const char* text) {
  return fail(CoreError::invalid_input(text));
}

}  // namespace

Result<LuMatrix> LuMatrix::create(std::uint64_t n, std::vector<std::uint64_t> col_ptr,
                                  std::vector<std::uint64_t> row_idx, std::vector<double> values) {
  // For n = UINT64_MAX the sum n + 1 wraps to 0 and an empty `col_ptr` would match it, so that n
  // is refused separately.
  if (col_ptr.size() != n + 1 || n == UINT64_MAX) return invalid("col_ptr length != m+1");
  if (row_idx.size() != values.size()) return invalid("row_idx and values length mismatch");
  const std::uint64_t nnz = row_idx.size();
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t begin = col_ptr[j];
    const std::uint64_t end = col_ptr[j + 1];
    // Must come before the entry loop: end ≤ nnz is what keeps the reads of `row_idx` in bounds.
    if (begin > end || end > nnz) return invalid("malformed col_ptr");
    for (std::uint64_t p = begin; p < end; ++p) {
      // Within one entry the range is tested before the order.
      if (row_idx[p] >= n) return invalid("row index out of range");
      // The p > begin guard keeps a column's first row from being compared with the previous
      // column's last. Equality fails too, so duplicate rows are refused.
      if (p > begin && row_idx[p] <= row_idx[p - 1]) {
        return invalid("row indices not strictly ascending");
      }
    }
  }
  for (const double v : values) {
    if (!std::isfinite(v)) return invalid("non-finite value");
  }
  return LuMatrix(n, std::move(col_ptr), std::move(row_idx), std::move(values));
}

Result<LuMatrix> LuMatrix::from_columns(std::uint64_t n,
                                        std::span<const std::vector<double>> columns) {
  if (columns.size() != n) return fail(CoreError::dimension_mismatch(n, columns.size()));
  std::vector<std::uint64_t> col_ptr{0};
  col_ptr.reserve(n + 1);
  std::vector<std::uint64_t> rows;
  std::vector<double> values;
  for (const auto& column : columns) {
    if (column.size() != n) return fail(CoreError::dimension_mismatch(n, column.size()));
    for (std::uint64_t i = 0; i < n; ++i) {
      const double v = column[i];
      if (v == 0.0) continue;
      if (!std::isfinite(v)) return invalid("LU basis column contains non-finite entries");
      rows.push_back(i);
      values.push_back(v);
    }
    // An empty column repeats the offset: nonzero counts 1, 0, 2 give `col_ptr` 0, 1, 1, 3.
    col_ptr.push_back(rows.size());
  }
  return create(n, std::move(col_ptr), std::move(rows), std::move(values));
}

Result<LuMatrix> LuMatrix::from_triplet(std::uint64_t n, std::span<const LuColumnEntries> columns) {
  if (columns.size() != n) return fail(CoreError::dimension_mismatch(n, columns.size()));
  // One accumulator serves all columns. It must be all zero when a column starts, so the loop
  // below resets just the touched rows instead of clearing n values.
  std::vector<double> acc(n, 0.0);
  std::vector<std::uint64_t> touched;
  std::vector<std::uint64_t> col_ptr{0};
  col_ptr.reserve(n + 1);
  std::vector<std::uint64_t> rows;
  std::vector<double> values;
  for (const auto& column : columns) {
    touched.clear();
    for (const auto& [row, value] : column) {
      if (row >= n) {
        // Leave the accumulator as it must be for nothing; it is dropped with the error.
        return fail(CoreError::invalid_input(
            base::cat("row index ", row, " out of range for dimension ", n)));
      }
      // A row is noted each time its running sum is exactly zero before the addition, so a sum
      // that returns to zero and leaves it again is noted twice; the second copy finds the
      // accumulator already reset below and adds nothing.
      if (acc[row] == 0.0) touched.push_back(row);
      acc[row] += value;
    }
    // Sorting gives the ascending order `create` demands and puts repeated notes of a row side by
    // side. Values 2, −2, 3 in row 4 note it twice: the first copy stores 3, the second finds 0.
    std::sort(touched.begin(), touched.end());
    for (const std::uint64_t row : touched) {
      const double v = acc[row];
      // Infinite and NaN sums, including finite values that overflow when added, are kept so that
      // `create` refuses them.
      if (v != 0.0 || std::isnan(v)) {
        rows.push_back(row);
        values.push_back(v);
      }
      acc[row] = 0.0;
    }
    col_ptr.push_back(rows.size());
  }
  return create(n, std::move(col_ptr), std::move(rows), std::move(values));
}

void LuMatrix::matvec(std::span<const double> x, std::span<double> y) const {
  KELVO_REQUIRE(y.size() >= n_, "LuMatrix::matvec: y is shorter than the matrix dimension");
  std::fill(y.begin(), y.end(), 0.0);
  const std::uint64_t cols = std::min<std::uint64_t>(n_, x.size());
  for (std::uint64_t j = 0; j < cols; ++j) {
    const double xj = x[j];
    // Stored values are finite, so a skipped column could have added only zeros.
    if (xj == 0.0) continue;  // NaN is not skipped
    for (std::uint64_t p = col_ptr_[j]; p < col_ptr_[j + 1]; ++p) {
      y[row_idx_[p]] += values_[p] * xj;
    }
  }
}

void LuMatrix::matvec_transpose(std::span<const double> x, std::span<double> y) const {
  KELVO_REQUIRE(x.size() >= n_,
                "LuMatrix::matvec_transpose: x is shorter than the matrix dimension");
  const std::uint64_t cols = std::min<std::uint64_t>(n_, y.size());
  for (std::uint64_t j = 0; j < cols; ++j) {
    double s = 0.0;
    for (std::uint64_t p = col_ptr_[j]; p < col_ptr_[j + 1]; ++p) {
      s += values_[p] * x[row_idx_[p]];
    }
    // Entries of y from n on keep their old values, unlike in `matvec`, which clears them.
    y[j] = s;
  }
}

std::uint64_t lu_dense_row_limit(std::uint64_t n) {
  constexpr std::uint64_t kMinLimit = 16;
  constexpr double kSqrtFactor = 10.0;
  const double root = std::sqrt(static_cast<double>(n));
  // n = 2 gives ⌈14.14⌉ = 15, raised to 16; n = 400 gives 200. Up to n = 100 the limit is at least
  // n, so no row can exceed it.
  const auto scaled = base::saturating_cast<std::uint64_t>(std::ceil(kSqrtFactor * root));
  return std::max(kMinLimit, scaled);
}

LuAdjacency lu_column_adjacency(const LuMatrix& b) {
  LuAdjacency out;
  out.n = b.n();
  out.xadj.push_back(0);
  // 64-bit indices never overflow, so the builder runs to the end.
  build_column_adjacency<std::uint64_t>(b, UINT64_MAX, /*keep_self=*/true, out.xadj, out.adjncy);
  return out;
}

}  // namespace kelvo
