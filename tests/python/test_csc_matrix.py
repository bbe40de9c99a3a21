"""CscMatrix: the constructor's checks and messages, the builders, the copies, the in-place update,
the products, the dense copy and the symmetric pattern, against dense NumPy oracles."""

import numpy as np
import pytest
import scipy.io
import scipy.sparse

from kelvo._kelvo import CscMatrix, KelvoIOError

U64 = (1 << 64) - 1


def i64(*values):
    return np.array(values, dtype=np.int64)


def f64(*values):
    return np.array(values, dtype=np.float64)


def random_symmetric(n, density, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n)) * (rng.random((n, n)) < density)
    a = np.tril(a) + np.tril(a, -1).T
    np.fill_diagonal(a, rng.standard_normal(n) + 4.0)
    return a


def lower_csc(dense):
    low = scipy.sparse.tril(scipy.sparse.csc_matrix(dense), format="csc")
    low.sort_indices()
    return low.indptr.astype(np.int64), low.indices.astype(np.int64), low.data.astype(np.float64)


# (n, indptr, row_idx, values, message): the first rule broken wins.
CONSTRUCTOR_ERRORS = [
    (3, i64(0, 1, 2), i64(0, 1), f64(1, 2), "indptr length must be n+1 = 4, got 3"),
    (U64, i64(0), i64(), f64(), "indptr length must be n+1 = 18446744073709551616, got 1"),
    (2, i64(0, 1, 2), i64(0, 1), f64(1), "row_idx and values must have the same length (2 vs 1)"),
    (2, i64(0, 1, 3), i64(0, 1), f64(1, 2), "indptr[n]=3 disagrees with nnz=2"),
    (2, i64(0, 1, -1), i64(0, 1), f64(1, 2),
     "indptr[n]=18446744073709551615 disagrees with nnz=2"),
    (2, i64(0, 1, 2), i64(0, 5), f64(1, 2), "row_idx[1] = 5 out of bounds for n = 2"),
    # A negative row is stored as its unsigned word and reported as such.
    (2, i64(0, 1, 2), i64(0, -1), f64(1, 2),
     "row_idx[1] = 18446744073709551615 out of bounds for n = 2"),
    (2, i64(0, 1, 2), i64(0, 0), f64(1, 2),
     "entry (0, 1) is in the upper triangle; only the lower triangle is stored"),
    (2, i64(1, 1, 2), i64(0, 1), f64(1, 2), "indptr[0] must be 0, got 1"),
    (3, i64(0, 2, 1, 3), i64(1, 2, 2), f64(1, 2, 3), "indptr decreases at column 1"),
    # Offsets past nnz or negative are never followed beyond the stored entries.
    (2, i64(0, 5, 2), i64(0, 1), f64(1, 2), "indptr decreases at column 1"),
    (2, i64(0, -1, 2), i64(0, 1), f64(1, 2), "indptr decreases at column 1"),
    (2, i64(0, 2, 2), i64(1, 0), f64(1, 2), "row indices of column 0 not strictly ascending"),
    (2, i64(0, 2, 2), i64(1, 1), f64(1, 2), "row indices of column 0 not strictly ascending"),
]


@pytest.mark.parametrize("n,indptr,rows,values,message", CONSTRUCTOR_ERRORS)
def test_constructor_errors(n, indptr, rows, values, message):
    with pytest.raises(ValueError) as info:
        CscMatrix(n, indptr, rows, values)
    assert str(info.value) == message


BUILDER_ERRORS = [
    (lambda: CscMatrix.from_triplet(2, i64(0, 1), i64(0), f64(1, 2)),
     "rows, cols, vals must have the same length"),
    (lambda: CscMatrix.from_triplet(2, i64(5), i64(5), f64(1)),
     "column index 5 out of bounds for n=2"),
    (lambda: CscMatrix.from_triplet(2, i64(5), i64(0), f64(1)),
     "row index 5 out of bounds for n=2"),
    (lambda: CscMatrix.from_triplet(2, i64(0), i64(1), f64(1)),
     "triplet 0 (0, 1) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)"),
    (lambda: CscMatrix.from_dense(np.zeros((3, 4))), "expected square matrix, got shape [3, 4]"),
    (lambda: CscMatrix.from_dense(np.zeros((3, 4)), triangle="Lower"),
     "expected square matrix, got shape [3, 4]"),
    (lambda: CscMatrix.from_dense(np.eye(2), triangle="Lower"),
     "unknown triangle 'Lower'; valid options: lower, upper, full"),
]


