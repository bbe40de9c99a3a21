// The module's exceptions and the one place where library errors become Python exceptions.
//
// Every class family raises through these helpers, so the twelve exception types are created once
// per process (the first time one is needed) and every CoreError reaches Python by the same table:
// - `raise_core_error` is the general translation, with the module's own message texts; every
//   operation except a Solver's factorization uses it;
// - `raise_factor_error` is the translation of the factorization path (Solver.factor and
//   Solver.refactor): it keeps the library's display text and reports the kinds that a
//   factorization cannot mean as NumericFailure.
// A broken internal precondition (kelvo::Stop) is not an error of the caller's data: it surfaces as
// the internal-failure type, which derives from BaseException so that `except Exception` does not
// swallow it. `register_translators` installs that mapping for C++ exceptions thrown out of any
// bound function.
//
// All functions here need the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "error.hpp"

namespace kelvo::py {

/// The twelve exception types, in registration order.
enum class Exc : std::uint8_t {
  KelvoError,
  FactorError,
  SingularError,
  WrongInertiaError,
  NumericFailure,
  SqdContractViolated,
  DelayBudgetExceeded,
  SolveError,
  PatternMismatch,
  KelvoIOError,
  SingularBasisError,
  NeedsRefactorError,
};
inline constexpr std::size_t kExceptionCount = 12;

/// The name of an exception type ("KelvoError").
const char* exception_name(Exc exc) noexcept;

/// The type object of an exception (a borrowed reference kept for the life of the process), created
/// with its bases on first use. Throws nb::python_error when the interpreter cannot create it.
PyObject* exception_type(Exc exc);

/// The internal-failure type "_kelvo.InternalFailure", derived from BaseException and not added to
/// the module: broken preconditions, use of a thread-bound object from another thread and a NumPy
/// that cannot be reached raise it.
PyObject* internal_failure_type();

/// An exception to raise: its type (borrowed, lives for the process) and its message.
struct PyErrSpec {
  PyObject* type;
  std::string message;
};

/// The general translation of a library error (exception type and message).
PyErrSpec core_error_to_pyerr(const CoreError& error);
/// The translation of the factorization path.
PyErrSpec factor_error_to_pyerr(const CoreError& error);

/// Sets the given exception and throws nb::python_error, which the binding layer passes on.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise(const PyErrSpec& spec) { raise(spec.type, spec.message); }
[[noreturn]] inline void raise(Exc exc, const std::string& message) {
  raise(exception_type(exc), message);
}
/// Raises the general translation of `error`.
[[noreturn]] void raise_core_error(const CoreError& error);
/// Raises the factorization path's translation of `error`.
[[noreturn]] void raise_factor_error(const CoreError& error);
/// Raises the internal failure with `message`.
[[noreturn]] void raise_internal(const std::string& message);

/// Installs the C++ exception mapping: kelvo::Stop (and any other std::logic_error) becomes the
/// internal failure, std::bad_alloc and std::length_error become MemoryError. Called once, at the
/// first registration.
void register_translators();

}  // namespace kelvo::py
