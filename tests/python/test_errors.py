"""The exception hierarchy and the two translations of library errors into exceptions."""

import math
import subprocess
import sys

import pytest

from kelvo import _kelvo

HIERARCHY = [
    ("KelvoError", Exception),
    ("FactorError", "KelvoError"),
    ("SingularError", "FactorError"),
    ("WrongInertiaError", "FactorError"),
    ("NumericFailure", "FactorError"),
    ("SqdContractViolated", "FactorError"),
    ("DelayBudgetExceeded", "FactorError"),
    ("SolveError", "KelvoError"),
    ("PatternMismatch", "KelvoError"),
    ("KelvoIOError", "KelvoError"),
    ("SingularBasisError", "FactorError"),
    ("NeedsRefactorError", "KelvoError"),
]


@pytest.mark.parametrize("name,base", HIERARCHY)
def test_exception_types(name, base):
    exc = getattr(_kelvo, name)
    base = getattr(_kelvo, base) if isinstance(base, str) else base
    assert exc.__bases__ == (base,)
    assert exc.__name__ == name
    assert exc.__module__ == "_kelvo"
    assert exc.__qualname__ == name
    assert exc.__doc__ is None
    err = exc("some text")
    assert err.args == ("some text",)


hooks = pytest.mark.skipif(not hasattr(_kelvo, "_raise_core_error"),
                           reason="module built without KELVO_PYTHON_TEST_HOOKS")


def raised(path, kind, text="", a=0, b=0, c=0, pivot=0.0):
    with pytest.raises(BaseException) as info:
        _kelvo._raise_core_error(path, kind, text, a, b, c, pivot)
    return type(info.value), str(info.value)


E = _kelvo
# (kind, fields, general exception and message, factorization-path exception and message)
TABLE = [
    (0, {}, E.SingularError, "matrix is numerically rank-deficient",
     E.SingularError, "matrix is numerically rank-deficient"),
    (1, {"text": "col_ptr[n] != nnz"}, ValueError, "col_ptr[n] != nnz",
     ValueError, "col_ptr[n] != nnz"),
    (2, {"a": 3, "b": 4}, E.SolveError, "dimension mismatch: expected 3, got 4",
     E.NumericFailure, "dimension mismatch: expected 3, got 4"),
    (3, {"text": "a.mtx: line 2: bad entry"}, E.KelvoIOError, "a.mtx: line 2: bad entry",
     E.NumericFailure, "I/O error: a.mtx: line 2: bad entry"),
    (4, {}, E.SolveError, "no factorization available; call Solver.factor() first",
     E.NumericFailure, "no factorization available; call Solver::factor() first"),
    (5, {"a": 3, "pivot": 0.0},
     E.SqdContractViolated, "SQD contract violated at column 3: pivot = 0",
     E.SqdContractViolated,
     "SQD contract violated at column 3: pivot = 0 fails the diagonal-LDL^T stability bound "
     "(near-zero pivot or L-column growth above 1/sqrt(EPS))"),
    (6, {"a": 7, "b": 5, "c": 2}, E.DelayBudgetExceeded,
     "delayed-pivot budget exceeded at supernode 7: required 5 delayed columns, capacity 2",
     E.DelayBudgetExceeded,
     "delayed-pivot budget exceeded at supernode 7: required 5 delayed columns, capacity 2 "
     "(issue #55)"),
    (7, {"a": 9}, E.SingularBasisError, "LU basis is singular at column 9",
     E.NumericFailure, "LU basis is numerically singular at column 9"),
    (8, {}, E.NeedsRefactorError,
     "LU basis update requires a refactor (update or stability budget reached)",
     E.NumericFailure, "LU basis update budget exceeded; refactor required (issue #81)"),
]


@hooks
@pytest.mark.parametrize("kind,fields,gen_exc,gen_msg,fac_exc,fac_msg", TABLE)
def test_both_translations_of_every_kind(kind, fields, gen_exc, gen_msg, fac_exc, fac_msg):
    assert raised("general", kind, **fields) == (gen_exc, gen_msg)
    assert raised("factor", kind, **fields) == (fac_exc, fac_msg)


@hooks
@pytest.mark.parametrize("pivot,text", [
    (1.0, "1"), (0.5, "0.5"), (-2.25, "-2.25"), (1e23, "100000000000000000000000"),
    (1e-7, "0.0000001"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_pivot_is_written_in_shortest_positional_form(pivot, text):
    _, message = raised("general", 5, a=1, pivot=pivot)
    assert message == f"SQD contract violated at column 1: pivot = {text}"


@hooks
def test_broken_precondition_is_not_an_ordinary_exception():
    with pytest.raises(BaseException) as info:
        _kelvo._throw_cpp("stop")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "test_hook: broken precondition"


@hooks
@pytest.mark.parametrize("what", ["bad_alloc", "length_error"])
def test_allocation_failures_raise_memory_error(what):
    with pytest.raises(MemoryError):
        _kelvo._throw_cpp(what)


@hooks
def test_foreign_drop_is_reported_as_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    _kelvo._report_foreign_drop("Solver")
    assert len(seen) == 1
    assert type(seen[0].exc_value) is RuntimeError
    assert str(seen[0].exc_value) == "Solver is unsendable, but is being dropped on another thread"


def test_unreachable_numpy_is_an_internal_failure():
    # A fresh interpreter in which NumPy cannot be imported: the first array operation stops.
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "from kelvo import _kelvo\n"
        "try:\n"
        "    _kelvo.CscMatrix(1, [0, 1], [0], [1.0])\n"
        "except Exception as e:\n"
        "    print('ordinary', type(e).__name__, e)\n"
        "except BaseException as e:\n"
        "    print('internal', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("internal Failed to access NumPy array API capsule"), out.stdout
