"""The two geometric algebras in daily use, PGA and CGA: their embeddings of
points, their motors and spheres, and the native passes that move points
with them (a sandwich between the embedding and its inverse). Their sin, cos,
sinh, cosh, log and atan2 are the C library's (the extension's _libm_ ufuncs),
not whichever vector code NumPy's own ufuncs take on a processor."""

import functools
import operator

import numpy as np

from qor_numpy import _core, _dask, _inputs
from qor_numpy._algebra import _RULES, Algebra, BladeSet, _canonical, _made_once
from qor_numpy._versors import Composite, _fused, _fused_ufunc

__all__ = ["PGA", "CGA"]

# The native models of points in a sandwich, (m),(3)->(3), by name: each
# one's code, and its algebra's signature, first generator's index and point
# set as the extension states them.
_MODELS = {name: (code, *algebra) for code, (name, *algebra) in enumerate(_RULES["models"])}


@_made_once
@_dask.compact
def _model_ufunc(model, signature, m, x, out, name):
    return _core._compact_model(
        _MODELS[model][0], signature, m, x, out, name,
        f"The sandwich (m x) ~m of (..., 3) points x embedded as {model} ({len(m)}),(3)->(3).",
    )


def _interpolation(pga):
    """m1 exp(t log(~m1 m2)) in one native pass: its gufunc takes m1, m2
    and t where they lie, (8),(8),()->(8)."""
    motors = pga.motor_set
    x_set = pga.log(motors).output
    iset = BladeSet(pga, [(1 << pga.n) - 1])
    g4 = BladeSet(pga, [b for b in pga.closure("geometric", x_set, x_set).bits if b.bit_count() == 4])
    sset = BladeSet(pga, [0, *g4.bits])
    cset = BladeSet(pga, [b for b in pga.closure("geometric", x_set, g4).bits if b.bit_count() == 2])
    u = BladeSet(pga, _canonical(set(x_set.bits) | set(cset.bits)))
    e_out = pga.exp(x_set).output
    fused = _fused(pga, "interpolate", motors, motors, x_set, iset, sset, g4, cset, u, e_out)
    return Composite("interpolate", "m1 exp(t log(~m1 m2)).", [motors, motors], motors, fused, extra=1, native=fused)


def _as_points(xyz, what):
    return _inputs.as_real_array(xyz, what, 3)


def _dimension(dimension):
    d = operator.index(dimension)
    if d not in (2, 3):
        raise ValueError(f"PGA: the dimension is 2 or 3, got {d}")
    return d


def _quaternion(quaternion, axis, angle):
    """A unit quaternion as given, or made from an axis and an angle."""
    if quaternion is None:
        if axis is None or angle is None:
            raise ValueError("rotor: give a quaternion, or an axis and an angle")
        axis = _as_points(axis, "rotor")
        angle = _inputs.as_real_array(angle, "rotor")
        # |axis| from the squares in x, y, z order; sin(angle / 2) / |axis| scales it.
        length = np.sqrt(axis[..., 0] * axis[..., 0] + axis[..., 1] * axis[..., 1] + axis[..., 2] * axis[..., 2])
        half = angle / 2.0
        s = _core._libm_sin(half) / length
        w = np.broadcast_to(_core._libm_cos(half), s.shape)
        quaternion = np.stack([w, axis[..., 0] * s, axis[..., 1] * s, axis[..., 2] * s], axis=-1)
    q = _inputs.as_real_array(quaternion, "rotor")
    if q.ndim == 0 or q.shape[-1] != 4:
        raise ValueError(f"rotor: expected a quaternion of shape (..., 4), got {q.shape}")
    return q


def _rotor(motor_set, quaternion, axis, angle):
    """A rotation about the origin on a model's motor_set: w - x e23 + y e13 - z e12
    of the quaternion (w, x, y, z), as _quaternion makes it."""
    q = _quaternion(quaternion, axis, angle)
    out = np.zeros(q.shape[:-1] + (len(motor_set),))
    pos = motor_set.position
    out[..., pos("1")] = q[..., 0]
    np.subtract(0.0, q[..., 1], out=out[..., pos("e23")])
    out[..., pos("e13")] = q[..., 2]
    np.subtract(0.0, q[..., 3], out=out[..., pos("e12")])
    return out


