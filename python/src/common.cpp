// Argument conversion, owned result arrays, ordering names and the object guards.
#include "common.hpp"

#include <nanobind/ndarray.h>

#include <cstring>
#include <limits>
#include <memory>

#include "base/format.hpp"

namespace kelvo::py {

namespace {

using base::cat;

/// NumPy, imported at the first array operation and kept for the process (never released: the
/// interpreter may tear modules down in any order at exit).
struct NumpyRefs {
  PyObject* ndarray = nullptr;
  PyObject* int64 = nullptr;    ///< numpy.dtype("int64"): native byte order
  PyObject* float64 = nullptr;  ///< numpy.dtype("float64")
  PyObject* bool_type = nullptr;
};

const NumpyRefs& numpy() {
  static NumpyRefs refs;
  if (refs.ndarray != nullptr) return refs;
  try {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object dtype = np.attr("dtype");
    NumpyRefs fresh;
    fresh.int64 = dtype("int64").release().ptr();
    fresh.float64 = dtype("float64").release().ptr();
    fresh.bool_type = nb::object(np.attr("bool_")).release().ptr();
    fresh.ndarray = nb::object(np.attr("ndarray")).release().ptr();
    refs = fresh;
  } catch (nb::python_error& e) {
    const std::string reason = e.what();
    e.restore();
    PyErr_Clear();
    raise_internal("Failed to access NumPy array API capsule: " + reason);
  }
  return refs;
}

std::string type_name_of(nb::handle obj) { return nb::type_name(obj.type()).c_str(); }

/// The interpreter's pending exception, taken out of the error state.
nb::object take_pending() {
  nb::python_error pending;
  return nb::borrow(pending.value());
}

/// A read-only view of a NumPy array's memory, released on scope exit.
class BufferView {
 public:
  BufferView(nb::handle array, const char* arg) {
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_STRIDES) != 0) {
      raise_argument_error_from_pending(arg);
    }
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const Py_buffer& operator*() const noexcept { return view_; }

 private:
  Py_buffer view_{};
};

/// Checks that `obj` is a NumPy array of `ndim` dimensions whose dtype equals `dtype`.
void check_array(nb::handle obj, const char* arg, int ndim, PyObject* dtype, const char* what) {
  const NumpyRefs& np = numpy();
  const int is_array = PyObject_IsInstance(obj.ptr(), np.ndarray);
  if (is_array < 0) raise_argument_error_from_pending(arg);
  const std::string expected =
      cat("expected a ", ndim, "-dimensional numpy.ndarray of dtype ", what);
  if (is_array == 0) raise_argument_error(arg, cat(expected, ", got '", type_name_of(obj), "'"));
  const auto dims = nb::cast<long>(obj.attr("ndim"));
  nb::object given = obj.attr("dtype");
  const int same = PyObject_RichCompareBool(given.ptr(), dtype, Py_EQ);
  if (same < 0) raise_argument_error_from_pending(arg);
  if (dims != ndim || same == 0) {
    raise_argument_error(
        arg, cat(expected, ", got ", dims, " dimensions of dtype ", nb::str(given).c_str()));
  }
}

/// Copies a one-dimensional array of 8-byte elements in logical order: a block when the elements
/// lie side by side, else by walking the stride (which may be negative).
template <typename T>
std::vector<T> copy_1d(nb::handle obj, const char* arg) {
  const BufferView buffer(obj, arg);
  const Py_buffer& v = *buffer;
  const auto len = static_cast<std::size_t>(v.shape[0]);
  const Py_ssize_t stride = v.strides[0];
  std::vector<T> out(len);
  const auto* base = static_cast<const unsigned char*>(v.buf);
  if (len < 2 || stride == static_cast<Py_ssize_t>(sizeof(T))) {
    if (len > 0) std::memcpy(out.data(), base, len * sizeof(T));
  } else {
    for (std::size_t k = 0; k < len; ++k) {
      std::memcpy(&out[k], base + static_cast<Py_ssize_t>(k) * stride, sizeof(T));
    }
  }
  return out;
}

/// Wraps `values` (moved onto the heap) as a NumPy array owning it through a capsule.
template <typename T>
nb::object owned_array(std::vector<T> values, std::initializer_list<std::size_t> shape) {
  auto owner = std::make_unique<std::vector<T>>(std::move(values));
  T* data = owner->data();
  nb::capsule capsule;
  try {
    capsule = nb::capsule(owner.get(), [](void* p) noexcept {
      std::unique_ptr<std::vector<T>>(static_cast<std::vector<T>*>(p)).reset();
    });
  } catch (nb::python_error& e) {
    const std::string reason = e.what();
    e.restore();
    PyErr_Clear();
    raise_internal("Failed to create slice container: " + reason);
  }
  owner.release();  // now owned by the capsule
  return nb::ndarray<nb::numpy, T, nb::c_contig>(data, shape.size(), shape.begin(), capsule).cast();
}

}  // namespace

