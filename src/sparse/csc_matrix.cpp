#include "sparse/csc_matrix.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/format.hpp"
#include "base/saturate.hpp"

namespace kelvo {

using base::cat;

bool dimension_exceeds_memory(std::uint64_t n) noexcept {
  const auto n1 = base::checked_add<std::uint64_t>(n, 1);
  if (!n1) return true;
  const auto bytes = base::checked_mul<std::uint64_t>(*n1, sizeof(std::uint64_t));
  if (!bytes) return true;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return false;  // unknown: let the allocation decide
  const std::uint64_t phys = base::saturating_mul<std::uint64_t>(
      static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
  return *bytes > phys;
}

Result<CscMatrix> CscMatrix::from_triplet(std::uint64_t n, std::span<const std::uint64_t> rows,
                                          std::span<const std::uint64_t> cols,
                                          std::span<const double> vals) {
  if (rows.size() != cols.size() || rows.size() != vals.size()) {
    return fail(CoreError::invalid_input("triplet arrays must have equal length"));
  }
  if (dimension_exceeds_memory(n)) {
    return fail(CoreError::invalid_input(cat("matrix dimension ", n, " too large")));
  }
  const std::size_t nnz_in = rows.size();

  // Column bounds first, in input order, counting per column as we go.
  std::vector<std::uint64_t> col_count(n + 1, 0);
  for (std::size_t k = 0; k < nnz_in; ++k) {
    if (cols[k] >= n) {
      return fail(CoreError::invalid_input(cat("column index ", cols[k], " out of bounds for n=", n)));
    }
    ++col_count[cols[k] + 1];
  }
  // Then rows, in input order, counting per row for the first bucketing pass.
  std::vector<std::uint64_t> row_start(n + 1, 0);
  for (std::size_t k = 0; k < nnz_in; ++k) {
    if (rows[k] >= n) {
      return fail(CoreError::invalid_input(cat("row index ", rows[k], " out of bounds for n=", n)));
    }
    if (rows[k] < cols[k]) {
      return fail(CoreError::invalid_input(
          cat("triplet ", k, " (", rows[k], ", ", cols[k],
              ") is upper-triangle; CscMatrix stores only the lower triangle (row >= col)")));
    }
    ++row_start[rows[k] + 1];
  }
  for (std::uint64_t i = 0; i < n; ++i) row_start[i + 1] += row_start[i];
  for (std::uint64_t j = 0; j < n; ++j) col_count[j + 1] += col_count[j];

  // Two stable bucket passes (by row, then by column) leave every column's entries in ascending
  // row order, duplicates of one position in input order: a linear-time sort.
  std::vector<std::uint64_t> by_row_col(nnz_in);
  std::vector<double> by_row_val(nnz_in);
  {
    std::vector<std::uint64_t> next(row_start.begin(), row_start.end() - 1);
    for (std::size_t k = 0; k < nnz_in; ++k) {
      const std::uint64_t p = next[rows[k]]++;
      by_row_col[p] = cols[k];
      by_row_val[p] = vals[k];
    }
  }
  CscMatrix m;
  m.n = n;
  m.row_idx.resize(nnz_in);
  m.values.resize(nnz_in);
  {
    std::vector<std::uint64_t> next(col_count.begin(), col_count.end() - 1);
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::uint64_t p = row_start[r]; p < row_start[r + 1]; ++p) {
        const std::uint64_t q = next[by_row_col[p]]++;
        m.row_idx[q] = r;
        m.values[q] = by_row_val[p];
      }
    }
  }
  by_row_col = {};
  by_row_val = {};

  // Merge runs of equal rows in place, column by column.
  m.col_ptr.assign(n + 1, 0);
  std::uint64_t out = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t begin = col_count[j];
    const std::uint64_t end = col_count[j + 1];
    for (std::uint64_t p = begin; p < end; ++p) {
      if (out > m.col_ptr[j] && m.row_idx[out - 1] == m.row_idx[p]) {
        m.values[out - 1] += m.values[p];
      } else {
        m.row_idx[out] = m.row_idx[p];
        m.values[out] = m.values[p];
        ++out;
      }
    }
    m.col_ptr[j + 1] = out;
  }
  m.row_idx.resize(out);
  m.values.resize(out);
  if (out < nnz_in) {
    m.row_idx.shrink_to_fit();
    m.values.shrink_to_fit();
  }
  return m;
}