def _translator(motor_set, t, axes):
    """A translation by (..., 3) t on a model's motor_set: 1, and 0 - t[k] / 2 on
    each blade named in axes[k]."""
    t = _as_points(t, "translator")
    out = np.zeros(t.shape[:-1] + (len(motor_set),))
    pos = motor_set.position
    out[..., pos("1")] = 1.0
    for k, blades in enumerate(axes):
        h = np.subtract(0.0, t[..., k] / 2.0)
        for blade in blades:
            out[..., pos(blade)] = h
    return out


def _motor(model, rotation, translation, axis, angle):
    """A model's motor T R: its rotor first, then its translator, by its own
    product; either may be left out, the identity where both are."""
    parts = []
    if translation is not None:
        parts.append(model.translator(translation))
    if rotation is not None or axis is not None:
        parts.append(model.rotor(rotation, axis=axis, angle=angle))
    if not parts:
        return model.motor_set.array({"1": 1.0})
    if len(parts) == 1:
        return parts[0]
    return model._compose(parts[0], parts[1])


def _norm3(a, b, c):
    # The squares summed in this order, then the root.
    return np.sqrt(a * a + b * b + c * c)


class PGA(Algebra):
    """Projective geometric algebra Cl(3,0,1): e0 squares to 0, e1, e2, e3 to 1.

    A point (x, y, z) is the trivector e123 + x e032 + y e013 + z e021, that is
    e123 - x e023 + y e013 - z e012 on this algebra's blades; a direction the
    same without e123. A motor is an even multivector; M X ~M moves X.
    """

    def __new__(cls, dimension=3):
        # PGA(2) is the plane's algebra, a model of its own.
        if cls is PGA and _dimension(dimension) == 2:
            return PGA2()
        return super().__new__(cls)

    def __init__(self, dimension=3):
        if _dimension(dimension) != 3:
            raise ValueError(f"PGA: {type(self).__name__} is a 3D model; PGA(2) makes the 2D one")
        _, signature, first, points = _MODELS["projective_points"]
        super().__init__(signature, first=first)
        # e123, e023, e013, e012.
        self.point_set = BladeSet(self, points)
        self.motor_set = self.even()
        self._apply = self.sandwich(self.motor_set, self.point_set, into=self.point_set)
        self._compose = self.geometric(self.motor_set, self.motor_set, into=self.motor_set)
        self._interpolate = _interpolation(self)
        # Planes a e1 + b e2 + c e3 + d e0 on (e0, e1, e2, e3); lines on the
        # bivectors (e01, e02, e03, e12, e13, e23).
        self.plane_set = self.vectors()
        self.line_set = self.blades(grades=2)
        planes, lines, points = self.plane_set, self.line_set, self.point_set
        self._join = self.regressive(points, points, into=lines)
        self._meet = self.outer(planes, planes, into=lines)
        # The line through a point perpendicular to a plane, and the plane
        # through a point perpendicular to a line; each met with the plane
        # or line it projects onto.
        self._normal_line = self.left_contraction(planes, points, into=lines)
        self._line_on_plane = self.outer(lines, planes, into=points)
        self._normal_plane = self.left_contraction(lines, points, into=planes)
        self._plane_on_line = self.outer(planes, lines, into=points)
        self._incidence = self.outer(planes, points, into=self.blades(["e0123"]))
        self._plane_cos = self.scalar_product(planes, planes)
        self._line_cos = self.scalar_product(lines, lines)
        self._line_sin = self.commutator(lines, lines, into=lines)
        # points, the sandwich and to_points in one native pass, with their bits.
        self._apply_points = _model_ufunc(
            "projective_points", self._int8, self.motor_set.bits, self.point_set.bits, self.point_set.bits,
            "PGA.apply",
        )

    def __repr__(self):
        return "PGA()"

    def __reduce__(self):
        # Its gufuncs are made again by the constructor in the receiving process.
        return type(self), ()

    @_dask.lazy("(4)", xyz="(3)")
    def points(self, xyz):
        """(..., 3) points as (..., 4) trivectors of point_set."""
        xyz = _as_points(xyz, "points")
        out = np.empty(xyz.shape[:-1] + (4,))
        out[..., 0] = 1.0
        # 0 - x rather than -x: a zero coordinate stays +0.0.
        np.subtract(0.0, xyz[..., 0], out=out[..., 1])
        out[..., 2] = xyz[..., 1]
        np.subtract(0.0, xyz[..., 2], out=out[..., 3])
        return out

    @_dask.lazy("(4)", xyz="(3)")
    def directions(self, xyz):
        """(..., 3) directions as (..., 4) ideal points (e123 coefficient 0)."""
        out = self.points(xyz)
        out[..., 0] = 0.0
        return out

    @_dask.lazy("(3)", p="(4)")
    def to_points(self, p):
        """(..., 4) trivectors back to (..., 3): each coordinate divided by the
        e123 weight w: x = (0 - p[e023]) / w, y = p[e013] / w, z = (0 - p[e012]) / w."""
        p = _inputs.as_real_array(p, "to_points", 4)
        w = p[..., 0]
        out = np.empty(p.shape[:-1] + (3,))
        np.divide(np.subtract(0.0, p[..., 1]), w, out=out[..., 0])
        np.divide(p[..., 2], w, out=out[..., 1])
        np.divide(np.subtract(0.0, p[..., 3]), w, out=out[..., 2])
        return out

    @_dask.lazy("(3)", p="(4)")
    def to_directions(self, p):
        """(..., 4) ideal points back to (..., 3) directions (no division)."""
        p = _inputs.as_real_array(p, "to_directions", 4)
        return np.stack([np.subtract(0.0, p[..., 1]), p[..., 2], np.subtract(0.0, p[..., 3])], axis=-1)

    @_dask.lazy("(8)", quaternion="(4)", axis="(3)", angle="()")
    def rotor(self, quaternion=None, *, axis=None, angle=None):
        """A rotation as a motor: from a unit quaternion (w, x, y, z), or from an
        axis (normalised here) and an angle in radians (right-handed). The
        rotor is w - x e23 - y e31 - z e12 = w - x e23 + y e13 - z e12."""
        return _rotor(self.motor_set, quaternion, axis, angle)

    @_dask.lazy("(8)", t="(3)")
    def translator(self, t):
        """A translation by t as a motor: 1 - (tx e01 + ty e02 + tz e03) / 2, each
        coefficient 0 - t / 2."""
        return _translator(self.motor_set, t, (("e01",), ("e02",), ("e03",)))

    @_dask.lazy("(8)", rotation="(4)", translation="(3)", axis="(3)", angle="()")
    def motor(self, rotation=None, translation=None, *, axis=None, angle=None):
        """The motor T R: the rotation (a unit quaternion, or axis= and angle=)
        first, then the translation; either may be left out."""
        return _motor(self, rotation, translation, axis, angle)

    @_dask.lazy("(8)", m1="(8)", m2="(8)")
    def compose(self, m1, m2, out=None):
        """The motor m1 m2 (m2 applied first)."""
        return self._compose(m1, m2, out=out)

    @_dask.lazy("(3)", motor="(8)", xyz="(3)")
    def apply(self, motor, xyz, *, via="sandwich"):
        """Moves (..., 3) points by a motor (or a broadcast batch of motors): the
        sandwich M P ~M of each embedded point, then back to (..., 3): the bits of
        to_points(sandwich(motor, points(xyz))), in one pass over the points.
        via="matrix" maps them by matrix(motor) instead (apply_matrix)."""
        if via == "matrix":
            return self.apply_matrix(self.matrix(motor), xyz)
        if via != "sandwich":
            raise ValueError(f'apply: via is "sandwich" or "matrix", got {via!r}')
        return self._apply_points(motor, _as_points(xyz, "apply"))

    @_dask.lazy("(4)", normal="(3)", offset="()")
    def plane(self, normal, offset):
        """The plane {x : normal·x = offset} as (..., 4) vectors of plane_set
        (e0, e1, e2, e3): (0 - offset, nx, ny, nz), oriented along the normal,
        not normalised."""
        normal = _as_points(normal, "plane")
        offset = _inputs.as_real_array(offset, "plane")
        d = np.subtract(0.0, offset)
        shape = np.broadcast_shapes(normal.shape[:-1], d.shape)
        out = np.empty(shape + (4,))
        out[..., 0] = d
        out[..., 1:4] = normal
        return out

    @_dask.lazy("(6)", p="(4)", q="(4)")
    def join(self, p, q, out=None):
        """The line p ∨ q through two (..., 4) points of point_set, oriented from
        p to q: the regressive product, on line_set."""
        return self._join(p, q, out=out)

    @_dask.lazy("(6)", p="(3)", q="(3)")
    def line(self, p, q):
        """The line through (..., 3) points p and q: join(points(p), points(q)).
        Its (e12, e13, e23) part is (dz, -dy, dx) for d = q - p."""
        return self._join(self.points(p), self.points(q))

    @_dask.lazy("(6)", a="(4)", b="(4)")
    def meet(self, a, b, out=None):
        """The line a ∧ b where two (..., 4) planes of plane_set meet (the
        outer product), on line_set."""
        return self._meet(a, b, out=out)

    @_dask.lazy("(3)", xyz="(3)", plane="(4)", line="(6)")
    def project(self, xyz, plane=None, *, line=None):
        """(..., 3) points projected onto a plane, or (line=) onto a line:
        to_points((P ⌋ X) ∧ P) for a plane P, to_points((L ⌋ X) ∧ L) for a
        line L, with X = points(xyz); neither needs normalising."""
        if (plane is None) == (line is None):
            raise ValueError("project: give a plane, or a line=")
        x = self.points(xyz)
        if plane is not None:
            p = _inputs.as_real_array(plane, "project", 4)
            return self.to_points(self._line_on_plane(self._normal_line(p, x), p))
        g = _inputs.as_real_array(line, "project", 6)
        return self.to_points(self._plane_on_line(self._normal_plane(g, x), g))

    @_dask.lazy("()", xyz="(3)", other="(3)", plane="(4)")
    def distance(self, xyz, other=None, *, plane=None):
        """The distance between (..., 3) points: the norm of the (e12, e13, e23)
        part of their join, sqrt(a*a + b*b + c*c) in that order; or (plane=)
        the signed distance to a plane: the e0123 coefficient of P ∧ X divided
        by sqrt(nx*nx + ny*ny + nz*nz), positive where the normal points."""
        if (other is None) == (plane is None):
            raise ValueError("distance: give another point, or a plane=")
        if other is not None:
            g = self.line(xyz, other)
            return _norm3(g[..., 3], g[..., 4], g[..., 5])
        p = _inputs.as_real_array(plane, "distance", 4)
        s = self._incidence(p, self.points(xyz))[..., 0]
        return s / _norm3(p[..., 1], p[..., 2], p[..., 3])

    @_dask.lazy("()", a="(4)", b="(4)")
    def angle(self, a, b):
        """The angle in [0, π] between the normals of (..., 4) planes:
        atan2(the norm of the (e12, e13, e23) part of a ∧ b, a · b)."""
        a = _inputs.as_real_array(a, "angle", 4)
        b = _inputs.as_real_array(b, "angle", 4)
        g = self._meet(a, b)
        return _core._libm_arctan2(_norm3(g[..., 3], g[..., 4], g[..., 5]), self._plane_cos(a, b)[..., 0])

    @_dask.lazy("()", a="(6)", b="(6)")
    def line_angle(self, a, b):
        """The angle in [0, π] between the directions of (..., 6) lines:
        atan2(the norm of the (e12, e13, e23) part of the commutator of a and b, 0 - <a b>)."""
        a = _inputs.as_real_array(a, "line_angle", 6)
        b = _inputs.as_real_array(b, "line_angle", 6)
        c = self._line_sin(a, b)
        return _core._libm_arctan2(
            _norm3(c[..., 3], c[..., 4], c[..., 5]), np.subtract(0.0, self._line_cos(a, b)[..., 0])
        )

    @_dask.lazy("(8)", m1="(8)", m2="(8)", t="()")
    def interpolate(self, m1, m2, t, out=None):
        """The motor m1 exp(t log(~m1 m2)) between normalised motors: m1 at
        t = 0, m2 at t = 1 (up to rounding), along the screw between them."""
        return self._interpolate(m1, m2, t, out=out)

    # -- A motor's matrix, for point clouds -----------------------------------

    @_dask.lazy("(3,4)", motor="(8)")
    def matrix(self, motor):
        """The (..., 3, 4) matrix [R | t] of a motor's action on points:
        column j < 3 is the sandwich of the direction e_j, to_directions of
        it divided by w, and column 3 the sandwich of the origin, to_points of
        it, w being that image's e123 weight (1 for a unit motor). Every
        column is the exact sandwich's own bits (divided by w); apply(m, x)
        is R x + t up to the rounding of both routes."""
        motor = _inputs.as_real_array(motor, "matrix", len(self.motor_set))
        basis = self.directions(np.eye(3))
        origin = self.points(np.zeros(3))
        images = self._apply(motor[..., None, :], np.concatenate([basis, origin[None]]))
        w = images[..., 3, 0]
        out = np.empty(motor.shape[:-1] + (3, 4))
        out[..., :, :3] = np.swapaxes(self.to_directions(images[..., :3, :]), -1, -2) / w[..., None, None]
        out[..., :, 3] = self.to_points(images[..., 3, :])
        return out

    @_dask.lazy("(3)", matrix="(3,4)", xyz="(3)")
    def apply_matrix(self, matrix, xyz):
        """Maps (..., 3) points by (..., 3, 4) matrices [R | t], broadcast:
        x'_i = ((R_i0 x + R_i1 y) + R_i2 z) + t_i, in that order, each product
        rounded on its own (no fused multiply-add), in one native pass. Every
        point's bits depend on its operands alone, whatever the thread count,
        but they are not the sandwich's bits: with u = 2**-53 and
        g = 4u / (1 - 4u), each component is within
        g (abs(R_i0 x) + abs(R_i1 y) + abs(R_i2 z) + abs(t_i)) of the exact R x + t of the
        given matrix, barring underflow and overflow (no term meets more than
        four roundings)."""
        matrix = _inputs.as_real_array(matrix, "apply_matrix")
        if matrix.ndim < 2 or matrix.shape[-2:] != (3, 4):
            raise ValueError(f"apply_matrix: expected matrices of shape (..., 3, 4), got {matrix.shape}")
        return _core._affine_points(matrix, _as_points(xyz, "apply_matrix"))


