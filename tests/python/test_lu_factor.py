"""LuFactor: engine routing, the options and their messages, the factors read through the accessors,
solves against dense NumPy solves before and after column replacements, refactorization, and the
refusals that leave the factor as it was. Every behaviour runs on both engines."""

import threading

import numpy as np
import pytest

from kelvo import _kelvo
from kelvo._kelvo import (CscMatrix, KelvoError, LuFactor, LuMatrix, NeedsRefactorError,
                          SingularBasisError, SolveError)

ENGINES = [pytest.param(True, id="dense"), pytest.param(False, id="sparse")]
REFUSED = "LU basis update requires a refactor (update or stability budget reached)"


def i64(*values):
    return np.array(values, dtype=np.int64)


def f64(*values):
    return np.array(values, dtype=np.float64)


def lp_basis(n, seed, slack_fraction=0.6):
    """A nonsingular basis as a simplex method meets it: unit (slack) columns on distinct rows,
    the rest sparse structural columns with a strong entry on one of the remaining rows."""
    rng = np.random.default_rng(seed)
    while True:
        rows = rng.permutation(n)
        n_slack = int(slack_fraction * n)
        b = np.zeros((n, n))
        cols = rng.permutation(n)
        for k in range(n):
            j = cols[k]
            b[rows[k], j] = 1.0 if k < n_slack else 2.0 + rng.random()
            if k >= n_slack:
                extra = rng.choice(n, size=min(n, 3), replace=False)
                b[extra, j] += rng.standard_normal(len(extra)) * 0.5
        if n == 0 or np.linalg.cond(b) < 1e8:
            return b


def entering_column(n, rng):
    col = np.zeros(n)
    col[rng.choice(n, size=min(n, 4), replace=False)] = rng.standard_normal(min(n, 4))
    return col


def factor(dense, **options):
    return LuFactor(LuMatrix.from_dense(dense), **options)


# ---- Routing ------------------------------------------------------------------------------------


