// The Python LuMatrix and LuFactor classes: a general square sparse matrix in compressed columns,
// and the LU factorization of such a basis matrix with its solves, column replacements and
// refactorization.
//
// LuMatrix only checks and converts in front of the library's constructors and products; every
// member runs with the interpreter lock held. LuFactor routes a basis to the dense engine (small
// or dense matrices, or when asked) or to the sparse one, and keeps that engine for its life. The
// lock is released only around the factorization and the refactorization: the conversions, the
// dense expansion and the sparse column ordering run with it held, and solves and updates are
// short enough that releasing would cost more than it frees.
#include "lu.hpp"

#include <nanobind/nanobind.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/saturate.hpp"
#include "bindings.hpp"
#include "common.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo::py {

namespace {

using base::cat;

// ---- LuMatrix -----------------------------------------------------------------------------------

constexpr const char* kMatrixDoc =
    "General square sparse matrix in column-major (CSC) form: the input to `LuFactor`.\n\n"
    "Unlike `CscMatrix` (symmetric, lower triangle only), `LuMatrix` stores the full unsymmetric\n"
    "pattern. Build one with the constructor from CSC arrays, or with the classmethods\n"
    "`from_triplet`, `from_dense` and `from_columns`.";

nb::object wrap(LuMatrix matrix) { return nb::cast(LuMatrixObject{std::move(matrix), {}}); }

void construct_matrix(LuMatrixObject* self, nb::handle n_obj, nb::handle indptr_obj,
                      nb::handle rows_obj, nb::handle values_obj) {
  // Every argument is converted before any value is looked at, so a wrong type is reported
  // before a negative index.
  const std::uint64_t n = to_count(n_obj, "n");
  std::vector<std::uint64_t> indptr_words = array_to_u64_words(indptr_obj, "indptr");
  std::vector<std::uint64_t> rows_words = array_to_u64_words(rows_obj, "row_idx");
  std::vector<double> values = array_to_vec_f64(values_obj, "values");
  std::vector<std::uint64_t> indptr = words_to_index_vec(std::move(indptr_words));
  std::vector<std::uint64_t> rows = words_to_index_vec(std::move(rows_words));
  if (n == std::numeric_limits<std::uint64_t>::max() || indptr.size() != n + 1) {
    raise(PyExc_ValueError,
          cat("indptr length must be n+1 = ", successor_text(n), ", got ", indptr.size()));
  }
  if (rows.size() != values.size()) {
    raise(PyExc_ValueError, cat("row_idx and values must have the same length (", rows.size(),
                                " vs ", values.size(), ")"));
  }
  Result<LuMatrix> built = LuMatrix::create(n, std::move(indptr), std::move(rows),
                                            std::move(values));
  if (!built) raise_core_error(built.error());
  new (self) LuMatrixObject{std::move(*built), {}};
}

nb::object matrix_from_triplet(nb::handle n_obj, nb::handle rows_obj, nb::handle cols_obj,
                               nb::handle vals_obj) {
  const std::uint64_t n = to_count(n_obj, "n");
  const std::vector<std::uint64_t> rows = array_to_index_vec(rows_obj, "rows");
  const std::vector<std::uint64_t> cols = array_to_index_vec(cols_obj, "cols");
  const std::vector<double> vals = array_to_vec_f64(vals_obj, "vals");
  if (rows.size() != cols.size() || rows.size() != vals.size()) {
    raise(PyExc_ValueError, "rows, cols, vals must have the same length");
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (cols[k] >= n || rows[k] >= n) {
      raise(PyExc_ValueError,
            cat("triplet (", rows[k], ", ", cols[k], ") out of bounds for n = ", n));
    }
  }
  // One list per column: refuse a dimension whose lists alone cannot be held before trying.
  if (dimension_exceeds_memory(n)) {
    raise(PyExc_MemoryError, cat("from_triplet: a matrix of order ", n, " does not fit in memory"));
  }
  std::vector<LuColumnEntries> columns(n);
  for (std::size_t k = 0; k < rows.size(); ++k) columns[cols[k]].emplace_back(rows[k], vals[k]);
  Result<LuMatrix> built = LuMatrix::from_triplet(n, columns);
  if (!built) raise_core_error(built.error());
  return wrap(std::move(*built));
}

nb::object matrix_from_columns_of(std::uint64_t n, const std::vector<std::vector<double>>& cols) {
  Result<LuMatrix> built = LuMatrix::from_columns(n, cols);
  if (!built) raise_core_error(built.error());
  return wrap(std::move(*built));
}

nb::object matrix_from_dense(nb::handle a_obj) {
  const DenseInput a = array_to_matrix_f64(a_obj, "a");
  if (a.rows != a.cols) {
    raise(PyExc_ValueError, cat("expected square matrix, got shape [", a.rows, ", ", a.cols, "]"));
  }
  const std::uint64_t k = a.rows;
  std::vector<std::vector<double>> columns(k, std::vector<double>(k));
  for (std::uint64_t i = 0; i < k; ++i) {
    for (std::uint64_t j = 0; j < k; ++j) columns[j][i] = a.data[i * k + j];
  }
  return matrix_from_columns_of(k, columns);
}

bool is_text_like(nb::handle obj) {
  return PyUnicode_Check(obj.ptr()) != 0 || PyBytes_Check(obj.ptr()) != 0 ||
         PyByteArray_Check(obj.ptr()) != 0;
}

/// One column given as a sequence of numbers (a list, a tuple, a 1-D array of any dtype).
std::vector<double> sequence_to_column(nb::handle item, std::size_t j) {
  const std::string arg = cat("columns[", j, "]");
  if (is_text_like(item) || PySequence_Check(item.ptr()) == 0) {
    raise_argument_error("columns", cat(arg, ": '", nb::type_name(item.type()).c_str(),
                                        "' object is not a sequence of numbers"));
  }
  nb::object fast = nb::steal(PySequence_Fast(item.ptr(), "not a sequence"));
  if (!fast.is_valid()) raise_argument_error_from_pending("columns");
  const Py_ssize_t len = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** values = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<double> column(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    const double v = PyFloat_AsDouble(values[i]);
    if (v == -1.0 && PyErr_Occurred() != nullptr) raise_argument_error_from_pending("columns");
    column[static_cast<std::size_t>(i)] = v;
  }
  return column;
}

nb::object matrix_from_columns(nb::handle columns_obj) {
  if (is_text_like(columns_obj) || PySequence_Check(columns_obj.ptr()) == 0) {
    raise_argument_error("columns", cat("'", nb::type_name(columns_obj.type()).c_str(),
                                        "' object is not a sequence of columns"));
  }
  nb::object fast = nb::steal(PySequence_Fast(columns_obj.ptr(), "not a sequence"));
  if (!fast.is_valid()) raise_argument_error_from_pending("columns");
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<std::vector<double>> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t j = 0; j < count; ++j) {
    columns.push_back(sequence_to_column(items[j], static_cast<std::size_t>(j)));
  }
  return matrix_from_columns_of(columns.size(), columns);
}

