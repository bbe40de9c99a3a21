"""analyze and the SymbolicAnalysis snapshot: invariants, agreement with the library's own analysis
(dumped by a C++ tool), the ordering names, and the interpreter lock and borrow while it runs."""

import os
import pathlib
import subprocess

import numpy as np
import pytest
import scipy.io
import scipy.sparse

from borrow_probe import write_while_computing
from kelvo._kelvo import CscMatrix, SymbolicAnalysis, analyze

ROOT = pathlib.Path(__file__).resolve().parents[2]


def grid(m):
    """The 5-point Laplacian of an m×m grid."""
    t = scipy.sparse.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(m, m))
    s = scipy.sparse.diags([-1.0, -1.0], [-1, 1], shape=(m, m))
    eye = scipy.sparse.eye(m)
    return (scipy.sparse.kron(eye, t) + scipy.sparse.kron(s, eye)).tocsc()


def to_kelvo(a):
    low = scipy.sparse.tril(a, format="csc")
    low.sort_indices()
    return CscMatrix(a.shape[0], low.indptr.astype(np.int64), low.indices.astype(np.int64),
                     low.data.astype(np.float64))


def random_pattern(n, density, seed):
    rng = np.random.default_rng(seed)
    a = scipy.sparse.random(n, n, density=density, random_state=rng, format="csc")
    return (a + a.T + scipy.sparse.eye(n) * n).tocsc()


MATRICES = {
    "grid": lambda: grid(12),
    "random": lambda: random_pattern(80, 0.05, 1),
    "diagonal": lambda: scipy.sparse.eye(5, format="csc"),
    "single": lambda: scipy.sparse.csc_matrix(np.array([[2.0]])),
}


def check_invariants(s, a):
    n = a.shape[0]
    perm, perm_inv, parent = s.perm, s.perm_inv, s.etree_parent
    assert s.n == n and perm.shape == perm_inv.shape == parent.shape == s.col_counts.shape == (n,)
    assert sorted(perm.tolist()) == list(range(n))
    np.testing.assert_array_equal(perm_inv[perm], np.arange(n))
    # Parents come after their children; roots and only roots hold the sentinel.
    roots = parent == s.root_sentinel
    assert s.root_sentinel == -1
    assert np.all(parent[~roots] > np.arange(n)[~roots])
    assert roots.sum() >= (1 if n else 0)
    # The elimination tree of P·A·Pᵀ, computed here from its definition: the parent of column j
    # is the first row below j reached by column j of the Cholesky factor's pattern.
    b = (a[perm][:, perm] != 0).toarray()
    filled = b.copy()
    for j in range(n):
        below = np.nonzero(filled[j + 1:, j])[0]
        if below.size:
            p = j + 1 + below[0]
            assert parent[j] == p
            filled[p + 1:, p] |= filled[p + 1:, j]
            filled[p, p + 1:] = filled[p + 1:, p]
        else:
            assert parent[j] == -1
    col_counts = [int(np.count_nonzero(filled[j:, j])) + (0 if filled[j, j] else 1)
                  for j in range(n)]
    np.testing.assert_array_equal(s.col_counts, col_counts)
    assert s.factor_nnz_estimate >= sum(col_counts)
    assert 1 <= s.num_supernodes <= max(n, 1)


@pytest.mark.parametrize("name", MATRICES)
@pytest.mark.parametrize("ordering", ["amd", "amf", "auto"])
def test_invariants(name, ordering):
    a = MATRICES[name]()
    s = analyze(to_kelvo(a), ordering=ordering)
    check_invariants(s, a)
    if ordering != "auto":
        assert s.ordering == ordering
    assert repr(s) == (f"SymbolicAnalysis(n={s.n}, num_supernodes={s.num_supernodes}, "
                       f"factor_nnz_estimate={s.factor_nnz_estimate}, ordering={s.ordering})")
    assert s.factor_slack == 1.2 and s.peak_contrib_bytes >= 0


