"""Pure-Python oracle for qor_spectral_core.

Every function here is a literal transcription of one kernel: the same reads in
the same order, the same zero skips, the same starting values, and each
floating-point operation written as one Python float operation. Python floats
are IEEE-754 doubles rounded to nearest, one rounding per operation, so the
oracle agrees with the native module bit for bit. Nothing here is clever on
purpose: when the oracle and the module disagree, this file should be the one
that is obviously right.

Functions named like the module's take the same (already converted) arguments
and return the same shapes: lists for vectors, tuples for point pairs.
Internal failures raise `Fault` with the module's exact message.
"""

import math
import struct

# ---------------------------------------------------------------------------
# Failures


class Fault(Exception):
    """An internal failure of a kernel; str() is the module's message."""


CAPACITY_OVERFLOW = "capacity overflow"


def bounds_message(length, index):
    return f"index out of bounds: the len is {length} but the index is {index}"


def at(v, i):
    """The checked read: every operand read in a kernel goes through here."""
    if i >= len(v):
        raise Fault(bounds_message(len(v), i))
    return float(v[i])


# The largest allocation: the largest signed 64-bit value rounded down to the
# alignment of a double.
MAX_ALLOC_BYTES = 2**63 - 8
DOUBLE_BYTES = 8
PAIR_BYTES = 2 * DOUBLE_BYTES


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def _check_bits(name, value, expected):
    if bits_of(value) != expected:
        raise AssertionError(f"{name} has bits {bits_of(value):#018x}, expected {expected:#018x}")


# ---------------------------------------------------------------------------
# Batches: an ordered map that stops at the first failing element. Computing
# the elements in index order makes the raised failure the lowest failing
# index's, which is what the parallel map guarantees.


def map_first_failure(f, items):
    return [f(item) for item in items]


def zip_map_first_failure(f, left, right):
    # Paired up to the shorter length; the surplus of the longer is never read.
    return [f(x, y) for x, y in zip(left, right)]


# ---------------------------------------------------------------------------
# Vector add


def add(a, b):
    return [float(a[i]) + float(b[i]) for i in range(min(len(a), len(b)))]


add_n = add


# ---------------------------------------------------------------------------
# Octonions

# e_i * e_j = s e_k: row i is the left factor, column j the right one.
_OCTONION_TABLE_TEXT = """
    +e0 +e1 +e2 +e3 +e4 +e5 +e6 +e7
    +e1 -e0 +e4 +e7 -e2 +e6 -e5 -e3
    +e2 -e4 -e0 +e5 +e1 -e3 +e7 -e6
    +e3 -e7 -e5 -e0 +e6 +e2 -e4 +e1
    +e4 +e2 -e1 -e6 -e0 +e7 +e3 -e5
    +e5 -e6 +e3 -e2 -e7 -e0 +e1 +e4
    +e6 +e5 -e7 +e4 -e3 -e1 -e0 +e2
    +e7 +e3 +e6 -e1 +e5 -e4 -e2 -e0
"""

OCTONION_DIM = 8


def _parse_entry(text):
    sign = {"+": 1, "-": -1}[text[0]]
    assert text[1] == "e"
    return (sign, int(text[2:]))


# OCTONION_TABLE[i][j] == (s, k) with s in {+1, -1}.
OCTONION_TABLE = tuple(
    tuple(_parse_entry(cell) for cell in line.split())
    for line in _OCTONION_TABLE_TEXT.strip().splitlines()
)

# The seven triples (t, t+1, t+3) with indices reduced into 1..7.
OCTONION_TRIPLES = tuple((t, t % 7 + 1, (t + 2) % 7 + 1) for t in range(1, 8))


def octonion_table_from_triples():
    """The table as the triple rule generates it, for checking the written one."""
    table = [[None] * OCTONION_DIM for _ in range(OCTONION_DIM)]
    for i in range(OCTONION_DIM):
        table[0][i] = (1, i)  # e0 is the identity on both sides
        table[i][0] = (1, i)
    for i in range(1, OCTONION_DIM):
        table[i][i] = (-1, 0)
    for a, b, c in OCTONION_TRIPLES:
        for p, r, s in ((a, b, c), (b, c, a), (c, a, b)):
            table[p][r] = (1, s)  # cyclic order is positive
            table[r][p] = (-1, s)  # reversed order is negative
    return tuple(tuple(row) for row in table)


if OCTONION_TABLE != octonion_table_from_triples():
    raise AssertionError("the written octonion table does not follow the triple rule")


def octonion_mul(a, b):
    out = [0.0] * OCTONION_DIM
    for i in range(OCTONION_DIM):
        x = at(a, i)
        if x == 0.0:  # +0.0 and -0.0; a NaN is never skipped
            continue
        for j in range(OCTONION_DIM):
            y = at(b, j)
            if y == 0.0:
                continue
            s, k = OCTONION_TABLE[i][j]
            out[k] = out[k] + (float(s) * x) * y
    return out


