"""Typed calls of every function of qor_spectral_core, for tests/test_typing.py.

The file is checked with mypy --strict (and pyright where it is installed)
against the installed stubs, and it is also run: what the stubs accept must
run, with results of the types the stubs declare, and what they refuse must
fail at run time too.

- accepted(): every function, with each kind of argument the stubs allow
  (lists, tuples, ranges, bytes, NumPy arrays and scalars, array.array,
  memoryviews, Fractions, bools, keywords); each result's static type is
  pinned with assert_type, so a result typed Any or too loosely fails.
- caught(): an internal failure caught as qor_runtime.FaultException,
  whose stubs come with qor_runtime.
- REFUSED: calls that the checker must flag, one statement each: the line's
  ignore comment names the error it expects, and a checker told to report
  needless ignores (mypy --strict does) fails if the line is not flagged.
  Each of them raises TypeError when called.
"""

import array
from collections.abc import Callable
from fractions import Fraction
from typing import assert_type

import numpy as np
import numpy.typing as npt

import qor_runtime
import qor_spectral_core as q

E1 = [0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


def accepted() -> None:
    vector: npt.NDArray[np.float64] = np.linspace(-1.0, 1.0, 8)
    grid: npt.NDArray[np.float64] = np.ones((3, 8))
    doubles = array.array("d", [0.5] * 8)
    view = memoryview(doubles)

    assert_type(q.octonion_mul(E1, (1, 0, 0, 0, 0, 0, 0, True)), list[float])
    assert_type(q.octonion_mul(vector, doubles), list[float])
    assert_type(q.octonion_mul(a=view, b=bytes(8)), list[float])
    assert_type(q.octonion_mul_n(grid, [E1, vector]), list[list[float]])
    assert_type(q.octonion_mul_n(b_batch=[doubles], a_batch=(E1,)), list[list[float]])
    assert_type(q.octonion_norm_n([range(3), [Fraction(1, 3)]]), list[float])
    assert_type(q.octonion_norm_n(batch=grid), list[float])

    assert_type(q.spectral_flow_step(0.0, 1), tuple[float, float])
    assert_type(q.spectral_flow_step(x=np.float32(2.5), y=Fraction(1, 2)), tuple[float, float])
    assert_type(q.spectral_flow_n(0.0, 1.0, 3), list[tuple[float, float]])
    assert_type(
        q.spectral_flow_n(x0=1, y0=np.float64(2.0), n_steps=np.int64(2)),
        list[tuple[float, float]],
    )
    assert_type(q.spectral_flow_batch([(0.0, 1.0), (0, -1)], 2), list[list[tuple[float, float]]])
    assert_type(
        q.spectral_flow_batch(starts=((1.0, 2.0),), n_steps=True),
        list[list[tuple[float, float]]],
    )

    assert_type(q.e8_norms_squared_n([[3.0, 4.0], [], vector]), list[float])
    assert_type(q.e8_norms_squared_n(points=grid), list[float])
    assert_type(q.e8_min_norm_squared(), float)
    assert_type(q.leech_min_norm_squared(), float)

    assert_type(q.geometric_product_n([[0, 1, 0, 0]], [[0, 0, 1, 0]], [1, -1]), list[list[float]])
    assert_type(
        q.geometric_product_n(a=np.eye(4), b=np.eye(4), signature=bytes([1, 0])),
        list[list[float]],
    )
    assert_type(q.geometric_product_n([[2.0]], [[3.0]], range(0)), list[list[float]])

    assert_type(q.add_n([1.0, 2.0], (3, 4)), list[float])
    assert_type(q.add_n(b=vector, a=range(8)), list[float])


def caught() -> str:
    """An internal failure, caught by its class: the message it carries."""
    try:
        q.octonion_mul([1.0], E1)
    except qor_runtime.FaultException as error:
        assert_type(error, qor_runtime.FaultException)
        return str(error)
    raise AssertionError("no FaultException")


REFUSED: list[Callable[[], object]] = []
refuse = REFUSED.append

refuse(lambda: q.add_n("ab", [1.0]))  # type: ignore[arg-type]
refuse(lambda: q.add_n({1: 2.0}, [1.0]))  # type: ignore[arg-type]
refuse(lambda: q.add_n({1.0, 2.0}, [1.0]))  # type: ignore[arg-type]
refuse(lambda: q.add_n([None], [1.0]))  # type: ignore[list-item]
refuse(lambda: q.add_n([1.0]))  # type: ignore[call-arg]
refuse(lambda: q.add_n([1.0], [2.0], c=[3.0]))  # type: ignore[call-arg]
refuse(lambda: q.octonion_norm_n(["ab"]))  # type: ignore[list-item]
refuse(lambda: q.octonion_norm_n([1.0, 2.0]))  # type: ignore[list-item]
refuse(lambda: q.spectral_flow_step("1.0", 2.0))  # type: ignore[arg-type]
refuse(lambda: q.spectral_flow_n(0.0, 1.0, 2.5))  # type: ignore[arg-type]
refuse(lambda: q.spectral_flow_batch([[0.0, 1.0]], 3))  # type: ignore[list-item]
refuse(lambda: q.geometric_product_n([[1.0]], [[1.0]], [1.5]))  # type: ignore[list-item]
refuse(lambda: q.e8_min_norm_squared(1))  # type: ignore[call-arg]
refuse(lambda: q.leech_min_norm_squared(x=1))  # type: ignore[call-arg]
