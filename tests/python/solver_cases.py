"""Matrices the Solver tests share: grids, random indefinite and KKT systems, as SciPy and kelvo."""

import numpy as np
import scipy.sparse

from kelvo._kelvo import CscMatrix


def to_kelvo(a):
    """The lower triangle of a symmetric SciPy matrix as a CscMatrix."""
    low = scipy.sparse.tril(scipy.sparse.csc_matrix(a), format="csc")
    low.sort_indices()
    return CscMatrix(a.shape[0], low.indptr.astype(np.int64), low.indices.astype(np.int64),
                     low.data.astype(np.float64))


def grid(m):
    """The 5-point Laplacian of an m×m grid (positive definite)."""
    t = scipy.sparse.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(m, m))
    s = scipy.sparse.diags([-1.0, -1.0], [-1, 1], shape=(m, m))
    eye = scipy.sparse.eye(m)
    return (scipy.sparse.kron(eye, t) + scipy.sparse.kron(s, eye)).tocsc()


def indefinite(n, seed, density=0.05):
    """A random symmetric indefinite matrix with a shifted diagonal of both signs."""
    rng = np.random.default_rng(seed)
    r = scipy.sparse.random(n, n, density=density, random_state=rng)
    d = rng.choice([-1.0, 1.0], size=n) * (2.0 + rng.random(n))
    return (r + r.T + scipy.sparse.diags(d)).tocsc()


def kkt(nh, m, seed):
    """[[H, Bᵀ], [B, 0]]: a zero diagonal block forces 2×2 pivots or delays."""
    rng = np.random.default_rng(seed)
    h = scipy.sparse.random(nh, nh, density=0.02, random_state=rng)
    h = h + h.T + scipy.sparse.eye(nh) * 4.0
    # The identity block gives B full row rank, so the system is non-singular.
    b = scipy.sparse.random(m, nh, density=0.05, random_state=rng) + scipy.sparse.eye(m, nh)
    return scipy.sparse.bmat([[h, b.T], [b, None]]).tocsc()


# Dense oracles (eigenvalues, solves) are used on orders below 90 only: multi-threaded LAPACK on a
# busy host can take seconds per call above that.
def inertia_oracle(dense, rel=1e-9):
    """(positive, negative, zero) eigenvalue counts of a dense symmetric matrix."""
    w = np.linalg.eigvalsh(dense)
    tol = rel * max(1.0, np.abs(w).max(initial=0.0))
    return int((w > tol).sum()), int((w < -tol).sum()), int((np.abs(w) <= tol).sum())
