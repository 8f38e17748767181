"""Typed calls of every function of qor_numpy, for tests/test_typing.py.

Checked with mypy --strict against the qor_numpy stubs, and run: what the
stubs accept must run and return what they declare, and what they refuse
must fail at run time too.

- accepted(): every function on float64 arrays (numpy.typing.NDArray),
  lists, scalars, broadcasting stacks and out= arrays; each result's static
  type is pinned with assert_type.
- REFUSED: calls the checker must flag, one statement each, with the error
  it expects in the line's ignore comment (mypy --strict reports needless
  ignores, so an unflagged line fails the check); each raises TypeError
  when called.
"""

from collections.abc import Callable
from typing import assert_type

import numpy as np
import numpy.typing as npt

import qor_numpy as qn

F64 = npt.NDArray[np.float64]
E1 = [0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


def accepted() -> None:
    a: F64 = np.linspace(-1.0, 1.0, 24).reshape(3, 8)
    b: F64 = np.ones((3, 8))
    out: F64 = np.empty((3, 8))
    signature = np.array([1, 1, 1, 1, -1], dtype=np.int8)
    cga: F64 = np.eye(32)[:4]

    assert_type(qn.octonion_mul(a, b), F64)
    assert_type(qn.octonion_mul(E1, b), F64)  # a list broadcasts against a stack
    assert_type(qn.octonion_mul(a, b, out=out), F64)
    assert_type(qn.octonion_mul(a.T, b.T, axes=[0, 0, 0]), F64)

    assert_type(qn.octonion_norm(a), F64)
    assert_type(qn.octonion_norm([3.0, 4.0]), np.float64)
    assert_type(qn.norm_squared(b), F64)
    assert_type(qn.norm_squared((1, 1, 0.5)), np.float64)

    assert_type(qn.geometric_product(cga, cga, signature), F64)
    assert_type(qn.geometric_product([[0.0, 1.0, 0.0, 0.0]], np.eye(4), [1, -1]), F64)

    x: F64 = np.linspace(0.0, 1.0, 5)
    assert_type(qn.spectral_flow_step(x, 1.0), tuple[F64, F64])
    assert_type(qn.spectral_flow_step(0.0, 1.0), tuple[np.float64, np.float64])
    assert_type(qn.spectral_flow(x, x[:, None], 3), F64)
    assert_type(qn.spectral_flow(0.0, 1.0, np.int64(2)), F64)

    assert_type(qn.add(x, x), F64)
    assert_type(qn.add(1.0, 2), np.float64)
    assert_type(qn.add([1.0, 2.0], x[:2], where=[True, False], out=np.zeros(2)), F64)

    assert_type(qn.__version__, str)
    assert_type(qn.octonion_mul.signature, str | None)

    alg = qn.Algebra([1, 1, 1])
    v = alg.vectors()
    assert_type(alg.blade("e21"), tuple[int, float])
    assert_type(alg.geometric(v, v)(x[:3], x[:3]), F64)
    assert_type(alg.reverse(alg.even())(np.ones(4)), F64)
    assert_type(len(alg.closure("outer", v, v)), int)
    assert_type(alg.regressive(alg.even(), v)(np.ones(4), x[:3]), F64)
    assert_type(alg.add(v, alg.even())(x[:3], np.ones(4)), F64)
    assert_type(alg.dual(v)(x[:3]), F64)
    assert_type(len(alg.closure("regressive", v, v)), int)
    assert_type(qn.BladeSet(alg, [1, 2]).position("e2"), int)
    pga = qn.PGA()
    assert_type(pga.apply(pga.motor([1.0, 0.0, 0.0, 0.0], [1.0, 2.0, 3.0]), [[0.0, 0.0, 0.0]]), F64)
    assert_type(qn.CGA().down(qn.CGA().up([[1.0, 2.0, 3.0]])), F64)


REFUSED: list[Callable[[], object]] = []
refuse = REFUSED.append

refuse(lambda: qn.octonion_mul(E1))  # type: ignore[call-arg]
refuse(lambda: qn.octonion_norm(np.ones(8), np.ones(8), np.ones(8)))  # type: ignore[call-overload]
refuse(lambda: qn.add(1.0, 2.0, 3.0, 4.0))  # type: ignore[call-overload]
refuse(lambda: qn.geometric_product(np.eye(4), np.eye(4)))  # type: ignore[call-arg]
refuse(lambda: qn.spectral_flow(0.0, 1.0, 2.5))  # type: ignore[arg-type]
refuse(lambda: qn.spectral_flow(0.0, 1.0))  # type: ignore[call-arg]
refuse(lambda: qn.octonion_mul(E1, E1, axes=7))  # type: ignore[arg-type]
