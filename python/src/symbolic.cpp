// The module function `analyze` and the SymbolicAnalysis snapshot class.
//
// `analyze` runs the library's symbolic analysis (ordering, elimination tree, column counts,
// supernodes, predicted factor size) without any numeric factorization. The analysis runs with the
// interpreter lock released; the matrix stays borrowed shared meanwhile, so it cannot be changed
// under the analysis by another thread.
#include "symbolic.hpp"

#include <nanobind/nanobind.h>

#include "base/format.hpp"
#include "bindings.hpp"
#include "common.hpp"
#include "matrix.hpp"
#include "symbolic/pipeline.hpp"

namespace kelvo::py {

// Turns a matrix into a Python object that describes its symbolic analysis. `analyze` converts its
// arguments, runs the library with the interpreter lock released and copies the outcome into a
// SymbolicSnapshot, which nanobind then hands to Python. The properties bound further down read
// that copy, so they depend neither on the matrix nor on the library's own result. Permutations,
// counts and sizes are copied unchanged, while tree parents become signed. The class must be
// registered before a result is cast, or the cast fails.
SymbolicSnapshot symbolic_snapshot(const SymbolicAnalysis& analysis) {
  SymbolicSnapshot s;
  s.perm = analysis.perm;
  s.perm_inv = analysis.perm_inv;
  s.col_counts = analysis.col_counts;
  s.etree_parent.reserve(analysis.etree.parent.size());
  for (const std::uint64_t p : analysis.etree.parent) {
    // The unsigned root mark is tested before the cast, so a root reads as -1 whatever value
    // kNoParent has: parents {2, 2, kNoParent} become {2, 2, -1}.
    s.etree_parent.push_back(p == kNoParent ? -1 : static_cast<std::int64_t>(p));
  }
  // Only the pointer is kept, so the name's text must outlive the snapshot.
  s.ordering = ordering_name(analysis.ordering);
  s.n = analysis.n;
  s.num_supernodes = analysis.num_supernodes();
  s.factor_nnz_estimate = analysis.factor_nnz_estimate;
  s.factor_slack = analysis.factor_slack;
  s.peak_contrib_bytes = analysis.peak_contrib_bytes;
  return s;
}

namespace {

constexpr const char* kAnalyzeDoc =
    "Run the symbolic analysis of a symmetric matrix without numeric factorization.\n\n"
    "Computes the fill-reducing ordering, the elimination tree, the column counts of `L`, the\n"
    "supernodes and the predicted size of the factor, and returns them as a `SymbolicAnalysis`.\n\n"
    "`ordering` is one of \"auto\" (default), \"amd\", \"amf\", \"metis\", \"scotch\", \"kahip\",\n"
    "\"auto_race\".";

// Both arguments arrive as plain handles and are converted here, while the interpreter lock is
// still held and before the matrix is borrowed.
nb::object analyze(nb::handle a_obj, nb::handle ordering_obj) {
  CscMatrixObject& a = to_object<CscMatrixObject>(a_obj, "a", "CscMatrix");
  const std::string ordering = to_text(ordering_obj, "ordering");
  const OrderingMethod method = parse_ordering(ordering);
  const SymbolicOptions options;  // the library's defaults: sizes 16, 16, 8, 4096, no profile
  // Declared outside the unlocked block, so the borrow is both taken and given back with the
  // interpreter lock held, also when the analysis throws.
  SharedBorrow hold(a.borrow);
  // Starts empty because the result is built inside the unlocked block but read after it.
  std::optional<Result<SymbolicAnalysis>> result;
  {
    // Nothing in this block may touch a Python object. The closing brace takes the lock back,
    // which raising the error and casting the snapshot both need.
    nb::gil_scoped_release unlocked;
    result.emplace(symbolic_factorize_with_method(a.matrix, options, method));
  }
  // The first `*` opens the optional, the second the Result. raise_core_error has to leave by
  // exception, since the next line reads the value.
  if (!*result) raise_core_error(result->error());
  return nb::cast(symbolic_snapshot(**result));
}

// Builds a getter for one plain field. The lambda keeps the member pointer by value and returns a
// copy of the field; the vector fields use lambdas of their own that build arrays.
template <typename Field>
auto shown(Field SymbolicSnapshot::*field) {
  return [field](const SymbolicSnapshot& s) { return s.*field; };
}

}  // namespace

nb::object make_analyze(nb::handle scope) {
  // `.none()` lets None through nanobind's dispatch, so the converters in `analyze` get to judge
  // it. With `kw_only`, a call such as analyze(m, "amd") is refused; the ordering must be named.
  return nb::cpp_function(&analyze, nb::scope(scope), nb::name("analyze"), nb::arg("a").none(),
                          nb::kw_only(), nb::arg("ordering").none() = "auto",
                          nb::sig("def analyze(a: CscMatrix, *, ordering: str = 'auto') -> "
                                  "SymbolicAnalysis"),
                          kAnalyzeDoc);
}

nb::handle bind_symbolic_analysis(nb::handle scope) {
  // No constructor is bound, so Python code gets instances only from C++, and `is_final` forbids
  // subclassing.
  nb::class_<SymbolicSnapshot> cls(scope, "SymbolicAnalysis", nb::is_final(),
                                   "Read-only snapshot of a symbolic factorization.");
  cls.def_prop_ro("n", shown(&SymbolicSnapshot::n), nb::sig("def n(self) -> int"),
                  "Matrix dimension.")
      .def_prop_ro(
          "perm", [](const SymbolicSnapshot& s) { return index_array(s.perm); },
          nb::sig("def perm(self) -> numpy.ndarray"),
          "Fill-reducing permutation, new index → original index.")
      .def_prop_ro(
          "perm_inv", [](const SymbolicSnapshot& s) { return index_array(s.perm_inv); },
          nb::sig("def perm_inv(self) -> numpy.ndarray"),
          "Inverse permutation, original index → new index.")
      .def_prop_ro("num_supernodes", shown(&SymbolicSnapshot::num_supernodes),
                   nb::sig("def num_supernodes(self) -> int"), "Number of supernodes.")
      .def_prop_ro("factor_nnz_estimate", shown(&SymbolicSnapshot::factor_nnz_estimate),
                   nb::sig("def factor_nnz_estimate(self) -> int"),
                   "Predicted total nonzeros in `L` (upper bound used for\n"
                   "allocation; the actual `Factors.nnz` is `<=` this).")
      .def_prop_ro("factor_slack", shown(&SymbolicSnapshot::factor_slack),
                   nb::sig("def factor_slack(self) -> float"),
                   "Slack multiplier applied to `factor_nnz_estimate`.")
      .def_prop_ro("peak_contrib_bytes", shown(&SymbolicSnapshot::peak_contrib_bytes),
                   nb::sig("def peak_contrib_bytes(self) -> int"),
                   "Peak contribution-block pool depth in bytes.")
      .def_prop_ro(
          "col_counts", [](const SymbolicSnapshot& s) { return index_array(s.col_counts); },
          nb::sig("def col_counts(self) -> numpy.ndarray"),
          "Per-column nonzero counts of `L` (permuted order).")
      .def_prop_ro(
          "etree_parent", [](const SymbolicSnapshot& s) { return int64_array(s.etree_parent); },
          nb::sig("def etree_parent(self) -> numpy.ndarray"),
          "Elimination-tree parent array (permuted order). `parent[j]` is\n"
          "the parent node index, or `-1` if `j` is a root.")
      .def_prop_ro(
          "root_sentinel", [](const SymbolicSnapshot&) { return -1; },
          nb::sig("def root_sentinel(self) -> int"),
          "Sentinel value used in `etree_parent` to mark roots (`-1`).")
      .def_prop_ro(
          "ordering", [](const SymbolicSnapshot& s) { return s.ordering; },
          nb::sig("def ordering(self) -> str"),
          "Resolved ordering method (\"amd\", \"metis\", ...).")
      .def("__repr__", [](const SymbolicSnapshot& s) {
        // The name is joined without quotes and the arrays are left out, for example
        // SymbolicAnalysis(n=4, num_supernodes=2, factor_nnz_estimate=9, ordering=amd).
        return base::cat("SymbolicAnalysis(n=", s.n, ", num_supernodes=", s.num_supernodes,
                         ", factor_nnz_estimate=", s.factor_nnz_estimate, ", ordering=", s.ordering,
                         ")");
      });
  // The returned handle owns no reference; the type stays alive through the attribute set on
  // `scope`.
  return cls;
}

}  // namespace kelvo::py
