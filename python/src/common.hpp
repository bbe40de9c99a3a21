// The conversions every class family of the module shares: Python arguments to library values,
// library vectors to NumPy arrays, ordering names both ways, and the per-object borrow and thread
// guards.
//
// Arguments are taken as nb::handle and checked here rather than by nanobind's casters, because the
// casters convert silently (an int32 array becomes int64, any buffer or DLPack object passes for a
// NumPy array) and the module accepts exactly the documented types:
// - counts: any object with __index__ in [0, 2^64) (a negative or too large int raises the
//   interpreter's OverflowError); reals: anything float() accepts; flags: bool and NumPy bools;
//   texts: str only;
// - index arrays: numpy.ndarray, one dimension, dtype equal to native int64; value arrays the same
//   with float64; any strides (reversed, sliced), read-only arrays and views are read as they are.
// A refused argument raises TypeError "argument '<name>': <reason>" whose __cause__ is a TypeError
// with the bare reason.
//
// Every input is copied into library vectors before any long call, so no caller's array is held
// while the interpreter lock is released: NumPy's cross-extension borrow table is therefore never
// consulted and this module never writes into a caller's array.
//
// Arrays handed back own a buffer of ours (the vector, moved into a capsule), are contiguous and
// writable, and are new on every call. All functions here need the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "borrow.hpp"
#include "errors.hpp"
#include "ordering/ordering_method.hpp"

namespace kelvo::py {

namespace nb = nanobind;

// ---- Errors of argument conversion --------------------------------------------------------------

/// Raises TypeError "argument '<arg>': <reason>" caused by a TypeError carrying <reason>.
[[noreturn]] void raise_argument_error(const char* arg, const std::string& reason);
/// The same with the interpreter's pending TypeError as the cause (its text becomes the reason);
/// a pending error of any other type is raised unchanged.
[[noreturn]] void raise_argument_error_from_pending(const char* arg);

// ---- Scalars ------------------------------------------------------------------------------------

std::uint64_t to_count(nb::handle obj, const char* arg);
double to_real(nb::handle obj, const char* arg);
bool to_flag(nb::handle obj, const char* arg);
std::string to_text(nb::handle obj, const char* arg);

/// An instance of a bound class, by reference; anything else raises the argument TypeError.
template <typename T>
T& to_object(nb::handle obj, const char* arg, const char* class_name) {
  if (!nb::isinstance<T>(obj)) {
    raise_argument_error(arg, "'" + std::string(nb::type_name(obj.type()).c_str()) +
                                  "' object is not an instance of '" + class_name + "'");
  }
  return nb::cast<T&>(obj);
}

// ---- Arrays in ----------------------------------------------------------------------------------

/// A one-dimensional int64 array, each element read as its unsigned 64-bit word (a negative
/// value becomes a huge one): for callers that check bounds on the words themselves.
std::vector<std::uint64_t> array_to_u64_words(nb::handle obj, const char* arg);
/// A one-dimensional float64 array; values are not inspected (NaN and infinities pass).
std::vector<double> array_to_vec_f64(nb::handle obj, const char* arg);
/// Words read by `array_to_u64_words` as indices: the first negative one (its top bit set) raises
/// ValueError "expected non-negative index, got {}". No upper bound is checked: callers check
/// their own. Callers convert all their arguments first, so that a wrong type of a later argument
/// is reported before a negative index of an earlier one.
std::vector<std::uint64_t> words_to_index_vec(std::vector<std::uint64_t> words);

/// The arguments of a builder from coordinate triplets, converted in the order n, rows, cols,
/// vals; only then are rows and cols read as indices (a wrong type of vals is reported before a
/// negative row). The three arrays must have one length, else ValueError "rows, cols, vals must
/// have the same length". Bounds are the builder's to check.
struct TripletInput {
  std::uint64_t n = 0;
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> cols;
  std::vector<double> vals;
};
TripletInput to_triplet_input(nb::handle n, nb::handle rows, nb::handle cols, nb::handle vals);

/// A two-dimensional float64 array, copied row by row.
struct DenseInput {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  /// rows·cols entries, row-major: element (i, j) at i·cols + j.
  std::vector<double> data;
};
DenseInput array_to_matrix_f64(nb::handle obj, const char* arg);

// ---- Arrays out ---------------------------------------------------------------------------------

/// New int64 arrays of the given indices or signed values.
nb::object index_array(std::vector<std::uint64_t> values);
nb::object int64_array(std::vector<std::int64_t> values);
/// A new float64 array.
nb::object f64_array(std::vector<double> values);
/// A new C-contiguous rows × cols float64 array of `values` (row-major).
nb::object f64_matrix(std::vector<double> values, std::uint64_t rows, std::uint64_t cols);

/// n + 1 in decimal, also for n = 2^64 − 1 (whose successor no 64-bit word holds): the expected
/// length of an offsets array in messages.
std::string successor_text(std::uint64_t n);

// ---- Ordering names -----------------------------------------------------------------------------

/// "amd", "amf", "metis"/"metis_nd", "scotch"/"scotch_nd", "kahip"/"kahip_nd", "auto",
/// "auto_race", matched exactly; anything else raises ValueError naming the valid options.
OrderingMethod parse_ordering(std::string_view name);
/// The name reports show for a method ("metis" for MetisND, "external" for External).
const char* ordering_name(const OrderingMethod& method) noexcept;

// ---- Borrow guards ------------------------------------------------------------------------------

/// Holds an object shared for its lifetime; refused with RuntimeError "Already mutably borrowed".
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowState& state);
  ~SharedBorrow() { state_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowState& state_;
};

/// Holds an object exclusively for its lifetime; refused with RuntimeError "Already borrowed".
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowState& state);
  ~ExclusiveBorrow() { state_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowState& state_;
};

// ---- Thread binding -----------------------------------------------------------------------------

/// Binds an object to the thread that created it (Solver, LuFactor). Every method calls `check`
/// first; the destructor calls `report_foreign_drop` when `on_owner_thread` is false and then frees
/// the object as usual (keeping its memory would only leak it).
class ThreadBinding {
 public:
  ThreadBinding() : owner_(std::this_thread::get_id()) {}
  bool on_owner_thread() const noexcept { return std::this_thread::get_id() == owner_; }
  /// Raises the internal failure "<class_name> is unsendable, but sent to another thread" when
  /// called from another thread.
  void check(const char* class_name) const;

 private:
  std::thread::id owner_;
};

/// Reports RuntimeError "<class_name> is unsendable, but is being dropped on another thread" as an
/// unraisable exception (sys.unraisablehook); raises nothing.
void report_foreign_drop(const char* class_name) noexcept;

}  // namespace kelvo::py