def test_empty_matrix():
    s = analyze(CscMatrix(0, np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.int64),
                          np.zeros(0)))
    assert s.n == 0 and s.perm.shape == (0,) and s.etree_parent.shape == (0,)


def test_default_is_the_automatic_choice():
    small = analyze(to_kelvo(grid(6)))
    assert small.ordering in ("amd", "amf")


def test_upper_case_name_is_refused_before_any_analysis():
    with pytest.raises(ValueError, match="unknown ordering 'AMD'"):
        analyze(to_kelvo(grid(4)), ordering="AMD")


def _dump_tool():
    env = os.environ.get("KELVO_SYMBOLIC_DUMP")
    candidates = [pathlib.Path(env)] if env else []
    candidates += [ROOT / "build" / d / "tests" / "cpp" / "kelvo_symbolic_dump"
                   for d in ("release", "dev", "asan")]
    for c in candidates:
        if c.is_file():
            return c
    pytest.skip("kelvo_symbolic_dump not built "
                "(scripts/test builds it and sets KELVO_SYMBOLIC_DUMP)")


@pytest.mark.parametrize("name", ["grid", "random"])
@pytest.mark.parametrize("ordering", ["amd", "amf"])
def test_snapshot_equals_the_library_analysis(tmp_path, name, ordering):
    path = tmp_path / "a.mtx"
    scipy.io.mmwrite(str(path), MATRICES[name](), symmetry="symmetric")
    out = subprocess.run([str(_dump_tool()), str(path), ordering], capture_output=True, text=True,
                         check=False)
    assert out.returncode == 0, out.stdout + out.stderr
    dumped = {key: [int(t) for t in rest]
              for key, *rest in (line.split(" ") for line in out.stdout.splitlines())}
    s = analyze(CscMatrix.from_mtx(str(path)), ordering=ordering)
    for key in ("perm", "perm_inv", "col_counts", "etree_parent"):
        np.testing.assert_array_equal(getattr(s, key), dumped[key], err_msg=key)
    for key in ("n", "num_supernodes", "factor_nnz_estimate", "peak_contrib_bytes"):
        assert getattr(s, key) == dumped[key][0], key


def test_lock_is_released_and_matrix_borrowed_while_analysing():
    a = to_kelvo(grid(400))
    values = a.values()
    refusals, inside = write_while_computing(a, values, lambda: lambda: analyze(a, ordering="amd"))
    assert refusals and set(refusals) == {"Already borrowed"}
    # The main thread kept running inside the analyses: with the lock held it could not have.
    assert inside > 10
    # Once the analyses are over the matrix is free again.
    assert a.set_values(values) is a


def test_snapshot_class():
    assert SymbolicAnalysis.__doc__ == "Read-only snapshot of a symbolic factorization."
    s = analyze(to_kelvo(grid(3)))
    for name in ("n", "perm", "ordering", "root_sentinel"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
    docs = {
        "n": "Matrix dimension.",
        "perm": "Fill-reducing permutation, new index → original index.",
        "perm_inv": "Inverse permutation, original index → new index.",
        "num_supernodes": "Number of supernodes.",
        "factor_nnz_estimate": "Predicted total nonzeros in `L` (upper bound used for\n"
                               "allocation; the actual `Factors.nnz` is `<=` this).",
        "factor_slack": "Slack multiplier applied to `factor_nnz_estimate`.",
        "peak_contrib_bytes": "Peak contribution-block pool depth in bytes.",
        "col_counts": "Per-column nonzero counts of `L` (permuted order).",
        "etree_parent": "Elimination-tree parent array (permuted order). `parent[j]` is\n"
                        "the parent node index, or `-1` if `j` is a root.",
        "root_sentinel": "Sentinel value used in `etree_parent` to mark roots (`-1`).",
        "ordering": 'Resolved ordering method ("amd", "metis", ...).',
    }
    for name, doc in docs.items():
        assert doc in getattr(SymbolicAnalysis, name).__doc__, name
    for name in ("auto", "amd", "amf", "metis", "scotch", "kahip", "auto_race"):
        assert f'"{name}"' in analyze.__doc__