void raise_argument_error(const char* arg, const std::string& reason) {
  nb::object inner = nb::borrow(PyExc_TypeError)(reason);
  nb::object outer = nb::borrow(PyExc_TypeError)(cat("argument '", arg, "': ", reason));
  PyException_SetCause(outer.ptr(), inner.release().ptr());
  PyErr_SetObject(PyExc_TypeError, outer.ptr());
  throw nb::python_error();
}

void raise_argument_error_from_pending(const char* arg) {
  // Only a TypeError is the argument's fault; any other error (an OverflowError, a ValueError of
  // the object's own conversion, an interrupt) goes on as the interpreter raised it.
  if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) throw nb::python_error();
  nb::object inner = take_pending();
  const std::string reason = nb::str(inner).c_str();
  nb::object outer = nb::borrow(PyExc_TypeError)(cat("argument '", arg, "': ", reason));
  PyException_SetCause(outer.ptr(), inner.release().ptr());
  PyErr_SetObject(PyExc_TypeError, outer.ptr());
  throw nb::python_error();
}

std::uint64_t to_count(nb::handle obj, const char* arg) {
  if (PyIndex_Check(obj.ptr()) == 0) {
    raise_argument_error(arg, cat("'", type_name_of(obj),
                                  "' object cannot be interpreted as an "
                                  "integer"));
  }
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) raise_argument_error_from_pending(arg);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // A negative or too large int: the interpreter's OverflowError goes on as it is.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw nb::python_error();
  }
  return value;
}

double to_real(nb::handle obj, const char* arg) {
  const double value = PyFloat_AsDouble(obj.ptr());
  // An int too large for a double raises OverflowError, which goes on as it is.
  if (value == -1.0 && PyErr_Occurred() != nullptr) raise_argument_error_from_pending(arg);
  return value;
}

namespace {

/// Whether `obj` is a NumPy bool. Only a NumPy that is already imported can have made one, so this
/// never imports NumPy: a flag is no array operation, and without NumPy a wrong flag must still be
/// an ordinary TypeError.
bool is_numpy_bool(nb::handle obj) {
  nb::object loaded = nb::steal(PyImport_GetModule(nb::str("numpy").ptr()));
  if (!loaded.is_valid()) {
    if (PyErr_Occurred() != nullptr) throw nb::python_error();
    return false;
  }
  // sys.modules may hold None for a module whose import is blocked.
  if (PyModule_Check(loaded.ptr()) == 0) return false;
  return nb::handle(obj.type()).is(nb::handle(numpy().bool_type));
}

}  // namespace

bool to_flag(nb::handle obj, const char* arg) {
  if (PyBool_Check(obj.ptr()) == 0 && !is_numpy_bool(obj)) {
    raise_argument_error(arg, cat("'", type_name_of(obj), "' object is not a bool"));
  }
  return PyObject_IsTrue(obj.ptr()) == 1;
}