@pytest.mark.parametrize("call,message", BUILDER_ERRORS)
def test_builder_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_member_argument_errors_leave_the_matrix_unchanged():
    a = CscMatrix.from_dense(np.array([[2.0, 1.0], [1.0, 3.0]]))
    cases = [(lambda: a.set_values(f64(1)), "new_values length 1 != nnz 3"),
             (lambda: a.symv(f64(1)), "x length 1 != n 2"),
             (lambda: a.relative_residual(f64(1, 1), f64(1)), "x and b must have length n"),
             (lambda: a.relative_residual(f64(1), f64(1, 1)), "x and b must have length n")]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    np.testing.assert_array_equal(a.values(), f64(2, 1, 3))


def layouts(array):
    """The same values as a strided view, a reversed view and a read-only array."""
    strided = np.repeat(array, 2)[::2]
    reversed_view = array[::-1].copy()[::-1]
    read_only = array.copy()
    read_only.flags.writeable = False
    return [array, strided, reversed_view, read_only]


@pytest.mark.parametrize("layout", range(4))
def test_constructor_against_dense_oracle(layout):
    dense = random_symmetric(40, 0.15, seed=layout)
    indptr, rows, values = lower_csc(dense)
    a = CscMatrix(40, layouts(indptr)[layout], layouts(rows)[layout], layouts(values)[layout])
    assert (a.n, a.nnz, len(a)) == (40, len(rows), 40)
    assert repr(a) == f"CscMatrix(n=40, nnz={len(rows)})"
    np.testing.assert_array_equal(a.to_dense(), dense)
    np.testing.assert_array_equal(a.indptr(), indptr)
    np.testing.assert_array_equal(a.row_idx(), rows)
    np.testing.assert_array_equal(a.values(), values)
    x = layouts(np.random.default_rng(9).standard_normal(40))[layout]
    np.testing.assert_allclose(a.symv(x), dense @ x, rtol=1e-13, atol=1e-13)


def test_builders_agree_with_each_other_and_the_oracle():
    dense = random_symmetric(30, 0.2, seed=5)
    indptr, rows, values = lower_csc(dense)
    cols = np.repeat(np.arange(30), np.diff(indptr))
    by_triplet = CscMatrix.from_triplet(30, rows, cols, values)
    by_dense = CscMatrix.from_dense(dense)
    nonsymmetric = dense + np.triu(np.ones((30, 30)), 1)
    for other in (by_dense, CscMatrix.from_dense(nonsymmetric, triangle="full"),
                  CscMatrix.from_dense(dense, triangle="upper"),
                  CscMatrix.from_dense(np.asfortranarray(dense)),
                  CscMatrix.from_dense(dense[::-1, ::-1].copy()[::-1, ::-1])):
        np.testing.assert_array_equal(other.indptr(), by_triplet.indptr())
        np.testing.assert_array_equal(other.row_idx(), by_triplet.row_idx())
        np.testing.assert_array_equal(other.values(), by_triplet.values())
    np.testing.assert_array_equal(by_dense.to_dense(), dense)


def test_triplet_duplicates_are_summed():
    a = CscMatrix.from_triplet(2, i64(1, 1, 0), i64(0, 0, 0), f64(1.5, 2.0, 4.0))
    np.testing.assert_array_equal(a.row_idx(), i64(0, 1))
    np.testing.assert_array_equal(a.values(), f64(4.0, 3.5))


def test_from_dense_drops_signed_zeros_and_keeps_nan():
    a = CscMatrix.from_dense(np.array([[np.nan, 0.0], [-0.0, 1.0]]))
    np.testing.assert_array_equal(a.row_idx(), i64(0, 1))
    assert np.isnan(a.values()[0]) and a.values()[1] == 1.0


def test_empty_matrix():
    a = CscMatrix(0, i64(0), i64(), f64())
    assert (a.n, a.nnz, len(a)) == (0, 0, 0)
    assert a.symv(f64()).shape == (0,)
    assert a.relative_residual(f64(), f64()) == 0.0
    indptr, indices = a.symmetric_pattern()
    np.testing.assert_array_equal(indptr, i64(0))
    assert indices.shape == (0,) and indices.dtype == np.int64
    assert a.to_dense().shape == (0, 0)


def test_set_values_updates_in_place_and_returns_self():
    a = CscMatrix.from_dense(np.array([[2.0, 1.0], [1.0, 3.0]]))
    new = f64(5, 6, 7, 8)[::-1][1:]
    assert a.set_values(new) is a
    np.testing.assert_array_equal(a.values(), f64(7, 6, 5))
    np.testing.assert_array_equal(a.indptr(), i64(0, 2, 3))


