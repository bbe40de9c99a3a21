"""What a Python user feels: factor + solve time of kelvo's Solver against SciPy's splu on the
matrices of a folder, and the cost of the Python layer over the C++ Solver on repeated
refactorizations.

  bench_python.py --matrices DIR --refactor-bin PATH

Prints a table and two lines:
  python-vs-scipy: factor-solve-ratio-geomean=X failures=F
  python-overhead: ratio=Y us-per-call=Z
X is the geometric mean over the matrices of our time over SciPy's (a fresh Solver with one thread,
factor and solve, against splu with its defaults on the full symmetric matrix and its solve; the
minimum of 3 runs after a warm-up, the two timed in alternation; conversions outside the timing).
F counts the matrices whose solution has a relative residual above 1e-8. Y is the time of one
Python `refactor` call over one C++ factorization of the same matrix (30 x 30 grid, one thread,
1000 calls, the better of 3 alternating rounds), Z the Python call's microseconds.
"""

import argparse
import math
import pathlib
import subprocess
import sys
import time

import numpy as np
import scipy.io
import scipy.sparse
import scipy.sparse.linalg

import kelvo

RUNS = 3
RESIDUAL_LIMIT = 1e-8
GRID = 30
CALLS = 1000
ROUNDS = 3


def full_and_lower(path):
    """The full symmetric matrix (for SciPy) and its lower triangle as a kelvo CscMatrix."""
    a = scipy.io.mmread(str(path)).tocsc()
    low = scipy.sparse.tril(a, format="csc")
    full = (low + scipy.sparse.tril(low, -1, format="csc").T).tocsc()
    full.sort_indices()
    low.sort_indices()
    ours = kelvo.CscMatrix(a.shape[0], low.indptr.astype(np.int64), low.indices.astype(np.int64),
                           low.data.astype(np.float64))
    return full, ours


def time_ours(a, b):
    start = time.perf_counter()
    solver = kelvo.Solver(parallel=False)
    solver.factor(a)
    try:
        x = solver.solve(b)
    except kelvo.SolveError:  # singular without a stored factor: no solution
        x = None
    elapsed = time.perf_counter() - start
    return elapsed, x


def time_scipy(full, b):
    start = time.perf_counter()
    lu = scipy.sparse.linalg.splu(full)
    x = lu.solve(b)
    return time.perf_counter() - start, x


def residual(full, x, b):
    if x is None or not np.all(np.isfinite(x)):
        return math.inf
    return np.abs(full @ x - b).max() / max(np.abs(b).max(), 1e-300)


def compare_with_scipy(folder):
    rows, ratios, failures = [], [], 0
    for path in sorted(pathlib.Path(folder).glob("*.mtx")):
        full, ours = full_and_lower(path)
        b = np.ones(full.shape[0])
        time_ours(ours, b)  # warm-up of both
        try:
            time_scipy(full, b)
        except RuntimeError as e:  # splu refuses an exactly singular matrix
            rows.append((path.stem, full.shape[0], math.nan, math.nan, math.nan, str(e)))
            continue
        best_ours = best_theirs = math.inf
        x_ours = x_theirs = None
        for _ in range(RUNS):
            t, x_ours = time_ours(ours, b)
            best_ours = min(best_ours, t)
            t, x_theirs = time_scipy(full, b)
            best_theirs = min(best_theirs, t)
        r = residual(full, x_ours, b)
        if not r <= RESIDUAL_LIMIT:
            failures += 1
        ratios.append(best_ours / best_theirs)
        rows.append((path.stem, full.shape[0], best_ours, best_theirs, r,
                     f"{residual(full, x_theirs, b):.1e}"))
    print(f"{'matrix':<22} {'n':>8} {'ours_s':>10} {'splu_s':>10} {'ratio':>7} {'residual':>9} "
          f"{'splu_residual':>13}")
    for name, n, ours_s, theirs_s, r, note in rows:
        print(f"{name:<22} {n:>8} {ours_s:>10.4f} {theirs_s:>10.4f} {ours_s / theirs_s:>7.3f} "
              f"{r:>9.1e} {note:>13}")
    geomean = math.exp(sum(map(math.log, ratios)) / len(ratios)) if ratios else math.nan
    print(f"python-vs-scipy: factor-solve-ratio-geomean={geomean:.3f} failures={failures}")


def laplacian(m):
    t = scipy.sparse.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(m, m))
    s = scipy.sparse.diags([-1.0, -1.0], [-1, 1], shape=(m, m))
    full = scipy.sparse.kron(scipy.sparse.eye(m), t) + scipy.sparse.kron(s, scipy.sparse.eye(m))
    low = scipy.sparse.tril(full, format="csc")
    low.sort_indices()
    return kelvo.CscMatrix(m * m, low.indptr.astype(np.int64), low.indices.astype(np.int64),
                           low.data.astype(np.float64))


def python_overhead(refactor_bin):
    a = laplacian(GRID)
    solver = kelvo.Solver(parallel=False)
    solver.factor(a)
    best_py = best_cpp = math.inf
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            solver.refactor(a)
        best_py = min(best_py, (time.perf_counter() - start) * 1e6 / CALLS)
        out = subprocess.run([refactor_bin, str(GRID), str(CALLS)], check=True,
                             capture_output=True, text=True).stdout
        best_cpp = min(best_cpp, float(out.strip().split("=")[1]))
    print(f"refactor of the {GRID}x{GRID} grid: python {best_py:.2f} us, c++ {best_cpp:.2f} us")
    print(f"python-overhead: ratio={best_py / best_cpp:.3f} us-per-call={best_py:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--matrices", required=True)
    parser.add_argument("--refactor-bin", required=True)
    args = parser.parse_args()
    compare_with_scipy(args.matrices)
    python_overhead(args.refactor_bin)
    return 0


if __name__ == "__main__":
    sys.exit(main())
