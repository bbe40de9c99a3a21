// The symmetric compressed-column matrix: building from triplets, validation, the product with a
// vector, expansion into a dense front, and the full symmetric pattern and its permutation.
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
  return CoreError::invalid_input(cat("duplicate entries at (", r, ", ", c,
                                      ") sum to a value beyond the range of a double"));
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
        if (!std::isfinite(sum) && std::isfinite(m.values[out - 1]) &&
            std::isfinite(m.values[p])) [[unlikely]] {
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

/// Stops unless the column pointers of a matrix or pattern fit its row array: n+1 of them, from 0
/// to nnz (require_column_ends, O(1)), non-decreasing (O(n)). The operations below read rows only
/// through these pointers and check each row against n where they use it, so fields that a caller
/// filled wrongly stop the operation instead of reaching outside an array.
template <typename Pattern>
void require_column_ends(const Pattern& p, std::string_view op) {
  KELVO_REQUIRE(!p.col_ptr.empty() && p.col_ptr.size() - 1 == p.n,
                cat(op, ": col_ptr has ", p.col_ptr.size(), " entries for n = ", p.n));
  KELVO_REQUIRE(p.col_ptr[0] == 0 && p.col_ptr[p.n] == p.row_idx.size(),
                cat(op, ": col_ptr does not span row_idx"));
}

[[gnu::cold, gnu::noinline]] std::string column_decreases(std::string_view op, std::uint64_t j) {
  return cat(op, ": col_ptr decreases at column ", j);
}

template <typename Pattern>
void require_columns(const Pattern& p, std::string_view op) {
  require_column_ends(p, op);
  for (std::uint64_t j = 0; j < p.n; ++j) {
    KELVO_REQUIRE(p.col_ptr[j] <= p.col_ptr[j + 1], column_decreases(op, j));
  }
}

void require_values(const CscMatrix& m, std::string_view op) {
  require_columns(m, op);
  KELVO_REQUIRE(m.values.size() == m.row_idx.size(),
                cat(op, ": row_idx and values lengths differ"));
}

[[gnu::cold, gnu::noinline]] std::string row_out_of_range(std::string_view op, std::uint64_t r,
                                                          std::uint64_t c) {
  return cat(op, ": row index ", r, " out of range in column ", c);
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

namespace {

/// Columns up to this length are sorted by insertion after their rows are renamed.
constexpr std::uint64_t kPermuteInsertionMax = 48;

/// A long column is sorted through a bitmap of all rows when it holds at least n / this many: the
/// scan then reads at most 16 bitmap words per row, less than the comparisons and mispredictions
/// of a comparison sort of a column that long.
constexpr std::uint64_t kBitmapDensityDivisor = 1024;

/// Long columns shorter than n / this many count towards the transposition: many such columns
/// together cost the scatter more, in comparisons or scanned bitmap words per row, than the two
/// passes of the transposition.
constexpr std::uint64_t kTransposeDensityDivisor = 16;

/// How many columns ahead the scatter prefetches the places it will write.
constexpr std::uint64_t kPrefetchAhead = 8;

/// Columns of these lengths are sorted by a fixed network of compare-exchanges. Shorter ones
/// cost an insertion sort only a misprediction or two, less than the network and its padding.
constexpr std::uint64_t kNetworkSortMin = 6;
constexpr std::uint64_t kNetworkSortMax = 8;
static_assert(kNetworkSortMin == 6 && kNetworkSortMax == 8,
              "sort_short_column has a network for six, seven and eight rows");

/// Orders a pair of values below 2^63 without a branch: the sign of b − a gives an all-ones mask
/// exactly when b < a, and the swap is an exclusive or under it. (A comparison would be turned
/// back into jumps by the compiler.)
inline void compare_exchange(std::uint64_t& a, std::uint64_t& b) noexcept {
  const auto mask = static_cast<std::uint64_t>(static_cast<std::int64_t>(b - a) >> 63);
  const std::uint64_t swap = (a ^ b) & mask;
  a ^= swap;
  b ^= swap;
}

/// Sorts a column of kNetworkSortMin to kNetworkSortMax rows. A column left in order by the
/// renaming (the rule when the permutation nearly keeps the order) is left as it is; any other
/// is sorted by the optimal network for its length: 12, 16 or 19 compare-exchanges for 6, 7 or 8
/// rows (the interior columns of a 7-point stencil hold seven). An insertion sort of a few
/// scattered values mispredicts its inner loop at nearly every row; a network has no branch at
/// all. The rows move in and out one by one: a copy loop would become a string move, whose
/// start-up costs more than the whole sort.
inline void sort_short_column(std::uint64_t* col, std::uint64_t len) noexcept {
  bool ascending = true;
  for (std::uint64_t p = 1; p < len; ++p) ascending &= col[p - 1] < col[p];
  if (ascending) return;
  std::uint64_t v0 = col[0], v1 = col[1], v2 = col[2], v3 = col[3], v4 = col[4], v5 = col[5];
  if (len == 6) {
    compare_exchange(v0, v5), compare_exchange(v1, v3), compare_exchange(v2, v4);
    compare_exchange(v1, v2), compare_exchange(v3, v4);
    compare_exchange(v0, v3), compare_exchange(v2, v5);
    compare_exchange(v0, v1), compare_exchange(v2, v3), compare_exchange(v4, v5);
    compare_exchange(v1, v2), compare_exchange(v3, v4);
    col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4, col[5] = v5;
    return;
  }
  std::uint64_t v6 = col[6];
  if (len == 7) {
    compare_exchange(v0, v6), compare_exchange(v2, v3), compare_exchange(v4, v5);
    compare_exchange(v0, v2), compare_exchange(v1, v4), compare_exchange(v3, v6);
    compare_exchange(v0, v1), compare_exchange(v2, v5), compare_exchange(v3, v4);
    compare_exchange(v1, v2), compare_exchange(v4, v6);
    compare_exchange(v2, v3), compare_exchange(v4, v5);
    compare_exchange(v1, v2), compare_exchange(v3, v4), compare_exchange(v5, v6);
    col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4, col[5] = v5, col[6] = v6;
    return;
  }
  std::uint64_t v7 = col[7];
  compare_exchange(v0, v2), compare_exchange(v1, v3);
  compare_exchange(v4, v6), compare_exchange(v5, v7);
  compare_exchange(v0, v4), compare_exchange(v1, v5);
  compare_exchange(v2, v6), compare_exchange(v3, v7);
  compare_exchange(v0, v1), compare_exchange(v2, v3);
  compare_exchange(v4, v5), compare_exchange(v6, v7);
  compare_exchange(v2, v4), compare_exchange(v3, v5);
  compare_exchange(v1, v4), compare_exchange(v3, v6);
  compare_exchange(v1, v2), compare_exchange(v3, v4);
  compare_exchange(v5, v6);
  col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4, col[5] = v5, col[6] = v6;
  col[7] = v7;
}

/// Sorts a short run of row indices by insertion.
void insertion_sort(std::uint64_t* rows, std::uint64_t len) noexcept {
  for (std::uint64_t k = 1; k < len; ++k) {
    const std::uint64_t r = rows[k];
    std::uint64_t q = k;
    for (; q > 0 && rows[q - 1] > r; --q) rows[q] = rows[q - 1];
    rows[q] = r;
  }
}

/// Sorts a long column of distinct rows below n through a bitmap of the n rows when the column is
/// dense enough for the scan of the bitmap to cost less than a comparison sort; otherwise (or when
/// the column repeats a row) sorts by comparison. `bits` is reused between columns and left clear.
void sort_long_column(std::uint64_t* col, std::uint64_t len, std::uint64_t n,
                      std::vector<std::uint64_t>& bits) {
  constexpr std::uint64_t kWord = 64;
  if (len < n / kBitmapDensityDivisor) {
    std::sort(col, col + len);
    return;
  }
  bits.resize((n + kWord - 1) / kWord);
  std::uint64_t distinct = 0;
  for (std::uint64_t p = 0; p < len; ++p) {
    std::uint64_t& word = bits[col[p] / kWord];
    const std::uint64_t bit = std::uint64_t{1} << (col[p] % kWord);
    distinct += (word & bit) == 0 ? 1 : 0;
    word |= bit;
  }
  if (distinct != len) {
    std::fill(bits.begin(), bits.end(), 0);
    std::sort(col, col + len);
    return;
  }
  std::uint64_t out = 0;
  for (std::uint64_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      col[out++] = w * kWord + static_cast<std::uint64_t>(__builtin_ctzll(word));
    }
    bits[w] = 0;
  }
}

/// Columns of two to this many rows are sorted by sort_tiny_column.
constexpr std::uint64_t kTinyNetworkMax = 5;
static_assert(kTinyNetworkMax + 1 == kNetworkSortMin, "the networks cover 2 to 8 rows");

/// Sorts a column of two to kTinyNetworkMax rows by the optimal network for its length (1, 3, 5
/// or 9 compare-exchanges), with no test for an order already kept: on columns this short the
/// test costs about what the network does, and its branch would be mispredicted whenever the
/// renaming keeps some columns in order and not others. The insertion sort it replaces
/// mispredicted nearly every row of a scattered column; the short columns of paired and
/// constrained systems (two to five rows) are most of their columns.
inline void sort_tiny_column(std::uint64_t* col, std::uint64_t len) noexcept {
  std::uint64_t v0 = col[0], v1 = col[1];
  if (len == 2) {
    compare_exchange(v0, v1);
    col[0] = v0, col[1] = v1;
    return;
  }
  std::uint64_t v2 = col[2];
  if (len == 3) {
    compare_exchange(v0, v2), compare_exchange(v0, v1), compare_exchange(v1, v2);
    col[0] = v0, col[1] = v1, col[2] = v2;
    return;
  }
  std::uint64_t v3 = col[3];
  if (len == 4) {
    compare_exchange(v0, v1), compare_exchange(v2, v3);
    compare_exchange(v0, v2), compare_exchange(v1, v3);
    compare_exchange(v1, v2);
    col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3;
    return;
  }
  std::uint64_t v4 = col[4];
  compare_exchange(v0, v3), compare_exchange(v1, v4);
  compare_exchange(v0, v2), compare_exchange(v1, v3);
  compare_exchange(v0, v1), compare_exchange(v2, v4);
  compare_exchange(v1, v2), compare_exchange(v3, v4);
  compare_exchange(v2, v3);
  col[0] = v0, col[1] = v1, col[2] = v2, col[3] = v3, col[4] = v4;
}

/// Sorts a column of distinct renamed rows below n by the way that suits its length.
inline void sort_renamed_column(std::uint64_t* col, std::uint64_t len, std::uint64_t n,
                                std::vector<std::uint64_t>& bits) {
  if (len >= 2 && len <= kTinyNetworkMax) {
    sort_tiny_column(col, len);
  } else if (len >= kNetworkSortMin && len <= kNetworkSortMax) {
    sort_short_column(col, len);
  } else if (len <= kPermuteInsertionMax) {
    insertion_sort(col, len);
  } else {
    sort_long_column(col, len, n, bits);
  }
}

/// The permuted pattern by scattering: old column j, read in sequence, goes renamed to new column
/// inv[j] and is sorted there. Reading the old columns in order keeps the renaming lookups inv[r]
/// close together when the pattern has locality of its own (rows near their column), and the
/// scattered part is one run of writes per column; a gather in the new order would instead look
/// up the renamed rows all over inv. The fast path for the usual pattern, whose columns are short.
/// out.col_ptr already holds the new column starts.
template <typename Index>
void permute_by_scatter(const SymmetricPattern& pattern, const Index* inv, SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t* const old_ptr = pattern.col_ptr.data();
  const std::uint64_t* const new_ptr = out.col_ptr.data();
  base::resize_for_overwrite(out.row_idx, new_ptr[n]);
  std::uint64_t* const dst = out.row_idx.data();
  const std::uint64_t* const src = pattern.row_idx.data();
  const Index* const rename = inv;
  std::vector<std::uint64_t> bits;
  for (std::uint64_t j = 0; j < n; ++j) {
    // The destination columns are scattered: fetch their starts and then their first rows a few
    // columns ahead, so that the misses overlap instead of queueing.
    if (j + 2 * kPrefetchAhead < n) __builtin_prefetch(new_ptr + rename[j + 2 * kPrefetchAhead]);
    if (j + kPrefetchAhead < n) __builtin_prefetch(dst + new_ptr[rename[j + kPrefetchAhead]], 1);
    const std::uint64_t b = old_ptr[j];
    const std::uint64_t len = old_ptr[j + 1] - b;
    std::uint64_t* const col = dst + new_ptr[rename[j]];
    for (std::uint64_t p = 0; p < len; ++p) {
      const std::uint64_t r = src[b + p];
      KELVO_REQUIRE(r < n, row_out_of_range("permute_pattern", r, j));
      col[p] = rename[r];
    }
    sort_renamed_column(col, len, n, bits);
  }
}

/// The permuted pattern by transposition: since P·A·Pᵀ is symmetric, its transpose equals it, so
/// it is built row-wise (new row inv[j] lists inv[r] for old column j, in any order) and
/// transposed by counting, which leaves every column sorted without a comparison sort. Used when
/// columns too long for insertion and too sparse for the bitmap hold many entries, where sorting
/// each column would cost a logarithmic factor.
template <typename Index>
void permute_by_transpose(const SymmetricPattern& pattern, const Index* inv,
                          SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t nz = pattern.row_idx.size();
  std::vector<std::uint64_t> row_ptr(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    row_ptr[inv[j] + 1] = pattern.col_ptr[j + 1] - pattern.col_ptr[j];
  }
  for (std::uint64_t i = 0; i < n; ++i) row_ptr[i + 1] += row_ptr[i];
  std::vector<Index> col_of(nz);
  out.col_ptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t q = row_ptr[inv[j]];
    for (std::uint64_t k = pattern.col_ptr[j]; k < pattern.col_ptr[j + 1]; ++k) {
      KELVO_REQUIRE(pattern.row_idx[k] < n,
                    row_out_of_range("permute_pattern", pattern.row_idx[k], j));
      const Index c = inv[pattern.row_idx[k]];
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
}

/// Patterns of at most this many entries are permuted in the new column order (below); larger ones
/// by the scatter, whose writes are sequential: the scattered cursors and rows of the new order
/// then fall out of the near caches and cost more than the sorting they spare.
constexpr std::uint64_t kRowOrderMaxEntries = std::uint64_t{3} << 18;
/// Even below that size, the new column order pays off only for orders up to this many columns
/// (the cursors and their rows stay in the nearest caches)…
constexpr std::uint64_t kRowOrderMaxOrder = std::uint64_t{1} << 13;
/// …or for columns of at least this many entries on average: the scatter sorts most of them by
/// the six-to-eight-row networks (whose test for a kept order mispredicts) or by insertion, which
/// costs more than the scattered cursors (7-point 3D stencils, constrained QPs: 25–50% less time
/// for the pattern). The columns of planar and paired systems, two to five rows, are renamed
/// and sorted by the small networks faster (AUG2DC: 40% more time in the new column order).
constexpr std::uint64_t kRowOrderMinAverage = 5;

/// Compact patterns (see permute_compact_pattern_into) of at most this many entries are permuted
/// in the new column order when their columns hold kRowOrderMinAverage entries on average…
constexpr std::uint64_t kCompactRowOrderMaxEntries = std::uint64_t{1} << 22;
/// …and at most 1 / this share of the entries lie in columns longer than
/// kCompactRowOrderLongColumn: a long column spreads its appends over that many other columns,
/// all over the rows (the dense rows of BOYD1: 30% more time), where the scatter reads it
/// renamed and sorts it through a bitmap. Beyond the size the cursors' scattered appends fall
/// out of the caches (the 100^3 grid, 7 million entries: 12–33% more time). Within both, 20–30%
/// less time (2D and 3D grids of 50,000–200,000 columns, CONT-201, STOKES2D).
constexpr std::uint64_t kCompactRowOrderLongShare = 16;
constexpr std::uint64_t kCompactRowOrderLongColumn = 64;

/// The permuted pattern read in the new column order: new column k is old column perm[k], and by
/// symmetry its entry r stands for row k of new column inv[r]. Appending k to new column inv[r] for
/// k = 0, 1, … therefore fills every new column with its rows already ascending: no column is
/// sorted.
/// The fill relies on the pattern mirroring each entry, as a SymmetricPattern does. Returns false,
/// with the rows of `out` unspecified, when a row is out of range or a new column receives another
/// number of rows than its old column holds (a pattern that is not mirrored): the caller then
/// renames the entries by the scatter, which reports such rows. No write leaves the row array.
/// out.col_ptr already holds the new column starts. The cursors are written behind `inv` (n
/// entries, with room for n more), so that both share one buffer.
template <typename Index>
bool permute_in_new_order(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          Index* inv, SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t nz = pattern.row_idx.size();
  const std::uint64_t* const old_ptr = pattern.col_ptr.data();
  const std::uint64_t* const new_ptr = out.col_ptr.data();
  std::copy(new_ptr, new_ptr + n, inv + n);
  base::resize_for_overwrite(out.row_idx, nz);
  std::uint64_t* const dst = out.row_idx.data();
  const std::uint64_t* const src = pattern.row_idx.data();
  const Index* const rename = inv;
  Index* const next = inv + n;
  for (std::uint64_t k = 0; k < n; ++k) {
    // The old columns are read in the scattered order perm: fetch a column's rows a few ahead.
    if (k + kPrefetchAhead < n) __builtin_prefetch(src + old_ptr[perm[k + kPrefetchAhead]]);
    const std::uint64_t c = perm[k];
    for (std::uint64_t p = old_ptr[c]; p < old_ptr[c + 1]; ++p) {
      const std::uint64_t r = src[p];
      if (r >= n) return false;
      const Index at = next[rename[r]]++;
      if (at >= nz) return false;
      dst[at] = k;
    }
  }
  // Every column ends where the next begins exactly when each received its old column's count.
  bool filled = true;
  for (std::uint64_t k = 0; k < n; ++k) filled &= next[k] == new_ptr[k + 1];
  return filled;
}

/// `in_new_order`: small patterns may take permute_in_new_order (the renaming otherwise). The
/// inverse order and the cursors take `scratch` when it holds them (aligned for 64-bit entries),
/// memory of their own otherwise.
/// The new column starts (new column k is old column perm[k], whole) into out.col_ptr, for a
/// permutation whose inverse the caller already holds; returns the entries in long columns that
/// count against the scatter (see permute_with).
std::uint64_t lay_out_new_columns(const SymmetricPattern& pattern,
                                  std::span<const std::uint64_t> perm, SymmetricPattern& out) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  base::resize_for_overwrite(out.col_ptr, n + 1);
  std::uint64_t* const new_ptr = out.col_ptr.data();
  new_ptr[0] = 0;
  std::uint64_t long_entries = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t c = perm[k];
    KELVO_REQUIRE(ptr[c] <= ptr[c + 1], column_decreases("permute_pattern", c));
    const std::uint64_t len = ptr[c + 1] - ptr[c];
    new_ptr[k + 1] = new_ptr[k] + len;
    if (len > kPermuteInsertionMax && len < n / kTransposeDensityDivisor) long_entries += len;
  }
  out.n = n;
  return long_entries;
}

bool takes_row_order(const SymmetricPattern& pattern, bool in_new_order) noexcept {
  const std::uint64_t n = pattern.n;
  const std::uint64_t nz = pattern.row_idx.size();
  return in_new_order && nz <= kRowOrderMaxEntries &&
         (n <= kRowOrderMaxOrder || nz >= kRowOrderMinAverage * n);
}

template <typename Index>
void permute_with(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                  SymmetricPattern& out, bool in_new_order, std::span<std::byte> scratch) {
  const std::uint64_t n = pattern.n;
  // A repeated entry would leave a hole in inv and send the counts below past the end of the
  // arrays, so the permutation is checked in full (O(n), next to the O(nnz) work).
  constexpr Index kUnset = static_cast<Index>(-1);
  const bool row_order = takes_row_order(pattern, in_new_order);
  const std::uint64_t slots = row_order ? 2 * n : n;
  std::unique_ptr<Index[]> owned;
  Index* inv = nullptr;
  if (scratch.size() / sizeof(Index) >= slots) {
    inv = ::new (static_cast<void*>(scratch.data())) Index[slots];
  } else {
    owned = std::make_unique_for_overwrite<Index[]>(slots);
    inv = owned.get();
  }
  std::fill(inv, inv + n, kUnset);
  std::uint64_t long_entries = 0;
  const std::uint64_t* const ptr = pattern.col_ptr.data();
  // The same pass lays out the new columns: new column k is old column perm[k], whole.
  base::resize_for_overwrite(out.col_ptr, n + 1);
  std::uint64_t* const new_ptr = out.col_ptr.data();
  new_ptr[0] = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t c = perm[k];
    KELVO_REQUIRE(c < n, cat("permute_pattern: perm[", k, "] = ", c, " out of range"));
    KELVO_REQUIRE(inv[c] == kUnset, cat("permute_pattern: ", c, " repeated in perm"));
    inv[c] = static_cast<Index>(k);
    // The column ends were checked by the caller; the order of each column's bounds is checked
    // here, when the column is placed (every column is, once perm is known to repeat nothing).
    KELVO_REQUIRE(ptr[c] <= ptr[c + 1], column_decreases("permute_pattern", c));
    const std::uint64_t len = ptr[c + 1] - ptr[c];
    new_ptr[k + 1] = new_ptr[k] + len;
    // Only the long columns that the scatter sorts slowly count against it.
    if (len > kPermuteInsertionMax && len < n / kTransposeDensityDivisor) long_entries += len;
  }
  out.n = n;
  if (row_order && permute_in_new_order(pattern, perm, inv, out)) return;
  if (long_entries > pattern.row_idx.size() / 4) {
    permute_by_transpose(pattern, inv, out);
  } else {
    permute_by_scatter(pattern, inv, out);
  }
}

}  // namespace

