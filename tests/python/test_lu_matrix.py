"""LuMatrix: the constructor's checks and messages, the three builders and the two products, against
dense NumPy oracles."""

import numpy as np
import pytest

from kelvo._kelvo import LuMatrix, SolveError

U64 = (1 << 64) - 1


def i64(*values):
    return np.array(values, dtype=np.int64)


def f64(*values):
    return np.array(values, dtype=np.float64)


def random_unsymmetric(n, density, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n)) * (rng.random((n, n)) < density)
    a[np.arange(n), rng.permutation(n)] += 3.0
    return a


def csc_arrays(dense):
    """Compressed columns of a dense array, rows ascending, exact zeros left out."""
    indptr, rows, vals = [0], [], []
    for j in range(dense.shape[1]):
        for i in np.flatnonzero(dense[:, j]):
            rows.append(i)
            vals.append(dense[i, j])
        indptr.append(len(rows))
    return (np.array(indptr, dtype=np.int64), np.array(rows, dtype=np.int64),
            np.array(vals, dtype=np.float64))


def to_dense(m):
    """The matrix as a dense array, read through its products with unit vectors."""
    return np.column_stack([m.matvec(e) for e in np.eye(m.n)]) if m.n else np.zeros((0, 0))


# (n, indptr, row_idx, values, exception, message): the first rule broken wins.
CONSTRUCTOR_ERRORS = [
    # A negative offset is refused by the index conversion before any length is compared.
    (2, i64(0, -1), i64(0), f64(1, 2), ValueError, "expected non-negative index, got -1"),
    (2, i64(0, 1, 2), i64(0, -4), f64(1), ValueError, "expected non-negative index, got -4"),
    (3, i64(0, 1, 2), i64(0, 1), f64(1, 2), ValueError, "indptr length must be n+1 = 4, got 3"),
    # n + 1 is written without wrapping to 0.
    (U64, i64(0), i64(), f64(), ValueError,
     "indptr length must be n+1 = 18446744073709551616, got 1"),
    (2, i64(0, 1, 2), i64(0, 1), f64(1), ValueError,
     "row_idx and values must have the same length (2 vs 1)"),
    # The library's own checks, with its texts.
    (2, i64(0, 2, 1), i64(0, 1), f64(1, 2), ValueError, "malformed col_ptr"),
    (2, i64(0, 1, 3), i64(0, 1), f64(1, 2), ValueError, "malformed col_ptr"),
    (3, i64(0, 2, 2, 2), i64(2, 2), f64(1, 2), ValueError, "row indices not strictly ascending"),
    (3, i64(0, 2, 2, 2), i64(5, 1), f64(1, 2), ValueError, "row index out of range"),
    (1, i64(0, 1), i64(0), f64(np.inf), ValueError, "non-finite value"),
    (1, i64(0, 0), i64(0), f64(np.nan), ValueError, "non-finite value"),
]


@pytest.mark.parametrize("n,indptr,rows,values,exc,message", CONSTRUCTOR_ERRORS)
def test_constructor_errors(n, indptr, rows, values, exc, message):
    with pytest.raises(exc) as info:
        LuMatrix(n, indptr, rows, values)
    assert str(info.value) == message


BUILDER_ERRORS = [
    (lambda: LuMatrix.from_triplet(2, i64(0, -3), i64(0, 0), f64(1, 2)), ValueError,
     "expected non-negative index, got -3"),
    (lambda: LuMatrix.from_triplet(2, i64(0, 1), i64(0), f64(1, 2)), ValueError,
     "rows, cols, vals must have the same length"),
    # The row is written first, whichever index is out of range.
    (lambda: LuMatrix.from_triplet(2, i64(0, 2), i64(0, 1), f64(1, 2)), ValueError,
     "triplet (2, 1) out of bounds for n = 2"),
    (lambda: LuMatrix.from_triplet(2, i64(1), i64(2), f64(1)), ValueError,
     "triplet (1, 2) out of bounds for n = 2"),
    (lambda: LuMatrix.from_triplet(1, i64(0, 0), i64(0, 0), f64(np.inf, 1)), ValueError,
     "non-finite value"),
    (lambda: LuMatrix.from_dense(np.zeros((2, 3))), ValueError,
     "expected square matrix, got shape [2, 3]"),
    (lambda: LuMatrix.from_dense(np.array([[1.0, np.nan], [0.0, 1.0]])), ValueError,
     "LU basis column contains non-finite entries"),
    (lambda: LuMatrix.from_columns([[1.0, 2.0], [3.0]]), SolveError,
     "dimension mismatch: expected 2, got 1"),
    (lambda: LuMatrix.from_columns([[1.0], [2.0]]), SolveError,
     "dimension mismatch: expected 2, got 1"),
    # Columns are checked in order: a non-finite entry before a short column is what is reported.
    (lambda: LuMatrix.from_columns([[np.inf, 0.0], [1.0]]), ValueError,
     "LU basis column contains non-finite entries"),
]


@pytest.mark.parametrize("build,exc,message", BUILDER_ERRORS)
def test_builder_errors(build, exc, message):
    with pytest.raises(exc) as info:
        build()
    assert str(info.value) == message