class PGA2(Algebra):
    """Projective geometric algebra Cl(2,0,1) of the plane, made by PGA(2):
    e0 squares to 0, e1, e2 to 1.

    A point (x, y) is the bivector e12 + x e20 + y e01, stored on point_set =
    (e12, e02, e01) as (1, 0 - x, y); a line a x + b y + c = 0 is the vector
    c e0 + a e1 + b e2 on line_set = (e0, e1, e2). A motor is an even
    multivector on motor_set = (1, e01, e02, e12); M X ~M moves X.
    """

    def __init__(self):
        super().__init__((0, 1, 1), first=0)
        self.point_set = self.blades(["e12", "e02", "e01"])
        self.line_set = self.vectors()
        self.motor_set = self.even()
        points, lines, motors = self.point_set, self.line_set, self.motor_set
        self._apply = self.sandwich(motors, points, into=points)
        self._compose = self.geometric(motors, motors, into=motors)
        self._join = self.regressive(points, points, into=lines)
        self._meet = self.outer(lines, lines, into=points)
        self._incidence = self.outer(lines, points, into=self.blades(["e012"]))
        self._cos = self.scalar_product(lines, lines)

    def __repr__(self):
        return "PGA(2)"

    def __reduce__(self):
        return PGA, (2,)

    @_dask.lazy("(3)", xy="(2)")
    def points(self, xy):
        """(..., 2) points as (..., 3) bivectors of point_set: (1, 0 - x, y)."""
        xy = _inputs.as_real_array(xy, "points", 2)
        out = np.empty(xy.shape[:-1] + (3,))
        out[..., 0] = 1.0
        np.subtract(0.0, xy[..., 0], out=out[..., 1])
        out[..., 2] = xy[..., 1]
        return out

    @_dask.lazy("(3)", xy="(2)")
    def directions(self, xy):
        """(..., 2) directions as (..., 3) ideal points (e12 coefficient 0)."""
        out = self.points(xy)
        out[..., 0] = 0.0
        return out

    @_dask.lazy("(2)", p="(3)")
    def to_points(self, p):
        """(..., 3) bivectors back to (..., 2): x = (0 - p[e02]) / w,
        y = p[e01] / w, w the e12 weight."""
        p = _inputs.as_real_array(p, "to_points", 3)
        w = p[..., 0]
        out = np.empty(p.shape[:-1] + (2,))
        np.divide(np.subtract(0.0, p[..., 1]), w, out=out[..., 0])
        np.divide(p[..., 2], w, out=out[..., 1])
        return out

    @_dask.lazy("(3)", normal="(2)", offset="()")
    def line(self, normal, offset):
        """The line {x : normal·x = offset} as (..., 3) vectors of line_set:
        (0 - offset, nx, ny), oriented along the normal, not normalised."""
        normal = _inputs.as_real_array(normal, "line", 2)
        d = np.subtract(0.0, _inputs.as_real_array(offset, "line"))
        out = np.empty(np.broadcast_shapes(normal.shape[:-1], d.shape) + (3,))
        out[..., 0] = d
        out[..., 1:3] = normal
        return out

    @_dask.lazy("(4)", angle="()")
    def rotor(self, angle):
        """A counter-clockwise rotation by angle (radians) about the origin:
        cos(angle / 2) - sin(angle / 2) e12."""
        half = _inputs.as_real_array(angle, "rotor") / 2.0
        out = np.zeros(np.shape(half) + (4,))
        out[..., 0] = _core._libm_cos(half)
        np.subtract(0.0, _core._libm_sin(half), out=out[..., 3])
        return out

    @_dask.lazy("(4)", t="(2)")
    def translator(self, t):
        """A translation by t: 1 - (tx e01 + ty e02) / 2, each coefficient
        0 - t / 2."""
        t = _inputs.as_real_array(t, "translator", 2)
        out = np.zeros(t.shape[:-1] + (4,))
        out[..., 0] = 1.0
        np.subtract(0.0, t[..., 0] / 2.0, out=out[..., 1])
        np.subtract(0.0, t[..., 1] / 2.0, out=out[..., 2])
        return out

    @_dask.lazy("(4)", angle="()", translation="(2)")
    def motor(self, angle=None, translation=None):
        """The motor T R: the rotation by angle first, then the translation;
        either may be left out."""
        parts = []
        if translation is not None:
            parts.append(self.translator(translation))
        if angle is not None:
            parts.append(self.rotor(angle))
        if not parts:
            return self.motor_set.array({"1": 1.0})
        if len(parts) == 1:
            return parts[0]
        return self._compose(parts[0], parts[1])

    @_dask.lazy("(4)", m1="(4)", m2="(4)")
    def compose(self, m1, m2, out=None):
        """The motor m1 m2 (m2 applied first)."""
        return self._compose(m1, m2, out=out)

    @_dask.lazy("(2)", motor="(4)", xy="(2)")
    def apply(self, motor, xy):
        """Moves (..., 2) points by a motor: to_points(sandwich(m, points(xy)))."""
        xy = _inputs.as_real_array(xy, "apply", 2)
        return self.to_points(self._apply(motor, self.points(xy)))

    @_dask.lazy("(3)", p="(3)", q="(3)")
    def join(self, p, q, out=None):
        """The line p ∨ q through two (..., 3) points of point_set, oriented
        from p to q (the regressive product), on line_set."""
        return self._join(p, q, out=out)

    @_dask.lazy("(3)", a="(3)", b="(3)")
    def meet(self, a, b, out=None):
        """The point a ∧ b where two (..., 3) lines meet (the outer product),
        on point_set; an ideal point where they are parallel."""
        return self._meet(a, b, out=out)

    @_dask.lazy("()", xy="(2)", other="(2)", line="(3)")
    def distance(self, xy, other=None, *, line=None):
        """The distance between (..., 2) points: sqrt(a*a + b*b) of the (e1, e2)
        part (a, b) of their join; or (line=) the signed distance to a line:
        the e012 coefficient of L ∧ X divided by sqrt(a*a + b*b) of L's normal."""
        if (other is None) == (line is None):
            raise ValueError("distance: give another point, or a line=")
        x = self.points(xy)
        if other is not None:
            g = self._join(x, self.points(other))
            return np.sqrt(g[..., 1] * g[..., 1] + g[..., 2] * g[..., 2])
        g = _inputs.as_real_array(line, "distance", 3)
        return self._incidence(g, x)[..., 0] / np.sqrt(g[..., 1] * g[..., 1] + g[..., 2] * g[..., 2])

    @_dask.lazy("()", a="(3)", b="(3)")
    def angle(self, a, b):
        """The angle in [0, π] between the normals of (..., 3) lines:
        atan2(abs(the e12 weight of a ∧ b), a · b)."""
        a = _inputs.as_real_array(a, "angle", 3)
        b = _inputs.as_real_array(b, "angle", 3)
        return _core._libm_arctan2(np.abs(self._meet(a, b)[..., 0]), self._cos(a, b)[..., 0])