def norm_squared(v):
    acc = -0.0
    for i in range(len(v)):
        x = float(v[i])
        acc = acc + x * x
    return acc


def norm(v):
    return math.sqrt(norm_squared(v))


def octonion_mul_n(a_batch, b_batch):
    return zip_map_first_failure(octonion_mul, a_batch, b_batch)


def octonion_norm_n(batch):
    return map_first_failure(norm, batch)


# ---------------------------------------------------------------------------
# Clifford algebra

# 8 * 2**59 bytes fits in the largest allocation, 8 * 2**60 does not.
CLIFFORD_MAX_GENERATORS = 59
assert DOUBLE_BYTES * 2**CLIFFORD_MAX_GENERATORS <= MAX_ALLOC_BYTES
assert DOUBLE_BYTES * 2 ** (CLIFFORD_MAX_GENERATORS + 1) > MAX_ALLOC_BYTES


def reordering_sign(j, k, n):
    """+1.0 or -1.0 by the parity of the generator swaps that bring j k into order."""
    c = 0
    for q in range(n):
        if (k >> q) & 1:
            c += (j >> (q + 1)).bit_count()
    return -1.0 if c % 2 else 1.0


def geometric_product(a, b, signature):
    n = len(signature)
    if n > CLIFFORD_MAX_GENERATORS:
        raise Fault(CAPACITY_OVERFLOW)
    dim = 1 << n
    # The sums are kept by index until every read has been made, so that a
    # pair that fails a read never holds 2**n coefficients, as the module's
    # does not; one that succeeds has read 2**n coefficients of a.
    sums = {}
    for j in range(dim):
        x = at(a, j)
        if x == 0.0:
            continue
        for k in range(dim):
            y = at(b, k)
            if y == 0.0:
                continue
            s = reordering_sign(j, k, n)
            for m in range(n):
                if ((j & k) >> m) & 1:
                    s = s * float(signature[m])
            t = (s * x) * y
            sums[j ^ k] = sums.get(j ^ k, 0.0) + t
    return [sums.get(r, 0.0) for r in range(dim)]


def geometric_product_n(a, b, signature):
    return zip_map_first_failure(lambda x, y: geometric_product(x, y, signature), a, b)


# Compact multivectors: coefficients of a list of blades (bitmasks) in any
# order. A compact product is the dense product on the zero-extended operands,
# so it visits the same terms: left blades in ascending bitmask, each right
# blade of the set (a blade outside it is a zero, skipped), a left or right
# coefficient comparing equal to zero skipped. Operations other than the
# geometric product keep only the terms their blade rule allows, and an output
# set that lacks a blade drops its terms. Where two NaNs meet in a product or a
# sum, the left one is passed on.

COMPACT_RULES = {
    "geometric": lambda j, k: True,
    "outer": lambda j, k: j & k == 0,
    "left_contraction": lambda j, k: j & ~k == 0,
    "right_contraction": lambda j, k: k & ~j == 0,
    "scalar": lambda j, k: j == k,
    # Either blade within the other.
    "inner": lambda j, k: j & k in (j, k),
    # The geometric product's own terms whose blades anticommute (commute):
    # swapping them changes (keeps) the reordering sign, the metric being the
    # same either way.
    "commutator": lambda j, k: reordering_sign(j, k, 64) != reordering_sign(k, j, 64),
    "anticommutator": lambda j, k: reordering_sign(j, k, 64) == reordering_sign(k, j, 64),
}


# The complements, as stated: dual(e_J) = s e_~J with e_J ∧ (s e_~J) = I, I
# the generators' product in order; undual its inverse; polarity a I⁻¹.
def whole(n):
    return (1 << n) - 1


def dual_blade(j, n):
    """(blade, sign) of dual(e_j)."""
    return whole(n) & ~j, reordering_sign(j, whole(n) & ~j, n)


def undual_blade(j, n):
    """(blade, sign) of undual(e_j): the s e_~j whose dual is e_j."""
    blade, sign = dual_blade(whole(n) & ~j, n)
    assert blade == j
    return whole(n) & ~j, sign


def polarity_blade(j, signature):
    """(blade, sign) of e_j I⁻¹, by the dense model: e_j I divided by I²."""
    n = len(signature)
    unit = lambda b: [1.0 if r == b else 0.0 for r in range(1 << n)]  # noqa: E731
    i_squared = geometric_product(unit(whole(n)), unit(whole(n)), signature)[0]
    assert i_squared in (1.0, -1.0)
    times_i = geometric_product(unit(j), unit(whole(n)), signature)
    blade = whole(n) & ~j
    return blade, times_i[blade] / i_squared