@pytest.mark.parametrize("call,arg", [
    (lambda: LuMatrix(2.0, i64(0, 0, 0), i64(), f64()), "n"),
    (lambda: LuMatrix(2, np.zeros(3, dtype=np.int32), i64(), f64()), "indptr"),
    (lambda: LuMatrix(2, i64(0, 0, 0), [0], f64()), "row_idx"),
    (lambda: LuMatrix(2, i64(0, 0, 0), i64(), np.zeros(0, dtype=np.float32)), "values"),
    (lambda: LuMatrix.from_triplet(1, i64(0), i64(0), [1.0]), "vals"),
    (lambda: LuMatrix.from_dense(np.eye(2).ravel()), "a"),
    (lambda: LuMatrix.from_columns("ab"), "columns"),
    (lambda: LuMatrix.from_columns(b"ab"), "columns"),
    (lambda: LuMatrix.from_columns([["1", "2"], [3, 4]]), "columns"),
    (lambda: LuMatrix.from_columns([1.0, 2.0]), "columns"),
    (lambda: LuMatrix.from_dense(np.eye(2)).matvec([1.0, 2.0]), "x"),
])
def test_wrong_argument_types_name_the_argument(call, arg):
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        call()


def test_type_errors_come_before_negative_indices():
    with pytest.raises(TypeError, match="argument 'values'"):
        LuMatrix(1, i64(-1, 0), i64(), [1.0])


@pytest.mark.parametrize("n,density,seed", [(1, 1.0, 1), (7, 0.3, 2), (30, 0.1, 3)])
def test_builders_agree_with_the_dense_matrix(n, density, seed):
    dense = random_unsymmetric(n, density, seed)
    indptr, rows, vals = csc_arrays(dense)
    coo_rows, coo_cols = np.nonzero(dense)
    built = [
        LuMatrix(n, indptr, rows, vals),
        LuMatrix.from_dense(dense),
        LuMatrix.from_dense(np.asfortranarray(dense)),
        LuMatrix.from_columns([list(dense[:, j]) for j in range(n)]),
        LuMatrix.from_columns([dense[:, j] for j in range(n)]),
        LuMatrix.from_triplet(n, coo_rows.astype(np.int64), coo_cols.astype(np.int64),
                              dense[coo_rows, coo_cols]),
    ]
    for m in built:
        assert type(m) is LuMatrix
        assert (m.n, m.nnz, len(m)) == (n, len(vals), n)
        assert repr(m) == f"LuMatrix(n={n}, nnz={len(vals)})"
        np.testing.assert_array_equal(to_dense(m), dense)
        x = np.random.default_rng(seed).standard_normal(n)
        np.testing.assert_allclose(m.matvec(x), dense @ x, rtol=1e-14, atol=1e-14)
        np.testing.assert_allclose(m.matvec_transpose(x), dense.T @ x, rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("build", [
    lambda: LuMatrix(0, i64(0), i64(), f64()),
    lambda: LuMatrix.from_columns([]),
    lambda: LuMatrix.from_dense(np.zeros((0, 0))),
    lambda: LuMatrix.from_triplet(0, i64(), i64(), f64()),
])
def test_empty_matrix(build):
    m = build()
    assert (m.n, m.nnz, repr(m)) == (0, 0, "LuMatrix(n=0, nnz=0)")
    assert m.matvec(f64()).shape == (0,)


def test_triplet_sums_and_cancellations():
    # Row 0 of column 0 cancels exactly; row 1 of column 0 returns to zero and leaves it again;
    # an explicit zero is not stored.
    m = LuMatrix.from_triplet(3, i64(0, 0, 1, 1, 1, 2, 2), i64(0, 0, 0, 0, 0, 1, 2),
                              f64(1.5, -1.5, 1.0, -1.0, 2.0, 0.0, 4.0))
    assert m.nnz == 2
    np.testing.assert_array_equal(to_dense(m), [[0, 0, 0], [2, 0, 0], [0, 0, 4]])


def test_dense_and_column_builders_drop_signed_zeros():
    m = LuMatrix.from_columns([[-0.0, 1.0], [0.0, -0.0]])
    assert m.nnz == 1
    assert LuMatrix.from_dense(np.array([[-0.0, 0.0], [0.0, 2.0]])).nnz == 1


def test_entries_outside_the_column_ranges_belong_to_no_column():
    m = LuMatrix(1, i64(1, 1), i64(0), f64(5.0))
    assert m.nnz == 1
    assert m.matvec(f64(1.0))[0] == 0.0
    assert m.matvec_transpose(f64(1.0))[0] == 0.0


def test_products_take_strided_views_and_check_lengths():
    dense = random_unsymmetric(5, 0.5, 11)
    m = LuMatrix.from_dense(dense)
    backing = np.arange(10, dtype=np.float64)
    x = backing[::2]
    before = backing.copy()
    np.testing.assert_allclose(m.matvec(x), dense @ x)
    np.testing.assert_allclose(m.matvec_transpose(x[::-1]), dense.T @ x[::-1])
    np.testing.assert_array_equal(backing, before)
    for product in (m.matvec, m.matvec_transpose):
        with pytest.raises(ValueError) as info:
            product(np.ones(4))
        assert str(info.value) == "x length 4 != n 5"


def test_results_are_fresh_owned_arrays():
    m = LuMatrix.from_dense(np.eye(3))
    x = np.ones(3)
    y = m.matvec(x)
    y[0] = 7.0
    assert y.flags.writeable and y.flags.c_contiguous
    np.testing.assert_array_equal(m.matvec(x), [1.0, 1.0, 1.0])
    np.testing.assert_array_equal(x, [1.0, 1.0, 1.0])
