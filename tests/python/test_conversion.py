"""Argument conversion shared by every class: exact types, the argument's name in TypeErrors with
the conversion error as cause, the index and ordering ValueErrors, and fresh owned result arrays."""

import subprocess
import sys

import numpy as np
import pytest

from kelvo import _kelvo
from kelvo._kelvo import CscMatrix, Inertia, analyze

I64 = np.array([0, 1, 2], dtype=np.int64)
F64 = np.array([1.0, 2.0], dtype=np.float64)


def build(indptr=None, row_idx=None, values=None):
    return CscMatrix(2, I64 if indptr is None else indptr,
                     np.array([0, 1], dtype=np.int64) if row_idx is None else row_idx,
                     F64 if values is None else values)


# (call, argument name in the message)
REFUSED = [
    (lambda: build(indptr=[0, 1, 2]), "indptr"),
    (lambda: build(indptr=(0, 1, 2)), "indptr"),
    (lambda: build(indptr=I64.astype(np.int32)), "indptr"),
    (lambda: build(indptr=I64.astype(np.uint64)), "indptr"),
    (lambda: build(indptr=I64.astype(">i8")), "indptr"),
    (lambda: build(indptr=I64.reshape(1, 3)), "indptr"),
    (lambda: build(indptr=np.float64(1.0)), "indptr"),
    (lambda: build(row_idx=np.array([0, 1], dtype=np.int32)), "row_idx"),
    (lambda: build(values=F64.astype(np.float32)), "values"),
    (lambda: build(values=F64.astype(">f8")), "values"),
    (lambda: build(values=[1.0, 2.0]), "values"),
    (lambda: CscMatrix(1.0, I64, I64, F64), "n"),
    (lambda: CscMatrix("2", I64, I64, F64), "n"),
    (lambda: CscMatrix.from_dense(np.eye(2, dtype=np.float32)), "a"),
    (lambda: CscMatrix.from_dense(np.ones(3)), "a"),
    (lambda: CscMatrix.from_dense(np.eye(2), triangle=b"lower"), "triangle"),
    (lambda: CscMatrix.from_mtx(b"a.mtx"), "path"),
    (lambda: analyze(np.eye(2)), "a"),
    (lambda: analyze(CscMatrix.from_dense(np.eye(2)), ordering=None), "ordering"),
    (lambda: Inertia(1, 2).matches((1, 2, 0)), "other"),
]


@pytest.mark.parametrize("call,arg", REFUSED)
def test_wrong_types_name_the_argument_and_keep_the_cause(call, arg):
    with pytest.raises(TypeError) as info:
        call()
    assert f"'{arg}'" in str(info.value)
    assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize("value,exc", [(-1, OverflowError), (1 << 64, OverflowError),
                                       (1.0, TypeError), (None, TypeError)])
def test_counts(value, exc):
    with pytest.raises(exc):
        Inertia(value, 0)


def test_counts_accept_numpy_integers():
    assert Inertia(np.int64(3), np.uint8(1)).as_tuple() == (3, 1, 0)


@pytest.mark.parametrize("call", [
    lambda: CscMatrix(2, I64, np.array([0, 1], dtype=np.int64)),
    lambda: CscMatrix(2, I64, np.array([0, 1], dtype=np.int64), F64, 5),
    lambda: CscMatrix.from_dense(np.eye(2), "lower"),
    lambda: CscMatrix.from_dense(a=np.eye(2), shape="lower"),
    lambda: analyze(CscMatrix.from_dense(np.eye(2)), "amd"),
    lambda: Inertia(1, 2, n_pos=1),
])
def test_binding_errors(call):
    with pytest.raises(TypeError):
        call()


def test_first_negative_index_stops_the_conversion():
    with pytest.raises(ValueError) as info:
        CscMatrix.from_triplet(3, np.array([0, -3, -1]), np.array([0, 0, 0]), np.ones(3))
    assert str(info.value) == "expected non-negative index, got -3"


def lu_factor(sparse):
    return _kelvo.LuFactor(_kelvo.LuMatrix.from_dense(np.eye(3)), force_dense=not sparse)


NEG = np.array([0, -1], dtype=np.int64)
I32 = np.array([1, 1], dtype=np.int32)


