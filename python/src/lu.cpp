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

#include <algorithm>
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
#include "lu/dense_lu.hpp"
#include "lu/lu_params.hpp"
#include "lu/lu_symbolic.hpp"
#include "lu/sparse_lu.hpp"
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

// Moves a finished matrix into a new Python object with a fresh borrow state. The three static
// constructors end here; `__init__` does not, because there the Python object already exists and
// the value has to be built inside its storage.
nb::object wrap(LuMatrix matrix) { return nb::cast(LuMatrixObject{std::move(matrix), {}}); }

// `self` points at raw storage until the placement new in the last line. All conversions and
// checks come before it, so a failure raises without leaving a half-built object that would have
// to be destroyed. For n = 2 the column offsets must have length 3, and the row and value arrays
// equal lengths.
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
  // The largest 64-bit n is refused first because n + 1 would wrap to 0, and an empty indptr would
  // then pass the length test. The message takes its n + 1 from successor_text for the same
  // reason.
  if (n == std::numeric_limits<std::uint64_t>::max() || indptr.size() != n + 1) {
    raise(PyExc_ValueError,
          cat("indptr length must be n+1 = ", successor_text(n), ", got ", indptr.size()));
  }
  if (rows.size() != values.size()) {
    raise(PyExc_ValueError, cat("row_idx and values must have the same length (", rows.size(),
                                " vs ", values.size(), ")"));
  }
  // The index vectors and values are moved into the library and must not be used after this call.
  // Whatever the library refuses about the structure comes back as an error value, which the next
  // line turns into a Python exception.
  Result<LuMatrix> built =
      LuMatrix::create(n, std::move(indptr), std::move(rows), std::move(values));
  if (!built) raise_core_error(built.error());
  new (self) LuMatrixObject{std::move(*built), {}};
}

nb::object matrix_from_triplet(nb::handle n_obj, nb::handle rows_obj, nb::handle cols_obj,
                               nb::handle vals_obj) {
  // The loops below run over rows.size() and use the same index for `cols` and `vals`, so they
  // rely on to_triplet_input delivering three vectors of equal length.
  const TripletInput in = to_triplet_input(n_obj, rows_obj, cols_obj, vals_obj);
  const std::uint64_t n = in.n;
  const std::vector<std::uint64_t>& rows = in.rows;
  const std::vector<std::uint64_t>& cols = in.cols;
  const std::vector<double>& vals = in.vals;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // This has to run before the grouping loop, which uses the column index directly as a position
    // in `columns`; an index of n or more would write outside the vector. With n = 0 the first
    // triplet, if there is one, is refused. The message names the first offending triplet in input
    // order.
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
  // Groups the triplets by column and keeps their input order, repeats included. Rows [0, 2, 0],
  // columns [1, 0, 1] and values [5, 7, 1] give column 0 = {(2, 7)} and column 1 = {(0, 5), (0,
  // 1)}; the library call that follows receives both entries for position (0, 1).
  for (std::size_t k = 0; k < rows.size(); ++k) columns[cols[k]].emplace_back(rows[k], vals[k]);
  Result<LuMatrix> built = LuMatrix::from_triplet(n, columns);
  if (!built) raise_core_error(built.error());
  return wrap(std::move(*built));
}

// The common end of from_dense and from_columns. from_dense hands over columns that have length n
// by construction, while from_columns passes on the lengths its caller gave, so do not assume
// equal lengths when adding code here.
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
    // Turns the row-major input into separate columns. With k = 2 the data [1, 2, 3, 4] becomes
    // the columns [1, 3] and [2, 4]. The offset i·k + j is right only because the shape was found
    // square above.
    for (std::uint64_t j = 0; j < k; ++j) columns[j][i] = a.data[i * k + j];
  }
  return matrix_from_columns_of(k, columns);
}

bool is_text_like(nb::handle obj) {
  // These three types pass the interpreter's sequence test, so they need a test of their own.
  // Iterating over bytes yields integers, and without this check a value such as b"\x01\x02" would
  // be accepted as the column [1.0, 2.0].
  return PyUnicode_Check(obj.ptr()) != 0 || PyBytes_Check(obj.ptr()) != 0 ||
         PyByteArray_Check(obj.ptr()) != 0;
}

/// One column given as a sequence of numbers (a list, a tuple, a 1-D array of any dtype).
std::vector<double> sequence_to_column(nb::handle item, std::size_t j) {
  // The label carries the position, as in columns[2], so that a wrong item in a long list can be
  // found from the message.
  const std::string arg = cat("columns[", j, "]");
  if (is_text_like(item) || PySequence_Check(item.ptr()) == 0) {
    raise_argument_error("columns", cat(arg, ": '", nb::type_name(item.type()).c_str(),
                                        "' object is not a sequence of numbers"));
  }
  // A list or tuple comes back as itself with a new reference, and other sequences are copied into
  // a new list. The pointer `values` taken below is borrowed from this object, so `fast` has to
  // stay alive until the loop has finished.
  nb::object fast = nb::steal(PySequence_Fast(item.ptr(), "not a sequence"));
  if (!fast.is_valid()) raise_argument_error_from_pending("columns");
  const Py_ssize_t len = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** values = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<double> column(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    const double v = PyFloat_AsDouble(values[i]);
    // PyFloat_AsDouble returns -1.0 both for a failure and for a genuine -1.0, so the pending
    // exception decides between the two. Asking for it only on -1.0 spares the other elements the
    // extra call.
    if (v == -1.0 && PyErr_Occurred() != nullptr) raise_argument_error_from_pending("columns");
    column[static_cast<std::size_t>(i)] = v;
  }
  return column;
}

