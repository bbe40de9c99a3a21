// The exception types and the two translations of library errors.
#include "errors.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "base/format.hpp"

namespace nb = nanobind;

namespace kelvo::py {

namespace {

struct ExceptionSpec {
  const char* qualified_name;  ///< "_kelvo.Name": the interpreter takes the module from the prefix
  int base;                    ///< index of the base in this table, or -1 for Exception
};

constexpr std::array<ExceptionSpec, kExceptionCount> kExceptions{{
    {"_kelvo.KelvoError", -1},
    {"_kelvo.FactorError", 0},
    {"_kelvo.SingularError", 1},
    {"_kelvo.WrongInertiaError", 1},
    {"_kelvo.NumericFailure", 1},
    {"_kelvo.SqdContractViolated", 1},
    {"_kelvo.DelayBudgetExceeded", 1},
    {"_kelvo.SolveError", 0},
    {"_kelvo.PatternMismatch", 0},
    {"_kelvo.KelvoIOError", 0},
    {"_kelvo.SingularBasisError", 1},
    {"_kelvo.NeedsRefactorError", 0},
}};

constexpr std::size_t kModulePrefix = sizeof("_kelvo.") - 1;

/// Created once and kept until the process ends (never decremented: the interpreter may tear down
/// modules in any order, and a type must outlive every exception object of it).
std::array<PyObject*, kExceptionCount> g_exceptions{};
PyObject* g_internal_failure = nullptr;

/// Creates one exception type. A failure to create one of the twelve is an internal failure (the
/// module cannot report errors as it promised); a failure to create the internal-failure type
/// itself leaves the interpreter's error as it is.
PyObject* new_exception(PyObject*& slot, const char* qualified_name, PyObject* base) {
  PyObject* created = PyErr_NewException(qualified_name, base, nullptr);
  if (created == nullptr) {
    nb::python_error cause;
    if (&slot == &g_internal_failure) throw cause;
    raise_internal(std::string("Failed to initialize new exception type.: ") +
                   nb::str(cause.value()).c_str());
  }
  // Creating a type can run Python code; if that code filled the slot meanwhile, keep the first.
  if (slot != nullptr) {
    Py_DECREF(created);
  } else {
    slot = created;
  }
  return slot;
}

}  // namespace

const char* exception_name(Exc exc) noexcept {
  return kExceptions[static_cast<std::size_t>(exc)].qualified_name + kModulePrefix;
}

PyObject* exception_type(Exc exc) {
  const auto i = static_cast<std::size_t>(exc);
  if (g_exceptions[i] != nullptr) return g_exceptions[i];
  const int base_index = kExceptions[i].base;
  PyObject* base = base_index < 0 ? PyExc_Exception : exception_type(static_cast<Exc>(base_index));
  return new_exception(g_exceptions[i], kExceptions[i].qualified_name, base);
}

PyObject* internal_failure_type() {
  if (g_internal_failure != nullptr) return g_internal_failure;
  return new_exception(g_internal_failure, "_kelvo.InternalFailure", PyExc_BaseException);
}

PyErrSpec core_error_to_pyerr(const CoreError& error) {
  using base::cat;
  switch (error.kind()) {
    case CoreErrorKind::NumericallyRankDeficient:
      return {exception_type(Exc::SingularError), "matrix is numerically rank-deficient"};
    case CoreErrorKind::InvalidInput: return {PyExc_ValueError, error.text()};
    case CoreErrorKind::DimensionMismatch:
      return {exception_type(Exc::SolveError),
              cat("dimension mismatch: expected ", error.expected(), ", got ", error.got())};
    case CoreErrorKind::IoError: return {exception_type(Exc::KelvoIOError), error.text()};
    case CoreErrorKind::NoFactor:
      return {exception_type(Exc::SolveError),
              "no factorization available; call Solver.factor() first"};
    case CoreErrorKind::SqdContractViolated:
      return {exception_type(Exc::SqdContractViolated),
              cat("SQD contract violated at column ", error.column(), ": pivot = ", error.pivot())};
    case CoreErrorKind::DelayBudgetExceeded:
      return {exception_type(Exc::DelayBudgetExceeded),
              cat("delayed-pivot budget exceeded at supernode ", error.supernode(), ": required ",
                  error.required(), " delayed columns, capacity ", error.capacity())};
    case CoreErrorKind::SingularBasis:
      return {exception_type(Exc::SingularBasisError),
              cat("LU basis is singular at column ", error.column())};
    case CoreErrorKind::NeedsRefactor:
      return {exception_type(Exc::NeedsRefactorError),
              "LU basis update requires a refactor (update or stability budget reached)"};
  }
  return {internal_failure_type(),
          cat("core_error_to_pyerr: unknown error kind ", static_cast<unsigned>(error.kind()))};
}

PyErrSpec factor_error_to_pyerr(const CoreError& error) {
  switch (error.kind()) {
    case CoreErrorKind::NumericallyRankDeficient:
      return {exception_type(Exc::SingularError), error.display()};
    case CoreErrorKind::InvalidInput: return {PyExc_ValueError, error.text()};
    case CoreErrorKind::SqdContractViolated:
      return {exception_type(Exc::SqdContractViolated), error.display()};
    case CoreErrorKind::DelayBudgetExceeded:
      return {exception_type(Exc::DelayBudgetExceeded), error.display()};
    default: return {exception_type(Exc::NumericFailure), error.display()};
  }
}

void raise(PyObject* type, const std::string& message) {
  PyObject* text =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw nb::python_error();
}

void raise_core_error(const CoreError& error) { raise(core_error_to_pyerr(error)); }
void raise_factor_error(const CoreError& error) { raise(factor_error_to_pyerr(error)); }
void raise_internal(const std::string& message) { raise(internal_failure_type(), message); }

namespace {

void set_error(PyObject* type, const char* message) { PyErr_SetString(type, message); }

/// Passes on (by rethrowing) every exception it does not map, so nanobind's own translators see it.
void translate(const std::exception_ptr& thrown, void*) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    // A size beyond what a container can hold is an allocation that cannot succeed.
    set_error(PyExc_MemoryError, e.what());
  } catch (const std::logic_error& e) {
    // kelvo::Stop and any other broken precondition: a fault of the library, never of the caller's
    // data, so it must not be caught by handlers for ordinary exceptions.
    try {
      set_error(internal_failure_type(), e.what());
    } catch (nb::python_error& creation) {
      creation.restore();
    }
  }
}

}  // namespace

void register_translators() { nb::register_exception_translator(translate); }

}  // namespace kelvo::py