def regressive_term(j, k, n):
    """(blade, sign) of undual(dual(e_j) ∧ dual(e_k)), None where it is 0."""
    dj, sj = dual_blade(j, n)
    dk, sk = dual_blade(k, n)
    if dj & dk:
        return None
    blade, su = undual_blade(dj | dk, n)
    return blade, sj * sk * reordering_sign(dj, dk, n) * su


def compact_complement(kind, v, in_bits, out_bits, signature, num=float):
    """out[i]: the input's coefficient of ~out_bits[i], negated by the
    complement's sign (exact negation), +0.0 where the input lacks it."""
    n = len(signature)
    where = {blade: i for i, blade in enumerate(in_bits)}
    out = []
    for blade in out_bits:
        source = whole(n) & ~blade
        if source not in where:
            out.append(num(0.0))
            continue
        if kind == "polarity":
            reached, sign = polarity_blade(source, signature)
        else:
            reached, sign = (dual_blade if kind == "dual" else undual_blade)(source, n)
        assert reached == blade
        x = num(v[where[source]])
        out.append(-x if sign < 0 else x)
    return out


def compact_sum(subtract, a, a_bits, b, b_bits, out_bits, num=float):
    """Blade by blade x + y (x - y), a blade an operand lacks +0.0 there; a NaN
    x passes on (quieted, as x + x does), else a NaN y, its sign kept (y + y)."""
    wa = {blade: i for i, blade in enumerate(a_bits)}
    wb = {blade: i for i, blade in enumerate(b_bits)}
    out = []
    for blade in out_bits:
        x = num(a[wa[blade]]) if blade in wa else num(0.0)
        y = num(b[wb[blade]]) if blade in wb else num(0.0)
        out.append(x + x if x != x else y + y if y != y else (x - y if subtract else x + y))
    return out


def _left_nan(left, right, op):
    return left if left != left else op(left, right)


def _term_rule(op, n):
    """(keep, reach) of an operation: whether a term of blades j, k belongs to it,
    and the blade it reaches."""
    if op == "regressive":
        return (lambda j, k: regressive_term(j, k, n) is not None), (lambda j, k: regressive_term(j, k, n)[0])
    return COMPACT_RULES[op], (lambda j, k: j ^ k)


def compact_closure(op, a_bits, b_bits, n=0):
    """Every blade a term of `op` reaches, ascending bitmask."""
    keep, reach = _term_rule(op, n)
    return sorted({reach(j, k) for j in a_bits for k in b_bits if keep(j, k)})


def compact_product(op, a, a_bits, b, b_bits, out_bits, signature, num=float):
    """The listed terms in ascending left blade, each factor, product and sum
    rounded by `num` (float, or numpy.float32 for the float32 loops)."""
    n = len(signature)
    keep, reach = _term_rule(op, n)
    sums = {}
    for ia in sorted(range(len(a_bits)), key=lambda i: a_bits[i]):
        j = a_bits[ia]
        x = num(a[ia])
        if x == 0.0:
            continue
        for ib, k in enumerate(b_bits):
            y = num(b[ib])
            if y == 0.0 or not keep(j, k):
                continue
            if op == "regressive":
                # A sign, and no metric.
                s = num(regressive_term(j, k, n)[1])
            else:
                s = num(1.0)
                for m in range(n):
                    if ((j & k) >> m) & 1:
                        s = s * num(signature[m])
                s = -s if reordering_sign(j, k, n) < 0 else s
            r = reach(j, k)
            t = _left_nan(s * x, y, lambda p, q: p * q)
            sums[r] = _left_nan(sums.get(r, num(0.0)), t, lambda c, u: c + u)
    return [sums.get(r, num(0.0)) for r in out_bits]


def compact_terms(op, a_bits, b_bits, out_bits, signature):
    """The terms compact_product sums, per output blade of out_bits in order:
    (factor, a index, b index) in ascending left blade, every kept term listed
    (a zero coefficient skips a term at run time, not here)."""
    n = len(signature)
    keep, reach = _term_rule(op, n)
    terms = {blade: [] for blade in out_bits}
    for ia in sorted(range(len(a_bits)), key=lambda i: a_bits[i]):
        j = a_bits[ia]
        for ib, k in enumerate(b_bits):
            if not keep(j, k) or reach(j, k) not in terms:
                continue
            if op == "regressive":
                s = regressive_term(j, k, n)[1]
            else:
                s = 1.0
                for m in range(n):
                    if ((j & k) >> m) & 1:
                        s = s * float(signature[m])
                s = -s if reordering_sign(j, k, n) < 0 else s
            terms[reach(j, k)].append((s, ia, ib))
    return [terms[blade] for blade in out_bits]


def compact_select(v, in_bits, out_bits, flips, num=float):
    """out[i]: the input's coefficient of out_bits[i] negated where flips(blade),
    +0.0 where the input set lacks the blade."""
    where = {blade: i for i, blade in enumerate(in_bits)}
    return [
        (-num(v[where[blade]]) if flips(blade) else num(v[where[blade]])) if blade in where else num(0.0)
        for blade in out_bits
    ]


