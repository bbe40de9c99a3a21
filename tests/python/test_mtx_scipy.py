"""The Matrix Market reader agrees with scipy.io.mmread on generated files.

The C++ test tool kelvo_mtx_dump (built with the C++ tests) reads a file with the library's reader
and prints the resulting lower-triangle CSC matrix exactly; SciPy reads the same file and its
lower triangle is compared entry by entry, values bit for bit.
"""

import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest
import scipy.io
import scipy.sparse

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _dump_tool():
    env = os.environ.get("KELVO_MTX_DUMP")
    candidates = [pathlib.Path(env)] if env else []
    candidates += [ROOT / "build" / d / "tests" / "cpp" / "kelvo_mtx_dump" for d in ("release", "asan")]
    for c in candidates:
        if c.is_file():
            return c
    pytest.skip("kelvo_mtx_dump not built (scripts/test builds it and sets KELVO_MTX_DUMP)")


def read_with_kelvo(path):
    out = subprocess.run([str(_dump_tool()), str(path)], capture_output=True, text=True, check=False)
    assert out.returncode == 0, out.stdout + out.stderr
    fields = {}
    for line in out.stdout.splitlines():
        key, *rest = line.split(" ")
        fields[key] = [int(t) for t in rest]
    values = np.array([struct.unpack("<d", struct.pack("<Q", b))[0] for b in fields["values"]])
    return fields["n"][0], np.array(fields["col_ptr"]), np.array(fields["row_idx"]), values


def read_with_scipy(path):
    a = scipy.sparse.csc_matrix(scipy.io.mmread(str(path)))
    low = scipy.sparse.tril(a, format="csc")
    low.sum_duplicates()
    low.sort_indices()
    return a.shape[0], low.indptr, low.indices, low.data


def assert_same(path):
    n, col_ptr, row_idx, values = read_with_kelvo(path)
    sn, s_ptr, s_idx, s_data = read_with_scipy(path)
    assert n == sn
    np.testing.assert_array_equal(col_ptr, s_ptr)
    np.testing.assert_array_equal(row_idx, s_idx)
    # Bit patterns: -0.0 against 0.0 and every last bit count.
    np.testing.assert_array_equal(values.view(np.uint64), s_data.astype(np.float64).view(np.uint64))


def random_symmetric(n, density, seed):
    rng = np.random.default_rng(seed)
    a = scipy.sparse.random(n, n, density=density, random_state=rng, format="csc")
    a.data = rng.standard_normal(a.data.size) * 10.0 ** rng.integers(-300, 300, a.data.size)
    return (a + a.T).tocsc()


@pytest.mark.parametrize("n,density,seed", [(1, 1.0, 0), (7, 0.5, 1), (60, 0.1, 2), (400, 0.01, 3)])
def test_files_written_by_scipy(tmp_path, n, density, seed):
    path = tmp_path / "a.mtx"
    scipy.io.mmwrite(str(path), random_symmetric(n, density, seed), symmetry="symmetric")
    assert path.read_text().startswith("%%MatrixMarket matrix coordinate real symmetric")
    assert_same(path)


def _number_text(rng, value):
    """One of several spellings of a value, in both readers' grammars (SciPy refuses a leading +)."""
    style = rng.integers(0, 5)
    if style == 0:
        return repr(float(value))
    if style == 1:
        return f"{value:.17e}".replace("e", "E")
    if style == 2:
        return f"{value:.6f}"
    if style == 3:
        return f"{value:.3e}".replace("e+0", "e+").replace("e-0", "e-")
    return str(int(round(value))) + "."


@pytest.mark.parametrize("seed", range(6))
def test_hand_written_variants(tmp_path, seed):
    """Upper- and lower-triangle entries, duplicates (dyadic values, so any summation order gives
    the same sum), explicit zeros, comments, blank lines, tabs, CRLF and assorted number forms."""
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(1, 40))
    lines = []
    for _ in range(int(rng.integers(0, 4 * n))):
        i, j = (int(v) for v in rng.integers(1, n + 1, 2))
        value = float(rng.integers(-64, 65)) / 8.0
        if rng.random() < 0.2 and lines:
            i, j = lines[-1][1], lines[-1][0]  # the mirror of the previous entry
        lines.append((i, j, _number_text(rng, value)))
    sep = ["\t", " ", "  "]
    body = []
    for i, j, text in lines:
        s = sep[int(rng.integers(0, 3))]
        body.append(f"{'  ' if rng.random() < 0.2 else ''}{i}{s}{j}{s}{text}")
        if rng.random() < 0.1:
            body.append("")
    eol = "\r\n" if seed % 2 else "\n"
    head = ["%%MatrixMarket matrix coordinate real symmetric", "% generated", "", f"{n} {n} {len(lines)}"]
    path = tmp_path / "b.mtx"
    path.write_bytes(eol.join(head + body).encode() + (eol.encode() if seed % 3 else b""))
    assert_same(path)


def test_reader_errors_reach_the_tool(tmp_path):
    path = tmp_path / "c.mtx"
    path.write_text("%%MatrixMarket matrix coordinate real symmetric\n2 2 1\n1 1 nan\n")
    out = subprocess.run([str(_dump_tool()), str(path)], capture_output=True, text=True, check=False)
    assert out.returncode == 1
    assert out.stdout == f"error: I/O error: {path}: line 3: non-finite value 'nan'\n"
