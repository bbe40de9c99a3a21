// The symmetric compressed-column matrix: building from triplets, validation, the product with a
// vector, expansion into a dense front, and the full symmetric pattern (its permutations are in
// pattern_permutation.cpp).
//
// from_triplet places triplets into their columns by counting (in cache-sized column buckets for
// large orders) and sorts each short column by insertion, so building is linear in practice and
// keeps the duplicates of one position in input order. The pattern builders use counting passes
// only: the structure of a valid matrix already gives the row order.
#include "sparse/csc_matrix.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/large_array.hpp"
#include "base/saturate.hpp"
#include "sparse/pattern_checks.hpp"

namespace kelvo {

using base::cat;

bool bytes_exceed_memory(std::uint64_t bytes) noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return false;  // unknown: let the allocation decide
  const std::uint64_t phys = base::saturating_mul<std::uint64_t>(
      static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
  return bytes > phys;
}

bool dimension_exceeds_memory(std::uint64_t n) noexcept {
  const auto n1 = base::checked_add<std::uint64_t>(n, 1);
  if (!n1) return true;
  const auto bytes = base::checked_mul<std::uint64_t>(*n1, sizeof(std::uint64_t));
  return !bytes || bytes_exceed_memory(*bytes);
}

namespace {

/// Columns up to this length are sorted by insertion (they are the rule: a few entries each).
constexpr std::uint64_t kInsertionSortMax = 32;

struct RowEntry {
  std::uint64_t row;
  std::uint64_t pos;  ///< position in the column before sorting: keeps duplicates in input order
  double value;
};

/// Sorts positions [begin, end) of (rows, vals) by row, stably, so that the duplicates of one
/// position stay in input order. `scratch` is reused from column to column.
void sort_column(std::uint64_t* rows, double* vals, std::uint64_t len,
                 std::vector<RowEntry>& scratch) {
  if (len <= kInsertionSortMax) {
    for (std::uint64_t k = 1; k < len; ++k) {
      const std::uint64_t r = rows[k];
      const double v = vals[k];
      std::uint64_t q = k;
      for (; q > 0 && rows[q - 1] > r; --q) {
        rows[q] = rows[q - 1];
        vals[q] = vals[q - 1];
      }
      rows[q] = r;
      vals[q] = v;
    }
    return;
  }
  // Long columns come mostly from dense or presorted input: leave them as they are when they
  // already are in order.
  if (std::is_sorted(rows, rows + len)) return;
  scratch.resize(len);
  for (std::uint64_t k = 0; k < len; ++k) scratch[k] = RowEntry{rows[k], k, vals[k]};
  std::sort(scratch.begin(), scratch.end(), [](const RowEntry& a, const RowEntry& b) {
    return a.row != b.row ? a.row < b.row : a.pos < b.pos;
  });
  for (std::uint64_t k = 0; k < len; ++k) {
    rows[k] = scratch[k].row;
    vals[k] = scratch[k].value;
  }
}

/// Orders up to this size place triplets straight into their columns: the column starts fit in
/// cache. Larger orders first split the triplets into column ranges (buckets) whose starts do.
constexpr std::uint64_t kDirectPlaceMax = std::uint64_t{1} << 16;
/// Buckets of the split: few enough that each has a write stream of its own in cache.
constexpr unsigned kBucketBits = 8;
static_assert(kBucketBits < 64);

/// The error of a triplet whose row is out of bounds or above the diagonal (kept out of line: the
/// hot loops only test the condition).
[[gnu::cold, gnu::noinline]] CoreError row_error(std::size_t k, std::uint64_t r, std::uint64_t c,
                                                 std::uint64_t n) {
  if (r >= n) return CoreError::invalid_input(cat("row index ", r, " out of bounds for n=", n));
  return CoreError::invalid_input(
      cat("triplet ", k, " (", r, ", ", c,
          ") is upper-triangle; CscMatrix stores only the lower triangle (row >= col)"));
}

/// The error of duplicates whose sum leaves the range of a double. The sum is refused rather than
/// stored as an infinity: every value given was finite, and a factorization of the result would
/// report an infinite pivot as a successful factor. A value that is itself not finite is stored
/// as given, summed or not: non-finite values are the numeric layers' concern.
[[gnu::cold, gnu::noinline]] CoreError overflow_error(std::uint64_t r, std::uint64_t c) {
  return CoreError::invalid_input(
      cat("duplicate entries at (", r, ", ", c, ") sum to a value beyond the range of a double"));
}

bool row_ok(std::uint64_t r, std::uint64_t c, std::uint64_t n) noexcept { return r < n && r >= c; }

/// Counts the entries of each column into start[c+1] and turns the counts into column starts
/// (start[c] = first position of column c).
void column_starts(std::span<const std::uint64_t> cols, std::uint64_t n,
                   std::span<std::uint64_t> start) {
  for (const std::uint64_t c : cols) ++start[c + 1];
  for (std::uint64_t c = 0; c < n; ++c) start[c + 1] += start[c];
}

/// Checks every row (in input order, after all columns were checked) and places each triplet at
/// the next free position of its column in (row_out, val_out). On return start[j] is the end of
/// column j. Both paths keep input order within a column: a counting sort is stable.
Result<void> place_by_column(std::uint64_t n, std::span<const std::uint64_t> rows,
                             std::span<const std::uint64_t> cols, std::span<const double> vals,
                             std::vector<std::uint64_t>& row_out, std::vector<double>& val_out,
                             std::vector<std::uint64_t>& start) {
  const std::size_t nnz = rows.size();
  // The bucket pass keeps a column's offset within its bucket in 32 bits.
  const bool direct = n <= kDirectPlaceMax || ((n - 1) >> 32 >> kBucketBits) != 0;
  if (direct) {
    column_starts(cols, n, start);
    for (std::size_t k = 0; k < nnz; ++k) {
      if (!row_ok(rows[k], cols[k], n)) [[unlikely]]
        return fail(row_error(k, rows[k], cols[k], n));
      const std::uint64_t q = start[cols[k]]++;
      row_out[q] = rows[k];
      val_out[q] = vals[k];
    }
    return {};
  }
  // Split by the column's high bits into buckets of consecutive columns, then order each bucket
  // by column on its own, through a bucket-sized scratch: every random write lands in a
  // cache-sized region. The bucket pass already writes rows and values into their final bucket
  // region; the column offset within the bucket is kept in 32 bits.
  unsigned shift = 0;
  while ((n - 1) >> shift >= (std::uint64_t{1} << kBucketBits)) ++shift;
  const std::size_t n_buckets = static_cast<std::size_t>(((n - 1) >> shift) + 1);
  std::vector<std::uint64_t> bucket_start(n_buckets + 1, 0);
  for (const std::uint64_t c : cols) ++bucket_start[(c >> shift) + 1];
  for (std::size_t b = 0; b < n_buckets; ++b) bucket_start[b + 1] += bucket_start[b];
  std::vector<std::uint32_t> col_offset(nnz);
  {
    std::vector<std::uint64_t> next(bucket_start.begin(), bucket_start.end() - 1);
    const std::uint64_t low_mask = (std::uint64_t{1} << shift) - 1;
    for (std::size_t k = 0; k < nnz; ++k) {
      if (!row_ok(rows[k], cols[k], n)) [[unlikely]]
        return fail(row_error(k, rows[k], cols[k], n));
      const std::uint64_t q = next[cols[k] >> shift]++;
      row_out[q] = rows[k];
      val_out[q] = vals[k];
      col_offset[q] = static_cast<std::uint32_t>(cols[k] & low_mask);
    }
  }
  std::vector<std::uint64_t> scratch_rows;
  std::vector<double> scratch_vals;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const std::uint64_t c0 = std::uint64_t{b} << shift;
    const std::uint64_t c1 = std::min<std::uint64_t>(n, c0 + (std::uint64_t{1} << shift));
    const std::uint64_t p0 = bucket_start[b];
    const std::uint64_t p1 = bucket_start[b + 1];
    const auto len = static_cast<std::ptrdiff_t>(p1 - p0);
    for (std::uint64_t p = p0; p < p1; ++p) ++start[c0 + col_offset[p] + 1];
    start[c0] = p0;
    for (std::uint64_t c = c0; c < c1; ++c) start[c + 1] += start[c];
    scratch_rows.assign(row_out.begin() + static_cast<std::ptrdiff_t>(p0),
                        row_out.begin() + static_cast<std::ptrdiff_t>(p0) + len);
    scratch_vals.assign(val_out.begin() + static_cast<std::ptrdiff_t>(p0),
                        val_out.begin() + static_cast<std::ptrdiff_t>(p0) + len);
    for (std::uint64_t p = p0; p < p1; ++p) {
      const std::uint64_t q = start[c0 + col_offset[p]]++;
      row_out[q] = scratch_rows[p - p0];
      val_out[q] = scratch_vals[p - p0];
    }
  }
  return {};
}

}  // namespace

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
  // Column bounds first, in input order.
  for (std::size_t k = 0; k < nnz_in; ++k) {
    if (cols[k] >= n) {
      return fail(
          CoreError::invalid_input(cat("column index ", cols[k], " out of bounds for n=", n)));
    }
  }
  // Then rows in input order. Each accepted triplet goes to the next free position of its column,
  // so a column holds its triplets in input order; start[j] ends as the end of column j.
  CscMatrix m;
  m.n = n;
  m.row_idx.resize(nnz_in);
  m.values.resize(nnz_in);
  std::vector<std::uint64_t> start(n + 1, 0);
  if (auto placed = place_by_column(n, rows, cols, vals, m.row_idx, m.values, start); !placed) {
    return fail(std::move(placed.error()));
  }

  // Sort each column by row and merge runs of equal rows in place (sums of zero stay stored);
  // col_ptr is rebuilt from the merged counts. start[j] now holds the end of column j.
  m.col_ptr.assign(n + 1, 0);
  std::vector<RowEntry> scratch;
  std::uint64_t out = 0;
  std::uint64_t begin = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t end = start[j];
    sort_column(m.row_idx.data() + begin, m.values.data() + begin, end - begin, scratch);
    for (std::uint64_t p = begin; p < end; ++p) {
      if (out > m.col_ptr[j] && m.row_idx[out - 1] == m.row_idx[p]) {
        const double sum = m.values[out - 1] + m.values[p];
        if (!std::isfinite(sum) && std::isfinite(m.values[out - 1]) && std::isfinite(m.values[p]))
            [[unlikely]] {
          return fail(overflow_error(m.row_idx[p], j));
        }
        m.values[out - 1] = sum;
      } else {
        m.row_idx[out] = m.row_idx[p];
        m.values[out] = m.values[p];
        ++out;
      }
    }
    m.col_ptr[j + 1] = out;
    begin = end;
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
      return fail(
          CoreError::invalid_input(cat("col_ptr not monotonically non-decreasing at column ", j,
                                       " (", m.col_ptr[j], " > ", m.col_ptr[j + 1], ")")));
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