Result<void> CscMatrix::validate(const CscMatrix& m) {
  const std::uint64_t n = m.n;
  // Compare the length with n+1 without forming n+1, which wraps at n = 2^64-1.
  if (m.col_ptr.size() == 0 || m.col_ptr.size() - 1 != n) {
    std::string n1;
    if (n == UINT64_MAX) {
      n1 = "18446744073709551616";
    } else {
      n1 = cat(n + 1);
    }
    return fail(CoreError::invalid_input(cat("col_ptr length ", m.col_ptr.size(), " != n+1=", n1)));
  }
  if (m.row_idx.size() != m.values.size()) {
    return fail(CoreError::invalid_input("row_idx and values length mismatch"));
  }
  if (m.col_ptr[0] != 0) {
    return fail(CoreError::invalid_input(cat("col_ptr[0] must be 0, got ", m.col_ptr[0])));
  }
  if (m.col_ptr[n] != m.row_idx.size()) {
    return fail(CoreError::invalid_input("col_ptr[n] != nnz"));
  }
  if (n == 0) return {};
  for (std::uint64_t j = 0; j < n; ++j) {
    if (m.col_ptr[j + 1] < m.col_ptr[j]) {
      return fail(CoreError::invalid_input(cat("col_ptr not monotonically non-decreasing at column ",
                                               j, " (", m.col_ptr[j], " > ", m.col_ptr[j + 1], ")")));
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t begin = m.col_ptr[j];
    const std::uint64_t end = m.col_ptr[j + 1];
    for (std::uint64_t k = begin; k < end; ++k) {
      const std::uint64_t r = m.row_idx[k];
      if (r >= n) {
        return fail(CoreError::invalid_input(cat("row index ", r, " out of bounds in column ", j)));
      }
      if (r < j) {
        return fail(CoreError::invalid_input(
            cat("row index ", r, " in column ", j,
                " is upper-triangle; CscMatrix stores only the lower triangle (row >= col)")));
      }
    }
    for (std::uint64_t k = begin + 1; k < end; ++k) {
      if (m.row_idx[k] <= m.row_idx[k - 1]) {
        return fail(CoreError::invalid_input(cat("row indices not sorted in column ", j, " (",
                                                 m.row_idx[k - 1], ">=", m.row_idx[k], ")")));
      }
    }
  }
  return {};
}

void CscMatrix::symv(std::span<const double> x, std::span<double> y) const {
  KELVO_REQUIRE(x.size() >= n, cat("symv: x has ", x.size(), " entries, need ", n));
  KELVO_REQUIRE(y.size() >= n, cat("symv: y has ", y.size(), " entries, need ", n));
  std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  for (std::uint64_t c = 0; c < n; ++c) {
    const double xc = x[c];
    double yc = y[c];
    for (std::uint64_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) {
      const std::uint64_t r = row_idx[k];
      const double v = values[k];
      if (r == c) {
        yc += v * xc;
      } else {
        y[r] += v * xc;
        yc += v * x[r];
      }
    }
    y[c] = yc;
  }
}

DenseMatrix CscMatrix::to_dense_into(std::vector<double> buffer) const {
  const auto nn = base::checked_mul<std::uint64_t>(n, n);
  KELVO_REQUIRE(nn.has_value(), "to_dense_into: n*n overflows");
  buffer.clear();
  buffer.resize(*nn, 0.0);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) {
      buffer[c * n + row_idx[k]] = values[k];
    }
  }
  return DenseMatrix{std::move(buffer), n};
}

SymmetricPattern symmetric_pattern(const CscMatrix& m) {
  const std::uint64_t n = m.n;
  SymmetricPattern p;
  p.n = n;
  p.col_ptr.assign(n + 1, 0);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t k = m.col_ptr[c]; k < m.col_ptr[c + 1]; ++k) {
      const std::uint64_t r = m.row_idx[k];
      ++p.col_ptr[c + 1];
      if (r != c) ++p.col_ptr[r + 1];
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) p.col_ptr[j + 1] += p.col_ptr[j];
  p.row_idx.resize(p.col_ptr[n]);
  // Scattering in column order already sorts: column j first receives the columns c < j that
  // store row j (ascending c), then its own stored rows r >= j (ascending).
  std::vector<std::uint64_t> next(p.col_ptr.begin(), p.col_ptr.end() - 1);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t k = m.col_ptr[c]; k < m.col_ptr[c + 1]; ++k) {
      const std::uint64_t r = m.row_idx[k];
      p.row_idx[next[c]++] = r;
      if (r != c) p.row_idx[next[r]++] = c;
    }
  }
  return p;
}

SymmetricPattern permute_pattern(const SymmetricPattern& pattern,
                                 std::span<const std::uint64_t> perm) {
  const std::uint64_t n = pattern.n;
  KELVO_REQUIRE(perm.size() == n, cat("permute_pattern: perm has ", perm.size(), " entries, n = ", n));
  std::vector<std::uint64_t> inv(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(perm[k] < n, "permute_pattern: index out of range");
    inv[perm[k]] = k;
  }
  // The permuted pattern is symmetric, so its transpose equals it: build it row-wise (new row
  // inv[j] lists inv[r] for old column j, in any order) and transpose by counting, which leaves
  // every column sorted without a comparison sort.
  const std::uint64_t nz = pattern.row_idx.size();
  std::vector<std::uint64_t> row_ptr(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    row_ptr[inv[j] + 1] = pattern.col_ptr[j + 1] - pattern.col_ptr[j];
  }
  for (std::uint64_t i = 0; i < n; ++i) row_ptr[i + 1] += row_ptr[i];
  std::vector<std::uint64_t> col_of(nz);
  SymmetricPattern out;
  out.n = n;
  out.col_ptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t q = row_ptr[inv[j]];
    for (std::uint64_t k = pattern.col_ptr[j]; k < pattern.col_ptr[j + 1]; ++k) {
      const std::uint64_t c = inv[pattern.row_idx[k]];
      col_of[q++] = c;
      ++out.col_ptr[c + 1];
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) out.col_ptr[j + 1] += out.col_ptr[j];
  out.row_idx.resize(nz);
  std::vector<std::uint64_t> next(out.col_ptr.begin(), out.col_ptr.end() - 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t q = row_ptr[i]; q < row_ptr[i + 1]; ++q) {
      out.row_idx[next[col_of[q]]++] = i;
    }
  }
  return out;
}

}  // namespace kelvo