namespace {

void permute_pattern_checked(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                             SymmetricPattern& out, bool in_new_order,
                             std::span<std::byte> scratch = {}) {
  const std::uint64_t n = pattern.n;
  KELVO_REQUIRE(perm.size() == n,
                cat("permute_pattern: perm has ", perm.size(), " entries, n = ", n));
  KELVO_REQUIRE(&out != &pattern, "permute_pattern: the output must not be the input");
  require_column_ends(pattern, "permute_pattern");
  // Renamed indices are kept in 32 bits when the order allows: half the traffic on the inverse.
  if (n < std::uint64_t{UINT32_MAX}) {
    permute_with<std::uint32_t>(pattern, perm, out, in_new_order, scratch);
  } else {
    permute_with<std::uint64_t>(pattern, perm, out, in_new_order, scratch);
  }
}

}  // namespace

void permute_compact_pattern_into(std::uint64_t n, const std::uint32_t* ptr,
                                  const std::uint32_t* rows, const std::uint32_t* from,
                                  const std::uint32_t* to, SymmetricPattern& out,
                                  std::uint64_t* cursors) {
  base::resize_for_overwrite(out.col_ptr, n + 1);
  std::uint64_t* const new_ptr = out.col_ptr.data();
  new_ptr[0] = 0;
  std::uint64_t long_entries = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t len = ptr[from[k] + 1] - ptr[from[k]];
    new_ptr[k + 1] = new_ptr[k] + len;
    if (len > kCompactRowOrderLongColumn) long_entries += len;
  }
  const std::uint64_t nz = new_ptr[n];
  base::resize_for_overwrite(out.row_idx, nz);
  out.n = n;
  std::uint64_t* const dst = out.row_idx.data();
  if (cursors != nullptr && nz <= kCompactRowOrderMaxEntries &&
      nz >= kRowOrderMinAverage * n && long_entries <= nz / kCompactRowOrderLongShare) {
    // In the new column order, as permute_in_new_order does: new column k holds row r exactly
    // when new column r holds row k, so appending k to every new column r of new column k's rows,
    // for k = 0, 1, …, leaves each column ascending with no sort.
    std::copy(new_ptr, new_ptr + n, cursors);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (k + kPrefetchAhead < n) __builtin_prefetch(rows + ptr[from[k + kPrefetchAhead]]);
      const std::uint32_t* const col = rows + ptr[from[k]];
      const std::uint64_t len = new_ptr[k + 1] - new_ptr[k];
      for (std::uint64_t p = 0; p < len; ++p) dst[cursors[to[col[p]]]++] = k;
    }
    return;
  }
  std::vector<std::uint64_t> bits;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k + kPrefetchAhead < n) __builtin_prefetch(rows + ptr[from[k + kPrefetchAhead]]);
    const std::uint32_t* const col = rows + ptr[from[k]];
    const std::uint64_t len = new_ptr[k + 1] - new_ptr[k];
    std::uint64_t* const out_col = dst + new_ptr[k];
    for (std::uint64_t p = 0; p < len; ++p) out_col[p] = to[col[p]];
    sort_renamed_column(out_col, len, n, bits);
  }
}

