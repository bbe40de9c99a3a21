// The Python CscMatrix class: a symmetric matrix stored as its lower triangle in compressed
// columns, with a validating constructor, builders from triplets, dense arrays and Matrix Market
// files, copies of its arrays, an in-place value update, the product with a vector, a residual
// norm, a dense copy and the full symmetric pattern.
//
// Every member runs with the interpreter lock held. Arrays taken in are copied; arrays handed out
// are new on every call.
#include "matrix.hpp"

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "base/saturate.hpp"
#include "bindings.hpp"
#include "common.hpp"
#include "io/matrix_market.hpp"

namespace kelvo::py {

namespace {

using base::cat;

constexpr const char* kClassDoc =
    "Sparse symmetric matrix in lower-triangular CSC format.\n\n"
    "Only the lower triangle (row >= column, diagonal included) is stored. Build one with the\n"
    "constructor from CSC arrays, or with the classmethods `from_triplet`, `from_dense` and\n"
    "`from_mtx`.";

/// The first rule a CSC input breaks, or nothing. `indptr` and `rows` are the caller's signed
/// values read as unsigned words, so a negative entry is a huge offset or row. Columns are read
/// only at positions below nnz, whatever the offsets say.
std::optional<std::string> csc_input_fault(std::uint64_t n,
                                           const std::vector<std::uint64_t>& indptr,
                                           const std::vector<std::uint64_t>& rows,
                                           std::size_t values_len) {
  // The first test guards n + 1: with n at the top of the 64-bit range the sum would wrap to 0, an
  // empty indptr would pass the length test, and indptr[n] below would read outside the vector.
  if (n == std::numeric_limits<std::uint64_t>::max() || indptr.size() != n + 1) {
    return cat("indptr length must be n+1 = ", successor_text(n), ", got ", indptr.size());
  }
  const std::uint64_t nnz = rows.size();
  if (nnz != values_len) {
    return cat("row_idx and values must have the same length (", nnz, " vs ", values_len, ")");
  }
  // Together with the later test that offsets never decrease, this bounds each offset by nnz,
  // which is what lets the last loop index `rows` without clamping.
  if (indptr[n] != nnz) return cat("indptr[n]=", indptr[n], " disagrees with nnz=", nnz);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Offsets are not yet known to be ordered, so the end is clamped to nnz. With n = 2, nnz = 3
    // and indptr = [0, 5, 3], column 0 reads positions 0 to 2, column 1 starts at 5 and reads
    // nothing, and the decrease is reported further down.
    const std::uint64_t end = std::min(indptr[j + 1], nnz);
    for (std::uint64_t p = indptr[j]; p < end; ++p) {
      const std::uint64_t r = rows[p];
      // The range test comes before the triangle test, so a negative row, seen here as a huge one,
      // is reported as out of bounds.
      if (r >= n) return cat("row_idx[", p, "] = ", r, " out of bounds for n = ", n);
      if (r < j) {
        return cat("entry (", r, ", ", j,
                   ") is in the upper triangle; only the lower triangle is "
                   "stored");
      }
    }
  }
  // The rest of the library relies on offsets that start at 0 and never decrease, and on rows
  // strictly ascending within each column.
  if (indptr[0] != 0) return cat("indptr[0] must be 0, got ", indptr[0]);
  // An equal pair of offsets is accepted and means an empty column.
  for (std::uint64_t j = 0; j < n; ++j) {
    if (indptr[j + 1] < indptr[j]) return cat("indptr decreases at column ", j);
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    // Starting one past the column's first entry gives each row a predecessor in the same column;
    // columns with no entry or one entry are skipped. The sum cannot wrap, since the offsets are
    // now known to be at most nnz. Rows 2, 2 in one column fail the comparison, so duplicates are
    // refused here and not summed as `from_triplet` does.
    for (std::uint64_t p = indptr[j] + 1; p < indptr[j + 1]; ++p) {
      if (rows[p] <= rows[p - 1]) {
        return cat("row indices of column ", j, " not strictly ascending");
      }
    }
  }
  return std::nullopt;
}

// Moves the matrix into a new Python object whose borrow count starts fresh. The classmethods all
// end here, while the constructor fills storage that already exists.
nb::object wrap(CscMatrix matrix) { return nb::cast(CscMatrixObject{std::move(matrix), {}}); }

// The common last step of `from_triplet` and `from_dense`. A failed build is raised as a Python
// exception before the result is dereferenced, so `wrap` receives only a matrix that was built.
nb::object build_from_triplets(std::uint64_t n, std::span<const std::uint64_t> rows,
                               std::span<const std::uint64_t> cols, std::span<const double> vals) {
  Result<CscMatrix> built = CscMatrix::from_triplet(n, rows, cols, vals);
  if (!built) raise_core_error(built.error());
  return wrap(std::move(*built));
}

// Arguments are converted in signature order, so when several are bad the first one decides the
// error. The arrays are checked as given: nothing is sorted, merged or repaired.
void construct(CscMatrixObject* self, nb::handle n_obj, nb::handle indptr_obj, nb::handle rows_obj,
               nb::handle values_obj) {
  const std::uint64_t n = to_count(n_obj, "n");
  std::vector<std::uint64_t> indptr = array_to_u64_words(indptr_obj, "indptr");
  std::vector<std::uint64_t> rows = array_to_u64_words(rows_obj, "row_idx");
  std::vector<double> values = array_to_vec_f64(values_obj, "values");
  // The check must run before the vectors are moved into the matrix, because it reads them and
  // because CscMatrix is filled field by field below with no test of its own.
  if (auto fault = csc_input_fault(n, indptr, rows, values.size())) raise(PyExc_ValueError, *fault);
  CscMatrix m;
  m.n = n;
  m.col_ptr = std::move(indptr);
  m.row_idx = std::move(rows);
  m.values = std::move(values);
  // `self` is raw storage until this line, hence placement new and not an assignment. Everything
  // that can reject the input has already run, so a failed call leaves no half-built object
  // behind.
  new (self) CscMatrixObject{std::move(m), {}};
}

nb::object from_triplet(nb::handle n_obj, nb::handle rows_obj, nb::handle cols_obj,
                        nb::handle vals_obj) {
  const TripletInput in = to_triplet_input(n_obj, rows_obj, cols_obj, vals_obj);
  return build_from_triplets(in.n, in.rows, in.cols, in.vals);
}

// Turns the chosen triangle into triplets of the lower one and builds from those, so the result
// passes through the same library builder as `from_triplet`. A 0 × 0 array yields no triplets and
// is passed on with order 0.
nb::object from_dense(nb::handle a_obj, nb::handle triangle_obj) {
  const DenseInput a = array_to_matrix_f64(a_obj, "a");
  const std::string triangle = to_text(triangle_obj, "triangle");
  if (a.rows != a.cols) {
    raise(PyExc_ValueError, cat("expected square matrix, got shape [", a.rows, ", ", a.cols, "]"));
  }
  // "full" needs no flag of its own: it leaves `upper` false and so reads the same elements as
  // "lower".
  const bool upper = triangle == "upper";
  if (!upper && triangle != "lower" && triangle != "full") {
    raise(PyExc_ValueError,
          cat("unknown triangle '", triangle, "'; valid options: lower, upper, full"));
  }
  const std::uint64_t k = a.rows;
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> cols;
  std::vector<double> vals;
  for (std::uint64_t j = 0; j < k; ++j) {
    // j is a column of the dense array. The lower triangle covers rows j to k - 1, the upper one
    // rows 0 to j, and both include the diagonal.
    const std::uint64_t first = upper ? 0 : j;
    const std::uint64_t last = upper ? j + 1 : k;
    for (std::uint64_t i = first; i < last; ++i) {
      // The converted data is indexed row by row, so element (i, j) sits at i * k + j. For upper
      // input [[4, 1], [0, 3]], column 1 gives v = 1 at i = 0, stored as row 1, column 0; the 0
      // below the diagonal is never read.
      const double v = a.data[i * k + j];
      if (v == 0.0) continue;  // drops 0.0 and -0.0; NaN compares unequal and is kept
      // An upper element a[i, j] is the lower entry (j, i) of the symmetric matrix.
      rows.push_back(upper ? j : i);
      cols.push_back(upper ? i : j);
      vals.push_back(v);
    }
  }
  return build_from_triplets(k, rows, cols, vals);
}

// Failures fall into two groups: a bad name or a failed read raises KelvoIOError, while entries
// that were read but cannot be assembled into a matrix go through `raise_core_error`.
nb::object from_mtx(nb::handle path_obj) {
  const std::string path = to_text(path_obj, "path");
  // A NUL would cut the name short where the system reads it: another file would be opened.
  if (path.find('\0') != std::string::npos) {
    raise(Exc::KelvoIOError, cat("I/O error: ", path, ": file name contains a NUL character"));
  }
  Result<MtxData> data = read_mtx(std::filesystem::path(path));
  if (!data) raise(Exc::KelvoIOError, data.error().display());
  Result<CscMatrix> built = mtx_entries_to_csc(data->entries, data->n);
  if (!built) raise_core_error(built.error());
  return wrap(std::move(*built));
}

// Takes the Python handle and not a C++ reference because it returns the very same object. Only
// the values are replaced; the offsets and rows stay, so the pattern that `Solver.refactor`
// compares is unchanged.
nb::object set_values(nb::handle self_obj, nb::handle new_values_obj) {
  CscMatrixObject& self = nb::cast<CscMatrixObject&>(self_obj);
  // Taken before the argument is converted, so a matrix in use by a running factorization is
  // refused at once.
  ExclusiveBorrow hold(self.borrow);
  std::vector<double> values = array_to_vec_f64(new_values_obj, "new_values");
  // The length is tested before the move, so a rejected array leaves the old values in place. A
  // shorter one would let later loops over the offsets read past its end.
  if (values.size() != self.matrix.nnz()) {
    raise(PyExc_ValueError,
          cat("new_values length ", values.size(), " != nnz ", self.matrix.nnz()));
  }
  self.matrix.values = std::move(values);
  return nb::borrow(self_obj);
}

nb::object symv(CscMatrixObject& self, nb::handle x_obj) {
  SharedBorrow hold(self.borrow);
  const std::vector<double> x = array_to_vec_f64(x_obj, "x");
  // The library product receives two plain buffers, so the length is settled here; `y` is then
  // sized from `x`.
  if (x.size() != self.matrix.n) {
    raise(PyExc_ValueError, cat("x length ", x.size(), " != n ", self.matrix.n));
  }
  std::vector<double> y(x.size());
  self.matrix.symv(x, y);
  return f64_array(std::move(y));
}

// Both norms are largest absolute values, gathered in one pass. With b = [2, -4] and A · x - b =
// [0.5, -1], rmax is 1, bmax is 4 and the result is 0.25.
double relative_residual(CscMatrixObject& self, nb::handle x_obj, nb::handle b_obj) {
  SharedBorrow hold(self.borrow);
  const std::vector<double> x = array_to_vec_f64(x_obj, "x");
  const std::vector<double> b = array_to_vec_f64(b_obj, "b");
  const std::uint64_t n = self.matrix.n;
  if (x.size() != n || b.size() != n) raise(PyExc_ValueError, "x and b must have length n");
  std::vector<double> y(n);
  self.matrix.symv(x, y);
  double bmax = 0.0;
  double rmax = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double bi = std::fabs(b[i]);
    const double ri = std::fabs(y[i] - b[i]);
    // A NaN term means the residual is unknown: a finite answer would pass for a good solution.
    if (std::isnan(bi) || std::isnan(ri)) return std::numeric_limits<double>::quiet_NaN();
    // A comparison with NaN is false, so without the return above a NaN term would simply be
    // skipped by these maxima.
    if (bi > bmax) bmax = bi;
    if (ri > rmax) rmax = ri;
  }
  // Dividing only by a positive norm avoids 0 / 0 when `b` is all zeros. For n = 0 both maxima
  // stay 0 and the result is 0.
  return bmax > 0.0 ? rmax / bmax : rmax;
}