nb::object matrix_from_columns(nb::handle columns_obj) {
  // The order of the matrix is the number of items, so an empty sequence asks for a matrix of
  // order 0. Items are columns, not rows: [[1, 2], [3, 4]] puts 2 at row 1, column 0. A 2-D NumPy
  // array iterates over its rows and therefore enters transposed here; from_dense is the entry
  // that keeps its orientation.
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
  // A shared borrow is enough because the product only reads the matrix. It also lets a product
  // run while a LuFactor, which holds a shared borrow on the same matrix, is factorizing with the
  // interpreter lock released.
  SharedBorrow hold(self.borrow);
  const std::vector<double> x = array_to_vec_f64(x_obj, "x");
  const std::uint64_t n = self.matrix.n();
  // The length is compared before the product because x and y are handed over as bare sequences of
  // numbers. Both are n long whichever way the product goes, since the matrix is square.
  if (x.size() != n) raise(PyExc_ValueError, cat("x length ", x.size(), " != n ", n));
  std::vector<double> y(n);
  if (transpose) {
    self.matrix.matvec_transpose(x, y);
  } else {
    self.matrix.matvec(x, y);
  }
  return f64_array(std::move(y));
}

// Wraps a function of the matrix into a getter that holds a shared borrow while it reads. The
// inner lambda returns by value, so no reference into the matrix outlives the borrow. `read` is
// captured by copy because the getter lives as long as the class, far beyond this call.
template <typename F>
auto shared_reader(F read) {
  return [read](LuMatrixObject& self) {
    SharedBorrow hold(self.borrow);
    return read(self.matrix);
  };
}

// ---- LuFactor: construction and engine routing --------------------------------------------------

constexpr const char* kFactorName = "LuFactor";
/// Up to this order the dense engine is taken whatever the density: its full arrays are smaller
/// than the sparse engine's bookkeeping.
constexpr std::uint64_t kDenseAlwaysMaxDim = 16;

constexpr const char* kFactorDoc =
    "LU factorization of a square basis matrix B: P·B·Q = L·U.\n\n"
    "Small or dense matrices go to the dense engine, the others to the sparse Markowitz engine\n"
    "(`force_dense` decides when given). `ftran` solves B·x = b and `btran` Bᵀ·x = c against the\n"
    "stored factor, `update` replaces one basis column by a product-form update, and `refactor`\n"
    "rebuilds the factor from a new matrix with the same settings.";

/// The sparse engine with the column ordering computed for it, which every refactorization is
/// handed again.
struct SparseEngine {
  SparseLu lu;
  // Computed once, from the matrix given at construction. A later refactor passes it on unchanged
  // even if the new matrix has another pattern, so the column ordering reflects the first matrix
  // for the life of the object.
  LuSymbolic symbolic;
};

// The C++ value inside a Python LuFactor. The methods test `dense` and, when it is null,
// dereference `sparse` without a further check. A constructor call that sets neither engine would
// therefore break all of them, and one that sets both would hide the sparse engine.
struct LuFactorObject {
  LuFactorObject(std::unique_ptr<DenseLu> d, std::optional<SparseEngine> s, std::uint64_t dim)
      : dense(std::move(d)), sparse(std::move(s)), n(dim) {}
  // With copying deleted and a destructor declared there is no implicit move either. The object
  // stays where construct_factor built it, with its borrow state and thread binding.
  LuFactorObject(const LuFactorObject&) = delete;
  LuFactorObject& operator=(const LuFactorObject&) = delete;
  ~LuFactorObject() {
    // Dropped on another thread: say so, then free it all the same (nothing else refers to it).
    if (!thread.on_owner_thread()) report_foreign_drop(kFactorName);
  }

  /// Exactly one of the two engines is set, for the object's whole life.
  std::unique_ptr<DenseLu> dense;
  std::optional<SparseEngine> sparse;
  /// The dimension given at construction.
  std::uint64_t n = 0;
  // Solves, updates and refactor take this exclusively, the accessors shared. The methods acquire
  // it before they convert their arguments, so Python code run by a conversion that calls back
  // into the same factor meets the borrow rather than an engine in mid-operation.
  BorrowState borrow;
  // Tested by owned() at the start of the Python-facing methods and by the destructor. Destruction
  // on another thread is reported but goes ahead, while a method call from another thread is
  // refused.
  ThreadBinding thread;
};

/// The object behind `self`, after the thread check.
LuFactorObject& owned(nb::handle self) {
  // Methods take a plain handle and come through here first, so the thread test precedes the
  // borrow and the engine. A new method that took LuFactorObject& directly would skip that test.
  // The refusal surfaces as the internal-failure type, which `except Exception` does not catch.
  LuFactorObject& f = nb::cast<LuFactorObject&>(self);
  f.thread.check(kFactorName);
  return f;
}

std::optional<bool> optional_flag(nb::handle obj, const char* arg) {
  // None has to stay distinct from False. For force_dense it means routing by size and density,
  // for triangularize it means following dense_bump_max_dim, and an explicit False overrides both
  // defaults.
  if (obj.is_none()) return std::nullopt;
  return to_flag(obj, arg);
}

OnSingular parse_on_singular(const std::string& text) {
  // The match is exact, so "Fail" or " fail" is refused. No return follows the last statement
  // because raise does not return.
  if (text == "fail") return OnSingular::Fail;
  if (text == "perturb") return OnSingular::Perturb;
  raise(PyExc_ValueError, cat("unknown on_singular '", text, "'; valid options: fail, perturb"));
}

