"""MKL PARDISO (through pypardiso) on the benchmark's shifted 3D Laplacian, for the record.

Builds the same matrix as bench_parallel (the k x k x k 7-point Laplacian minus sigma*I, sigma in
the widest eigenvalue gap near the 10% quantile), lets PARDISO analyse it with its default ordering
and times the numeric factorization alone (phase 22, best of three) on the given number of MKL
threads. Prints "seconds=<t> negative=<count> expected=<count>".
Usage: pardiso.py THREADS [K]
"""
import os
import sys

threads = int(sys.argv[1])
k = int(sys.argv[2]) if len(sys.argv) > 2 else 50
os.environ["MKL_NUM_THREADS"] = str(threads)

import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from pypardiso import PyPardisoSolver  # noqa: E402

c = 2.0 - 2.0 * np.cos(np.arange(1, k + 1) * np.pi / (k + 1))
eig = np.sort((c[:, None, None] + c[None, :, None] + c[None, None, :]).ravel())
n = eig.size
target = int(0.1 * n)
window = np.arange(target - n // 100, target + n // 100)
best = window[np.argmax(eig[window + 1] - eig[window])]
sigma = 0.5 * (eig[best] + eig[best + 1])
expected = int(best + 1)

one_d = sp.diags([-np.ones(k - 1), 2.0 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
eye = sp.identity(k)
lap = (sp.kron(sp.kron(eye, eye), one_d) + sp.kron(sp.kron(eye, one_d), eye)
       + sp.kron(sp.kron(one_d, eye), eye))
a = sp.triu(lap - sigma * sp.identity(n), format="csr")  # PARDISO reads the upper triangle
a.sort_indices()
b = np.ones(n)

solver = PyPardisoSolver(mtype=-2)  # real symmetric indefinite
solver.set_phase(11)
solver._call_pardiso(a, b)
seconds = float("inf")
for _ in range(3):
    start = time.perf_counter()
    solver.set_phase(22)
    solver._call_pardiso(a, b)
    seconds = min(seconds, time.perf_counter() - start)
negative = int(solver.iparm[22])  # iparm(23): negative eigenvalues
print(f"seconds={seconds:.6f} negative={negative} expected={expected}")