nb::object to_dense(CscMatrixObject& self) {
  SharedBorrow hold(self.borrow);
  const CscMatrix& m = self.matrix;
  // Both products are checked for overflow, since a wrapped size would pass the memory test and
  // the loop would then write outside the buffer. For n = 2^32 the cell count already overflows;
  // for n = 2^31 it is 2^62 and only the byte count does. An empty `cells` carries over into
  // `bytes`, so one test covers both.
  const auto cells = base::checked_mul<std::uint64_t>(m.n, m.n);
  const auto bytes = cells ? base::checked_mul<std::uint64_t>(*cells, sizeof(double)) : cells;
  if (!bytes || bytes_exceed_memory(*bytes)) {
    raise(PyExc_MemoryError,
          cat("to_dense: a dense matrix of order ", m.n, " does not fit in memory"));
  }
  std::vector<double> dense(*cells, 0.0);
  for (std::uint64_t j = 0; j < m.n; ++j) {
    for (std::uint64_t p = m.col_ptr[j]; p < m.col_ptr[j + 1]; ++p) {
      const std::uint64_t i = m.row_idx[p];
      // Each entry is written at (i, j) and at its mirror (j, i); on the diagonal both are the
      // same cell. Plain assignment is enough because rows are strictly ascending within a column,
      // so no position occurs twice.
      dense[i * m.n + j] = m.values[p];
      dense[j * m.n + i] = m.values[p];
    }
  }
  return f64_matrix(std::move(dense), m.n, m.n);
}