namespace {

void require_values(const CscMatrix& m, std::string_view op) {
  require_columns(m, op);
  KELVO_REQUIRE(m.values.size() == m.row_idx.size(),
                cat(op, ": row_idx and values lengths differ"));
}

}  // namespace

void CscMatrix::symv(std::span<const double> x, std::span<double> y) const {
  KELVO_REQUIRE(x.size() >= n, cat("symv: x has ", x.size(), " entries, need ", n));
  KELVO_REQUIRE(y.size() >= n, cat("symv: y has ", y.size(), " entries, need ", n));
  require_values(*this, "symv");
  std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  for (std::uint64_t c = 0; c < n; ++c) {
    const double xc = x[c];
    double yc = y[c];
    for (std::uint64_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) {
      const std::uint64_t r = row_idx[k];
      KELVO_REQUIRE(r < n, row_out_of_range("symv", r, c));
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
  require_values(*this, "to_dense_into");
  buffer.clear();
  buffer.resize(*nn, 0.0);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) {
      KELVO_REQUIRE(row_idx[k] < n, row_out_of_range("to_dense_into", row_idx[k], c));
      buffer[c * n + row_idx[k]] = values[k];
    }
  }
  return DenseMatrix{std::move(buffer), n};
}

namespace {

/// The full pattern's counts take this many columns at a time: their rows, a few thousand for
/// short columns, stay in the first-level cache between the two loops over them.
constexpr std::uint64_t kCountBlockColumns = 512;

/// The column of a matrix that holds entry k, for a stop message: the last column starting at or
/// before k among columns 0 … `columns` − 1, whose pointers the caller has checked to ascend.
[[gnu::cold, gnu::noinline]] std::uint64_t column_holding(const CscMatrix& m, std::uint64_t columns,
                                                          std::uint64_t k) {
  const auto first = m.col_ptr.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(columns + 1);
  return static_cast<std::uint64_t>(std::upper_bound(first, last, k) - first) - 1;
}

}  // namespace

