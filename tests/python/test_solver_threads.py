"""The Solver and threads: the interpreter lock is released while it factors, it refuses use from
any thread but its own, and the matrix it factors cannot be changed meanwhile."""

import gc
import os
import sys
import threading
import time

import numpy as np
import pytest

from borrow_probe import write_while_computing
from kelvo._kelvo import Solver
from solver_cases import grid, to_kelvo


def cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def run_in_thread(fn):
    """Runs fn in a new thread; returns what it returned or raises what it raised."""
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 -- handed to the caller
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


@pytest.mark.skipif((cpus() or 1) < 2, reason="needs two cores")
def test_two_threads_factor_side_by_side():
    m = to_kelvo(grid(120))
    rounds = 4

    def work():
        s = Solver(parallel=False)
        for _ in range(rounds):
            s.factor(m)

    def timed(threads):
        start = time.perf_counter()
        ts = [threading.Thread(target=work) for _ in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return time.perf_counter() - start

    work()  # warm-up
    # Twice the work on two threads: with the lock held it would take twice as long. The host is
    # shared, so the best of a few tries is compared.
    ratios = []
    for _ in range(4):
        one = timed(1)
        two = timed(2)
        ratios.append(two / one)
        if two < 1.5 * one:
            break
    assert min(ratios) < 1.5, ratios


@pytest.mark.parametrize("use", [
    lambda s, m: s.factor(m),
    lambda s, m: s.solve(np.ones(m.n)),
    lambda s, m: s.inertia,
    lambda s, m: s.last_factor_stats(),
    lambda s, m: repr(s),
    lambda s, m: s.__exit__(),
], ids=["factor", "solve", "property", "report", "repr", "exit"])
def test_use_from_another_thread_is_an_internal_failure(use):
    m = to_kelvo(grid(4))
    s = Solver(parallel=False)
    s.factor(m)
    with pytest.raises(BaseException) as info:
        run_in_thread(lambda: use(s, m))
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "Solver is unsendable, but sent to another thread"
    # Nothing changed for the owner.
    assert s.inertia.n_pos == 16


def test_drop_on_another_thread_is_reported():
    made = run_in_thread(lambda: [Solver(parallel=False)])
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        made.clear()
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and isinstance(seen[0], RuntimeError)
    assert str(seen[0]) == "Solver is unsendable, but is being dropped on another thread"


def test_set_values_during_a_factorization_is_refused():
    m = to_kelvo(grid(150))
    values = m.values()
    doubled = values * 2.0
    results = []

    def make_work():
        s = Solver(parallel=False)

        def work():
            s.factor(m)
            results.append(s.solve(np.ones(m.n)))

        return work

    refusals, inside = write_while_computing(m, doubled, make_work)
    assert refusals and set(refusals) == {"Already borrowed"}
    assert inside > 10
    # Each factorization saw one whole set of values, never a mixture of the two.
    expected = []
    for v in (values, doubled):
        reference = Solver(parallel=False)
        reference.factor(m.set_values(v))
        expected.append(reference.solve(np.ones(m.n)))
    for x in results:
        assert any(np.array_equal(x, e) for e in expected)