// A 2 × 2 matrix storing (0, 0) and (1, 0) gives offsets [0, 2, 3] and rows [0, 1, 0]: the entry
// below the diagonal appears again in column 1 as row 0.
nb::object pattern(CscMatrixObject& self) {
  SharedBorrow hold(self.borrow);
  const SymmetricPattern full = symmetric_pattern(self.matrix);
  std::vector<std::uint64_t> rows(full.row_idx.begin(), full.row_idx.end());
  return nb::make_tuple(index_array(full.col_ptr), index_array(std::move(rows)));
}

}  // namespace

// Arguments are marked `.none()` so that None reaches the converters, which are given the argument
// name for their error, and is not turned away earlier by nanobind's overload matching.
nb::handle bind_csc_matrix(nb::handle scope) {
  nb::class_<CscMatrixObject> cls(scope, "CscMatrix", nb::is_final(), kClassDoc);
  cls.def("__init__", &construct, nb::arg("n").none(), nb::arg("indptr").none(),
          nb::arg("row_idx").none(), nb::arg("values").none(),
          nb::sig("def __init__(self, n: int, indptr: numpy.ndarray, row_idx: numpy.ndarray, "
                  "values: numpy.ndarray) -> None"))
      .def_static("from_triplet", &from_triplet, nb::arg("n").none(), nb::arg("rows").none(),
                  nb::arg("cols").none(), nb::arg("vals").none(),
                  nb::sig("def from_triplet(n: int, rows: numpy.ndarray, cols: numpy.ndarray, "
                          "vals: numpy.ndarray) -> CscMatrix"),
                  "Build from (row, col, value) triplets of the lower triangle.\n\n"
                  "Entries with `row < col` are rejected; entries with the same (row, col) are "
                  "summed.")
      .def_static("from_dense", &from_dense, nb::arg("a").none(), nb::kw_only(),
                  nb::arg("triangle").none() = "lower",
                  nb::sig("def from_dense(a: numpy.ndarray, *, triangle: str = 'lower') -> "
                          "CscMatrix"),
                  "Build from a square 2-D float64 array; exact zeros are dropped.\n\n"
                  "`triangle` selects what is read: \"lower\" (default) the lower triangle,\n"
                  "\"upper\" the upper triangle (mirrored into the lower one), \"full\" the lower\n"
                  "triangle of a matrix taken as symmetric (the upper one is ignored, not "
                  "compared).")
      .def_static("from_mtx", &from_mtx, nb::arg("path").none(),
                  nb::sig("def from_mtx(path: str) -> CscMatrix"),
                  "Read a Matrix Market file (coordinate real symmetric) through `read_mtx`.")
      .def_prop_ro(
          "n",
          [](CscMatrixObject& self) {
            // Even a plain read takes the shared hold, so it cannot overlap an update that holds
            // the matrix exclusively.
            SharedBorrow hold(self.borrow);
            return self.matrix.n;
          },
          nb::sig("def n(self) -> int"), "Dimension `n`.")
      .def_prop_ro(
          "nnz",
          [](CscMatrixObject& self) {
            SharedBorrow hold(self.borrow);
            return self.matrix.nnz();
          },
          nb::sig("def nnz(self) -> int"), "Number of stored nonzeros (lower triangle only).")
      .def(
          "indptr",
          [](CscMatrixObject& self) {
            SharedBorrow hold(self.borrow);
            return index_array(self.matrix.col_ptr);
          },
          nb::sig("def indptr(self) -> numpy.ndarray"),
          "Column pointers as a new int64 array of length n+1 (a copy).")
      .def(
          "row_idx",
          [](CscMatrixObject& self) {
            SharedBorrow hold(self.borrow);
            return index_array(self.matrix.row_idx);
          },
          nb::sig("def row_idx(self) -> numpy.ndarray"),
          "Row indices as a new int64 array of length nnz (a copy).")
      .def(
          "values",
          [](CscMatrixObject& self) {
            SharedBorrow hold(self.borrow);
            // Passed without std::move, unlike the local result in `symv`: moving would empty the
            // matrix's own values.
            return f64_array(self.matrix.values);
          },
          nb::sig("def values(self) -> numpy.ndarray"),
          "Stored values as a new float64 array of length nnz.\n\n"
          "A copy: changing it does not change the matrix. Use `set_values` to update the values\n"
          "in place before a refactorization.")
      .def("set_values", &set_values, nb::arg("new_values").none(),
           nb::sig("def set_values(self, new_values: numpy.ndarray) -> CscMatrix"),
           "Overwrite the stored values in place, keeping the pattern.\n\n"
           "Returns `self`, so the call chains with `Solver.refactor`.")
      .def("symv", &symv, nb::arg("x").none(),
           nb::sig("def symv(self, x: numpy.ndarray) -> numpy.ndarray"),
           "Symmetric product `A · x` as a fresh float64 array; `x` may be non-contiguous.")
      .def("relative_residual", &relative_residual, nb::arg("x").none(), nb::arg("b").none(),
           nb::sig("def relative_residual(self, x: numpy.ndarray, b: numpy.ndarray) -> float"),
           "`||A · x - b||_∞ / ||b||_∞` (the absolute residual when `b` is zero; NaN when a term "
           "is NaN).")
      .def("to_dense", &to_dense, nb::sig("def to_dense(self) -> numpy.ndarray"),
           "Dense n×n float64 copy with the lower triangle mirrored into the upper one.\n\n"
           "For small matrices, debugging and round trips with `from_dense`.")
      .def("symmetric_pattern", &pattern,
           nb::sig("def symmetric_pattern(self) -> tuple[numpy.ndarray, numpy.ndarray]"),
           "Pattern of the full symmetric matrix: the union of the stored lower triangle and its\n"
           "transpose, as (indptr, indices) int64 arrays with sorted row indices per column and\n"
           "no values.")
      .def("__len__",
           [](CscMatrixObject& self) {
             SharedBorrow hold(self.borrow);
             // The length is the order, not the number of stored entries. Python also uses it for
             // truth tests, so a matrix of order 0 counts as false.
             return self.matrix.n;
           })
      .def("__repr__", [](CscMatrixObject& self) {
        SharedBorrow hold(self.borrow);
        return cat("CscMatrix(n=", self.matrix.n, ", nnz=", self.matrix.nnz(), ")");
      });
  // The returned handle owns no reference. The type outlives `cls` because nanobind also stores it
  // as an attribute of `scope`, and `class_type` then takes a reference of its own.
  return cls;
}

}  // namespace kelvo::py
