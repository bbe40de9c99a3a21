// The Python Factors class: a read-only copy of L, D, the final pivot order and the scaling of a
// Solver's stored factor, for checking the factorization or handing L to SciPy.
//
// Every array attribute and method returns new arrays copied from the snapshot, so nothing a
// caller does to them reaches the snapshot. SciPy is imported only by `to_scipy_l`, on each call.
#include "factors.hpp"

#include <nanobind/nanobind.h>

#include "base/format.hpp"
#include "bindings.hpp"
#include "common.hpp"

namespace kelvo::py {

FactorsSnapshot factors_snapshot(const NumericFactor& factor) {
  FactorExport exported = factor.export_factors();
  FactorsSnapshot s;
  s.perm = std::move(exported.perm);
  s.perm_inv = std::move(exported.perm_inv);
  s.l_indptr = std::move(exported.l_indptr);
  s.l_indices = std::move(exported.l_indices);
  s.l_data = std::move(exported.l_data);
  s.d_diag = std::move(exported.d_diag);
  s.d_subdiag = std::move(exported.d_subdiag);
  s.n = factor.n;
  // A factor that applied no scaling carries a vector that means nothing; the identity it stands
  // for is what the reconstruction L·D·Lᵀ = P·(S·A·S)·Pᵀ needs.
  const bool scaled = factor.scaling_outcome.kind != ScalingOutcome::Kind::NotApplied &&
                      factor.scaling.size() == factor.n;
  s.scaling = scaled ? factor.scaling : std::vector<double>(factor.n, 1.0);
  s.ordering = ordering_name(factor.ordering);
  s.nnz = factor.nnz();
  s.needs_refinement = factor.needs_refinement;
  return s;
}

namespace {

constexpr const char* kFactorsDoc =
    "Read-only snapshot of a numeric LDLᵀ factorization.\n\n"
    "With `L` from `l_csc()`, `D` from `d_blocks()`, the permutation `perm`/`perm_inv` and the\n"
    "per-row scaling vector `s` (`scaling`), the factored matrix `A` (both triangles) satisfies\n"
    "`(L D Lᵀ)[i, j] = s[perm[i]] · A[perm[i], perm[j]] · s[perm[j]]` up to rounding.\n"
    "Equivalently `L D Lᵀ = P · (S A S) · Pᵀ`.";

constexpr const char* kScipyMissing =
    "scipy is required for to_scipy_l(); install it with `pip install scipy`";

nb::object l_csc(const FactorsSnapshot& s) {
  return nb::make_tuple(index_array(s.l_indptr), index_array(s.l_indices), f64_array(s.l_data));
}

nb::object to_scipy_l(const FactorsSnapshot& s) {
  nb::object sparse = nb::steal(PyImport_ImportModule("scipy.sparse"));
  if (!sparse.is_valid()) {
    // Any ordinary failure of the import means SciPy is not usable here; an interrupt or a
    // SystemExit raised meanwhile must go on as it is.
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0) throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_ImportError, kScipyMissing);
  }
  nb::object indptr = index_array(s.l_indptr);
  nb::object indices = index_array(s.l_indices);
  nb::object data = f64_array(s.l_data);
  nb::object csc_matrix = sparse.attr("csc_matrix");
  nb::dict kwargs;
  kwargs["shape"] = nb::make_tuple(s.n, s.n);
  return csc_matrix(nb::make_tuple(data, indices, indptr), **kwargs);
}

}  // namespace

nb::handle bind_factors(nb::handle scope) {
  nb::class_<FactorsSnapshot> cls(scope, "Factors", nb::is_final(), kFactorsDoc);
  cls.def_ro("n", &FactorsSnapshot::n, nb::sig("def n(self) -> int"), "Matrix dimension.")
      .def_ro("nnz", &FactorsSnapshot::nnz, nb::sig("def nnz(self) -> int"),
              "Total stored nonzeros in `L` + `D`.")
      .def_prop_ro(
          "perm", [](const FactorsSnapshot& s) { return index_array(s.perm); },
          nb::sig("def perm(self) -> numpy.ndarray"),
          "Fill-reducing permutation, factorization order → original index.")
      .def_prop_ro(
          "perm_inv", [](const FactorsSnapshot& s) { return index_array(s.perm_inv); },
          nb::sig("def perm_inv(self) -> numpy.ndarray"),
          "Inverse permutation, original index → factorization order.")
      .def_prop_ro(
          "scaling", [](const FactorsSnapshot& s) { return f64_array(s.scaling); },
          nb::sig("def scaling(self) -> numpy.ndarray"),
          "Per-row symmetric scaling vector `s` (length `n`).")
      .def_ro("needs_refinement", &FactorsSnapshot::needs_refinement,
              nb::sig("def needs_refinement(self) -> bool"),
              "Whether the factor flagged itself as benefiting from iterative\nrefinement.")
      .def_prop_ro(
          "ordering", [](const FactorsSnapshot& s) { return s.ordering; },
          nb::sig("def ordering(self) -> str"),
          "Resolved ordering method (\"amd\", \"metis\", ...).")
      .def("l_csc", &l_csc,
           nb::sig("def l_csc(self) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]"),
           "Assembled unit lower-triangular `L` as CSC arrays\n"
           "`(indptr, indices, data)` in **factorization order**. `indptr`\n"
           "has length `n + 1`; the unit diagonal is stored explicitly.")
      .def(
          "d_blocks",
          [](const FactorsSnapshot& s) {
            return nb::make_tuple(f64_array(s.d_diag), f64_array(s.d_subdiag));
          },
          nb::sig("def d_blocks(self) -> tuple[numpy.ndarray, numpy.ndarray]"),
          "Block-diagonal `D` as `(d_diag, d_subdiag)` in factorization\n"
          "order. `d_subdiag[e] != 0` marks the top-left of a 2×2 block\n"
          "coupling positions `e` and `e + 1`.")
      .def("to_scipy_l", &to_scipy_l, nb::sig("def to_scipy_l(self) -> typing.Any"),
           "Build a `scipy.sparse.csc_matrix` of `L` (factorization order).\n"
           "Requires SciPy; raises `ImportError` with an install hint if it\n"
           "is not available.")
      .def("__repr__", [](const FactorsSnapshot& s) {
        return base::cat("Factors(n=", s.n, ", nnz=", s.nnz, ", ordering=", s.ordering,
                         ", needs_refinement=", s.needs_refinement ? "true" : "false", ")");
      });
  return cls;
}

}  // namespace kelvo::py