class CGA(Algebra):
    """Conformal geometric algebra Cl(4,1): e1, e2, e3, e4 square to 1, e5 to -1.

    With e_o = (e5 - e4) / 2 and e_inf = e4 + e5, up(x) = x + (x·x / 2) e_inf + e_o,
    whose e4 coefficient is (x·x - 1) / 2 and e5 coefficient (x·x + 1) / 2;
    down(X) divides X's e1..e3 coefficients by -X·e_inf = X[e5] - X[e4].
    """

    def __init__(self):
        _, signature, first, points = _MODELS["conformal_points"]
        super().__init__(signature, first=first)
        # e1, e2, e3, e4, e5.
        self.vector_set = BladeSet(self, points)
        self._reflect = self.sandwich(self.vector_set, self.vector_set, into=self.vector_set)
        # up, the sandwich and down in one native pass, with their bits.
        self._reflect_points = _model_ufunc(
            "conformal_points", self._int8, self.vector_set.bits, self.vector_set.bits, self.vector_set.bits,
            "CGA.reflect",
        )
        # Rigid motions and dilations on the even blades; the rounds and flats
        # as outer products of points (and e_inf), each on its grade.
        self.motor_set = self.even()
        vectors, motors = self.vector_set, self.motor_set
        self.pair_set, self.circle_set, self.plane_set = (self.blades(grades=g) for g in (2, 3, 4))
        self._compose = self.geometric(motors, motors, into=motors)
        self._move = self.sandwich(motors, vectors, into=vectors)
        self._dot = self.scalar_product(vectors, vectors)
        self._wedge1 = self.outer(vectors, vectors, into=self.pair_set)
        self._wedge2 = self.outer(self.pair_set, vectors, into=self.circle_set)
        self._wedge3 = self.outer(self.circle_set, vectors, into=self.plane_set)
        self._infinity = np.array([0.0, 0.0, 0.0, 1.0, 1.0])

    def __repr__(self):
        return "CGA()"

    def __reduce__(self):
        return type(self), ()

    def _study_blades(self, a):
        # A rigid motion's M ~M drifts in grade 4 along e_inf, a part that
        # squares to zero: the Study step removes it as in PGA.
        if any(g % 2 for g in a.grades):
            return None
        g4 = [b for b in self.closure("geometric", a, a).bits if b.bit_count() == 4]
        return g4 or None

    @_dask.lazy("(5)", xyz="(3)")
    def up(self, xyz):
        """(..., 3) points as (..., 5) null vectors of vector_set (e1..e5)."""
        xyz = _as_points(xyz, "up")
        x, y, z = xyz[..., 0], xyz[..., 1], xyz[..., 2]
        half = (x * x + y * y + z * z) / 2.0
        out = np.empty(xyz.shape[:-1] + (5,))
        out[..., 0:3] = xyz
        out[..., 3] = half - 0.5
        out[..., 4] = half + 0.5
        return out

    @_dask.lazy("(3)", v="(5)")
    def down(self, v):
        """(..., 5) vectors back to (..., 3): e1..e3 divided by X[e5] - X[e4]."""
        v = _inputs.as_real_array(v, "down", 5)
        w = v[..., 4] - v[..., 3]
        return v[..., 0:3] / w[..., None]

    @_dask.lazy("(5)", center="(3)", radius="()")
    def sphere(self, center, radius):
        """The dual sphere up(center) - (radius² / 2) e_inf, a vector."""
        s = self.up(center)
        r = _inputs.as_real_array(radius, "sphere")
        h = r * r / 2.0
        s[..., 3] = s[..., 3] - h
        s[..., 4] = s[..., 4] - h
        return s

    @_dask.lazy("(16)", t="(3)")
    def translator(self, t):
        """A translation by t on motor_set (the even blades): 1 - t e_inf / 2,
        the coefficients of e14 and e15, e24 and e25, e34 and e35 each 0 - t / 2."""
        return _translator(self.motor_set, t, (("e14", "e15"), ("e24", "e25"), ("e34", "e35")))

    @_dask.lazy("(16)", quaternion="(4)", axis="(3)", angle="()")
    def rotor(self, quaternion=None, *, axis=None, angle=None):
        """A rotation about the origin as PGA.rotor makes it: from a unit
        quaternion (w, x, y, z), or axis= and angle=: w - x e23 + y e13 - z e12."""
        return _rotor(self.motor_set, quaternion, axis, angle)

    @_dask.lazy("(16)", factor="()")
    def dilator(self, factor):
        """A scaling by factor about the origin: cosh(h) - sinh(h) e45 with
        h = log(factor) / 2."""
        h = _core._libm_log(_inputs.as_real_array(factor, "dilator")) / 2.0
        out = np.zeros(np.shape(h) + (len(self.motor_set),))
        out[..., 0] = _core._libm_cosh(h)
        np.subtract(0.0, _core._libm_sinh(h), out=out[..., self.motor_set.position("e45")])
        return out

    @_dask.lazy("(16)", rotation="(4)", translation="(3)", axis="(3)", angle="()")
    def motor(self, rotation=None, translation=None, *, axis=None, angle=None):
        """The motor T R (the rotation first), either part may be left out."""
        return _motor(self, rotation, translation, axis, angle)

    @_dask.lazy("(16)", m1="(16)", m2="(16)")
    def compose(self, m1, m2, out=None):
        """The even versor m1 m2 (m2 applied first)."""
        return self._compose(m1, m2, out=out)

    @_dask.lazy("(3)", versor="(16)|(5)", xyz="(3)")
    def apply(self, versor, xyz):
        """Moves (..., 3) points by a versor V, down(V X̂ V⁻¹) with X = up(x):
        V even on motor_set, (..., 16) (motors, dilators, their products), or
        odd on vector_set, (..., 5) (a sphere: an inversion; a plane: a
        reflection). down divides out X's weight, so the involution's sign and
        V⁻¹'s scale 1 / <V ~V> leave the point unchanged, and the sequence is
        down(V up(x) ~V); for a vector V, reflect's pass. transform(V, X)
        keeps them, for objects."""
        xyz = _as_points(xyz, "apply")
        if np.shape(versor)[-1:] == (len(self.vector_set),):
            return self._reflect_points(versor, xyz)
        return self.down(self._move(versor, self.up(xyz)))

    @_dask.lazy("()", a="(3)", b="(3)")
    def distance(self, a, b):
        """The distance between (..., 3) points: sqrt(max(-2 up(a)·up(b), 0)),
        the dot the scalar product of the null vectors; the max keeps a
        rounding below zero (a point with itself) from a NaN: a NaN passes
        on, and any other value not above zero (-0.0 too) gives +0.0. One
        native pass per pair, the steps' bits those of up, the scalar product
        and the float64 operations one after the other; an overflow in up's
        squares is reported under np.errstate as up reports it."""
        ufunc = _fused_ufunc(self._int8, "distance", (tuple(self.vector_set.bits),), "CGA.distance")
        return ufunc(_as_points(a, "distance"), _as_points(b, "distance"))[..., 0][()]

    @_dask.lazy("(10)", a="(3)", b="(3)")
    def point_pair(self, a, b):
        """The point pair up(a) ∧ up(b), on pair_set (the bivectors)."""
        return self._wedge1(self.up(a), self.up(b))

    @_dask.lazy("(10)", a="(3)", b="(3)", c="(3)")
    def circle(self, a, b, c):
        """The circle through three points, up(a) ∧ up(b) ∧ up(c), on circle_set
        (the trivectors)."""
        return self._wedge2(self._wedge1(self.up(a), self.up(b)), self.up(c))

    @_dask.lazy("(10)", a="(3)", b="(3)")
    def line(self, a, b):
        """The line through two points, up(a) ∧ up(b) ∧ e_inf, on circle_set."""
        return self._wedge2(self._wedge1(self.up(a), self.up(b)), self._infinity)

    @_dask.lazy("(5)", a="(3)", b="(3)", c="(3)")
    def plane(self, a, b, c):
        """The plane through three points, up(a) ∧ up(b) ∧ up(c) ∧ e_inf, on
        plane_set (the 4-vectors)."""
        return self._wedge3(self.circle(a, b, c), self._infinity)

    @_dask.lazy("(3)", sphere="(5)", xyz="(3)")
    def reflect(self, sphere, xyz):
        """Inverts (..., 3) points in a sphere: down(S up(x) S), in one pass over
        the points; apply(S, x) is the same call."""
        return self._reflect_points(sphere, _as_points(xyz, "reflect"))
