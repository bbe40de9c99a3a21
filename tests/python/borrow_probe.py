"""Writes a matrix's values from the main thread while another thread computes with it.

Two things show at once: the computation borrows the matrix (each write during it is refused with
"Already borrowed"), and it releases the interpreter lock (the main thread keeps running inside it).
"""

import sys
import threading
import time


def write_while_computing(matrix, values, make_work, rounds=3):
    """Runs a computation `rounds` times on a second thread while this thread keeps calling
    `matrix.set_values(values)`.

    `make_work` is called on the second thread (objects bound to their thread are made there) and
    returns the computation to time. Returns the texts of the refused writes and how many of this
    thread's attempts fell inside a computation. An exception on the second thread is re-raised.
    """
    window, refusals, ticks, errors = [], [], [], []

    def worker():
        try:
            work = make_work()
            for _ in range(rounds):
                start = time.perf_counter()
                work()
                window.append((start, time.perf_counter()))
        except BaseException as e:  # noqa: BLE001 -- re-raised below
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        while thread.is_alive():
            try:
                matrix.set_values(values)
            except RuntimeError as e:
                refusals.append(str(e))
            ticks.append(time.perf_counter())
        thread.join()
    finally:
        sys.setswitchinterval(old)
    if errors:
        raise errors[0]
    inside = sum(1 for t in ticks for lo, hi in window if lo < t < hi)
    return refusals, inside
