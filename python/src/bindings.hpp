// What each class family gives the module's registration (module.cpp).
//
// A binder creates its class's type object with nb::class_ in `scope` (a holder module named
// "kelvo._kelvo", so the type is named "kelvo._kelvo.<Class>") and returns it. The registration
// calls each binder at most once per process and keeps the type: an import that is retried after a
// failed registration reuses the types already bound instead of binding them twice. A binder must
// not add anything to the real module; registration adds the type under its name.
//
// To add a class: define its binder in the family's file, declare it here and put it into its slot
// of the class table in module.cpp (the slots are in the fixed registration order; a slot whose
// binder is null is skipped, and the name is then missing from the module and from __all__).
#pragma once

#include <nanobind/nanobind.h>

namespace kelvo::py {

namespace nb = nanobind;

using ClassBinder = nb::handle (*)(nb::handle scope);

nb::handle bind_inertia(nb::handle scope);            // inertia.cpp
nb::handle bind_csc_matrix(nb::handle scope);         // matrix.cpp
nb::handle bind_symbolic_analysis(nb::handle scope);  // symbolic.cpp
nb::handle bind_solver(nb::handle scope);             // solver.cpp
nb::handle bind_lu_matrix(nb::handle scope);          // lu.cpp
nb::handle bind_lu_factor(nb::handle scope);          // lu.cpp
nb::handle bind_factors(nb::handle scope);            // factors.cpp
// The report classes (introspect.cpp).
nb::handle bind_factor_stats(nb::handle scope);
nb::handle bind_profile_report(nb::handle scope);
nb::handle bind_prologue_breakdown(nb::handle scope);
nb::handle bind_bucket_stats(nb::handle scope);
nb::handle bind_symbolic_profile_report(nb::handle scope);
nb::handle bind_stage_pct(nb::handle scope);
nb::handle bind_scaling_info(nb::handle scope);
nb::handle bind_ordering_info(nb::handle scope);

/// The module function `analyze` (symbolic.cpp), created in `scope`.
nb::object make_analyze(nb::handle scope);

/// Sets the type's __module__ to "kelvo._kelvo", whatever its scope said.
void set_class_module(nb::handle type);

}  // namespace kelvo::py
