/*
 * Turns the pattern of a basis matrix into a column order and its inverse. Without the triangular
 * option, AMD on the pattern of BᵀB orders all columns at once. With it, the singleton pass first
 * moves columns to the front and the back, the kernel left between them is copied out as a smaller
 * matrix, AMD orders that, and its local order is mapped back into the full one. Both routes end
 * in the function that fills in the inverse, and a failed ordering is passed up in place of a
 * record.
 */
#include "lu/lu_symbolic.hpp"

#include <limits>

#include "lu/column_adjacency.hpp"
#include "ordering-core/amd.hpp"
#include "ordering-core/graph_view.hpp"

namespace kelvo {

namespace {

constexpr std::uint64_t kMaxIndex32 = std::numeric_limits<std::int32_t>::max();

LuSymbolic empty_record() { return lu_symbolic_from_perm(0, {}, 0, 0, true); }

/// The pattern row by row: for each row the columns holding an entry in it, ascending.
struct RowPattern {
  std::vector<std::uint64_t> ptr;
  std::vector<std::uint64_t> cols;
};

RowPattern row_pattern(const LuMatrix& b) {
  const std::uint64_t n = b.n();
  const auto rows = b.row_idx();
  RowPattern rp{std::vector<std::uint64_t>(n + 1, 0), {}};
  // Counts go one slot to the right, so the running sum below turns ptr[r] into the start of row
  // r: row counts 2, 0, 1 give 0, 2, 0, 1 and then 0, 2, 2, 3.
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) ++rp.ptr[rows[p] + 1];
  }
  for (std::uint64_t r = 0; r < n; ++r) rp.ptr[r + 1] += rp.ptr[r];
  rp.cols.resize(rp.ptr[n]);
  // Each row needs its own write cursor, since ptr must keep the row starts; walking the columns
  // in ascending order is what leaves each row's columns ascending.
  std::vector<std::uint64_t> fill(rp.ptr.begin(), rp.ptr.end() - 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) rp.cols[fill[rows[p]]++] = j;
  }
  return rp;
}

/// The state of the singleton pass: counts of the rows and columns not yet eliminated.
class SingletonPeeler {
 public:
  explicit SingletonPeeler(const LuMatrix& b)
      : b_(b),
        rows_(row_pattern(b)),
        col_count_(b.n()),
        row_count_(b.n()),
        col_gone_(b.n(), false),
        row_gone_(b.n(), false) {
    const std::uint64_t n = b.n();
    for (std::uint64_t j = 0; j < n; ++j) {
      col_count_[j] = b.col_end(j) - b.col_begin(j);
      if (col_count_[j] == 1) col_stack_.push_back(j);
    }
    for (std::uint64_t r = 0; r < n; ++r) {
      row_count_[r] = rows_.ptr[r + 1] - rows_.ptr[r];
      if (row_count_[r] == 1) row_stack_.push_back(r);
    }
  }

  /// Column singletons take precedence: a row singleton is taken only when no column singleton is
  /// pending.
  void run() {
    for (;;) {
      drain_column_singletons();
      if (row_stack_.empty()) return;
      const std::uint64_t i = row_stack_.back();
      row_stack_.pop_back();
      // An entry can go stale while it waits on the stack: its row may have left, or its last live
      // column may have gone to another row, which leaves a count of 0.
      if (row_gone_[i] || row_count_[i] != 1) continue;
      take_row_singleton(i);
    }
  }

  TriangularPart result() const {
    TriangularPart out;
    const std::uint64_t n = b_.n();
    out.col_order = col_singletons_;
    out.kernel_start = out.col_order.size();
    for (std::uint64_t j = 0; j < n; ++j) {
      if (!col_gone_[j]) out.col_order.push_back(j);
    }
    out.kernel_end = out.col_order.size();
    // A row taken later may still hold entries in columns taken earlier. Reversing the order puts
    // those columns to its right, so with the rows arranged to match, everything outside the
    // kernel block is upper triangular.
    out.col_order.insert(out.col_order.end(), row_singletons_.rbegin(), row_singletons_.rend());
    for (std::uint64_t r = 0; r < n; ++r) {
      if (!row_gone_[r]) out.kernel_rows.push_back(r);
    }
    return out;
  }