LuScaling parse_lu_scaling(const std::string& text) {
  if (text == "none") return LuScaling::None;
  // Two spellings are accepted for the settings that contain the inf-norm, with and without the
  // underscore, but the message lists just the shorter ones. A new option needs its branch here
  // and its name in the message.
  if (text == "infnorm" || text == "inf_norm") return LuScaling::InfNorm;
  if (text == "mc64") return LuScaling::Mc64;
  if (text == "mc64_then_infnorm" || text == "mc64_then_inf_norm") {
    return LuScaling::Mc64ThenInfNorm;
  }
  raise(PyExc_ValueError, cat("unknown LU scaling '", text,
                              "'; valid options: none, infnorm, mc64, mc64_then_infnorm"));
}

/// The keywords, converted in the order of the signature.
struct FactorKeywords {
  // The field order matters. construct_factor fills this struct with a braced list, which is
  // evaluated from left to right, so of two badly typed keywords the earlier one is reported.
  // Moving a field means moving its initializer as well; two neighbours of the same type would
  // otherwise swap values without a compile error.
  double pivot_threshold;
  double zero_pivot_tol;
  std::string on_singular;
  double perturb_floor;
  double max_growth;
  std::uint64_t max_updates;
  std::uint64_t dense_threshold;
  std::string scaling;
  std::uint64_t refine_steps;
  double refine_tol;
  bool update_pivot_search;
  std::uint64_t dense_bump_max_dim;
  double hyper_sparse_max_density;
  double sparse_rhs_max_density;
  std::optional<bool> triangularize;
  std::optional<bool> force_dense;
};

// Runs after all keywords have been converted, so a wrong type is reported before an unknown
// option text, and on_singular before scaling. Numbers are passed on as given, without a range
// test here. triangularize and force_dense are absent because construct_factor uses them itself to
// choose the engine and the ordering.
LuParams params_of(const FactorKeywords& k) {
  LuParams p;
  p.on_singular = parse_on_singular(k.on_singular);
  p.scaling = parse_lu_scaling(k.scaling);
  p.perturb_floor = k.perturb_floor;
  p.pivot_threshold = k.pivot_threshold;
  p.zero_pivot_tol = k.zero_pivot_tol;
  p.max_growth = k.max_growth;
  p.max_updates = k.max_updates;
  p.dense_threshold = k.dense_threshold;
  p.dense_bump_max_dim = k.dense_bump_max_dim;
  p.refine_steps = k.refine_steps;
  p.refine_tol = k.refine_tol;
  p.hyper_sparse_max_density = k.hyper_sparse_max_density;
  p.sparse_rhs_max_density = k.sparse_rhs_max_density;
  // The Markowitz search's own settings are no keywords: always these.
  p.markowitz_threshold = 0.1;
  p.markowitz_max_search = 8;
  p.update_pivot_search = k.update_pivot_search;
  return p;
}

/// The engine for a matrix of order n with nnz stored entries: the dense one for small matrices
/// and for matrices up to `dense_threshold` that are at least a quarter full.
bool routes_to_dense(std::uint64_t n, std::uint64_t nnz, std::uint64_t dense_threshold,
                     std::optional<bool> force_dense) {
  // An explicit choice wins over everything below, including the size limits, so the memory test
  // in lu_matrix_to_dense_columns is what stops a forced dense engine of impossible size.
  if (force_dense) return *force_dense;
  // This must precede the small-matrix test, which would otherwise send the empty matrix to the
  // dense engine.
  if (n == 0) return false;
  // dense_threshold is not consulted for these orders: even with a threshold of 0 a matrix of
  // order 16 takes the dense engine, unless force_dense says otherwise.
  if (n <= kDenseAlwaysMaxDim) return true;
  // The product is checked because n can be large while few entries are stored. From n = 2^32 on,
  // n·n no longer fits in 64 bits, and the matrix goes to the sparse engine.
  const auto cells = base::checked_mul<std::uint64_t>(n, n);
  if (!cells || n > dense_threshold) return false;
  // 4·nnz beyond 64 bits exceeds every n·n that fits.
  const auto quarter_test = base::checked_mul<std::uint64_t>(nnz, 4);
  // At least a quarter full is tested as 4·nnz ≥ n·n, which avoids a division and its rounding.
  // For n = 100 and the default threshold of 128, 2500 entries give 10000 ≥ 10000 and the dense
  // engine; 2499 give 9996 and the sparse one.
  return !quarter_test || *quarter_test >= *cells;
}

/// Raises MemoryError when an n × n array of doubles cannot be held; `what` names the caller.
void require_dense_fits(std::uint64_t n, const char* what) {
  // Both multiplications can overflow, and an overflow counts as not fitting. For n = 2^31 the
  // cell count 2^62 still fits, but its 2^65 bytes do not, so the error is raised without a look
  // at the memory size. For n = 1000 the test is made with 8000000 bytes.
  const auto cells = base::checked_mul<std::uint64_t>(n, n);
  const auto bytes = cells ? base::checked_mul<std::uint64_t>(*cells, sizeof(double)) : cells;
  if (!bytes || bytes_exceed_memory(*bytes)) {
    raise(PyExc_MemoryError, cat(what, ": a dense matrix of order ", n, " does not fit in memory"));
  }
}

/// The matrix as n dense columns of length n: zeros except at each column's stored rows.
std::vector<std::vector<double>> lu_matrix_to_dense_columns(const LuMatrix& b) {
  // The memory test comes before the allocation because the input may hold few entries and still
  // expand to n·n doubles. It raises a Python exception, so this function has to be called with
  // the interpreter lock held; both callers expand before they release it.
  require_dense_fits(b.n(), "LuFactor");
  std::vector<std::vector<double>> columns(b.n(), std::vector<double>(b.n(), 0.0));
  for (std::uint64_t j = 0; j < b.n(); ++j) {
    for (std::uint64_t p = b.col_begin(j); p < b.col_end(j); ++p) {
      columns[j][b.row_idx()[p]] = b.values()[p];
    }
  }
  return columns;
}

