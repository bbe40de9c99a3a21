"""What a Solver reports: the Factors snapshot (checked by rebuilding the scaled, permuted matrix),
FactorStats with OrderingInfo and ScalingInfo, and the numeric and symbolic profiles."""

import builtins
import sys

import numpy as np
import pytest
import scipy.sparse

from kelvo._kelvo import (BucketStats, CscMatrix, Factors, FactorStats, Inertia, OrderingInfo,
                          ProfileReport, PrologueBreakdown, ScalingInfo, Solver, StagePct,
                          SymbolicProfileReport)
from solver_cases import grid, indefinite, kkt, to_kelvo

BUCKETS = ["<=8", "9-16", "17-32", "33-64", "65-128", ">128"]


def factored(a, **options):
    s = Solver(parallel=False, **options)
    status, _ = s.factor(to_kelvo(a))
    assert status == 0
    return s


# ---- Factors ------------------------------------------------------------------------------------

def rebuild(f):
    """L·D·Lᵀ from a snapshot, densely."""
    indptr, indices, data = f.l_csc()
    n = f.n
    l = scipy.sparse.csc_matrix((data, indices, indptr), shape=(n, n)).toarray()
    d_diag, d_sub = f.d_blocks()
    d = np.diag(d_diag) + np.diag(d_sub[:-1], -1) + np.diag(d_sub[:-1], 1) if n else np.zeros((0, 0))
    return l @ d @ l.T


@pytest.mark.parametrize("make,options", [
    (lambda: grid(7), {}),
    (lambda: indefinite(70, 8, density=0.04), {"ordering": "metis"}),
    (lambda: kkt(50, 20, 9), {}),
    (lambda: kkt(50, 20, 9), {"ordering": "amd", "scaling": "none"}),
    (lambda: scipy.sparse.csc_matrix(np.array([[0.0, 1.0], [1.0, 0.0]])), {}),
], ids=["grid", "indefinite-metis", "kkt", "kkt-amd-unscaled", "2x2"])
def test_reconstruction_identity(make, options):
    a = make()
    s = factored(a, **options)
    f = s.factors()
    n = a.shape[0]
    perm, perm_inv, scale = f.perm, f.perm_inv, f.scaling
    assert sorted(perm) == list(range(n)) and np.array_equal(perm[perm_inv], np.arange(n))
    dense = a.toarray()
    target = (scale[:, None] * dense * scale[None, :])[np.ix_(perm, perm)]
    assert np.allclose(rebuild(f), target, rtol=0, atol=1e-10 * np.abs(target).max())
    indptr, indices, data = f.l_csc()
    assert len(indptr) == n + 1 and indptr[0] == 0 and indptr[-1] == len(indices) == len(data)
    assert np.array_equal(indices[indptr[:-1]], np.arange(n)) and np.all(data[indptr[:-1]] == 1.0)
    for j in range(n):
        assert np.all(np.diff(indices[indptr[j]:indptr[j + 1]]) > 0)
    assert f.nnz == s.factor_nnz == s.last_factor_stats().nnz_l
    if options.get("scaling") == "none":
        assert np.array_equal(scale, np.ones(n))


def test_indefinite_snapshots_hold_2x2_blocks_or_delays():
    # The cases above are only meaningful if some of them interchange or delay pivots.
    s = factored(kkt(50, 20, 9))
    f = s.factors()
    assert np.count_nonzero(f.d_blocks()[1]) > 0 or not np.array_equal(f.perm, s.symbolic().perm)


def test_positive_definite_has_no_2x2_blocks():
    f = factored(grid(6)).factors()
    assert not np.any(f.d_blocks()[1])
    assert np.all(f.d_blocks()[0] > 0)


def test_snapshot_arrays_are_fresh_and_it_outlives_the_solver():
    s = factored(grid(5))
    f = s.factors()
    first, second = f.l_csc(), f.l_csc()
    for x, y in zip(first, second):
        assert x is not y and np.array_equal(x, y) and x.flags.writeable
    first[2][:] = 7.0
    f.perm[:] = 0
    f.d_blocks()[0][:] = 0
    assert np.array_equal(f.l_csc()[2], second[2]) and sorted(f.perm) == list(range(25))
    assert f.perm.dtype == np.int64 and f.scaling.dtype == np.float64
    assert s.factors() is not f
    s.factor(to_kelvo(grid(5) * 3.0))
    del s
    assert np.array_equal(f.l_csc()[2], second[2])