void permute_pattern_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          SymmetricPattern& out) {
  permute_pattern_checked(pattern, perm, out, true);
}

void permute_pattern_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          SymmetricPattern& out, std::span<std::byte> scratch) {
  permute_pattern_checked(pattern, perm, out, true, scratch);
}

void permute_pattern_into(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                          std::span<const std::uint64_t> perm_inv, SymmetricPattern& out,
                          std::span<std::byte> scratch) {
  const std::uint64_t n = pattern.n;
  if (takes_row_order(pattern, true) || perm_inv.size() != n) {
    permute_pattern_checked(pattern, perm, out, true, scratch);
    return;
  }
  KELVO_REQUIRE(perm.size() == n,
                cat("permute_pattern: perm has ", perm.size(), " entries, n = ", n));
  KELVO_REQUIRE(&out != &pattern, "permute_pattern: the output must not be the input");
  require_column_ends(pattern, "permute_pattern");
#ifndef NDEBUG
  for (std::uint64_t k = 0; k < n; ++k) {
    KELVO_REQUIRE(perm[k] < n && perm_inv[perm[k]] == k,
                  "permute_pattern: perm_inv is not the inverse of perm");
  }
#endif
  // The inverse is known: the renaming reads it as it stands, with no pass to build and check one.
  if (lay_out_new_columns(pattern, perm, out) > pattern.row_idx.size() / 4) {
    permute_by_transpose(pattern, perm_inv.data(), out);
  } else {
    permute_by_scatter(pattern, perm_inv.data(), out);
  }
}

void permute_pattern_renaming_into(const SymmetricPattern& pattern,
                                   std::span<const std::uint64_t> perm, SymmetricPattern& out) {
  permute_pattern_checked(pattern, perm, out, false);
}

SymmetricPattern permute_pattern(const SymmetricPattern& pattern,
                                 std::span<const std::uint64_t> perm) {
  SymmetricPattern out;
  permute_pattern_into(pattern, perm, out);
  return out;
}

}  // namespace kelvo
