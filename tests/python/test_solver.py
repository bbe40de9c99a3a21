"""The Python Solver: options, factorization outcomes against dense oracles, solves against
numpy.linalg, exact error texts, the pattern rules of refactor, invalidations, the quality ladder
and the context manager."""

import os

import numpy as np
import pytest
import scipy.sparse

from kelvo._kelvo import (CscMatrix, Inertia, NumericFailure, PatternMismatch, SolveError, Solver,
                          SqdContractViolated, _QUALITY_CODES, _STATUS_CODES)
from solver_cases import grid, indefinite, inertia_oracle, kkt, to_kelvo

SMALL = np.array([[4.0, 1.0, 0.0], [1.0, -3.0, 2.0], [0.0, 2.0, 5.0]])


def small():
    return CscMatrix.from_dense(SMALL)


def default_parallel():
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return bool(cpus and cpus > 1)


# ---- Construction -------------------------------------------------------------------------------

def test_defaults_and_repr():
    s = Solver()
    assert (s.parallel, s.scaling, s.pivot_threshold, s.sqd_mode) == (True, "Auto", 1e-8, False)
    assert repr(s) == "Solver(parallel=true, scaling=Auto, pivot_threshold=0.000, sqd_mode=false)"
    assert s.quality_level == _QUALITY_CODES["BASELINE"] and s.provides_inertia is True


NEW_SOLVER_NONE = ["inertia", "num_negative_eigenvalues", "factor_nnz", "scaling_info", "ordering",
                   "min_diagonal", "min_pivot_magnitude", "max_pivot_magnitude"]
COUNTERS = ["symbolic_call_count", "mc64_fallback_count", "mc64_scaling_fallback_count",
            "mc64_retry_attempt_count", "mc64_cache_hit_count"]


def test_new_solver_has_nothing_stored():
    s = Solver()
    for name in NEW_SOLVER_NONE:
        assert getattr(s, name) is None, name
    for name in COUNTERS:
        assert getattr(s, name) == 0, name
    assert s.needs_refinement is False
    for method in ("factors", "symbolic", "last_factor_stats", "profile_report",
                   "symbolic_profile_report"):
        assert getattr(s, method)() is None, method


@pytest.mark.parametrize("names,shown", [
    (["auto", "default"], "Auto"),
    (["none", "identity"], "Identity"),
    (["mc64", "mc64_symmetric"], "Mc64Symmetric"),
    (["infnorm", "inf_norm", "equilibration"], "InfNorm"),
])
def test_scaling_names(names, shown):
    for name in names:
        s = Solver(scaling=name)
        assert s.scaling == shown
        assert f"scaling={shown}," in repr(s)


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"scaling": "MC64"}, ValueError,
     "unknown scaling 'MC64'; valid options: auto, none, infnorm, mc64"),
    ({"scaling": "bogus", "ordering": "bogus"}, ValueError,
     "unknown scaling 'bogus'; valid options: auto, none, infnorm, mc64"),
    ({"ordering": "AMD"}, ValueError,
     "unknown ordering 'AMD'; valid options: amd, amf, metis, scotch, kahip, auto, auto_race"),
    ({"ordering": "amd ", "pivot_threshold": float("nan")}, ValueError,
     "unknown ordering 'amd '; valid options: amd, amf, metis, scotch, kahip, auto, auto_race"),
    ({"pivot_threshold": float("nan")}, ValueError, "pivot_threshold must not be NaN"),
    ({"scaling": None}, TypeError, "argument 'scaling'"),
    ({"sqd_mode": None}, TypeError, "argument 'sqd_mode'"),
    ({"parallel": 1}, TypeError, "argument 'parallel'"),
    ({"pivot_threshold": "0.1"}, TypeError, "argument 'pivot_threshold'"),
    ({"ordering": b"amd"}, TypeError, "argument 'ordering'"),
    ({"fma": 0, "scaling": "bogus"}, TypeError, "argument 'fma'"),
    ({"unknown": True}, TypeError, ""),
])
def test_construction_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Solver(**kwargs)
    if exc is ValueError:
        assert str(info.value) == message
    else:
        assert message in str(info.value)