def test_factors_repr_and_attributes():
    s = factored(grid(5), ordering="amd")
    f = s.factors()
    assert repr(f) == f"Factors(n=25, nnz={f.nnz}, ordering=amd, needs_refinement=false)"
    assert f.needs_refinement is False and f.ordering == "amd" and f.n == 25
    assert Factors.__doc__.startswith("Read-only snapshot of a numeric LDLᵀ factorization.")
    assert Factors.__doc__.endswith("Equivalently `L D Lᵀ = P · (S A S) · Pᵀ`.")
    with pytest.raises(AttributeError):
        f.n = 3


def test_to_scipy_l():
    f = factored(indefinite(30, 3)).factors()
    l = f.to_scipy_l()
    assert isinstance(l, scipy.sparse.csc_matrix) and l.shape == (30, 30)
    indptr, indices, data = f.l_csc()
    assert np.array_equal(l.indptr, indptr) and np.array_equal(l.indices, indices)
    assert np.array_equal(l.data, data)


def test_to_scipy_l_without_scipy(monkeypatch):
    f = factored(grid(3)).factors()
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    with pytest.raises(ImportError) as info:
        f.to_scipy_l()
    assert str(info.value) == ("scipy is required for to_scipy_l(); install it with "
                               "`pip install scipy`")
    assert len(f.l_csc()[0]) == 10


@pytest.mark.parametrize("raised,expected", [(RuntimeError("broken"), ImportError),
                                             (KeyboardInterrupt(), KeyboardInterrupt)])
def test_to_scipy_l_turns_only_ordinary_failures_into_import_error(monkeypatch, raised, expected):
    f = factored(grid(3)).factors()
    real_import = builtins.__import__

    def failing(name, *args, **kwargs):
        if name.startswith("scipy"):
            raise raised
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", failing)
    with pytest.raises(expected):
        f.to_scipy_l()


# ---- FactorStats, OrderingInfo, ScalingInfo -----------------------------------------------------

def test_factor_stats_fields():
    a = indefinite(70, 11, density=0.04)
    s = factored(a)
    st = s.last_factor_stats()
    m = to_kelvo(a)
    assert st.nnz_a == m.nnz and st.nnz_l == s.factor_nnz
    assert st.fill_ratio == st.nnz_l / st.nnz_a
    assert st.inertia == s.inertia and st.inertia is not st.inertia
    assert (st.min_abs_pivot, st.max_abs_pivot) == (s.min_pivot_magnitude, s.max_pivot_magnitude)
    assert st.n_tiny == 0 and st.n_cascade_break_nodes == 0
    assert st.pattern_reused is False and st.ordering_info.pattern_reused is False
    s.refactor(m)
    again = s.last_factor_stats()
    assert again.pattern_reused is True and again.ordering_info.pattern_reused is True
    assert repr(st) == (f"FactorStats(nnz_a={st.nnz_a}, nnz_l={st.nnz_l}, "
                        f"fill_ratio={st.fill_ratio:.3f}, n_tiny=0, n_cascade_break_nodes=0, "
                        f"n_threshold_fail_accepts={st.n_threshold_fail_accepts})")
    assert FactorStats.__doc__ == "Summary statistics of the most recent factorization."


def test_nested_reports_are_new_objects():
    st = factored(grid(5)).last_factor_stats()
    assert st.scaling_info is not st.scaling_info and st.scaling_info != st.scaling_info
    assert st.ordering_info is not st.ordering_info
    assert st.inertia == st.inertia and st.inertia is not st.inertia
    assert repr(st.ordering_info).startswith("<kelvo._kelvo.OrderingInfo object at 0x")


@pytest.mark.parametrize("ordering,requested,used", [
    (None, "Auto", None), ("amd", "Amd", "Amd"), ("metis_nd", "MetisND", "MetisND"),
    ("scotch", "ScotchND", None), ("auto_race", "AutoRace", None),
])
def test_ordering_info_texts(ordering, requested, used):
    s = factored(grid(12), ordering=ordering)
    info = s.last_factor_stats().ordering_info
    assert info.requested == requested
    assert info.used in ("Amd", "Amf", "MetisND", "ScotchND", "KahipND")
    if used is not None:
        assert info.used == used
    # The snapshot names the same method in lower case.
    assert s.factors().ordering == {"Amd": "amd", "Amf": "amf", "MetisND": "metis",
                                    "ScotchND": "scotch", "KahipND": "kahip"}[info.used]
    assert s.ordering == s.factors().ordering
    assert info.preprocess in ("None", "LdltCompress")
    assert info.escalated is False
    assert info.n_supernodes == s.symbolic().num_supernodes
    assert 0 < info.max_front_rows <= 144
    assert "counterpart of `ScalingInfo`" in OrderingInfo.__doc__