// Converts everything, chooses the engine, factorizes with the lock released and builds the object
// last. As in construct_matrix, `self` is raw storage until the placement new, so each failure on
// the way raises without an object to destroy. The matrix is checked before the keywords.
void construct_factor(LuFactorObject* self, nb::handle matrix_obj, nb::handle pivot_threshold,
                      nb::handle zero_pivot_tol, nb::handle on_singular, nb::handle perturb_floor,
                      nb::handle max_growth, nb::handle max_updates, nb::handle dense_threshold,
                      nb::handle scaling, nb::handle refine_steps, nb::handle refine_tol,
                      nb::handle update_pivot_search, nb::handle dense_bump_max_dim,
                      nb::handle hyper_sparse_max_density, nb::handle sparse_rhs_max_density,
                      nb::handle triangularize, nb::handle force_dense) {
  LuMatrixObject& matrix = to_object<LuMatrixObject>(matrix_obj, "matrix", "LuMatrix");
  // Held to the end of the call, including the stretch without the interpreter lock. The sparse
  // engine reads the matrix in place during that stretch, so another thread must not be able to
  // change it.
  const SharedBorrow hold(matrix.borrow);
  const FactorKeywords k{
      to_real(pivot_threshold, "pivot_threshold"),
      to_real(zero_pivot_tol, "zero_pivot_tol"),
      to_text(on_singular, "on_singular"),
      to_real(perturb_floor, "perturb_floor"),
      to_real(max_growth, "max_growth"),
      to_count(max_updates, "max_updates"),
      to_count(dense_threshold, "dense_threshold"),
      to_text(scaling, "scaling"),
      to_count(refine_steps, "refine_steps"),
      to_real(refine_tol, "refine_tol"),
      to_flag(update_pivot_search, "update_pivot_search"),
      to_count(dense_bump_max_dim, "dense_bump_max_dim"),
      to_real(hyper_sparse_max_density, "hyper_sparse_max_density"),
      to_real(sparse_rhs_max_density, "sparse_rhs_max_density"),
      optional_flag(triangularize, "triangularize"),
      optional_flag(force_dense, "force_dense"),
  };
  const LuParams params = params_of(k);
  const LuMatrix& b = matrix.matrix;
  const std::uint64_t n = b.n();
  if (routes_to_dense(n, b.values().size(), k.dense_threshold, k.force_dense)) {
    const std::vector<std::vector<double>> columns = lu_matrix_to_dense_columns(b);
    // Declared outside the block so that the outcome survives the release scope. The lock is taken
    // again at the closing brace, and only then is the error examined, because raising a Python
    // exception needs the lock.
    std::optional<Result<DenseLu>> built;
    {
      nb::gil_scoped_release unlocked;
      // The engine reads the expanded columns, which belong to this call, and touches no Python
      // object. That is what permits running it without the lock.
      built.emplace(DenseLu::factor(columns, n, params));
    }
    if (!*built) raise_core_error(built->error());
    new (self) LuFactorObject(std::make_unique<DenseLu>(std::move(**built)), std::nullopt, n);
    return;
  }
  // Without an explicit choice the ordering asks for triangularization exactly when
  // dense_bump_max_dim is non-zero. The defaults None and 0 give false, None with 50 gives true,
  // and an explicit False stays false even with 50.
  const bool triangular = k.triangularize.value_or(k.dense_bump_max_dim != 0);
  // Runs with the lock held and before the numeric work, which takes its result as input. An error
  // here raises before SparseLu is reached.
  Result<LuSymbolic> symbolic = lu_sparse_symbolic(b, triangular);
  if (!symbolic) raise_core_error(symbolic.error());
  std::optional<Result<SparseLu>> built;
  {
    nb::gil_scoped_release unlocked;
    built.emplace(SparseLu::factor(b, *symbolic, params));
  }
  if (!*built) raise_core_error(built->error());
  // The ordering is moved into the object after the factorization has read it, so that refactor
  // can pass it on later. `symbolic` and `built` are spent from here on.
  new (self) LuFactorObject(nullptr, SparseEngine{std::move(**built), std::move(*symbolic)}, n);
}

// ---- LuFactor: solves, updates, refactorization and accessors -----------------------------------

/// Raises the general translation of a failed engine call.
void check(const Result<void>& outcome) {
  if (!outcome) raise_core_error(outcome.error());
}

/// ftran (B·x = b) or btran (Bᵀ·x = c) of a dense right-hand side, into a new array.
nb::object dense_solve(nb::handle self_obj, nb::handle rhs_obj, bool transpose) {
  LuFactorObject& self = owned(self_obj);
  // Taken before the right-hand side is converted and kept until the result array has been made,
  // so a nested call on the same factor cannot come between the length test and the solve.
  const ExclusiveBorrow hold(self.borrow);
  const char* arg = transpose ? "c" : "b";
  // This vector is the call's own copy and serves as both input and output: the engine overwrites
  // the right-hand side with the solution, and the vector is then moved into the returned array.
  // Solving in the caller's buffer instead would destroy `b` or `c`.
  std::vector<double> x = array_to_vec_f64(rhs_obj, arg);
  // Measured against the dimension fixed at construction, which refactor cannot change. `arg` is
  // "b" or "c", so the message uses the name the caller sees in the signature.
  if (x.size() != self.n) raise(PyExc_ValueError, cat(arg, " length ", x.size(), " != n ", self.n));
  if (self.dense) {
    check(transpose ? self.dense->btran(x) : self.dense->ftran(x));
  } else {
    check(transpose ? self.sparse->lu.btran(x) : self.sparse->lu.ftran(x));
  }
  return f64_array(std::move(x));
}

