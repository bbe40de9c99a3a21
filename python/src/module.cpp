// The extension module kelvo._kelvo: registers the classes, functions, exceptions and constants of
// each class family. The families live in files of their own.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_kelvo, m) {
  m.doc() = "kelvo: sparse direct solvers for symmetric indefinite and unsymmetric basis matrices";
  m.attr("__version__") = KELVO_VERSION;
}