def test_scaling_info_kinds_and_reprs():
    applied = factored(grid(4), scaling="infnorm").scaling_info
    assert (applied.kind, applied.n_unmatched, applied.reason) == ("applied", None, None)
    assert repr(applied) == "ScalingInfo(kind=applied, n_unmatched=None, reason=None)"
    none = factored(grid(4), scaling="none").scaling_info
    assert repr(none) == "ScalingInfo(kind=not_applied, n_unmatched=None, reason=None)"
    dense = np.diag([1.0, 0.0, 2.0])
    dense[0, 2] = dense[2, 0] = 0.5
    s = Solver(scaling="mc64", parallel=False)
    s.factor(CscMatrix.from_dense(dense))
    partial = s.scaling_info
    assert (partial.kind, partial.n_unmatched, partial.reason) == ("partial_singular", 1, None)
    assert repr(partial) == "ScalingInfo(kind=partial_singular, n_unmatched=Some(1), reason=None)"
    assert s.last_factor_stats().scaling_info.kind == "partial_singular"
    assert ScalingInfo.__doc__.startswith("Outcome of the scaling stage.")


def test_empty_matrix_reports():
    s = Solver(parallel=False)
    empty = CscMatrix(0, np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0))
    assert s.factor(empty) == (0, Inertia(0, 0, 0))
    st = s.last_factor_stats()
    assert (st.nnz_a, st.nnz_l, st.fill_ratio, st.min_abs_pivot, st.max_abs_pivot) == (0, 0, 0.0,
                                                                                      0.0, 0.0)
    assert s.min_pivot_magnitude is None and s.min_diagonal is None
    assert s.solve(np.zeros(0)).shape == (0,) and s.estimate_condition_1norm(empty) == 0.0
    f = s.factors()
    assert f.n == 0 and list(f.l_csc()[0]) == [0]


# ---- Profiles -----------------------------------------------------------------------------------

def test_profile_reports():
    m = to_kelvo(grid(20))
    s = Solver(parallel=False, profiling=True)
    s.factor(m)
    r = s.profile_report()
    assert isinstance(r, ProfileReport)
    buckets = r.buckets
    assert [b.range for b in buckets] == BUCKETS and all(isinstance(b, BucketStats) for b in buckets)
    assert sum(b.count for b in buckets) == r.n_supernodes == s.symbolic().num_supernodes
    assert sum(b.sum_ns for b in buckets) == r.loop_ns and r.loop_us == r.loop_ns // 1000
    for b in buckets:
        assert b.sum_us == b.sum_ns // 1000 and b.avg_us == b.avg_ns / 1000
        assert b.avg_ns == (b.sum_ns / b.count if b.count else 0.0)
    assert isinstance(r.prologue_breakdown, PrologueBreakdown)
    assert r.prologue_breakdown is not r.prologue_breakdown
    assert r.prologue_breakdown.symmetric_pattern_us >= 0
    assert r.validation_warnings == [] or all(isinstance(w, str) for w in r.validation_warnings)
    assert repr(r) == (f"ProfileReport(n_supernodes={r.n_supernodes}, total_us={r.total_us}, "
                       f"overhead_pct={r.overhead_pct:.1f})")
    # Lists are new on every access.
    buckets.append(None)
    assert len(r.buckets) == 6 and r.buckets is not r.buckets
    sym = s.symbolic_profile_report()
    assert isinstance(sym, SymbolicProfileReport)
    stages = sym.stages
    assert stages and all(isinstance(x, StagePct) and isinstance(x.name, str) for x in stages)
    assert sym.accounted_us == sum(x.us for x in stages)
    assert repr(sym) == (f"SymbolicProfileReport(total_us={sym.total_us}, "
                         f"overhead_pct={sym.overhead_pct:.1f})")
    stages.clear()
    assert sym.stages and sym.validation_warnings is not sym.validation_warnings
    # A second factorization of the pattern re-uses the analysis: no symbolic profile.
    s.refactor(m)
    assert s.profile_report() is not None and s.symbolic_profile_report() is None
    assert sym.stages  # reports handed out earlier do not change


def test_profiles_are_off_by_default():
    s = factored(grid(6))
    assert s.profile_report() is None and s.symbolic_profile_report() is None
    assert factored(grid(6), profiling=False).profile_report() is None