def test_options_are_keyword_only_and_none_means_not_given():
    with pytest.raises(TypeError):
        Solver(True)
    s = Solver(parallel=False, profiling=None, mc64_cache=None, ordering=None,
               partial_singular_warning=None, auto_cascade_break=None, cascade_break_ratio=None,
               pivot_threshold=None, sqd_mode=True, fma=True, static_pivoting=True)
    assert (s.parallel, s.sqd_mode, s.pivot_threshold) == (False, True, 1e-8)
    assert repr(s) == "Solver(parallel=false, scaling=Auto, pivot_threshold=0.000, sqd_mode=true)"
    # Negative thresholds are kept as given (they never reject a pivot).
    assert Solver(pivot_threshold=-0.25, scaling=np.str_("none")).pivot_threshold == -0.25
    assert Solver(pivot_threshold=np.float32(0.5)).pivot_threshold == 0.5


@pytest.mark.parametrize("threshold", [1e-8, 0.0125, 0.0005, 0.00049999999999999999, 2.5e-3,
                                       0.1235, 123.4565, -0.5])
def test_repr_threshold_matches_python_rounding(threshold):
    s = Solver(pivot_threshold=threshold, parallel=False)
    assert repr(s) == (f"Solver(parallel=false, scaling=Auto, pivot_threshold={threshold:.3f}, "
                       "sqd_mode=false)")


# ---- Factorization outcomes ---------------------------------------------------------------------

# Orders stay below 90: multi-threaded dense LAPACK on a busy host can take seconds per call above
# that. Sparse patterns of these orders take the supernodal drivers; SMALL takes the dense path.
@pytest.mark.parametrize("make", [
    lambda: grid(8),
    lambda: indefinite(40, 1),
    lambda: indefinite(80, 2, density=0.03),
    lambda: kkt(56, 24, 3),
    lambda: scipy.sparse.csc_matrix(SMALL),
], ids=["grid", "indefinite-40", "indefinite-80", "kkt", "small"])
@pytest.mark.parametrize("parallel", [False, True])
def test_inertia_and_solutions_against_dense_oracles(make, parallel):
    a = make()
    dense = a.toarray()
    m = to_kelvo(a)
    s = Solver(parallel=parallel)
    status, inertia = s.factor(m)
    assert status == _STATUS_CODES["SUCCESS"]
    assert inertia.as_tuple() == inertia_oracle(dense)
    assert s.inertia == inertia and s.num_negative_eigenvalues == inertia.n_neg
    rng = np.random.default_rng(7)
    n = a.shape[0]
    b = rng.standard_normal(n)
    expected = np.linalg.solve(dense, b)
    scale = np.abs(expected).max()
    assert np.allclose(s.solve(b), expected, rtol=0, atol=1e-8 * scale)
    assert np.allclose(s.solve_refined(m, b), expected, rtol=0, atol=1e-10 * scale)
    bb = rng.standard_normal((n, 3))
    expected2 = np.linalg.solve(dense, bb)
    for got in (s.solve(bb), s.solve_refined(m, bb), s.solve(np.asfortranarray(bb)),
                s.solve(bb[::-1][::-1])):
        assert got.shape == (n, 3)
        assert np.allclose(got, expected2, rtol=0, atol=1e-8 * np.abs(expected2).max())
    kappa = s.estimate_condition_1norm(m)
    exact = np.linalg.norm(dense, 1) * np.linalg.norm(np.linalg.inv(dense), 1)
    assert exact / 3 <= kappa <= exact * (1 + 1e-9)


def test_many_columns_and_empty_columns():
    a = indefinite(40, 4)
    m = to_kelvo(a)
    s = Solver(parallel=False)
    s.factor(m)
    b = np.random.default_rng(5).standard_normal((40, 17))
    assert np.allclose(s.solve_refined(m, b), np.linalg.solve(a.toarray(), b), atol=1e-10)
    for solve in (s.solve, lambda v: s.solve_refined(m, v)):
        out = solve(np.zeros((40, 0)))
        assert out.shape == (40, 0) and out.dtype == np.float64


def test_solutions_are_owned_and_inputs_untouched():
    s = Solver(parallel=False)
    s.factor(small())
    b = np.array([1.0, 2.0, 3.0])
    b.setflags(write=False)
    x1, x2 = s.solve(b), s.solve(b)
    assert x1 is not x2 and x1.flags.writeable and x1.flags.c_contiguous
    x1[:] = 0
    assert np.array_equal(s.solve(b), x2) and np.array_equal(b, [1.0, 2.0, 3.0])
    x = s.solve(np.ones((3, 2)))
    assert x.flags.writeable and x.flags.c_contiguous


