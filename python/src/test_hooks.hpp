// Entry points for the module's own tests, built only with KELVO_PYTHON_TEST_HOOKS: they reach
// error paths that no valid call of the module reaches on demand. They are set as private module
// attributes, outside __all__.
#pragma once

#include <nanobind/nanobind.h>

namespace kelvo::py {

void add_test_hooks(nanobind::handle module);

}  // namespace kelvo::py
