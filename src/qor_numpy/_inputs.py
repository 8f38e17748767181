"""The checks at the entry points of qor_numpy's Python layer, made before
anything is built or computed: real arrays and their last axes, integers by
operator.index, a signature read no further than its limit, and the size
bounds of blade sets and products, from their combinatorial sizes."""

import functools
import itertools
import operator

import numpy as np

# The most blades a blade set holds: the dense layout of Cl(20).
MAX_BLADES = 1 << 20
# The most (left blade, right blade) pairs a product combines: the dense
# products of Cl(11).
MAX_TERMS = 1 << 22


def as_real_array(x, name, last=None):
    """x as a float64 array, refused as the gufuncs refuse it: a TypeError for
    a dtype NumPy casts to float64 only unsafely (complex, strings, objects),
    and with `last`, a ValueError unless the last axis holds `last` entries."""
    x = np.asarray(x)
    if not np.can_cast(x.dtype, np.float64, casting="same_kind"):
        raise TypeError(
            f"Cannot cast {name} input from {x.dtype!r} to dtype('float64') with casting rule 'same_kind'"
        )
    if last is not None and (x.ndim == 0 or x.shape[-1] != last):
        raise ValueError(f"{name}: expected an array of shape (..., {last}), got {x.shape}")
    return x.astype(np.float64, copy=False)


def indices(x):
    """One integer or an iterable of them, each by operator.index, as a tuple."""
    try:
        return (operator.index(x),)
    except TypeError:
        return tuple(operator.index(i) for i in x)


def signature_entries(signature, limit):
    """The integers of a signature, at most limit + 1 of them read: a bool is
    its integer, 0 or 1 (NumPy's bools too), as in geometric_product."""
    return tuple(
        int(s) if isinstance(s, (bool, np.bool_)) else operator.index(s)
        for s in itertools.islice(signature, limit + 1)
    )


def at_most(items, limit):
    """An iterable's items as a tuple, at most limit + 1 of them read."""
    return tuple(itertools.islice(items, limit + 1))


def check_blades(count, what):
    if count > MAX_BLADES:
        raise ValueError(f"{what}: {count} blades are more than the {MAX_BLADES} a blade set holds")


def check_terms(left, right, what):
    if left * right > MAX_TERMS:
        raise ValueError(
            f"{what}: {left} x {right} pairs of blades are more than the {MAX_TERMS} a product combines"
        )


def made_once(make):
    """functools.cache that returns one object per key even when threads ask
    at once: without the interpreter lock two may both make it, and the first
    one stored is the one every caller gets (dict.setdefault is atomic)."""
    made = {}

    @functools.wraps(make)
    def once(*key):
        try:
            return made[key]
        except KeyError:
            return made.setdefault(key, make(*key))

    once.cache_clear = made.clear
    return once