/// y = B·x or y = Bᵀ·x for an x of length n.
nb::object product(LuMatrixObject& self, nb::handle x_obj, bool transpose) {
  SharedBorrow hold(self.borrow);
  const std::vector<double> x = array_to_vec_f64(x_obj, "x");
  const std::uint64_t n = self.matrix.n();
  if (x.size() != n) raise(PyExc_ValueError, cat("x length ", x.size(), " != n ", n));
  std::vector<double> y(n);
  if (transpose) {
    self.matrix.matvec_transpose(x, y);
  } else {
    self.matrix.matvec(x, y);
  }
  return f64_array(std::move(y));
}

template <typename F>
auto shared_reader(F read) {
  return [read](LuMatrixObject& self) {
    SharedBorrow hold(self.borrow);
    return read(self.matrix);
  };
}

}  // namespace

nb::handle bind_lu_matrix(nb::handle scope) {
  nb::class_<LuMatrixObject> cls(scope, "LuMatrix", nb::is_final(), kMatrixDoc);
  cls.def("__init__", &construct_matrix, nb::arg("n").none(), nb::arg("indptr").none(),
          nb::arg("row_idx").none(), nb::arg("values").none(),
          nb::sig("def __init__(self, n: int, indptr: numpy.ndarray, row_idx: numpy.ndarray, "
                  "values: numpy.ndarray) -> None"))
      .def_static("from_triplet", &matrix_from_triplet, nb::arg("n").none(),
                  nb::arg("rows").none(), nb::arg("cols").none(), nb::arg("vals").none(),
                  nb::sig("def from_triplet(n: int, rows: numpy.ndarray, cols: numpy.ndarray, "
                          "vals: numpy.ndarray) -> LuMatrix"),
                  "Build from triplet (COO) arrays; entries with the same (row, col) are summed\n"
                  "and positions whose sum is exactly zero are not stored.")
      .def_static("from_dense", &matrix_from_dense, nb::arg("a").none(),
                  nb::sig("def from_dense(a: numpy.ndarray) -> LuMatrix"),
                  "Build from a dense square 2-D float64 array; exact zeros are dropped.")
      .def_static("from_columns", &matrix_from_columns, nb::arg("columns").none(),
                  nb::sig("def from_columns(columns: collections.abc.Sequence["
                          "collections.abc.Sequence[float]]) -> LuMatrix"),
                  "Build from a list of dense columns: `columns[j]` is column j, of length n,\n"
                  "and there must be exactly n columns. Exact zeros are dropped.")
      .def_prop_ro("n", shared_reader([](const LuMatrix& m) { return m.n(); }),
                   nb::sig("def n(self) -> int"), "Dimension `n`.")
      .def_prop_ro("nnz", shared_reader([](const LuMatrix& m) { return m.values().size(); }),
                   nb::sig("def nnz(self) -> int"), "Number of stored nonzeros.")
      .def(
          "matvec", [](LuMatrixObject& self, nb::handle x) { return product(self, x, false); },
          nb::arg("x").none(), nb::sig("def matvec(self, x: numpy.ndarray) -> numpy.ndarray"),
          "The product `y = A · x` as a fresh float64 array; `x` may be non-contiguous.")
      .def(
          "matvec_transpose",
          [](LuMatrixObject& self, nb::handle x) { return product(self, x, true); },
          nb::arg("x").none(),
          nb::sig("def matvec_transpose(self, x: numpy.ndarray) -> numpy.ndarray"),
          "The product `y = Aᵀ · x` as a fresh float64 array; `x` may be non-contiguous.")
      .def("__len__", shared_reader([](const LuMatrix& m) { return m.n(); }))
      .def("__repr__", shared_reader([](const LuMatrix& m) {
             return cat("LuMatrix(n=", m.n(), ", nnz=", m.values().size(), ")");
           }));
  return cls;
}

}  // namespace kelvo::py