/// The (index, value) pairs of a sparse vector given as two arrays of equal length.
std::vector<std::pair<std::uint64_t, double>> sparse_pairs(nb::handle rows_obj,
                                                           nb::handle vals_obj) {
  // Both arguments' types are checked before any index is read for its sign.
  std::vector<std::uint64_t> row_words = array_to_u64_words(rows_obj, "rows");
  const std::vector<double> vals = array_to_vec_f64(vals_obj, "vals");
  const std::vector<std::uint64_t> rows = words_to_index_vec(std::move(row_words));
  // Equal lengths are required because the loop below reads `vals` with indices counted from
  // `rows`.
  if (rows.size() != vals.size())
    raise(PyExc_ValueError, "rows and vals must have the same length");
  // The pairs keep the order and the repeats of the input. This helper knows no n, so it cannot
  // tell whether a row lies inside the matrix; a caller must not take its result as range-checked.
  std::vector<std::pair<std::uint64_t, double>> pairs(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) pairs[k] = {rows[k], vals[k]};
  return pairs;
}

/// ftran_sparse or btran_sparse: the nonzeros of the solution as (indices, values), by index.
nb::object sparse_solve(nb::handle self_obj, nb::handle rows_obj, nb::handle vals_obj,
                        bool transpose) {
  LuFactorObject& self = owned(self_obj);
  const ExclusiveBorrow hold(self.borrow);
  // Converted before the engine test, so a wrongly typed argument is reported as such even on a
  // dense factor, where the call would be refused in any case. update_sparse follows the same
  // order.
  const std::vector<std::pair<std::uint64_t, double>> rhs = sparse_pairs(rows_obj, vals_obj);
  if (self.dense) {
    raise(PyExc_ValueError, transpose ? "btran_sparse is only available on the sparse LU "
                                        "engine; use btran(c) for the dense engine"
                                      : "ftran_sparse is only available on the sparse LU "
                                        "engine; use ftran(b) for the dense engine");
  }
  std::vector<std::pair<std::uint64_t, double>> out;
  SparseLu& lu = self.sparse->lu;
  // The call fills `out` and also leaves the work count that last_sparse_solve_work reports, so it
  // changes the engine even though the factor is just being used. This is one reason for the
  // exclusive borrow.
  check(transpose ? lu.btran_sparse(rhs, out) : lu.ftran_sparse(rhs, out));
  std::vector<std::uint64_t> indices(out.size());
  std::vector<double> values(out.size());
  // Splits the pairs into two parallel arrays in the engine's order: {(1, 2.5), (4, -1)} becomes
  // [1, 4] and [2.5, -1.0]. A solution without nonzeros yields two empty arrays.
  for (std::size_t k = 0; k < out.size(); ++k) {
    indices[k] = out[k].first;
    values[k] = out[k].second;
  }
  return nb::make_tuple(index_array(std::move(indices)), f64_array(std::move(values)));
}

nb::object update(nb::handle self_obj, nb::handle slot_obj, nb::handle col_obj) {
  LuFactorObject& self = owned(self_obj);
  const ExclusiveBorrow hold(self.borrow);
  // Converted before the column, so with two bad arguments the slot is reported. It is not
  // compared with n here but goes to the engine as given.
  const std::uint64_t slot = to_count(slot_obj, "slot");
  const std::vector<double> col = array_to_vec_f64(col_obj, "col");
  if (col.size() != self.n) {
    raise(PyExc_ValueError, cat("col length ", col.size(), " != n ", self.n));
  }
  // Both engines return the same kind of outcome, so a refused update takes one path to Python
  // whichever engine is set. There is no automatic refactorization: the caller catches the
  // exception and decides.
  check(self.dense ? self.dense->update(slot, col) : self.sparse->lu.update(slot, col));
  return nb::none();
}

nb::object update_sparse(nb::handle self_obj, nb::handle slot_obj, nb::handle rows_obj,
                         nb::handle vals_obj) {
  LuFactorObject& self = owned(self_obj);
  const ExclusiveBorrow hold(self.borrow);
  const std::uint64_t slot = to_count(slot_obj, "slot");
  // The pairs go to the engine unsorted and unmerged, since sparse_pairs does neither. There is
  // also no length to compare with n, unlike the dense column in update.
  const std::vector<std::pair<std::uint64_t, double>> pairs = sparse_pairs(rows_obj, vals_obj);
  if (self.dense) {
    raise(PyExc_ValueError,
          "update_sparse is only available on the sparse LU engine; use "
          "update(slot, col) for the dense engine");
  }
  check(self.sparse->lu.update_sparse(slot, pairs));
  return nb::none();
}