# Every argument's type is checked before any index array is read for its values: a wrong type
# in a later argument wins over a negative index in an earlier one. (call, argument named)
TYPE_BEFORE_VALUES = [
    pytest.param(lambda: CscMatrix.from_triplet(2, NEG, NEG, I32), "vals", id="csc-triplet"),
    pytest.param(lambda: CscMatrix.from_triplet(2, NEG, [0, 0], F64), "cols", id="csc-cols"),
    pytest.param(lambda: _kelvo.LuMatrix.from_triplet(2, NEG, NEG, I32), "vals", id="lu-triplet"),
    pytest.param(lambda: _kelvo.LuMatrix.from_triplet(2, NEG, [0, 0], F64), "cols", id="lu-cols"),
    pytest.param(lambda: _kelvo.LuMatrix(1, NEG, NEG, I32), "values", id="lu-matrix"),
    pytest.param(lambda: lu_factor(True).ftran_sparse(NEG, I32), "vals", id="ftran-sparse"),
    pytest.param(lambda: lu_factor(True).btran_sparse(NEG, I32), "vals", id="btran-sparse"),
    pytest.param(lambda: lu_factor(True).update_sparse(0, NEG, I32), "vals", id="update-sparse"),
    pytest.param(lambda: lu_factor(False).ftran_sparse(NEG, I32), "vals", id="ftran-sparse-dense"),
    pytest.param(lambda: lu_factor(False).update_sparse(0, NEG, I32), "vals",
                 id="update-sparse-dense"),
]


@pytest.mark.parametrize("call,arg", TYPE_BEFORE_VALUES)
def test_argument_types_are_checked_before_index_values(call, arg):
    with pytest.raises(TypeError) as info:
        call()
    assert f"argument '{arg}'" in str(info.value)


@pytest.mark.parametrize("name", ["AMD", "Amd", "amd ", " amd", "", "external", "metis-nd"])
def test_unknown_ordering_names(name):
    with pytest.raises(ValueError) as info:
        analyze(CscMatrix.from_dense(np.eye(2)), ordering=name)
    assert str(info.value) == (f"unknown ordering '{name}'; valid options: amd, amf, metis, "
                               "scotch, kahip, auto, auto_race")


def path_graph(n):
    rows = np.concatenate([np.arange(n), np.arange(1, n)])
    cols = np.concatenate([np.arange(n), np.arange(n - 1)])
    vals = np.concatenate([np.full(n, 4.0), np.full(n - 1, -1.0)])
    return CscMatrix.from_triplet(n, rows, cols, vals)


@pytest.mark.parametrize("name,produced", [
    ("amd", {"amd"}), ("amf", {"amf"}), ("auto", {"amd", "amf"}),
    ("metis", {"metis"}), ("metis_nd", {"metis"}), ("kahip", {"kahip"}), ("kahip_nd", {"kahip"}),
    # The Scotch ordering reports AMD when it found no separator to dissect by.
    ("scotch", {"scotch", "amd"}), ("scotch_nd", {"scotch", "amd"}),
    ("auto_race", {"amd", "metis"})])
def test_ordering_names_in_and_out(name, produced):
    try:
        s = analyze(path_graph(300), ordering=name)
    except ValueError as e:
        # An ordering the library cannot run here fails inside the analysis, after the name
        # was accepted.
        assert str(e).startswith("external ordering failed: ")
        return
    assert s.ordering in produced


@pytest.mark.parametrize("get", [
    lambda a: a.indptr(), lambda a: a.row_idx(), lambda a: a.values(), lambda a: a.to_dense(),
    lambda a: a.symv(np.ones(3)), lambda a: a.symmetric_pattern()[0],
    lambda a: a.symmetric_pattern()[1], lambda a: analyze(a).perm,
    lambda a: analyze(a).etree_parent])
def test_returned_arrays_are_owned_writable_contiguous_and_fresh(get):
    a = CscMatrix.from_dense(np.array([[4.0, 1.0, 0.0], [1.0, 5.0, 2.0], [0.0, 2.0, 6.0]]))
    first, second = get(a), get(a)
    assert first is not second
    assert first.flags.writeable and first.flags.c_contiguous
    assert not np.shares_memory(first, second)
    expected = second.copy()
    first[...] = 7
    np.testing.assert_array_equal(get(a), expected)