def reverse_flips(blade):
    return blade.bit_count() % 4 in (2, 3)


def involution_flips(blade):
    return blade.bit_count() % 2 == 1


def conjugate_flips(blade):
    return reverse_flips(blade) != involution_flips(blade)


def compact_sandwich(m, m_bits, x, x_bits, out_bits, signature, num=float):
    """(m x) ~m with m x kept in full (in `num`), on its exact closure."""
    middle_bits = compact_closure("geometric", m_bits, x_bits)
    middle = compact_product("geometric", m, m_bits, x, x_bits, middle_bits, signature, num)
    reversed_m = compact_select(m, m_bits, m_bits, reverse_flips, num)
    return compact_product("geometric", middle, middle_bits, reversed_m, m_bits, out_bits, signature, num)


# ---------------------------------------------------------------------------
# Spectral flow

EXP_INPUT_LIMIT = 709.78  # below ln(DBL_MAX) = 709.782712893384, so exp stays finite
LOG_INPUT_FLOOR = 1e-300  # replaces a y <= 0 of smaller magnitude
_check_bits("EXP_INPUT_LIMIT", EXP_INPUT_LIMIT, 0x40862E3D70A3D70A)
_check_bits("LOG_INPUT_FLOOR", LOG_INPUT_FLOOR, 0x01A56E1FC2F8F359)


def c_exp(v):
    """C's exp: Python's math.exp is the same libm call but raises on overflow."""
    try:
        return math.exp(v)  # exp(-inf) = 0, exp(inf) = inf, exp(nan) = nan already
    except OverflowError:
        return math.inf


def c_log(v):
    """C's log: Python's math.log is the same libm call for v > 0 but raises below."""
    if v > 0.0:
        return math.log(v)  # log(inf) = inf
    if math.isnan(v):
        return v
    if v == 0.0:
        return -math.inf
    return math.nan


def phi(x, y):
    x = float(x)
    y = float(y)
    a = c_log(x) if x > EXP_INPUT_LIMIT else x
    if y > 0.0 or math.isnan(y):
        b = y
    else:
        b = abs(y) if abs(y) > LOG_INPUT_FLOOR else LOG_INPUT_FLOOR
    e = c_exp(a)
    l = c_log(b)
    return (b, e - l)


def trajectory(x0, y0, n_steps):
    # n_steps + 1 pairs, formed without wrap-around.
    if PAIR_BYTES * (n_steps + 1) > MAX_ALLOC_BYTES:
        raise Fault(CAPACITY_OVERFLOW)
    points = [(float(x0), float(y0))]
    for _ in range(n_steps):
        points.append(phi(*points[-1]))
    return points


# The first n_steps that does not fit: 16 * (n + 1) > 2**63 - 8.
TRAJECTORY_CAPACITY_LIMIT = 2**59 - 1
assert PAIR_BYTES * TRAJECTORY_CAPACITY_LIMIT <= MAX_ALLOC_BYTES
assert PAIR_BYTES * (TRAJECTORY_CAPACITY_LIMIT + 1) > MAX_ALLOC_BYTES

spectral_flow_step = phi
spectral_flow_n = trajectory


def spectral_flow_batch(starts, n_steps):
    return map_first_failure(lambda start: trajectory(start[0], start[1], n_steps), starts)


# ---------------------------------------------------------------------------
# Lattices

E8_MIN_NORM_SQUARED = 2.0
LEECH_MIN_NORM_SQUARED = 4.0
_check_bits("E8_MIN_NORM_SQUARED", E8_MIN_NORM_SQUARED, 0x4000000000000000)
_check_bits("LEECH_MIN_NORM_SQUARED", LEECH_MIN_NORM_SQUARED, 0x4010000000000000)


def e8_min_norm_squared():
    return E8_MIN_NORM_SQUARED


def leech_min_norm_squared():
    return LEECH_MIN_NORM_SQUARED


def e8_norms_squared_n(points):
    return map_first_failure(norm_squared, points)


# ---------------------------------------------------------------------------
# Comparison form


def hexed(value):
    """The bit-exact comparison form of a result.

    Floats become float.hex (which tells -0.0 from 0.0 and prints every NaN as
    "nan", so NaN payloads and signs are not compared); lists and tuples keep
    their kind. Anything that is not a float, list or tuple is refused, so an
    int where a float belongs is a mismatch.
    """
    if isinstance(value, list):
        return [hexed(v) for v in value]
    if isinstance(value, tuple):
        return tuple(hexed(v) for v in value)
    if type(value) is not float:
        raise TypeError(f"expected a float, got {type(value).__name__}: {value!r}")
    return float.hex(value)