nb::object refactor(nb::handle self_obj, nb::handle matrix_obj) {
  LuFactorObject& self = owned(self_obj);
  const ExclusiveBorrow hold(self.borrow);
  LuMatrixObject& matrix = to_object<LuMatrixObject>(matrix_obj, "matrix", "LuMatrix");
  // The factor is held exclusively and the matrix shared, because the first is rewritten and the
  // second only read. Both borrows last through the stretch without the interpreter lock.
  const SharedBorrow matrix_hold(matrix.borrow);
  const LuMatrix& b = matrix.matrix;
  // The dimension is fixed for the life of the object: later length tests use self.n, and the
  // stored column ordering was made for that order. A basis of another size needs a new LuFactor.
  if (b.n() != self.n) {
    raise(PyExc_ValueError, cat("refactor matrix dimension ", b.n(), " != n ", self.n));
  }
  std::optional<Result<void>> outcome;
  if (self.dense) {
    // The expansion stands before the release because it can raise MemoryError, which needs the
    // lock. Swapping these two lines would raise a Python exception without holding it.
    const std::vector<std::vector<double>> columns = lu_matrix_to_dense_columns(b);
    nb::gil_scoped_release unlocked;
    outcome.emplace(self.dense->refactor(columns));
  } else {
    // Released for the engine call alone. Calls on this factor from another thread are turned away
    // by the thread check in owned() during that time, and the lock is back before check() runs,
    // since this scope ends with the branch.
    nb::gil_scoped_release unlocked;
    outcome.emplace(self.sparse->lu.refactor(b, self.sparse->symbolic));
  }
  // The engine choice was made at construction and is not revisited: a dense factor stays dense
  // even if the new matrix is nearly empty.
  check(*outcome);
  return nb::none();
}

/// Raises IndexError unless both indices address the n × n factors.
void require_in_range(const LuFactorObject& self, std::uint64_t i, std::uint64_t j) {
  // The indices are unsigned, so the upper bound is the one test needed. For n = 0 no index
  // passes.
  if (i >= self.n || j >= self.n) {
    raise(PyExc_IndexError, cat("index (", i, ", ", j, ") out of range for n = ", self.n));
  }
}

/// L[i][j] in factored coordinates; the caller guarantees i, j < n.
double l_entry(const LuFactorObject& self, std::uint64_t i, std::uint64_t j) {
  // The dense engine's L is addressed by columns: for n = 3 the element (2, 1) sits at 2 + 1·3 =
  // 5. u_entry uses the same layout.
  if (self.dense) return self.dense->l()[i + j * self.n];
  if (i == j) return 1.0;
  const std::span<const std::uint64_t> rows = self.sparse->lu.l_column_rows(j);
  // The binary search relies on the row indices of a column ascending. With rows [2, 5], i = 5 is
  // found at position 1 and returns the second value, while i = 3 also lands on 5, does not match
  // and returns 0.
  const auto at = std::lower_bound(rows.begin(), rows.end(), i);
  if (at == rows.end() || *at != i) return 0.0;
  return self.sparse->lu.l_column_values(j)[static_cast<std::size_t>(at - rows.begin())];
}

/// U[i][j] in factored coordinates; the caller guarantees i, j < n.
double u_entry(const LuFactorObject& self, std::uint64_t i, std::uint64_t j) {
  if (self.dense) return self.dense->u()[i + j * self.n];
  // Answered without a search because U is upper triangular in factored coordinates.
  if (j < i) return 0.0;
  const std::span<const LuEntry> row = self.sparse->lu.u_row(i);
  if (row.empty()) return 0.0;
  // The first pair is tested alone and kept out of the search below, which may assume ascending
  // columns just for the pairs after it. The emptiness test above is needed for front() and for
  // begin() + 1 to be valid.
  if (row.front().first == j) return row.front().second;
  // After the diagonal the pairs ascend by column.
  const auto at = std::lower_bound(row.begin() + 1, row.end(), j,
                                   [](const LuEntry& e, std::uint64_t c) { return e.first < c; });
  return at != row.end() && at->first == j ? at->second : 0.0;
}

using EntryReader = double (*)(const LuFactorObject&, std::uint64_t, std::uint64_t);

double element(nb::handle self_obj, nb::handle i_obj, nb::handle j_obj, EntryReader read) {
  LuFactorObject& self = owned(self_obj);
  const SharedBorrow hold(self.borrow);
  const std::uint64_t i = to_count(i_obj, "i");
  const std::uint64_t j = to_count(j_obj, "j");
  // Must come before the read: l_entry and u_entry do no bounds test, and on the dense engine they
  // would index outside the array.
  require_in_range(self, i, j);
  return read(self, i, j);
}

/// The n × n factor as a new row-major array, each element read like the element accessor.
nb::object factor_array(nb::handle self_obj, EntryReader read, const char* what) {
  LuFactorObject& self = owned(self_obj);
  const SharedBorrow hold(self.borrow);
  // Besides refusing what cannot be held, this guarantees that n·n in the next line does not
  // overflow. `what` puts the name of the called method into the message.
  require_dense_fits(self.n, what);
  std::vector<double> out(self.n * self.n);
  for (std::uint64_t r = 0; r < self.n; ++r) {
    // The output is row-major while the dense engine stores by columns, so a plain copy of its
    // buffer would return the transpose. For n = 2 the stored order (0,0), (1,0), (0,1), (1,1)
    // becomes (0,0), (0,1), (1,0), (1,1). On the sparse engine an element may cost a search, so
    // this is meant for inspection, not for inner loops.
    for (std::uint64_t c = 0; c < self.n; ++c) out[r * self.n + c] = read(self, r, c);
  }
  return f64_matrix(std::move(out), self.n, self.n);
}

/// A getter that reads the object shared after the thread check.
template <typename F>
auto factor_reader(F read) {
  // The counterpart of shared_reader for the factor, with the thread check added. The result is
  // returned by value, so what `read` hands back must not be a pointer or view into an engine,
  // which a later update could invalidate.
  return [read](nb::handle self_obj) {
    LuFactorObject& self = owned(self_obj);
    const SharedBorrow hold(self.borrow);
    return read(self);
  };
}

