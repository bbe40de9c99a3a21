// The extension module kelvo._kelvo: its entry point and the registration of its classes, the
// function `analyze`, the exceptions, the code tables and the version.
//
// The entry point is written by hand (single-phase initialisation) so that the module is built once
// per process and every later import returns that same object: the types, exceptions and cached
// NumPy references are process-wide, and a second module object would share them with nothing to
// show for it. The module serves only the first interpreter that imports it; any other
// (sub-)interpreter gets ImportError. The nanobind version is pinned because this entry calls its
// module bootstrap directly.
//
// Importing reads no environment variable, starts no thread and touches no NumPy state.
#include <nanobind/nanobind.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>

#include "bindings.hpp"
#include "errors.hpp"

#if defined(KELVO_PYTHON_TEST_HOOKS)
#include "test_hooks.hpp"
#endif

namespace nb = nanobind;

namespace kelvo::py {

namespace {

/// The fifteen classes in registration order. Slots whose family is not built yet hold no binder.
struct ClassSlot {
  const char* name;
  ClassBinder bind;
};
constexpr std::array<ClassSlot, 15> kClasses{{
    {"Inertia", bind_inertia},
    {"CscMatrix", bind_csc_matrix},
    {"Solver", bind_solver},
    {"LuMatrix", bind_lu_matrix},
    {"LuFactor", bind_lu_factor},
    {"Factors", bind_factors},
    {"SymbolicAnalysis", bind_symbolic_analysis},
    {"FactorStats", bind_factor_stats},
    {"ProfileReport", bind_profile_report},
    {"PrologueBreakdown", bind_prologue_breakdown},
    {"BucketStats", bind_bucket_stats},
    {"SymbolicProfileReport", bind_symbolic_profile_report},
    {"StagePct", bind_stage_pct},
    {"ScalingInfo", bind_scaling_info},
    {"OrderingInfo", bind_ordering_info},
}};

constexpr const char* kModulePath = "kelvo._kelvo";

/// Process-wide slots, each written once under the interpreter lock and kept until the process
/// ends (nothing is torn down at interpreter shutdown).
std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;
PyObject* g_scope = nullptr;
std::array<PyObject*, kClasses.size()> g_types{};
PyObject* g_analyze = nullptr;
bool g_translators_registered = false;

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_kelvo",  // m_name
    "",        // m_doc: the module's docstring is empty
    0,         // m_size: no per-module state
    nullptr,   // m_methods: `analyze` is added during registration
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/// The holder module the types are created in: it gives them the "kelvo._kelvo" prefix without
/// nanobind setting attributes on the module being registered.
nb::handle type_scope() {
  if (g_scope == nullptr) {
    PyObject* scope = PyModule_New(kModulePath);
    if (scope == nullptr) throw nb::python_error();
    g_scope = scope;
  }
  return g_scope;
}

/// Appends `name` to __all__ (created on the first addition), then sets the attribute.
void add_name(nb::handle module, const char* name, nb::handle value) {
  nb::object all = nb::steal(PyObject_GetAttrString(module.ptr(), "__all__"));
  if (!all.is_valid()) {
    PyErr_Clear();
    all = nb::list();
    if (PyObject_SetAttrString(module.ptr(), "__all__", all.ptr()) != 0) throw nb::python_error();
  }
  nb::object text = nb::str(name);
  if (PyList_Append(all.ptr(), text.ptr()) != 0) throw nb::python_error();
  if (PyObject_SetAttrString(module.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

nb::handle class_type(std::size_t slot) {
  if (g_types[slot] == nullptr) {
    nb::handle type = kClasses[slot].bind(type_scope());
    set_class_module(type);
    g_types[slot] = type.inc_ref().ptr();
  }
  return g_types[slot];
}

nb::dict code_table(std::initializer_list<const char*> keys) {
  nb::dict table;
  long code = 0;
  for (const char* key : keys) table[key] = code++;
  return table;
}

void register_all(nb::handle module) {
  if (!g_translators_registered) {
    register_translators();
    nb::set_leak_warnings(false);
    g_translators_registered = true;
  }
  for (std::size_t slot = 0; slot < kClasses.size(); ++slot) {
    if (kClasses[slot].bind == nullptr) continue;
    add_name(module, kClasses[slot].name, class_type(slot));
  }
  if (g_analyze == nullptr) g_analyze = make_analyze(type_scope()).release().ptr();
  add_name(module, "analyze", g_analyze);
  for (std::size_t e = 0; e < kExceptionCount; ++e) {
    const auto exc = static_cast<Exc>(e);
    add_name(module, exception_name(exc), exception_type(exc));
  }
  add_name(module, "_STATUS_CODES",
           code_table({"SUCCESS", "SINGULAR", "WRONG_INERTIA", "NUMERIC_FAILURE"}));
  add_name(module, "_QUALITY_CODES",
           code_table({"BASELINE", "SCALING_ENABLED", "PIVOT_RAISED", "EXHAUSTED"}));
  add_name(module, "__version__", nb::str(KELVO_VERSION));
#if defined(KELVO_PYTHON_TEST_HOOKS)
  add_test_hooks(module);
#endif
}

/// Claims the module for the current interpreter; false with ImportError set for any other.
bool claim_interpreter() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return false;
  std::int64_t expected = -1;
  if (g_interpreter.compare_exchange_strong(expected, current) || expected == current) return true;
  PyErr_SetString(PyExc_ImportError,
                  "kelvo._kelvo serves only the first interpreter that imported it; "
                  "sub-interpreters are not supported");
  return false;
}

PyObject* init_module() {
  if (!claim_interpreter()) return nullptr;
  if (g_module != nullptr) return Py_NewRef(g_module);
  nb::object module = nb::steal(PyModule_Create2(&g_definition, 3));
  if (!module.is_valid()) return nullptr;
  nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module.ptr());
  if (nb::detail::internals == nullptr) return nullptr;
  try {
    register_all(module);
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;  // the new module object is dropped; the next import starts again
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  g_module = module.release().ptr();
  return Py_NewRef(g_module);
}

}  // namespace

void set_class_module(nb::handle type) {
  if (PyObject_SetAttrString(type.ptr(), "__module__", nb::str(kModulePath).ptr()) != 0) {
    throw nb::python_error();
  }
}

}  // namespace kelvo::py

extern "C" NB_EXPORT PyObject* PyInit__kelvo();

extern "C" NB_EXPORT PyObject* PyInit__kelvo() {
  nb::detail::init_singletons();
  if (!nb::detail::nb_backend_init("_kelvo")) return nullptr;
  return kelvo::py::init_module();
}