def test_wrong_inertia_and_expected_inertia():
    s = Solver(parallel=False)
    assert s.factor(small(), expected_inertia=Inertia(2, 1)) == (0, Inertia(2, 1, 0))
    status, actual = s.factor(small(), expected_inertia=Inertia(2, 0, 1))
    assert (status, actual) == (_STATUS_CODES["WRONG_INERTIA"], Inertia(2, 1, 0))
    # The factor is kept: solves still work.
    assert np.allclose(s.solve(np.ones(3)), np.linalg.solve(SMALL, np.ones(3)))
    with pytest.raises(TypeError, match="argument 'expected_inertia'"):
        s.factor(small(), expected_inertia=(2, 1, 0))
    with pytest.raises(TypeError, match="argument 'a'"):
        s.factor(SMALL)


def test_singular_status_keeps_the_factor():
    dense = np.diag([1.0, 0.0, 2.0])
    dense[0, 2] = dense[2, 0] = 0.5
    s = Solver(scaling="mc64", parallel=False)
    assert s.factor(CscMatrix.from_dense(dense)) == (_STATUS_CODES["SINGULAR"], Inertia(2, 0, 1))
    assert s.scaling_info.kind == "partial_singular" and s.factor_nnz is not None


@pytest.mark.parametrize("value,shown", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_non_finite_value_then_refactor_of_another_pattern(value, shown):
    dense = SMALL.copy()
    dense[2, 1] = dense[1, 2] = value
    m = CscMatrix.from_dense(dense)
    k = list(m.values()).index(value) if not np.isnan(value) else int(np.isnan(m.values()).argmax())
    s = Solver(parallel=False)
    with pytest.raises(ValueError) as info:
        s.factor(m)
    assert str(info.value) == (f"matrix value at nnz index {k} is non-finite ({shown}); fix the "
                               "upstream computation before calling factor()")
    # The fingerprint of the failed matrix is kept: another pattern is refused.
    with pytest.raises(PatternMismatch) as info:
        s.refactor(CscMatrix.from_dense(np.eye(3)))
    assert str(info.value) == ("refactor called with a different sparsity pattern; use factor() "
                               "instead, or build a new CscMatrix with the same pattern")


def test_factorization_path_keeps_the_library_text():
    s = Solver(sqd_mode=True, parallel=False)
    with pytest.raises(SqdContractViolated) as info:
        s.factor(CscMatrix.from_dense(np.array([[0.0, 1.0], [1.0, 0.0]])))
    assert str(info.value).startswith("SQD contract violated at column 0: pivot = 0 ")
    assert not isinstance(info.value, NumericFailure)
    assert s.inertia is None and s.last_factor_stats() is None


# ---- Solve errors -------------------------------------------------------------------------------

def test_solve_errors():
    s = Solver(parallel=False)
    no_factor = "no factorization available; call Solver.factor() first"
    for call in (lambda: s.solve(np.ones(3)), lambda: s.solve(np.ones((3, 2))),
                 lambda: s.solve_refined(small(), np.ones(3)),
                 lambda: s.estimate_condition_1norm(small())):
        with pytest.raises(SolveError) as info:
            call()
        assert str(info.value) == no_factor
    s.factor(small())
    cases = [
        (lambda: s.solve(np.ones(2)), "dimension mismatch: expected 3, got 2"),
        (lambda: s.solve(np.ones((4, 2))), "dimension mismatch: expected 6, got 8"),
        (lambda: s.solve_refined(small(), np.ones(5)), "dimension mismatch: expected 3, got 5"),
        (lambda: s.estimate_condition_1norm(CscMatrix.from_dense(np.eye(2))),
         "dimension mismatch: expected 3, got 2"),
    ]
    for call, message in cases:
        with pytest.raises(SolveError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("b", [np.ones(3, dtype=np.int64), np.ones((3, 1, 1)), [1.0, 2.0, 3.0],
                               np.ones(3, dtype=np.float32), np.ones((3, 2), dtype=np.int64)])
def test_solve_refuses_other_arrays(b):
    s = Solver(parallel=False)
    s.factor(small())
    with pytest.raises(TypeError) as info:
        s.solve(b)
    assert "argument" not in str(info.value)
    assert "1-dimensional" in str(info.value)


# ---- Pattern re-use and refactor ----------------------------------------------------------------

def test_refactor_rules():
    a = grid(6)
    m = to_kelvo(a)
    s = Solver(parallel=False)
    # A new Solver's refactor behaves as factor.
    assert s.refactor(m)[0] == 0 and s.symbolic_call_count == 1
    m.set_values(m.values() * 2.0)
    assert s.refactor(m)[0] == 0 and s.symbolic_call_count == 1
    assert s.last_factor_stats().pattern_reused is True
    assert np.allclose(s.solve(np.ones(36)), np.linalg.solve(2.0 * a.toarray(), np.ones(36)))
    other = to_kelvo(grid(5))
    with pytest.raises(PatternMismatch):
        s.refactor(other)
    assert s.symbolic_call_count == 1 and s.inertia == Inertia(36, 0)
    # factor takes any pattern, and the fingerprint follows it.
    assert s.factor(other)[0] == 0 and s.symbolic_call_count == 2
    with pytest.raises(PatternMismatch):
        s.refactor(m)
    # Same pattern built anew: accepted.
    assert s.refactor(to_kelvo(grid(5)))[0] == 0 and s.symbolic_call_count == 2


def test_invalidations():
    m = to_kelvo(grid(5))
    s = Solver(parallel=False, ordering="amd")
    s.factor(m)
    s.invalidate_factors()
    assert s.inertia is None and s.num_negative_eigenvalues is None and s.factors() is None
    assert s.ordering == "amd" and s.last_factor_stats() is None
    with pytest.raises(SolveError):
        s.solve(np.ones(25))
    s.factor(m)
    assert s.symbolic_call_count == 1
    s.invalidate_symbolic_cache()
    assert s.symbolic() is None and s.ordering == "amd" and s.last_factor_stats() is None
    assert np.allclose(s.solve(np.ones(25)), np.linalg.solve(grid(5).toarray(), np.ones(25)))
    # The fingerprint went with the cache: another pattern is accepted by refactor.
    assert s.refactor(to_kelvo(grid(4)))[0] == 0 and s.symbolic_call_count == 2


THRESHOLDS = [1e-6, 3.16e-5, 4.22e-4, 2.94e-3, 0.0126, 0.0377, 0.0855, 0.158, 0.251, 0.354,
              0.459, 0.5]


def test_quality_ladder():
    s = Solver(scaling="none", parallel=False)
    assert s.increase_quality() is True
    assert (s.scaling, s.quality_level, s.pivot_threshold) == ("InfNorm", 1, 1e-8)
    seen = []
    while s.increase_quality():
        seen.append(s.pivot_threshold)
        assert s.quality_level == (3 if s.pivot_threshold == 0.5 else 2)
    assert seen == pytest.approx(THRESHOLDS, rel=5e-3)
    assert s.quality_level == _QUALITY_CODES["EXHAUSTED"] and s.increase_quality() is False
    auto = Solver(parallel=False)
    assert auto.increase_quality() and auto.scaling == "Auto" and auto.quality_level == 2
    zero = Solver(pivot_threshold=0.0)
    assert zero.increase_quality() and zero.pivot_threshold == 0.01
    negative = Solver(pivot_threshold=-1.0)
    assert negative.increase_quality() and negative.pivot_threshold == 0.5
    assert negative.quality_level == 3
    # The new threshold reaches the next factorization.
    m = small()
    assert s.factor(m)[1] == Inertia(2, 1)


# ---- Context manager ----------------------------------------------------------------------------

def test_context_manager_resets_to_defaults():
    m = to_kelvo(grid(5))
    with Solver(profiling=True, scaling="none", parallel=False, sqd_mode=True,
                ordering="amd", pivot_threshold=0.25) as s:
        assert s.factor(m)[0] == 0
        assert s.profile_report() is not None
    assert (s.scaling, s.sqd_mode, s.pivot_threshold, s.quality_level) == ("Auto", True, 1e-8, 0)
    assert s.parallel is default_parallel()
    assert s.inertia is None and s.ordering is None and s.symbolic_call_count == 0
    # Profiling is off again, and the fingerprint is gone: refactor takes any pattern.
    assert s.refactor(to_kelvo(grid(4)))[0] == 0
    assert s.profile_report() is None and s.symbolic_profile_report() is None


def test_context_manager_lets_exceptions_through():
    s = Solver(parallel=False)
    with pytest.raises(KeyError):
        with s as inner:
            assert inner is s
            raise KeyError("x")
    assert s.__exit__() is False and s.__exit__(None, None, None) is False