 private:
  void drain_column_singletons() {
    const auto rows = b_.row_idx();
    while (!col_stack_.empty()) {
      const std::uint64_t j = col_stack_.back();
      col_stack_.pop_back();
      // If columns 0 and 1 both hold just row 0, column 1 is popped first and takes the row.
      // Column 0 then drops to a count of 0, is skipped here and ends up in the kernel as an empty
      // column.
      if (col_gone_[j] || col_count_[j] != 1) continue;
      std::uint64_t i = 0;
      for (std::uint64_t p = b_.col_begin(j); p < b_.col_end(j); ++p) {
        if (!row_gone_[rows[p]]) {
          i = rows[p];
          break;
        }
      }
      // Both flags are set before the releases, which skip whatever is gone, so only the counts of
      // other live columns and rows are lowered.
      col_gone_[j] = true;
      row_gone_[i] = true;
      col_singletons_.push_back(j);
      release_columns_of_row(i);
      release_rows_of_column(j);
    }
  }

  void take_row_singleton(std::uint64_t i) {
    std::uint64_t j = 0;
    for (std::uint64_t q = rows_.ptr[i]; q < rows_.ptr[i + 1]; ++q) {
      if (!col_gone_[rows_.cols[q]]) {
        j = rows_.cols[q];
        break;
      }
    }
    row_gone_[i] = true;
    col_gone_[j] = true;
    row_singletons_.push_back(j);
    release_rows_of_column(j);
    release_columns_of_row(i);
  }

  /// Row i has left: every live column of it loses one entry.
  void release_columns_of_row(std::uint64_t i) {
    for (std::uint64_t q = rows_.ptr[i]; q < rows_.ptr[i + 1]; ++q) {
      const std::uint64_t c = rows_.cols[q];
      if (col_gone_[c]) continue;
      if (--col_count_[c] == 1) col_stack_.push_back(c);
    }
  }

  /// Column j has left: every live row of it loses one entry.
  void release_rows_of_column(std::uint64_t j) {
    const auto rows = b_.row_idx();
    for (std::uint64_t p = b_.col_begin(j); p < b_.col_end(j); ++p) {
      const std::uint64_t r = rows[p];
      if (row_gone_[r]) continue;
      if (--row_count_[r] == 1) row_stack_.push_back(r);
    }
  }

  // Held by reference, so the matrix must outlive the peeler.
  const LuMatrix& b_;
  RowPattern rows_;
  std::vector<std::uint64_t> col_count_;
  std::vector<std::uint64_t> row_count_;
  std::vector<bool> col_gone_;
  std::vector<bool> row_gone_;
  std::vector<std::uint64_t> col_stack_;
  std::vector<std::uint64_t> row_stack_;
  std::vector<std::uint64_t> col_singletons_;
  std::vector<std::uint64_t> row_singletons_;
};

/// Column t of the result is column col_order[start + t] of B restricted to the kernel rows, each
/// row renumbered to its index among them.
LuMatrix kernel_matrix(const LuMatrix& b, const TriangularPart& part) {
  constexpr std::uint64_t kOutside = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> kernel_index(b.n(), kOutside);
  for (std::uint64_t t = 0; t < part.kernel_rows.size(); ++t) kernel_index[part.kernel_rows[t]] = t;
  const std::uint64_t k = part.kernel_end - part.kernel_start;
  std::vector<std::uint64_t> col_ptr{0};
  std::vector<std::uint64_t> rows;
  std::vector<double> values;
  for (std::uint64_t t = 0; t < k; ++t) {
    const std::uint64_t j = part.col_order[part.kernel_start + t];
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      const std::uint64_t r = kernel_index[b.row_idx()[p]];
      // A kernel column may still have entries in rows that left with a column singleton; these
      // are not part of the kernel.
      if (r == kOutside) continue;
      rows.push_back(r);
      values.push_back(b.values()[p]);
    }
    col_ptr.push_back(rows.size());
  }
  // Renumbering keeps the rows ascending and the values are B's own: the matrix is valid.
  return *LuMatrix::create(k, std::move(col_ptr), std::move(rows), std::move(values));
}

}  // namespace