def pattern_with_nnz(n, nnz, seed):
    """An n × n matrix with exactly nnz nonzeros: a strong diagonal and random off-diagonals."""
    rng = np.random.default_rng(seed)
    a = np.eye(n) * 10.0
    off = [p for p in range(n * n) if p // n != p % n]
    for p in rng.choice(off, size=nnz - n, replace=False):
        a[p // n, p % n] = rng.standard_normal()
    return a


# (matrix, options, dense engine?)
ROUTES = [
    (np.zeros((0, 0)), {}, False),
    (np.eye(16), {"dense_threshold": 0}, True),
    (np.eye(17), {"dense_threshold": 0}, False),
    (np.eye(17), {}, False),
    (pattern_with_nnz(100, 2500, 1), {}, True),
    (pattern_with_nnz(100, 2499, 2), {}, False),
    (pattern_with_nnz(100, 2500, 1), {"dense_threshold": 99}, False),
    (np.eye(129) * 3.0 + 0.001, {}, False),
    (np.eye(128) * 3.0 + 0.001, {}, True),
    (np.eye(200), {"force_dense": True}, True),
    (np.eye(3), {"force_dense": False}, False),
    (np.eye(3), {"force_dense": None}, True),
]


@pytest.mark.parametrize("dense,options,is_dense", ROUTES)
def test_routing(dense, options, is_dense):
    f = factor(dense, **options)
    n = dense.shape[0]
    assert (f.dim, f.is_dense) == (n, is_dense)
    assert repr(f) == f"LuFactor(n={n}, engine={'dense' if is_dense else 'sparse'})"


def test_empty_basis_solves_to_empty_vectors():
    f = factor(np.zeros((0, 0)))
    assert f.ftran(f64()).shape == (0,) and f.btran(f64()).shape == (0,)
    assert f.l_array().shape == (0, 0) and f.perm.shape == (0,)


# ---- Options ------------------------------------------------------------------------------------


# (options, message): vocabularies first (on_singular before scaling), then the settings' checks.
OPTION_ERRORS = [
    ({"on_singular": "Fail"}, "unknown on_singular 'Fail'; valid options: fail, perturb"),
    ({"on_singular": "x", "scaling": "y"},
     "unknown on_singular 'x'; valid options: fail, perturb"),
    ({"scaling": "InfNorm"},
     "unknown LU scaling 'InfNorm'; valid options: none, infnorm, mc64, mc64_then_infnorm"),
    ({"scaling": " none"},
     "unknown LU scaling ' none'; valid options: none, infnorm, mc64, mc64_then_infnorm"),
    ({"pivot_threshold": 0.0}, "LuParams::pivot_threshold must be in (0, 1], got 0"),
    ({"pivot_threshold": 1.0000001}, "LuParams::pivot_threshold must be in (0, 1], got 1.0000001"),
    ({"pivot_threshold": float("nan")}, "LuParams::pivot_threshold must be in (0, 1], got NaN"),
    ({"pivot_threshold": 0.0, "zero_pivot_tol": 2.0},
     "LuParams::pivot_threshold must be in (0, 1], got 0"),
    ({"zero_pivot_tol": 1.0}, "LuParams::zero_pivot_tol must be in [0, 1), got 1"),
    ({"max_growth": 1.0}, "LuParams::max_growth must be > 1.0 (finite or +inf), got 1"),
    ({"refine_tol": 0.0}, "LuParams::refine_tol must be finite and > 0, got 0"),
    ({"refine_tol": -0.0}, "LuParams::refine_tol must be finite and > 0, got -0"),
    ({"refine_tol": float("inf")}, "LuParams::refine_tol must be finite and > 0, got inf"),
    ({"hyper_sparse_max_density": 1.5},
     "LuParams::hyper_sparse_max_density must be in [0, 1], got 1.5"),
    ({"sparse_rhs_max_density": -0.25},
     "LuParams::sparse_rhs_max_density must be in [0, 1], got -0.25"),
]


@pytest.mark.parametrize("force_dense", ENGINES)
@pytest.mark.parametrize("options,message", OPTION_ERRORS)
def test_option_errors(force_dense, options, message):
    with pytest.raises(ValueError) as info:
        factor(np.eye(3) * 2.0, force_dense=force_dense, **options)
    assert str(info.value) == message


@pytest.mark.parametrize("force_dense", ENGINES)
def test_extreme_settings_that_are_accepted(force_dense):
    a = lp_basis(12, 3)
    for options in ({"pivot_threshold": 1.0, "zero_pivot_tol": 0.0, "max_growth": float("inf"),
                     "refine_tol": 5e-324, "hyper_sparse_max_density": 0.0,
                     "sparse_rhs_max_density": 0.0},
                    {"max_updates": 0, "dense_threshold": 0, "dense_bump_max_dim": 5,
                     "triangularize": False, "update_pivot_search": True}):
        f = factor(a, force_dense=force_dense, **options)
        b = np.arange(12.0)
        np.testing.assert_allclose(a @ f.ftran(b), b, atol=1e-12)


@pytest.mark.parametrize("keyword,value,exc", [
    ("pivot_threshold", None, TypeError),
    ("pivot_threshold", "1", TypeError),
    ("on_singular", None, TypeError),
    ("on_singular", b"fail", TypeError),
    ("max_updates", 1.0, TypeError),
    ("max_updates", -1, OverflowError),
    ("dense_threshold", None, TypeError),
    ("update_pivot_search", 1, TypeError),
    ("triangularize", 0, TypeError),
    ("force_dense", "yes", TypeError),
])
def test_option_types(keyword, value, exc):
    with pytest.raises(exc) as info:
        factor(np.eye(2), **{keyword: value})
    if exc is TypeError:
        assert f"argument '{keyword}'" in str(info.value)


def test_binding_errors():
    m = LuMatrix.from_dense(np.eye(2))
    with pytest.raises(TypeError, match="argument 'matrix'"):
        LuFactor(CscMatrix.from_dense(np.eye(2)))
    with pytest.raises(TypeError):
        LuFactor()
    with pytest.raises(TypeError):
        LuFactor(m, 1.0)  # the options are keyword-only
    with pytest.raises(TypeError):
        LuFactor(m, pivot_treshold=1.0)
    assert LuFactor(matrix=m, force_dense=True).is_dense
    # Numpy scalars pass where Python numbers do.
    assert LuFactor(m, pivot_threshold=np.float64(0.5), max_updates=np.int64(3),
                    force_dense=np.bool_(False)).is_dense is False


@pytest.mark.parametrize("force_dense", ENGINES)
def test_scaling_spellings_and_unread_settings_change_nothing(force_dense):
    a = lp_basis(20, 5) * np.logspace(-3, 3, 20)
    b = np.random.default_rng(6).standard_normal(20)

    def solution(**options):
        return factor(a, force_dense=force_dense, **options).ftran(b)

    np.testing.assert_array_equal(solution(scaling="inf_norm"), solution(scaling="infnorm"))
    np.testing.assert_array_equal(solution(scaling="mc64_then_inf_norm"),
                                  solution(scaling="mc64_then_infnorm"))
    np.testing.assert_array_equal(solution(refine_steps=1000, refine_tol=0.5), solution())
    for scaling in ("none", "infnorm", "mc64", "mc64_then_infnorm"):
        x = solution(scaling=scaling)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


# ---- Factors ------------------------------------------------------------------------------------


@pytest.mark.parametrize("force_dense", ENGINES)
@pytest.mark.parametrize("n,seed", [(1, 1), (9, 2), (40, 3)])
def test_accessors_reconstruct_the_basis(force_dense, n, seed):
    a = lp_basis(n, seed)
    f = factor(a, force_dense=force_dense)
    perm, qcol = f.perm, f.qcol
    assert sorted(perm) == list(range(n)) and sorted(qcol) == list(range(n))
    assert perm.dtype == np.int64 and qcol.dtype == np.int64
    lo, up = f.l_array(), f.u_array()
    np.testing.assert_allclose(a[np.ix_(perm, qcol)], lo @ up, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(np.diag(lo), np.ones(n))
    np.testing.assert_array_equal(np.triu(lo, 1), 0.0)
    np.testing.assert_array_equal(np.tril(up, -1), 0.0)
    for i, j in [(0, 0), (n - 1, 0), (0, n - 1), (n // 2, n // 3)]:
        assert f.l_dense(i, j) == lo[i, j] and f.u_dense(i, j) == up[i, j]
    if not force_dense:
        assert f.factor_nnz == np.count_nonzero(np.tril(lo, -1)) + np.count_nonzero(up)


@pytest.mark.parametrize("force_dense", ENGINES)
def test_element_accessors_refuse_indices_outside_the_factor(force_dense):
    f = factor(lp_basis(3, 4), force_dense=force_dense)
    for accessor in (f.l_dense, f.u_dense):
        for i, j in [(3, 0), (0, 3), (2**63, 1)]:
            with pytest.raises(IndexError) as info:
                accessor(i, j)
            assert str(info.value) == f"index ({i}, {j}) out of range for n = 3"
        with pytest.raises(OverflowError):
            accessor(-1, 0)


def test_dense_arrays_that_cannot_be_held_raise_memory_error():
    n = 500_000
    eye = LuMatrix(n, np.arange(n + 1, dtype=np.int64), np.arange(n, dtype=np.int64), np.ones(n))
    f = LuFactor(eye)
    assert not f.is_dense and f.l_dense(7, 7) == 1.0 and f.u_dense(7, 3) == 0.0
    for method, name in ((f.l_array, "l_array"), (f.u_array, "u_array")):
        with pytest.raises(MemoryError) as info:
            method()
        assert str(info.value) == f"{name}: a dense matrix of order {n} does not fit in memory"
    with pytest.raises(MemoryError) as info:
        LuFactor(eye, force_dense=True)
    assert str(info.value) == f"LuFactor: a dense matrix of order {n} does not fit in memory"


@pytest.mark.parametrize("force_dense", ENGINES)
def test_returned_arrays_are_fresh_copies(force_dense):
    f = factor(lp_basis(6, 7), force_dense=force_dense)
    for name in ("perm", "qcol"):
        first = getattr(f, name)
        first[:] = -1
        assert (getattr(f, name) >= 0).all()
    lo = f.l_array()
    lo[:] = 5.0
    assert f.l_dense(0, 0) == 1.0
    backing = np.arange(12.0)
    b = backing[::2]
    x = f.ftran(b)
    assert x is not b and x.flags.writeable and x.flags.c_contiguous
    np.testing.assert_array_equal(backing, np.arange(12.0))


@pytest.mark.parametrize("force_dense", ENGINES)
def test_counters_by_engine(force_dense):
    f = factor(lp_basis(10, 8), force_dense=force_dense)
    assert f.updates_since_refactor == 0
    for name in ("factor_nnz", "eta_ops", "last_eta_ops"):
        assert (getattr(f, name) is None) == force_dense
    assert (f.last_sparse_solve_work() is None) == force_dense
    if not force_dense:
        assert (f.eta_ops, f.last_eta_ops, f.last_sparse_solve_work()) == (0, 0, 0)


# ---- Solves and updates -------------------------------------------------------------------------


@pytest.mark.parametrize("force_dense", ENGINES)
@pytest.mark.parametrize("n,seed", [(5, 10), (30, 11), (150, 12)])
def test_solves_before_and_after_updates(force_dense, n, seed):
    rng = np.random.default_rng(seed)
    a = lp_basis(n, seed)
    f = factor(a, force_dense=force_dense)
    applied = 0
    for step in range(12):
        b = rng.standard_normal(n)
        np.testing.assert_allclose(f.ftran(b), np.linalg.solve(a, b), rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(f.btran(b), np.linalg.solve(a.T, b), rtol=1e-8, atol=1e-10)
        # The leaving column is the one the entering column leans on most, as a simplex ratio
        # test with a large pivot would choose: the new basis stays well conditioned.
        col = entering_column(n, rng)
        slot = int(np.argmax(np.abs(np.linalg.solve(a, col))))
        replaced = a.copy()
        replaced[:, slot] = col
        if force_dense or step % 2 == 0:
            f.update(slot, col)
        else:
            rows = np.flatnonzero(col).astype(np.int64)
            f.update_sparse(slot, rows, col[rows])
        a = replaced
        applied += 1
        assert f.updates_since_refactor == applied
        if not force_dense:
            assert f.eta_ops >= f.last_eta_ops >= 0
        # The entering column solves to the unit vector of its slot.
        np.testing.assert_allclose(f.ftran(col), np.eye(n)[slot], atol=1e-9)


def nonzeros(x):
    rows = np.flatnonzero(x)
    return rows.astype(np.int64), x[rows]


@pytest.mark.parametrize("density", [0.0, 0.1, 1.0])
def test_sparse_solves_match_the_dense_ones(density):
    n = 60
    rng = np.random.default_rng(20)
    a = lp_basis(n, 21)
    f = factor(a, force_dense=False, sparse_rhs_max_density=density)
    for step in range(6):
        for k in (1, 3, 20):
            rows = rng.choice(n, size=k, replace=False).astype(np.int64)
            vals = rng.standard_normal(k)
            b = np.zeros(n)
            b[rows] = vals
            for sparse, dense in ((f.ftran_sparse, f.ftran), (f.btran_sparse, f.btran)):
                got_rows, got_vals = sparse(rows, vals)
                want_rows, want_vals = nonzeros(dense(b))
                assert got_rows.dtype == np.int64 and got_vals.dtype == np.float64
                np.testing.assert_array_equal(got_rows, want_rows)
                np.testing.assert_allclose(got_vals, want_vals, rtol=1e-13, atol=1e-15)
        col = entering_column(n, rng)
        f.update(int(np.argmax(np.abs(f.ftran(col)))), col)


def test_sparse_right_hand_sides_in_any_order_with_repeats():
    a = lp_basis(30, 22)
    f = factor(a, force_dense=False)
    b = np.zeros(30)
    b[[4, 17]] = [3.0, -1.0]
    want_rows, want_vals = nonzeros(f.ftran(b))
    rows, vals = f.ftran_sparse(i64(17, 4, 4, 9, 9), f64(-1.0, 1.0, 2.0, 5.0, -5.0))
    np.testing.assert_array_equal(rows, want_rows)
    np.testing.assert_allclose(vals, want_vals, rtol=1e-14)
    for sparse in (f.ftran_sparse, f.btran_sparse):
        rows, vals = sparse(i64(), f64())
        assert rows.shape == (0,) and vals.shape == (0,) and rows.dtype == np.int64
        assert f.last_sparse_solve_work() == 0
        rows, vals = sparse(i64(3), f64(0.0))
        assert rows.shape == (0,) and f.last_sparse_solve_work() == 0


def test_sparse_solve_work_stays_flat_as_the_basis_grows():
    def work(n):
        # The identity with one 3 × 3 block in its top corner: the reach of a unit vector in the
        # block never leaves it, whatever n is.
        a = block_basis(n)
        f = LuFactor(a, force_dense=False)
        f.ftran_sparse(i64(0), f64(1.0))
        forward = f.last_sparse_solve_work()
        f.btran_sparse(i64(1), f64(1.0))
        return forward, f.last_sparse_solve_work()

    small = work(100)
    assert small[0] > 0 and small[1] > 0
    assert work(200_000) == small


def block_basis(n):
    rows, cols, vals = [0, 1, 0, 1, 2, 1, 2], [0, 0, 1, 1, 1, 2, 2], [4, 1, 1, 4, 1, 1, 4]
    rest = range(3, n)
    return LuMatrix.from_triplet(n, np.array(rows + list(rest), dtype=np.int64),
                                 np.array(cols + list(rest), dtype=np.int64),
                                 np.array(vals + [1.0] * (n - 3), dtype=np.float64))


def test_sparse_solve_errors():
    f = factor(lp_basis(5, 23), force_dense=False)
    for sparse in (f.ftran_sparse, f.btran_sparse):
        with pytest.raises(SolveError) as info:
            sparse(i64(1, 5), f64(1, 1))
        assert str(info.value) == "dimension mismatch: expected 5, got 6"
        with pytest.raises(ValueError) as info:
            sparse(i64(-1), f64(1))
        assert str(info.value) == "expected non-negative index, got -1"
        with pytest.raises(TypeError, match="argument 'rows'"):
            sparse(np.zeros(1, dtype=np.int32), f64(1))
    # The same right-hand side still solves after the failures.
    rows, _ = f.ftran_sparse(i64(1), f64(1))
    assert rows.size > 0
    dense = factor(np.eye(3), force_dense=True)
    for name, dense_name, arg in (("ftran_sparse", "ftran", "b"), ("btran_sparse", "btran", "c")):
        method = getattr(dense, name)
        # The argument checks come before the engine's refusal.
        with pytest.raises(ValueError) as info:
            method(i64(0, 1), f64(1))
        assert str(info.value) == "rows and vals must have the same length"
        with pytest.raises(ValueError) as info:
            method(i64(0), f64(1))
        assert str(info.value) == (f"{name} is only available on the sparse LU engine; use "
                                   f"{dense_name}({arg}) for the dense engine")


@pytest.mark.parametrize("force_dense", ENGINES)
def test_solve_errors(force_dense):
    f = factor(lp_basis(3, 13), force_dense=force_dense)
    for method, arg in ((f.ftran, "b"), (f.btran, "c")):
        with pytest.raises(ValueError) as info:
            method(np.ones(2))
        assert str(info.value) == f"{arg} length 2 != n 3"
        with pytest.raises(TypeError, match=f"argument '{arg}'"):
            method(np.ones(3, dtype=np.float32))


@pytest.mark.parametrize("force_dense", ENGINES)
def test_update_refusals_leave_the_factor_as_it_was(force_dense):
    n = 5
    a = lp_basis(n, 14)
    f = factor(a, force_dense=force_dense, max_updates=2)
    b = np.arange(1.0, n + 1)
    x0 = f.ftran(b)
    cases = [
        (lambda: f.update(0, np.ones(4)), ValueError, "col length 4 != n 5"),
        (lambda: f.update(5, np.ones(5)), ValueError,
         "leaving_slot 5 out of range for basis dimension 5"),
        (lambda: f.update(0, f64(1, np.nan, 0, 0, 0)), ValueError,
         "LU entering column contains non-finite entries"),
        (lambda: f.update(0, np.zeros(5)), NeedsRefactorError, REFUSED),
    ]
    if not force_dense:
        cases += [
            (lambda: f.update_sparse(0, i64(5), f64(1)), ValueError,
             "entering-column row 5 out of range for dimension 5"),
            (lambda: f.update_sparse(0, i64(5), f64(np.nan)), ValueError,
             "entering-column row 5 out of range for dimension 5"),
            (lambda: f.update_sparse(0, i64(1), f64(np.inf)), ValueError,
             "LU entering column contains non-finite entries"),
            (lambda: f.update_sparse(0, i64(), f64()), NeedsRefactorError, REFUSED),
        ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == message
        assert f.updates_since_refactor == 0
        np.testing.assert_array_equal(f.ftran(b), x0)
    # The budget: two updates pass, the third is refused and changes nothing.
    rng = np.random.default_rng(15)
    for slot in (1, 2):
        f.update(slot, a[:, slot] + 0.1 * entering_column(n, rng))
    x2 = f.ftran(b)
    with pytest.raises(NeedsRefactorError) as info:
        f.update(3, a[:, 3])
    assert str(info.value) == REFUSED
    assert isinstance(info.value, KelvoError)
    assert f.updates_since_refactor == 2
    np.testing.assert_array_equal(f.ftran(b), x2)


def test_a_zero_budget_refuses_every_update():
    for force_dense in (True, False):
        f = factor(np.eye(4) * 2.0, force_dense=force_dense, max_updates=0)
        with pytest.raises(NeedsRefactorError):
            f.update(0, f64(3, 0, 0, 0))


def test_sparse_only_members_on_the_dense_engine():
    f = factor(np.eye(3), force_dense=True)
    with pytest.raises(ValueError) as info:
        f.update_sparse(0, i64(0, 1), f64(1))
    assert str(info.value) == "rows and vals must have the same length"
    with pytest.raises(ValueError) as info:
        f.update_sparse(0, i64(0, -2), f64(1, 2))
    assert str(info.value) == "expected non-negative index, got -2"
    with pytest.raises(ValueError) as info:
        f.update_sparse(0, i64(0), f64(2))
    assert str(info.value) == ("update_sparse is only available on the sparse LU engine; use "
                               "update(slot, col) for the dense engine")
    assert f.updates_since_refactor == 0
    np.testing.assert_array_equal(f.ftran(f64(1, 2, 3)), f64(1, 2, 3))


# ---- Factorization failures and refactorization --------------------------------------------------


SINGULAR = np.array([[1.0, 2.0, 0.0], [2.0, 4.0, 0.0], [0.0, 0.0, 1.0]])


@pytest.mark.parametrize("force_dense", ENGINES)
def test_singular_basis(force_dense):
    # Columns 0 and 1 are dependent. The dense engine takes row 1 as the first pivot and meets
    # the zero at step 1; the sparse engine names whichever of the two it tried last.
    with pytest.raises(SingularBasisError) as info:
        factor(SINGULAR, force_dense=force_dense)
    if force_dense:
        assert str(info.value) == "LU basis is singular at column 1"
    else:
        assert str(info.value) in ("LU basis is singular at column 0",
                                   "LU basis is singular at column 1")
    f = factor(SINGULAR, force_dense=force_dense, on_singular="perturb")
    assert f.dim == 3


@pytest.mark.parametrize("force_dense", ENGINES)
def test_refactor(force_dense):
    rng = np.random.default_rng(16)
    a = lp_basis(8, 17)
    f = factor(a, force_dense=force_dense)
    f.update(2, a[:, 2] + entering_column(8, rng))
    assert f.updates_since_refactor == 1
    b = rng.standard_normal(8)
    x1 = f.ftran(b)
    # A failed refactorization keeps the updated factor, its eta file and its count.
    with pytest.raises(ValueError) as info:
        f.refactor(LuMatrix.from_dense(np.eye(9)))
    assert str(info.value) == "refactor matrix dimension 9 != n 8"
    singular = np.zeros((8, 8))
    singular[:3, :3] = SINGULAR
    with pytest.raises(SingularBasisError):
        f.refactor(LuMatrix.from_dense(singular))
    with pytest.raises(TypeError, match="argument 'matrix'"):
        f.refactor(a)
    assert f.updates_since_refactor == 1
    np.testing.assert_array_equal(f.ftran(b), x1)
    new = lp_basis(8, 18)
    f.refactor(LuMatrix.from_dense(new))
    assert f.updates_since_refactor == 0 and f.is_dense == force_dense
    if not force_dense:
        assert (f.eta_ops, f.last_eta_ops) == (0, 0)
    np.testing.assert_allclose(f.ftran(b), np.linalg.solve(new, b), rtol=1e-10)
    np.testing.assert_allclose(new[np.ix_(f.perm, f.qcol)], f.l_array() @ f.u_array(), atol=1e-12)


def test_refactor_keeps_the_settings_of_the_construction():
    a = lp_basis(10, 19)
    f = factor(a, force_dense=False, max_updates=1)
    f.refactor(LuMatrix.from_dense(a))
    f.update(0, a[:, 0])
    with pytest.raises(NeedsRefactorError):
        f.update(1, a[:, 1])


# ---- Module rules ---------------------------------------------------------------------------------


def test_registration_places():
    names = _kelvo.__all__
    assert names.index("LuMatrix") == names.index("CscMatrix") + 1 + ("Solver" in names)
    assert names.index("LuFactor") == names.index("LuMatrix") + 1
    assert LuFactor.__module__ == "kelvo._kelvo"


def test_a_factor_belongs_to_its_thread():
    f = factor(np.eye(2) * 3.0)
    caught = []

    def use():
        try:
            f.ftran(f64(1, 1))
        except BaseException as e:  # the internal failure derives from BaseException only
            caught.append(e)

    worker = threading.Thread(target=use)
    worker.start()
    worker.join()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert "LuFactor is unsendable, but sent to another thread" in str(caught[0])
    np.testing.assert_array_equal(f.ftran(f64(3, 3)), f64(1, 1))



def test_a_factor_dropped_on_another_thread_is_reported(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    held = [factor(np.eye(2) * 3.0, force_dense=False)]
    worker = threading.Thread(target=held.clear)
    worker.start()
    worker.join()
    messages = [str(u.exc_value) for u in seen]
    assert messages == ["LuFactor is unsendable, but is being dropped on another thread"]
    assert isinstance(seen[0].exc_value, RuntimeError)