@pytest.mark.parametrize("x,b,expected", [
    (f64(1, 1), f64(3, 4), 0.0),
    (f64(1, 1), f64(2, 4), 1.0 / 4.0),
    (f64(1, 1), f64(0, 0), 4.0),                 # b = 0: the absolute residual
    (f64(np.nan, 1), f64(3, 4), np.nan),          # a NaN term gives NaN, not a finite norm
    (f64(1, 1), f64(np.nan, 4), np.nan),
])
def test_relative_residual(x, b, expected):
    a = CscMatrix.from_dense(np.array([[2.0, 1.0], [1.0, 3.0]]))
    got = a.relative_residual(x, b)
    assert (np.isnan(got) and np.isnan(expected)) or got == expected


def test_relative_residual_against_oracle():
    dense = random_symmetric(25, 0.3, seed=2)
    rng = np.random.default_rng(3)
    x, b = rng.standard_normal(25), rng.standard_normal(25)
    expected = np.max(np.abs(dense @ x - b)) / np.max(np.abs(b))
    got = CscMatrix.from_dense(dense).relative_residual(x, b)
    assert got == pytest.approx(expected, rel=1e-12)


def test_to_dense_mirrors_off_diagonal_entries():
    a = CscMatrix.from_triplet(3, i64(2), i64(0), f64(-7.5))
    d = a.to_dense()
    assert d[2, 0] == d[0, 2] == -7.5
    assert np.count_nonzero(d) == 2 and d.dtype == np.float64


def test_to_dense_refuses_what_cannot_fit_before_allocating():
    a = CscMatrix.from_triplet(10**7, i64(), i64(), f64())
    with pytest.raises(MemoryError):
        a.to_dense()


def test_symmetric_pattern_against_oracle():
    dense = random_symmetric(35, 0.1, seed=7)
    dense[4, 4] = 0.0  # a missing diagonal entry stays missing
    full = scipy.sparse.csc_matrix(dense != 0)
    full.sort_indices()
    indptr, indices = CscMatrix.from_dense(dense).symmetric_pattern()
    np.testing.assert_array_equal(indptr, full.indptr)
    np.testing.assert_array_equal(indices, full.indices)


def test_matrix_market_round_trip_against_scipy(tmp_path):
    dense = random_symmetric(50, 0.1, seed=11)
    path = tmp_path / "a.mtx"
    scipy.io.mmwrite(str(path), scipy.sparse.csc_matrix(dense), symmetry="symmetric")
    a = CscMatrix.from_mtx(str(path))
    np.testing.assert_array_equal(a.to_dense(), scipy.io.mmread(str(path)).toarray())
    np.testing.assert_array_equal(CscMatrix.from_dense(a.to_dense()).values(), a.values())


@pytest.mark.parametrize("content,fault", [
    (None, "No such file or directory"),
    ("%%MatrixMarket matrix coordinate real general\n2 2 1\n1 1 1.0\n", ""),
    ("%%MatrixMarket matrix coordinate real symmetric\n2 2 1\n1 x 1.0\n", ""),
])
def test_matrix_market_failures_carry_the_display_prefix(tmp_path, content, fault):
    path = tmp_path / "bad.mtx"
    if content is not None:
        path.write_text(content)
    with pytest.raises(KelvoIOError) as info:
        CscMatrix.from_mtx(str(path))
    assert str(info.value).startswith(f"I/O error: {path}")
    assert fault in str(info.value)


def test_matrix_market_path_with_nul_is_refused_before_opening(tmp_path):
    (tmp_path / "a").write_text("%%MatrixMarket matrix coordinate real symmetric\n1 1 1\n1 1 2\n")
    path = str(tmp_path / "a") + "\0.txt"
    with pytest.raises(KelvoIOError) as info:
        CscMatrix.from_mtx(path)
    assert str(info.value) == f"I/O error: {path}: file name contains a NUL character"


def test_docstrings():
    assert "lower-triangular CSC" in CscMatrix.__doc__
    assert "Dimension `n`." in CscMatrix.n.__doc__
    assert "Number of stored nonzeros (lower triangle only)." in CscMatrix.nnz.__doc__
    assert "`||A · x - b||_∞ / ||b||_∞`" in CscMatrix.relative_residual.__doc__
    assert "set_values" in CscMatrix.values.__doc__
