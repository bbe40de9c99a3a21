"""Inertia: construction, equality, hashing, iteration and representation."""

import struct

import pytest

from kelvo._kelvo import Inertia

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash(data, k0=0, k1=0, c_rounds=1, d_rounds=3):
    """SipHash-c-d; with the defaults SipHash-1-3 under two zero keys, the hash of an Inertia."""
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)

    tail = len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    blocks.append(int.from_bytes(data[len(data) - tail:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v[3] ^= m
        for _ in range(c_rounds):
            rnd()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d_rounds):
        rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def test_siphash_oracle_reproduces_the_published_vector():
    # SipHash-2-4, key 00 01 .. 0f, message 00 01 .. 0e: the test vector of the SipHash paper.
    key = bytes(range(16))
    k0, k1 = int.from_bytes(key[:8], "little"), int.from_bytes(key[8:], "little")
    assert siphash(bytes(range(15)), k0, k1, 2, 4) == 0xA129CA6149BE45E5


@pytest.mark.parametrize("counts", [(3, 1, 0), (0, 0, 0), (5, 4, 3), (MASK, MASK, MASK), (1, 2, 3)])
def test_hash_is_siphash_of_the_three_counts(counts):
    h = siphash(struct.pack("<3Q", *counts))
    h = h - (1 << 64) if h >= 1 << 63 else h
    assert hash(Inertia(*counts)) == (-2 if h in (-1, -2) else h)


def test_default_zero_count_equality_and_hash():
    a, b = Inertia(3, 1), Inertia(3, 1, 0)
    assert (a.n_pos, a.n_neg, a.n_zero, a.n) == (3, 1, 0, 4)
    assert a == b and not (a != b) and hash(a) == hash(b) and len({a, b}) == 1
    assert repr(a) == str(a) == "Inertia(n_pos=3, n_neg=1, n_zero=0)"
    assert Inertia(n_pos=3, n_neg=1) == a
    assert Inertia(0, 0).n == 0


def test_comparisons():
    a = Inertia(3, 1, 0)
    assert a != Inertia(3, 0, 1)
    assert (a == (3, 1, 0)) is False and (a != (3, 1, 0)) is True
    assert a.matches(Inertia(3, 1)) and not a.matches(Inertia(3, 0, 1))
    with pytest.raises(TypeError, match="other"):
        a.matches((3, 1, 0))
    for compare in (lambda: a < a, lambda: a <= a, lambda: a > a, lambda: a >= a):
        with pytest.raises(TypeError):
            compare()


def test_n_is_the_exact_sum():
    assert Inertia(MASK, MASK, 2).n == 2 * MASK + 2


def test_iteration_and_tuple():
    a = Inertia(5, 4, 3)
    assert list(a) == [5, 4, 3] and a.as_tuple() == (5, 4, 3)
    n_pos, n_neg, n_zero = a
    assert (n_pos, n_neg, n_zero) == (5, 4, 3)
    it = iter(a)
    assert iter(it) is it
    assert [next(it), next(it), next(it)] == [5, 4, 3]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    # The iterator type outlives its last iterator.
    del it
    import gc

    gc.collect()
    assert list(Inertia(1, 2, 3)) == [1, 2, 3]


def test_read_only_attributes():
    a = Inertia(1, 2, 3)
    for name in ("n_pos", "n_neg", "n_zero", "n"):
        with pytest.raises(AttributeError):
            setattr(a, name, 0)


@pytest.mark.parametrize("args,exc", [
    ((-1, 0), OverflowError), ((0, -1), OverflowError), ((0, 0, 1 << 64), OverflowError),
    ((1.0, 0), TypeError), ((0, "1"), TypeError), ((0, 0, None), TypeError)])
def test_refused_counts(args, exc):
    with pytest.raises(exc):
        Inertia(*args)


def test_docstrings():
    assert "Total dimension: `n_pos + n_neg + n_zero`." in Inertia.n.__doc__
    assert "True iff `(n_pos, n_neg, n_zero)` agrees with `other`." in Inertia.matches.__doc__
