// The Python Solver: construction from keyword options, factorization with its outcomes, solves,
// the condition estimate, queries, snapshots, reports, invalidations, the quality ladder and the
// context manager.
//
// The object wraps one library Solver and the fingerprint of the matrix last passed to `factor` or
// `refactor`, which `refactor` compares against so that a changed pattern is refused before any
// work. The fingerprint is stored whatever the outcome of the factorization (a `refactor` after a
// failed `factor` compares against the matrix last tried) and is cleared only by
// `invalidate_symbolic_cache` and by the context-manager exit.
//
// A Solver belongs to the thread that created it: every member checks the thread first. Members
// that change the Solver hold it exclusively, the others shared; the hold lasts the whole call,
// also while the interpreter lock is released, so a second call on the same object meanwhile gets
// the borrow error instead of a Solver in mid-change. A matrix argument is held shared for the
// call, so `set_values` on it from another thread during a factorization is refused.
//
// The lock is released around every factorization, solve, refined solve and condition estimate,
// after every argument has been converted and copied; nothing Python is touched until it is taken
// back.
#include "numeric/solver.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "bindings.hpp"
#include "common.hpp"
#include "factors.hpp"
#include "matrix.hpp"
#include "numeric/pattern_fingerprint.hpp"
#include "symbolic.hpp"

namespace kelvo::py {

namespace {

using base::cat;

constexpr const char* kClassName = "Solver";

struct SolverObject {
  SolverObject(Solver solver) : core(std::move(solver)) {}  // NOLINT: built in place only
  SolverObject(const SolverObject&) = delete;
  SolverObject& operator=(const SolverObject&) = delete;
  ~SolverObject() {
    // Dropped on another thread: say so, then free it all the same (keeping the memory would
    // only leak it; nothing else refers to it any more).
    if (!thread.on_owner_thread()) report_foreign_drop(kClassName);
  }