def test_snapshot_array_attributes_are_fresh_per_access():
    s = analyze(CscMatrix.from_dense(np.eye(4) + np.eye(4, k=-1)), ordering="amd")
    perm = s.perm
    perm[:] = 0
    assert sorted(s.perm.tolist()) == [0, 1, 2, 3]
    assert s.perm is not s.perm
    assert s.perm.dtype == np.int64 and s.etree_parent.dtype == np.int64


class WithIndex:
    def __index__(self):
        return 7


class WithFloat:
    def __float__(self):
        return 2.5


class Raising:
    """A number whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error("conversion failed")

    def __float__(self):
        raise self.error("conversion failed")


# (converter, value, result or the exception it raises)
SCALARS = [
    ("count", 0, 0), ("count", (1 << 64) - 1, (1 << 64) - 1), ("count", np.int64(3), 3),
    ("count", WithIndex(), 7), ("count", -1, OverflowError), ("count", 1 << 64, OverflowError),
    ("count", 1.0, TypeError), ("count", "1", TypeError), ("count", None, TypeError),
    ("real", 1.5, 1.5), ("real", 3, 3.0), ("real", np.float32(0.5), 0.5),
    ("real", np.int8(-2), -2.0),
    ("real", WithFloat(), 2.5), ("real", 10 ** 400, OverflowError), ("real", "1.0", TypeError),
    ("real", None, TypeError),
    ("flag", True, True), ("flag", False, False), ("flag", np.bool_(True), True),
    ("flag", 1, TypeError), ("flag", None, TypeError), ("flag", "true", TypeError),
    ("text", "amd", "amd"), ("text", "ä", "ä"), ("text", b"amd", TypeError),
    ("text", None, TypeError),
    # Only a TypeError of the conversion is renamed after the argument; anything else, an
    # interrupt above all, goes on as it was raised.
    ("count", Raising(TypeError), TypeError), ("count", Raising(ValueError), ValueError),
    ("count", Raising(KeyboardInterrupt), KeyboardInterrupt),
    ("real", Raising(TypeError), TypeError), ("real", Raising(ValueError), ValueError),
    ("real", Raising(KeyboardInterrupt), KeyboardInterrupt),
    ("text", "\ud800", UnicodeEncodeError),
]


@pytest.mark.parametrize("call", [
    lambda: Inertia(Raising(KeyboardInterrupt), 0),
    lambda: _kelvo.Solver(pivot_threshold=Raising(KeyboardInterrupt)),
    lambda: _kelvo.LuMatrix.from_columns([[Raising(KeyboardInterrupt)]]),
])
def test_an_interrupt_during_conversion_is_not_a_type_error(call):
    with pytest.raises(KeyboardInterrupt):
        call()


@pytest.mark.skipif(not hasattr(_kelvo, "_convert"),
                    reason="module built without KELVO_PYTHON_TEST_HOOKS")
@pytest.mark.parametrize("kind,value,expected", SCALARS)
def test_scalar_converters(kind, value, expected):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected) as info:
            _kelvo._convert(kind, value)
        assert type(info.value) is expected
        if expected is TypeError:
            assert "'value'" in str(info.value) and isinstance(info.value.__cause__, TypeError)
    else:
        got = _kelvo._convert(kind, value)
        assert got == expected and type(got) is type(expected)


def test_flags_are_checked_without_numpy():
    # A fresh interpreter in which NumPy cannot be imported: options that take no array work, and
    # a wrong flag is an ordinary TypeError, not a failure to reach NumPy. Nothing imports NumPy.
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "from kelvo import _kelvo\n"
        "print(_kelvo.Solver(parallel=False, profiling=True).parallel)\n"
        "for bad in (1, 'yes'):\n"
        "    try:\n"
        "        _kelvo.Solver(parallel=bad)\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, e)\n"
        "    except BaseException as e:\n"
        "        print('internal', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        "False",
        "TypeError argument 'parallel': 'int' object is not a bool",
        "TypeError argument 'parallel': 'str' object is not a bool"], out.stdout + out.stderr