/// The sparse engine's count, or None on the dense engine.
template <typename F>
auto sparse_count(F read) {
  // Builds on factor_reader, so the check and the borrow are in place before the engine is
  // examined. None means that the dense engine does not keep this count, which differs from a
  // count of 0.
  return factor_reader([read](const LuFactorObject& self) -> nb::object {
    if (self.dense) return nb::none();
    return nb::cast(read(self.sparse->lu));
  });
}

// Both engines hand out a view of their own storage. It is copied into a vector while the borrow
// is held, so the returned array keeps its values when the factor is updated or refactorized
// afterwards.
nb::object permutation(const LuFactorObject& self, bool rows) {
  std::span<const std::uint64_t> p;
  if (self.dense) {
    p = rows ? self.dense->row_perm() : self.dense->col_perm();
  } else {
    p = rows ? self.sparse->lu.row_perm() : self.sparse->lu.col_perm();
  }
  return index_array(std::vector<std::uint64_t>(p.begin(), p.end()));
}

}  // namespace

nb::handle bind_lu_matrix(nb::handle scope) {
  // The arguments are marked none() so that a None reaches the conversion helpers, whose errors
  // name the argument. Without the mark nanobind would refuse the call itself with its general
  // message about incompatible arguments.
  nb::class_<LuMatrixObject> cls(scope, "LuMatrix", nb::is_final(), kMatrixDoc);
  cls.def("__init__", &construct_matrix, nb::arg("n").none(), nb::arg("indptr").none(),
          nb::arg("row_idx").none(), nb::arg("values").none(),
          nb::sig("def __init__(self, n: int, indptr: numpy.ndarray, row_idx: numpy.ndarray, "
                  "values: numpy.ndarray) -> None"))
      .def_static("from_triplet", &matrix_from_triplet, nb::arg("n").none(), nb::arg("rows").none(),
                  nb::arg("cols").none(), nb::arg("vals").none(),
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

nb::handle bind_lu_factor(nb::handle scope) {
  // The defaults appear twice below: in the nb::arg values, which take effect, and in the nb::sig
  // text, which is what Python's help shows. Change both together. The arguments after `matrix`
  // are keyword-only, so their order can change without breaking callers.
  nb::class_<LuFactorObject> cls(scope, "LuFactor", nb::is_final(), kFactorDoc);
  cls.def("__init__", &construct_factor, nb::arg("matrix").none(), nb::kw_only(),
          nb::arg("pivot_threshold").none() = 1.0, nb::arg("zero_pivot_tol").none() = 1e-13,
          nb::arg("on_singular").none() = "fail", nb::arg("perturb_floor").none() = 1e-13,
          nb::arg("max_growth").none() = 1e8, nb::arg("max_updates").none() = 64,
          nb::arg("dense_threshold").none() = 128, nb::arg("scaling").none() = "none",
          nb::arg("refine_steps").none() = 0, nb::arg("refine_tol").none() = 1e-12,
          nb::arg("update_pivot_search").none() = false, nb::arg("dense_bump_max_dim").none() = 0,
          nb::arg("hyper_sparse_max_density").none() = 0.10,
          nb::arg("sparse_rhs_max_density").none() = 0.10,
          nb::arg("triangularize").none() = nb::none(), nb::arg("force_dense").none() = nb::none(),
          nb::sig("def __init__(self, matrix: LuMatrix, *, pivot_threshold: float = 1.0, "
                  "zero_pivot_tol: float = 1e-13, on_singular: str = 'fail', "
                  "perturb_floor: float = 1e-13, max_growth: float = 1e8, max_updates: int = 64, "
                  "dense_threshold: int = 128, scaling: str = 'none', refine_steps: int = 0, "
                  "refine_tol: float = 1e-12, update_pivot_search: bool = False, "
                  "dense_bump_max_dim: int = 0, hyper_sparse_max_density: float = 0.1, "
                  "sparse_rhs_max_density: float = 0.1, triangularize: bool | None = None, "
                  "force_dense: bool | None = None) -> None"))
      .def_prop_ro("dim", factor_reader([](const LuFactorObject& f) { return f.n; }),
                   nb::sig("def dim(self) -> int"), "Dimension `n`.")
      .def_prop_ro("is_dense",
                   factor_reader([](const LuFactorObject& f) { return f.dense != nullptr; }),
                   nb::sig("def is_dense(self) -> bool"),
                   "`True` if the dense engine was selected, `False` if sparse.")
      .def("__repr__", factor_reader([](const LuFactorObject& f) {
             return cat("LuFactor(n=", f.n, ", engine=", f.dense ? "dense" : "sparse", ")");
           }))
      .def(
          "ftran", [](nb::handle self, nb::handle b) { return dense_solve(self, b, false); },
          nb::arg("b").none(), nb::sig("def ftran(self, b: numpy.ndarray) -> numpy.ndarray"),
          "Solve B·x = b against the stored factor; returns a fresh array (b is not changed).")
      .def(
          "btran", [](nb::handle self, nb::handle c) { return dense_solve(self, c, true); },
          nb::arg("c").none(), nb::sig("def btran(self, c: numpy.ndarray) -> numpy.ndarray"),
          "Solve Bᵀ·x = c against the stored factor; returns a fresh array (c is not changed).")
      .def(
          "ftran_sparse",
          [](nb::handle self, nb::handle rows, nb::handle vals) {
            return sparse_solve(self, rows, vals, false);
          },
          nb::arg("rows").none(), nb::arg("vals").none(),
          nb::sig("def ftran_sparse(self, rows: numpy.ndarray, vals: numpy.ndarray) -> "
                  "tuple[numpy.ndarray, numpy.ndarray]"),
          "Solve B·x = b for b given by its nonzeros `rows`/`vals`; returns the nonzeros of x as\n"
          "a `(rows, vals)` pair sorted by row.\n\n"
          "The cost follows the reach of b's pattern through the factor instead of n, which is\n"
          "what a simplex method needs against near-unit columns. Sparse engine only; for a\n"
          "dense solution `ftran` is the better call, since this path sorts its reach.")
      .def(
          "btran_sparse",
          [](nb::handle self, nb::handle rows, nb::handle vals) {
            return sparse_solve(self, rows, vals, true);
          },
          nb::arg("rows").none(), nb::arg("vals").none(),
          nb::sig("def btran_sparse(self, rows: numpy.ndarray, vals: numpy.ndarray) -> "
                  "tuple[numpy.ndarray, numpy.ndarray]"),
          "The transpose twin of `ftran_sparse`: solves Bᵀ·x = c; `rows` indexes columns of B\n"
          "and the result indexes rows, as in `btran`. Sparse engine only.")
      .def("last_sparse_solve_work",
           sparse_count([](const SparseLu& lu) { return lu.last_sparse_solve_work(); }),
           nb::sig("def last_sparse_solve_work(self) -> int | None"),
           "Work of the most recent sparse-right-hand-side solve (positions swept plus factor\n"
           "entries traversed); it stays flat when n grows with the basis structure fixed. None\n"
           "on the dense engine.")
      .def("update", &update, nb::arg("slot").none(), nb::arg("col").none(),
           nb::sig("def update(self, slot: int, col: numpy.ndarray) -> None"),
           "Replace basis column `slot` by the dense `col` (length n) with a product-form "
           "update.\n\n"
           "Raises `NeedsRefactorError` when the update budget or a stability limit is reached;\n"
           "the factor is then unchanged, so `refactor` can follow.")
      .def("update_sparse", &update_sparse, nb::arg("slot").none(), nb::arg("rows").none(),
           nb::arg("vals").none(),
           nb::sig("def update_sparse(self, slot: int, rows: numpy.ndarray, vals: numpy.ndarray) "
                   "-> None"),
           "`update` with the entering column given by its nonzeros `rows`/`vals` (repeated rows\n"
           "add up). Sparse engine only.")
      .def("refactor", &refactor, nb::arg("matrix").none(),
           nb::sig("def refactor(self, matrix: LuMatrix) -> None"),
           "Rebuild the factorization from `matrix` with the construction's settings and reset\n"
           "the update counter. On failure the previous factor stays in place.")
      .def_prop_ro("factor_nnz", sparse_count([](const SparseLu& lu) { return lu.factor_nnz(); }),
                   nb::sig("def factor_nnz(self) -> int | None"),
                   "Nonzeros of the stored L+U (None on the dense engine, which stores full n×n\n"
                   "factors).")
      .def_prop_ro("updates_since_refactor", factor_reader([](const LuFactorObject& f) {
                     // Goes through factor_reader and not sparse_count because both engines keep
                     // this count, so it yields a number for a dense factor too.
                     return f.dense ? f.dense->updates_since_refactor()
                                    : f.sparse->lu.updates_since_refactor();
                   }),
                   nb::sig("def updates_since_refactor(self) -> int"),
                   "Product-form updates since the last factorization or refactorization.")
      .def_prop_ro("eta_ops", sparse_count([](const SparseLu& lu) { return lu.eta_ops(); }),
                   nb::sig("def eta_ops(self) -> int | None"),
                   "Total eta operations accumulated since the last factorization (None on the\n"
                   "dense engine).")
      .def_prop_ro("last_eta_ops",
                   sparse_count([](const SparseLu& lu) { return lu.last_eta_ops(); }),
                   nb::sig("def last_eta_ops(self) -> int | None"),
                   "Eta operations of the most recent update, 0 without updates (None on the\n"
                   "dense engine).")
      .def_prop_ro("perm",
                   factor_reader([](const LuFactorObject& f) { return permutation(f, true); }),
                   nb::sig("def perm(self) -> numpy.ndarray"),
                   "Row permutation P of P·A·Q = L·U as a new int64 array.")
      .def_prop_ro("qcol",
                   factor_reader([](const LuFactorObject& f) { return permutation(f, false); }),
                   nb::sig("def qcol(self) -> numpy.ndarray"),
                   "Column permutation Q of P·A·Q = L·U as a new int64 array.")
      .def(
          "l_dense",
          [](nb::handle self, nb::handle i, nb::handle j) { return element(self, i, j, l_entry); },
          nb::arg("i").none(), nb::arg("j").none(),
          nb::sig("def l_dense(self, i: int, j: int) -> float"),
          "Element (i, j) of the unit lower triangular L, in factored coordinates.")
      .def(
          "u_dense",
          [](nb::handle self, nb::handle i, nb::handle j) { return element(self, i, j, u_entry); },
          nb::arg("i").none(), nb::arg("j").none(),
          nb::sig("def u_dense(self, i: int, j: int) -> float"),
          "Element (i, j) of the upper triangular U, in factored coordinates.")
      .def(
          "l_array", [](nb::handle self) { return factor_array(self, l_entry, "l_array"); },
          nb::sig("def l_array(self) -> numpy.ndarray"),
          "L as a new n×n float64 array, built with the element accessor.")
      .def(
          "u_array", [](nb::handle self) { return factor_array(self, u_entry, "u_array"); },
          nb::sig("def u_array(self) -> numpy.ndarray"),
          "U as a new n×n float64 array, built with the element accessor.");
  return cls;
}

}  // namespace kelvo::py