  Solver core;
  /// The pattern of the matrix last passed to factor or refactor.
  std::optional<PatternKey> fingerprint;
  BorrowState borrow;
  ThreadBinding thread;
};

/// The object behind `self`, after the thread check.
SolverObject& owned(nb::handle self) {
  SolverObject& s = nb::cast<SolverObject&>(self);
  s.thread.check(kClassName);
  return s;
}

constexpr const char* kClassDoc =
    "Sparse symmetric indefinite solver: P·S·A·S·Pᵀ = L·D·Lᵀ with inertia.\n\n"
    "Factor a `CscMatrix` with `factor` (again with new values of the same pattern with\n"
    "`refactor`, which re-uses the symbolic analysis), then `solve` or `solve_refined`. All\n"
    "options are keyword-only. A Solver belongs to the thread that created it. Used as a context\n"
    "manager, it is reset to the default settings on exit (keeping only `sqd_mode`).";

// ---- Construction -------------------------------------------------------------------------------

ScalingStrategy parse_scaling(std::string_view name) {
  using K = ScalingStrategy::Kind;
  struct Entry {
    std::string_view name;
    K kind;
  };
  static constexpr Entry kNames[] = {
      {"auto", K::Auto},         {"default", K::Auto},       {"none", K::Identity},
      {"identity", K::Identity}, {"mc64", K::Mc64Symmetric}, {"mc64_symmetric", K::Mc64Symmetric},
      {"infnorm", K::InfNorm},   {"inf_norm", K::InfNorm},   {"equilibration", K::InfNorm},
  };
  for (const Entry& e : kNames) {
    if (e.name == name) return ScalingStrategy::of(e.kind);
  }
  raise(PyExc_ValueError,
        cat("unknown scaling '", name, "'; valid options: auto, none, infnorm, mc64"));
}

template <typename T, typename Convert>
std::optional<T> optional_of(nb::handle obj, const char* arg, Convert convert) {
  if (obj.is_none()) return std::nullopt;
  return convert(obj, arg);
}

/// The keywords, converted in the order of the signature.
struct Keywords {
  bool parallel;
  bool fma;
  bool static_pivoting;
  std::optional<double> cascade_break_ratio;
  std::optional<double> cascade_break_eps;
  std::string scaling;
  std::optional<double> pivot_threshold;
  bool sqd_mode;
  std::optional<std::string> ordering;
  std::optional<bool> mc64_cache;
  std::optional<bool> profiling;
  std::optional<bool> partial_singular_warning;
  std::optional<double> auto_cascade_break;
};

void construct(SolverObject* self, nb::handle parallel, nb::handle fma, nb::handle static_pivoting,
               nb::handle cascade_break_ratio, nb::handle cascade_break_eps, nb::handle scaling,
               nb::handle pivot_threshold, nb::handle sqd_mode, nb::handle ordering,
               nb::handle mc64_cache, nb::handle profiling, nb::handle partial_singular_warning,
               nb::handle auto_cascade_break) {
  Keywords k{
      to_flag(parallel, "parallel"),
      to_flag(fma, "fma"),
      to_flag(static_pivoting, "static_pivoting"),
      optional_of<double>(cascade_break_ratio, "cascade_break_ratio", to_real),
      optional_of<double>(cascade_break_eps, "cascade_break_eps", to_real),
      to_text(scaling, "scaling"),
      optional_of<double>(pivot_threshold, "pivot_threshold", to_real),
      to_flag(sqd_mode, "sqd_mode"),
      optional_of<std::string>(ordering, "ordering", to_text),
      optional_of<bool>(mc64_cache, "mc64_cache", to_flag),
      optional_of<bool>(profiling, "profiling", to_flag),
      optional_of<bool>(partial_singular_warning, "partial_singular_warning", to_flag),
      optional_of<double>(auto_cascade_break, "auto_cascade_break", to_real),
  };
  SolverOptions options = SolverOptions::python_defaults();
  options.scaling = parse_scaling(k.scaling);
  options.fma = k.fma;
  options.delay_allowed = !k.static_pivoting;
  options.cascade_break_ratio = k.cascade_break_ratio;
  options.cascade_break_eps = k.cascade_break_eps;
  if (k.pivot_threshold) options.pivot_threshold = *k.pivot_threshold;
  options.sqd_mode = k.sqd_mode;
  std::optional<OrderingMethod> method;
  if (k.ordering) method = parse_ordering(*k.ordering);
  // Every pivot test compares against the threshold, and each comparison with NaN is false: the
  // factorization would take any pivot at all without saying so. Negative values stay accepted
  // (they never reject a pivot, and the quality ladder knows what to do with them).
  if (k.pivot_threshold && std::isnan(*k.pivot_threshold)) {
    raise(PyExc_ValueError, "pivot_threshold must not be NaN");
  }
  Solver solver(std::move(options), SymbolicOptions{});
  solver.set_parallel(k.parallel);
  if (method) solver = std::move(solver).with_ordering(std::move(*method));
  if (k.mc64_cache) solver = std::move(solver).with_mc64_cache(*k.mc64_cache);
  if (k.profiling) solver = std::move(solver).with_profiling(*k.profiling);
  if (k.partial_singular_warning) {
    solver.mutable_options().partial_singular_warning = *k.partial_singular_warning;
  }
  if (k.auto_cascade_break) solver.set_auto_cascade_break(*k.auto_cascade_break);
  new (self) SolverObject(std::move(solver));
}

// ---- Factorization ------------------------------------------------------------------------------

nb::object inertia_or_none(const std::optional<Inertia>& inertia) {
  return inertia ? nb::cast(*inertia) : nb::none();
}

/// Runs the factorization with the lock released and turns its outcome into (status, inertia).
nb::object run_factor(SolverObject& self, const CscMatrix& a, const PatternKey& key,
                      std::optional<Inertia> expected) {
  // Stored before the call, so that it holds whatever the outcome, an internal failure included.
  self.fingerprint = key;
  std::optional<FactorStatus> status;
  {
    nb::gil_scoped_release unlocked;
    status.emplace(self.core.factor(a, expected));
  }
  switch (status->kind()) {
    case FactorStatus::Kind::Success:
    case FactorStatus::Kind::Singular:
      return nb::make_tuple(status->code(), inertia_or_none(self.core.inertia()));
    case FactorStatus::Kind::WrongInertia:
      return nb::make_tuple(status->code(), nb::cast(status->actual()));
    case FactorStatus::Kind::FatalError: break;
  }
  raise_factor_error(status->error());
}

std::optional<Inertia> expected_of(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return to_object<Inertia>(obj, "expected_inertia", "Inertia");
}

nb::object factor(nb::handle self_obj, nb::handle a_obj, nb::handle expected_obj) {
  SolverObject& self = owned(self_obj);
  ExclusiveBorrow hold(self.borrow);
  CscMatrixObject& a = to_object<CscMatrixObject>(a_obj, "a", "CscMatrix");
  const std::optional<Inertia> expected = expected_of(expected_obj);
  SharedBorrow hold_a(a.borrow);
  return run_factor(self, a.matrix, pattern_fingerprint(a.matrix), expected);
}

nb::object refactor(nb::handle self_obj, nb::handle a_obj, nb::handle expected_obj) {
  SolverObject& self = owned(self_obj);
  ExclusiveBorrow hold(self.borrow);
  CscMatrixObject& a = to_object<CscMatrixObject>(a_obj, "a", "CscMatrix");
  const std::optional<Inertia> expected = expected_of(expected_obj);
  SharedBorrow hold_a(a.borrow);
  const PatternKey key = pattern_fingerprint(a.matrix);
  if (self.fingerprint && *self.fingerprint != key) {
    raise(Exc::PatternMismatch,
          "refactor called with a different sparsity pattern; use factor() instead, or build a "
          "new CscMatrix with the same pattern");
  }
  return run_factor(self, a.matrix, key, expected);
}

// ---- Solves -------------------------------------------------------------------------------------

/// A right-hand side: one vector, or k columns of m entries each stored one after the other.
struct Rhs {
  std::vector<double> data;
  std::uint64_t rows = 0;
  /// Set for a two-dimensional b.
  std::optional<std::uint64_t> cols;
};

/// b as a two-dimensional float64 array if it is one, else as a one-dimensional one; the error of
/// the one-dimensional attempt, which does not name the argument, when neither fits.
Rhs convert_rhs(nb::handle b) {
  try {
    DenseInput m = array_to_matrix_f64(b, "b");
    Rhs rhs;
    rhs.rows = m.rows;
    rhs.cols = m.cols;
    rhs.data.resize(m.data.size());
    for (std::uint64_t j = 0; j < m.cols; ++j) {
      for (std::uint64_t i = 0; i < m.rows; ++i) rhs.data[j * m.rows + i] = m.data[i * m.cols + j];
    }
    return rhs;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  try {
    Rhs rhs;
    rhs.data = array_to_vec_f64(b, "b");
    rhs.rows = rhs.data.size();
    return rhs;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    nb::object cause = nb::borrow(e.value()).attr("__cause__");
    raise(PyExc_TypeError, nb::str(cause).c_str());
  }
}

/// The solution in the shape of b: a vector, or an m × k array whose column j solves column j.
nb::object rhs_result(std::vector<double> x, const Rhs& b) {
  if (!b.cols) return f64_array(std::move(x));
  const std::uint64_t m = b.rows;
  const std::uint64_t k = *b.cols;
  std::vector<double> rows(x.size());
  for (std::uint64_t j = 0; j < k; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) rows[i * k + j] = x[j * m + i];
  }
  return f64_matrix(std::move(rows), m, k);
}

nb::object finish_solve(std::optional<Result<std::vector<double>>>& result, const Rhs& b) {
  if (!*result) raise_core_error(result->error());
  return rhs_result(std::move(**result), b);
}

nb::object solve(nb::handle self_obj, nb::handle b_obj) {
  SolverObject& self = owned(self_obj);
  SharedBorrow hold(self.borrow);
  const Rhs b = convert_rhs(b_obj);
  std::optional<Result<std::vector<double>>> x;
  {
    nb::gil_scoped_release unlocked;
    x.emplace(b.cols ? self.core.solve_multi(b.data, *b.cols) : self.core.solve(b.data));
  }
  return finish_solve(x, b);
}

nb::object solve_refined(nb::handle self_obj, nb::handle a_obj, nb::handle b_obj) {
  SolverObject& self = owned(self_obj);
  SharedBorrow hold(self.borrow);
  CscMatrixObject& a = to_object<CscMatrixObject>(a_obj, "a", "CscMatrix");
  const Rhs b = convert_rhs(b_obj);
  SharedBorrow hold_a(a.borrow);
  std::optional<Result<std::vector<double>>> x;
  {
    nb::gil_scoped_release unlocked;
    x.emplace(b.cols ? self.core.solve_refined_multi(a.matrix, b.data, *b.cols)
                     : self.core.solve_refined(a.matrix, b.data));
  }
  return finish_solve(x, b);
}

double estimate_condition(nb::handle self_obj, nb::handle a_obj) {
  SolverObject& self = owned(self_obj);
  SharedBorrow hold(self.borrow);
  CscMatrixObject& a = to_object<CscMatrixObject>(a_obj, "a", "CscMatrix");
  SharedBorrow hold_a(a.borrow);
  std::optional<Result<double>> kappa;
  {
    nb::gil_scoped_release unlocked;
    kappa.emplace(self.core.estimate_condition_1norm(a.matrix));
  }
  if (!*kappa) raise_core_error(kappa->error());
  return **kappa;
}

// ---- Queries ------------------------------------------------------------------------------------

/// A getter that reads the core Solver under a shared hold.
template <typename F>
auto reader(F read) {
  return [read](nb::handle self_obj) {
    SolverObject& self = owned(self_obj);
    SharedBorrow hold(self.borrow);
    return read(std::as_const(self.core));
  };
}

/// A method that changes the object under an exclusive hold.
template <typename F>
auto writer(F change) {
  return [change](nb::handle self_obj) {
    SolverObject& self = owned(self_obj);
    ExclusiveBorrow hold(self.borrow);
    return change(self);
  };
}

nb::object ordering_of(const Solver& s) {
  if (s.symbolic()) return nb::str(ordering_name(s.symbolic()->ordering));
  if (s.factor()) return nb::str(ordering_name(s.factor()->ordering));
  return nb::none();
}

template <typename T>
nb::object report_or_none(std::optional<T> report) {
  return report ? nb::cast(std::move(*report)) : nb::none();
}

std::string solver_repr(const Solver& s) {
  const SolverOptions& o = s.options();
  return cat("Solver(parallel=", s.parallel() ? "true" : "false",
             ", scaling=", debug_text(o.scaling),
             ", pivot_threshold=", base::fixed(o.pivot_threshold, 3),
             ", sqd_mode=", o.sqd_mode ? "true" : "false", ")");
}

/// The reset of the context-manager exit: a Solver of the default settings, keeping only
/// `sqd_mode`, in place of the current one (whose factor, caches, counters and pool go with it).
bool exit_reset(SolverObject& self) {
  SolverOptions options = SolverOptions::defaults();
  options.sqd_mode = self.core.options().sqd_mode;
  self.core = Solver(std::move(options), SymbolicOptions{});
  self.fingerprint.reset();
  return false;
}

void bind_properties(nb::class_<SolverObject>& cls) {
  cls.def_prop_ro("inertia", reader([](const Solver& s) { return inertia_or_none(s.inertia()); }),
                  nb::sig("def inertia(self) -> Inertia | None"))
      .def_prop_ro("num_negative_eigenvalues", reader([](const Solver& s) {
                     return s.inertia() ? std::optional(s.inertia()->negative) : std::nullopt;
                   }),
                   nb::sig("def num_negative_eigenvalues(self) -> int | None"))
      .def_prop_ro("min_diagonal", reader([](const Solver& s) { return s.min_diagonal(); }),
                   nb::sig("def min_diagonal(self) -> float | None"))
      .def_prop_ro("min_pivot_magnitude",
                   reader([](const Solver& s) { return s.min_pivot_magnitude(); }),
                   nb::sig("def min_pivot_magnitude(self) -> float | None"))
      .def_prop_ro("max_pivot_magnitude",
                   reader([](const Solver& s) { return s.max_pivot_magnitude(); }),
                   nb::sig("def max_pivot_magnitude(self) -> float | None"))
      .def_prop_ro("factor_nnz", reader([](const Solver& s) {
                     return s.factor() ? std::optional(s.factor()->nnz()) : std::nullopt;
                   }),
                   nb::sig("def factor_nnz(self) -> int | None"))
      .def_prop_ro("needs_refinement", reader([](const Solver& s) {
                     return s.factor() && s.factor()->needs_refinement;
                   }),
                   nb::sig("def needs_refinement(self) -> bool"))
      .def_prop_ro("scaling_info", reader([](const Solver& s) {
                     return s.factor() ? nb::cast(scaling_info_of(s.factor()->scaling_outcome))
                                       : nb::none();
                   }),
                   nb::sig("def scaling_info(self) -> ScalingInfo | None"))
      .def_prop_ro("scaling",
                   reader([](const Solver& s) { return debug_text(s.options().scaling); }),
                   nb::sig("def scaling(self) -> str"))
      .def_prop_ro("ordering", reader(&ordering_of), nb::sig("def ordering(self) -> str | None"))
      .def_prop_ro("parallel", reader([](const Solver& s) { return s.parallel(); }),
                   nb::sig("def parallel(self) -> bool"))
      .def_prop_ro("sqd_mode", reader([](const Solver& s) { return s.options().sqd_mode; }),
                   nb::sig("def sqd_mode(self) -> bool"))
      .def_prop_ro("pivot_threshold",
                   reader([](const Solver& s) { return s.options().pivot_threshold; }),
                   nb::sig("def pivot_threshold(self) -> float"))
      .def_prop_ro("quality_level",
                   reader([](const Solver& s) { return static_cast<int>(s.quality_level()); }),
                   nb::sig("def quality_level(self) -> int"))
      .def_prop_ro("provides_inertia", reader([](const Solver&) { return true; }),
                   nb::sig("def provides_inertia(self) -> bool"))
      .def_prop_ro("symbolic_call_count",
                   reader([](const Solver& s) { return s.symbolic_call_count(); }),
                   nb::sig("def symbolic_call_count(self) -> int"))
      .def_prop_ro("mc64_fallback_count",
                   reader([](const Solver& s) { return s.mc64_fallback_count(); }),
                   nb::sig("def mc64_fallback_count(self) -> int"))
      .def_prop_ro("mc64_scaling_fallback_count",
                   reader([](const Solver& s) { return s.mc64_scaling_fallback_count(); }),
                   nb::sig("def mc64_scaling_fallback_count(self) -> int"))
      .def_prop_ro("mc64_retry_attempt_count",
                   reader([](const Solver& s) { return s.mc64_retry_attempt_count(); }),
                   nb::sig("def mc64_retry_attempt_count(self) -> int"))
      .def_prop_ro("mc64_cache_hit_count",
                   reader([](const Solver& s) { return s.mc64_cache_hit_count(); }),
                   nb::sig("def mc64_cache_hit_count(self) -> int"));
}

void bind_methods(nb::class_<SolverObject>& cls) {
  cls.def("factor", &factor, nb::arg("a").none(), nb::kw_only(),
          nb::arg("expected_inertia").none() = nb::none(),
          nb::sig("def factor(self, a: CscMatrix, *, expected_inertia: Inertia | None = None) -> "
                  "tuple[int, Inertia | None]"),
          "Factor `a`; returns `(status, inertia)` with a status code of `_STATUS_CODES`.")
      .def("refactor", &refactor, nb::arg("a").none(), nb::kw_only(),
           nb::arg("expected_inertia").none() = nb::none(),
           nb::sig("def refactor(self, a: CscMatrix, *, expected_inertia: Inertia | None = None) "
                   "-> tuple[int, Inertia | None]"),
           "Factor new values of the pattern last factored, re-using its analysis.\n\n"
           "Raises `PatternMismatch` when the pattern differs from the last one passed to\n"
           "`factor` or `refactor`.")
      .def("solve", &solve, nb::arg("b").none(),
           nb::sig("def solve(self, b: numpy.ndarray) -> numpy.ndarray"),
           "Solve `A x = b` with the stored factor; `b` is 1-D or 2-D (one column per system).")
      .def("solve_refined", &solve_refined, nb::arg("a").none(), nb::arg("b").none(),
           nb::sig("def solve_refined(self, a: CscMatrix, b: numpy.ndarray) -> numpy.ndarray"),
           "Solve `A x = b` with iterative refinement against `a`, the matrix that was factored.")
      .def("estimate_condition_1norm", &estimate_condition, nb::arg("a").none(),
           nb::sig("def estimate_condition_1norm(self, a: CscMatrix) -> float"),
           "Estimate of the 1-norm condition number of `a`, the matrix that was factored.")
      .def("increase_quality", writer([](SolverObject& s) { return s.core.increase_quality(); }),
           nb::sig("def increase_quality(self) -> bool"),
           "Raise the quality settings one step for the next factorization; False once\n"
           "exhausted.")
      .def("factors", reader([](const Solver& s) -> nb::object {
             return s.factor() ? nb::cast(factors_snapshot(*s.factor())) : nb::none();
           }),
           nb::sig("def factors(self) -> Factors | None"),
           "A new snapshot of the stored factor, or None.")
      .def("symbolic", reader([](const Solver& s) -> nb::object {
             return s.symbolic() ? nb::cast(symbolic_snapshot(*s.symbolic())) : nb::none();
           }),
           nb::sig("def symbolic(self) -> SymbolicAnalysis | None"),
           "A new snapshot of the cached symbolic analysis, or None.")
      .def("last_factor_stats",
           reader([](const Solver& s) { return report_or_none(s.last_factor_stats()); }),
           nb::sig("def last_factor_stats(self) -> FactorStats | None"),
           "Statistics of the stored factor, or None.")
      .def("profile_report",
           reader([](const Solver& s) { return report_or_none(s.profile_report()); }),
           nb::sig("def profile_report(self) -> ProfileReport | None"),
           "Profile of the last numeric factorization (needs `profiling=True`), or None.")
      .def("symbolic_profile_report",
           reader([](const Solver& s) { return report_or_none(s.symbolic_profile_report()); }),
           nb::sig("def symbolic_profile_report(self) -> SymbolicProfileReport | None"),
           "Profile of the last symbolic analysis (needs `profiling=True`), or None.")
      .def("invalidate_factors", writer([](SolverObject& s) { s.core.invalidate_factors(); }),
           nb::sig("def invalidate_factors(self) -> None"),
           "Drop the stored factor; the symbolic analysis stays cached.")
      .def("invalidate_symbolic_cache", writer([](SolverObject& s) {
             s.core.invalidate_symbolic_cache();
             s.fingerprint.reset();
           }),
           nb::sig("def invalidate_symbolic_cache(self) -> None"),
           "Drop the cached symbolic analysis; the next `refactor` accepts any pattern.")
      .def(
          "__enter__",
          [](nb::handle self_obj) {
            SolverObject& self = owned(self_obj);
            ExclusiveBorrow hold(self.borrow);
            return nb::borrow(self_obj);
          },
          nb::sig("def __enter__(self) -> Solver"))
      .def(
          "__exit__",
          [](nb::handle self_obj, nb::handle, nb::handle, nb::handle) {
            SolverObject& self = owned(self_obj);
            ExclusiveBorrow hold(self.borrow);
            return exit_reset(self);
          },
          nb::arg("_exc_type").none() = nb::none(), nb::arg("_exc_val").none() = nb::none(),
          nb::arg("_exc_tb").none() = nb::none(),
          nb::sig("def __exit__(self, _exc_type: object = None, _exc_val: object = None, "
                  "_exc_tb: object = None) -> bool"))
      .def("__repr__", reader(&solver_repr));
}

}  // namespace

nb::handle bind_solver(nb::handle scope) {
  nb::class_<SolverObject> cls(scope, kClassName, nb::is_final(), kClassDoc);
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("parallel").none() = true,
          nb::arg("fma").none() = false, nb::arg("static_pivoting").none() = false,
          nb::arg("cascade_break_ratio").none() = nb::none(),
          nb::arg("cascade_break_eps").none() = nb::none(), nb::arg("scaling").none() = "auto",
          nb::arg("pivot_threshold").none() = nb::none(), nb::arg("sqd_mode").none() = false,
          nb::arg("ordering").none() = nb::none(), nb::arg("mc64_cache").none() = nb::none(),
          nb::arg("profiling").none() = nb::none(),
          nb::arg("partial_singular_warning").none() = nb::none(),
          nb::arg("auto_cascade_break").none() = nb::none(),
          nb::sig("def __init__(self, *, parallel: bool = True, fma: bool = False, "
                  "static_pivoting: bool = False, cascade_break_ratio: float | None = None, "
                  "cascade_break_eps: float | None = None, scaling: str = 'auto', "
                  "pivot_threshold: float | None = None, sqd_mode: bool = False, "
                  "ordering: str | None = None, mc64_cache: bool | None = None, "
                  "profiling: bool | None = None, partial_singular_warning: bool | None = None, "
                  "auto_cascade_break: float | None = None) -> None"));
  bind_methods(cls);
  bind_properties(cls);
  return cls;
}

}  // namespace kelvo::py
