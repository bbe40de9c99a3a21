"""LuFactor against SciPy's splu on generated LP-like bases: factorization and dense solves.

A basis as a simplex method meets it: a share of slack (unit) columns on distinct rows, the rest
structural columns with a dominant entry on one of the remaining rows and a few more entries
anywhere. Ours and the peer are timed in alternation, round by round, so a slow spell of the host
falls on both sides of a ratio; each side's median over the rounds is compared. Prints a table
and the line `python-lu-vs-scipy: factor-ratio=X solve-ratio=Y` (ours over SciPy's: below 1.0
means ours is faster).
"""

import argparse
import statistics
import time

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

from kelvo import LuFactor, LuMatrix


def lp_basis(n, slack_fraction, seed):
    """Compressed columns (indptr, rows, values) of an n × n LP-like basis."""
    rng = np.random.default_rng(seed)
    rows = rng.permutation(n)
    n_slack = int(round(slack_fraction * n))
    cols = rng.permutation(n)
    entry_rows, entry_cols, entry_vals = [], [], []
    for k in range(n):
        j = cols[k]
        if k < n_slack:
            entry_rows.append(rows[k])
            entry_cols.append(j)
            entry_vals.append(1.0)
            continue
        extra = rng.choice(n, size=int(rng.integers(2, 7)), replace=False)
        extra = extra[extra != rows[k]]
        entry_rows.extend([rows[k], *extra])
        entry_cols.extend([j] * (1 + len(extra)))
        entry_vals.extend([2.0 + rng.random(), *(rng.standard_normal(len(extra)) * 0.5)])
    m = scipy.sparse.csc_matrix((entry_vals, (entry_rows, entry_cols)), shape=(n, n))
    m.sum_duplicates()
    m.sort_indices()
    return m


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000)
    parser.add_argument("--slack", type=float, default=0.6)
    parser.add_argument("--seed", type=int, default=20261214)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--rhs", type=int, default=100)
    args = parser.parse_args()

    b = lp_basis(args.n, args.slack, args.seed)
    ours_matrix = LuMatrix(args.n, b.indptr.astype(np.int64), b.indices.astype(np.int64),
                           b.data.astype(np.float64))
    rhs = np.random.default_rng(args.seed + 1).standard_normal((args.rhs, args.n))

    factor_ours, factor_peer, solve_ours, solve_peer = [], [], [], []
    for _ in range(args.rounds):
        t, ours = timed(lambda: LuFactor(ours_matrix))
        factor_ours.append(t)
        t, peer = timed(lambda: scipy.sparse.linalg.splu(b))
        factor_peer.append(t)
        t, xs_ours = timed(lambda: [ours.ftran(r) for r in rhs])
        solve_ours.append(t)
        t, xs_peer = timed(lambda: [peer.solve(r) for r in rhs])
        solve_peer.append(t)

    def residual(xs):
        return max(np.abs(b @ x - r).max() / np.abs(r).max() for x, r in zip(xs, rhs))

    med = statistics.median
    factor_ratio = med(factor_ours) / med(factor_peer)
    solve_ratio = med(solve_ours) / med(solve_peer)
    print(f"basis: n={args.n} nnz={b.nnz} slack={args.slack:.0%} seed={args.seed} "
          f"rounds={args.rounds} rhs={args.rhs}")
    print(f"{'':8} {'factor ms':>10} {'solve ms':>10} {'nnz(L+U)':>10} {'residual':>10}")
    print(f"{'kelvo':8} {med(factor_ours) * 1e3:10.2f} {med(solve_ours) * 1e3:10.2f} "
          f"{ours.factor_nnz:10d} {residual(xs_ours):10.1e}")
    peer_nnz = peer.L.nnz + peer.U.nnz - args.n  # L's unit diagonal is stored by splu
    print(f"{'splu':8} {med(factor_peer) * 1e3:10.2f} {med(solve_peer) * 1e3:10.2f} "
          f"{peer_nnz:10d} {residual(xs_peer):10.1e}")
    print(f"python-lu-vs-scipy: factor-ratio={factor_ratio:.3f} solve-ratio={solve_ratio:.3f}")


if __name__ == "__main__":
    main()