std::string to_text(nb::handle obj, const char* arg) {
  if (PyUnicode_Check(obj.ptr()) == 0) {
    raise_argument_error(arg, cat("'", type_name_of(obj), "' object is not a str"));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (utf8 == nullptr) raise_argument_error_from_pending(arg);
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::vector<std::uint64_t> array_to_u64_words(nb::handle obj, const char* arg) {
  check_array(obj, arg, 1, numpy().int64, "int64");
  return copy_1d<std::uint64_t>(obj, arg);
}

std::vector<std::uint64_t> words_to_index_vec(std::vector<std::uint64_t> words) {
  for (const std::uint64_t w : words) {
    // The word of a negative int64 has its top bit set.
    if (w >> 63 != 0) {
      raise(PyExc_ValueError,
            cat("expected non-negative index, got ", static_cast<std::int64_t>(w)));
    }
  }
  return words;
}

std::vector<double> array_to_vec_f64(nb::handle obj, const char* arg) {
  check_array(obj, arg, 1, numpy().float64, "float64");
  return copy_1d<double>(obj, arg);
}

TripletInput to_triplet_input(nb::handle n, nb::handle rows, nb::handle cols, nb::handle vals) {
  TripletInput in;
  in.n = to_count(n, "n");
  // Every argument's type is checked before any index is read for its sign.
  std::vector<std::uint64_t> row_words = array_to_u64_words(rows, "rows");
  std::vector<std::uint64_t> col_words = array_to_u64_words(cols, "cols");
  in.vals = array_to_vec_f64(vals, "vals");
  in.rows = words_to_index_vec(std::move(row_words));
  in.cols = words_to_index_vec(std::move(col_words));
  if (in.rows.size() != in.cols.size() || in.rows.size() != in.vals.size()) {
    raise(PyExc_ValueError, "rows, cols, vals must have the same length");
  }
  return in;
}

DenseInput array_to_matrix_f64(nb::handle obj, const char* arg) {
  check_array(obj, arg, 2, numpy().float64, "float64");
  const BufferView buffer(obj, arg);
  const Py_buffer& v = *buffer;
  DenseInput out;
  out.rows = static_cast<std::uint64_t>(v.shape[0]);
  out.cols = static_cast<std::uint64_t>(v.shape[1]);
  // The array exists, so rows·cols elements fit in memory and the product cannot overflow.
  out.data.resize(out.rows * out.cols);
  const auto* base = static_cast<const unsigned char*>(v.buf);
  for (std::uint64_t i = 0; i < out.rows; ++i) {
    for (std::uint64_t j = 0; j < out.cols; ++j) {
      std::memcpy(&out.data[i * out.cols + j],
                  base + static_cast<Py_ssize_t>(i) * v.strides[0] +
                      static_cast<Py_ssize_t>(j) * v.strides[1],
                  sizeof(double));
    }
  }
  return out;
}

std::string successor_text(std::uint64_t n) {
  if (n == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
  return cat(n + 1);
}

nb::object index_array(std::vector<std::uint64_t> values) {
  std::vector<std::int64_t> signed_values(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    signed_values[k] = static_cast<std::int64_t>(values[k]);
  }
  return int64_array(std::move(signed_values));
}

nb::object int64_array(std::vector<std::int64_t> values) {
  const std::size_t n = values.size();
  return owned_array(std::move(values), {n});
}

nb::object f64_array(std::vector<double> values) {
  const std::size_t n = values.size();
  return owned_array(std::move(values), {n});
}

nb::object f64_matrix(std::vector<double> values, std::uint64_t rows, std::uint64_t cols) {
  return owned_array(std::move(values),
                     {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)});
}

OrderingMethod parse_ordering(std::string_view name) {
  struct Entry {
    std::string_view name;
    OrderingKind kind;
  };
  static constexpr Entry kNames[] = {
      {"amd", OrderingKind::Amd},         {"amf", OrderingKind::Amf},
      {"metis", OrderingKind::MetisND},   {"metis_nd", OrderingKind::MetisND},
      {"scotch", OrderingKind::ScotchND}, {"scotch_nd", OrderingKind::ScotchND},
      {"kahip", OrderingKind::KahipND},   {"kahip_nd", OrderingKind::KahipND},
      {"auto", OrderingKind::Auto},       {"auto_race", OrderingKind::AutoRace},
  };
  for (const Entry& e : kNames) {
    if (e.name == name) return OrderingMethod(e.kind);
  }
  raise(PyExc_ValueError, cat("unknown ordering '", name,
                              "'; valid options: amd, amf, metis, scotch, kahip, auto, auto_race"));
}

const char* ordering_name(const OrderingMethod& method) noexcept {
  switch (method.kind()) {
    case OrderingKind::Amd: return "amd";
    case OrderingKind::Amf: return "amf";
    case OrderingKind::MetisND: return "metis";
    case OrderingKind::ScotchND: return "scotch";
    case OrderingKind::KahipND: return "kahip";
    case OrderingKind::Auto: return "auto";
    case OrderingKind::AutoRace: return "auto_race";
    case OrderingKind::External: return "external";
  }
  return "external";
}

SharedBorrow::SharedBorrow(BorrowState& state) : state_(state) {
  const BorrowRefusal refusal = state_.acquire_shared();
  if (refusal != BorrowRefusal::kNone) raise(PyExc_RuntimeError, borrow_refusal_text(refusal));
}

ExclusiveBorrow::ExclusiveBorrow(BorrowState& state) : state_(state) {
  const BorrowRefusal refusal = state_.acquire_exclusive();
  if (refusal != BorrowRefusal::kNone) raise(PyExc_RuntimeError, borrow_refusal_text(refusal));
}

void ThreadBinding::check(const char* class_name) const {
  if (!on_owner_thread()) {
    raise_internal(cat(class_name, " is unsendable, but sent to another thread"));
  }
}

void report_foreign_drop(const char* class_name) noexcept {
  const std::string message = cat(class_name,
                                  " is unsendable, but is being dropped on another "
                                  "thread");
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace kelvo::py