LuSymbolic lu_symbolic_from_perm(std::uint64_t n, std::vector<std::uint64_t> col_order,
                                 std::uint64_t kernel_start, std::uint64_t kernel_end,
                                 bool triangular) {
  LuSymbolic s;
  s.col_order_inv.resize(col_order.size());
  // The order must be a permutation of 0 … size−1, because its values index the inverse unchecked;
  // [2, 0, 1] gives [1, 2, 0]. This has to happen before the vector is moved from.
  for (std::uint64_t k = 0; k < col_order.size(); ++k) s.col_order_inv[col_order[k]] = k;
  s.col_order = std::move(col_order);
  s.n = n;
  s.kernel_start = kernel_start;
  s.kernel_end = kernel_end;
  s.triangular = triangular;
  return s;
}

Result<std::vector<std::uint64_t>> ata_amd_order(const LuMatrix& b) {
  // Built directly in 32 bits, without each column in its own list (the ordering core wants no
  // self or repeated entries), and abandoned as soon as it outgrows 32-bit indices.
  std::vector<std::int32_t> xadj{0};
  std::vector<std::int32_t> adjncy;
  if (!build_column_adjacency<std::int32_t>(b, kMaxIndex32, /*keep_self=*/false, xadj, adjncy)) {
    return fail(CoreError::invalid_input("AᵀA pattern index overflow"));
  }
  const auto graph = ordering_core::GraphView::create(b.n(), xadj, adjncy);
  if (!graph) return fail(CoreError::invalid_input("malformed AᵀA pattern"));
  auto perm = ordering_core::order_amd(*graph);
  if (!perm) {
    return fail(CoreError::invalid_input("AMD ordering failed: " + perm.error().debug()));
  }
  return std::vector<std::uint64_t>(perm->begin(), perm->end());
}

TriangularPart find_triangular_part(const LuMatrix& b) {
  SingletonPeeler peeler(b);
  peeler.run();
  return peeler.result();
}

Result<LuSymbolic> lu_sparse_symbolic_with_triangular(const LuMatrix& b) {
  const std::uint64_t n = b.n();
  if (n == 0) return empty_record();
  TriangularPart part = find_triangular_part(b);
  const std::uint64_t k = part.kernel_end - part.kernel_start;
  // With fewer than two kernel columns there is nothing to reorder.
  if (k >= 2) {
    auto p = ata_amd_order(kernel_matrix(b, part));
    if (!p) return fail(std::move(p.error()));
    // The loop overwrites the range it permutes, so it reads from a copy. With kernel columns 0, 2
    // and the AMD order 1, 0 the range becomes 2, 0; reading in place would give 2, 2 and lose
    // column 0.
    const std::vector<std::uint64_t> kernel(
        part.col_order.begin() + static_cast<std::ptrdiff_t>(part.kernel_start),
        part.col_order.begin() + static_cast<std::ptrdiff_t>(part.kernel_end));
    for (std::uint64_t t = 0; t < k; ++t) part.col_order[part.kernel_start + t] = kernel[(*p)[t]];
  }
  return lu_symbolic_from_perm(n, std::move(part.col_order), part.kernel_start, part.kernel_end,
                               true);
}

Result<LuSymbolic> lu_sparse_symbolic(const LuMatrix& b, bool triangular) {
  if (triangular) return lu_sparse_symbolic_with_triangular(b);
  const std::uint64_t n = b.n();
  if (n == 0) return empty_record();
  auto order = ata_amd_order(b);
  if (!order) return fail(std::move(order.error()));
  return lu_symbolic_from_perm(n, std::move(*order), 0, n, false);
}

}  // namespace kelvo