SymmetricPattern symmetric_pattern(const CscMatrix& m) {
  const std::uint64_t n = m.n;
  require_column_ends(m, "symmetric_pattern");
  SymmetricPattern p;
  p.n = n;
  // One slot more than the result needs: column j's length is counted two places up, so that
  // after the prefix sum slot j + 1 holds column j's start and the scatter can advance it as
  // column j's cursor, leaving it at the column's end, which is where col_ptr wants it. No copy
  // or shift of the starts is needed; the spare last slot is dropped at the end.
  base::assign_fresh<std::uint64_t>(p.col_ptr, n + 2, 0);
  // The arrays are read and written through raw pointers with the column bounds in locals: all of
  // them hold 64-bit integers, so a store through one would otherwise make the compiler reload
  // the others' values.
  const std::uint64_t* const src_ptr = m.col_ptr.data();
  const std::uint64_t* const src_rows = m.row_idx.data();
  std::uint64_t* const count = p.col_ptr.data();
  // Column c holds its own stored rows plus, for every stored off-diagonal (r, c), an entry in
  // column r. A column's diagonal, when stored, is its first entry; only that entry counts as the
  // diagonal, here and in the scatter, so that both passes agree on every input. The counts come
  // in two loops without a loop per column: per column its length less a leading diagonal, then
  // per stored entry one for its row's column, the diagonal's included (which the first loop
  // took off). Most columns are short, and an inner loop per column would mispredict its exit
  // at nearly every one. Both loops run over a block of columns at a time, so that the second
  // finds the rows the first has just brought into the cache.
  const std::uint64_t nnz = m.row_idx.size();
  // The bounds of each column are checked before any of its rows is read. The first broken column
  // stops the operation after the rows of the columns before it have been checked, as reading the
  // columns in order would.
  std::uint64_t broken = n;
  for (std::uint64_t block = 0; block < n && broken == n; block += kCountBlockColumns) {
    const std::uint64_t block_end = std::min(n, block + kCountBlockColumns);
    for (std::uint64_t c = block; c < block_end; ++c) {
      const std::uint64_t begin = src_ptr[c];
      const std::uint64_t end = src_ptr[c + 1];
      if (begin > end || end > nnz) [[unlikely]] {
        broken = c;
        break;
      }
      const bool leading_diagonal = begin < end && src_rows[begin] == c;
      count[c + 2] += end - begin - static_cast<std::uint64_t>(leading_diagonal);
    }
    const std::uint64_t checked_end = src_ptr[std::min(block_end, broken)];
    for (std::uint64_t k = src_ptr[block]; k < checked_end; ++k) {
      const std::uint64_t r = src_rows[k];
      KELVO_REQUIRE(r < n, row_out_of_range("symmetric_pattern", r, column_holding(m, broken, k)));
      ++count[r + 2];
    }
  }
  if (broken < n) {
    KELVO_REQUIRE(src_ptr[broken] <= src_ptr[broken + 1],
                  column_decreases("symmetric_pattern", broken));
    KELVO_REQUIRE(false, cat("symmetric_pattern: col_ptr[", broken + 1, "] passes nnz"));
  }
  for (std::uint64_t j = 1; j <= n; ++j) count[j + 1] += count[j];
  base::resize_for_overwrite(p.row_idx, count[n + 1]);
  // Scattering in column order already sorts: column j first receives the columns c < j that
  // store row j (ascending c), then its own stored rows r >= j (ascending). Column c's own cursor
  // stays in a register while its rows are copied: only rows other than c move the other cursors.
  // A row c after the first entry (a repeated or misplaced diagonal, which a valid matrix does
  // not hold) was counted for column c twice, as its own row and as another column's entry, and
  // is written there twice.
  std::uint64_t* const next = p.col_ptr.data() + 1;
  std::uint64_t* const out = p.row_idx.data();
  for (std::uint64_t c = 0; c < n; ++c) {
    std::uint64_t begin = src_ptr[c];
    const std::uint64_t end = src_ptr[c + 1];
    std::uint64_t own = next[c];
    if (begin < end && src_rows[begin] == c) {
      out[own++] = c;
      ++begin;
    }
    for (std::uint64_t k = begin; k < end; ++k) {
      const std::uint64_t r = src_rows[k];
      out[own++] = r;
      if (r != c) [[likely]] {
        out[next[r]++] = c;
      } else {
        out[own++] = c;
      }
    }
    next[c] = own;
  }
  p.col_ptr.pop_back();
  return p;
}

}  // namespace kelvo
