// Test-only entries: raise any library error through either translation, throw the C++ exceptions
// the module maps, run one scalar converter, and report a foreign-thread drop.
#if defined(KELVO_PYTHON_TEST_HOOKS)

#include "test_hooks.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include "common.hpp"

namespace kelvo::py {

namespace {

// Lets Python tests pick a failure by number or name and see how it surfaces. raise_error builds a
// library error with make_error and sends it through one of two translations, throw_cpp throws a
// C++ exception for the binding layer to map, and convert runs a single argument converter. An
// unknown selector ends in a ValueError, except for the translation path, which falls back to the
// core one.
CoreError make_error(std::uint64_t kind, const std::string& text, std::uint64_t a, std::uint64_t b,
                     std::uint64_t c, double pivot) {
  // Each kind reads just the arguments it needs: 6 takes a, b and c, 5 takes a and the pivot, 0
  // takes none.
  switch (kind) {
    case 0: return CoreError::numerically_rank_deficient();
    case 1: return CoreError::invalid_input(text);
    case 2: return CoreError::dimension_mismatch(a, b);
    case 3: return CoreError::io_error(text);
    case 4: return CoreError::no_factor();
    case 5: return CoreError::sqd_contract_violated(a, pivot);
    case 6: return CoreError::delay_budget_exceeded(a, b, c);
    case 7: return CoreError::singular_basis(a);
    case 8: return CoreError::needs_refactor();
    default: raise(PyExc_ValueError, "no such error kind");
  }
}

void raise_error(const std::string& path, std::uint64_t kind, const std::string& text,
                 std::uint64_t a, std::uint64_t b, std::uint64_t c, double pivot) {
  // Built before the path is looked at, so a bad kind gives the same ValueError on either path.
  const CoreError error = make_error(kind, text, a, b, c, pivot);
  if (path == "factor") raise_factor_error(error);
  raise_core_error(error);
}

void throw_cpp(const std::string& what) {
  if (what == "stop") throw Stop("test_hook: broken precondition");
  // Thrown directly, so the mapping can be tested without exhausting memory.
  if (what == "bad_alloc") throw std::bad_alloc();
  if (what == "length_error") throw std::length_error("vector::reserve");
  raise(PyExc_ValueError, "unknown exception name");
}

/// One argument converted by the named converter and handed back as a Python value.
nanobind::object convert(const std::string& kind, nanobind::handle value) {
  namespace nb = nanobind;
  if (kind == "count") return nb::cast(to_count(value, "value"));
  if (kind == "real") return nb::cast(to_real(value, "value"));
  if (kind == "flag") return nb::cast(to_flag(value, "value"));
  if (kind == "text") return nb::cast(to_text(value, "value"));
  raise(PyExc_ValueError, "unknown converter");
}

}  // namespace

void add_test_hooks(nanobind::handle module) {
  namespace nb = nanobind;
  nb::setattr(module, "_raise_core_error", nb::cpp_function(&raise_error));
  nb::setattr(module, "_throw_cpp", nb::cpp_function(&throw_cpp));
  // `.none()` is needed for None to reach the chosen converter instead of being refused by
  // nanobind.
  nb::setattr(module, "_convert",
              nb::cpp_function(&convert, nb::arg("kind"), nb::arg("value").none()));
  nb::setattr(module, "_report_foreign_drop",
              nb::cpp_function([](const std::string& name) { report_foreign_drop(name.c_str()); }));
}

}  // namespace kelvo::py

#endif
