"""Shared pieces of the analysis tests: a pure-numpy model with the geometry of the real
one and an amplitude chosen by the test (the real models are conftest's fixtures
two_body and three_body).

The test model maps (x, y) to (s, t, u) as the real model does and takes its plot
boundary from the textbook limits of t at fixed s (energies in the rest frame of the
pair 1 2), an independent route to the same region G(s, t, u) >= 0.
"""

import math

import numpy as np

M_ETA = 0.949
M_CHARGED = 0.13957
M_NEUTRAL = 0.13498
SQRT3 = 1.7320508075688772


class FunctionModel:
    """Duck-typed model: basis_k(x, y) = terms[k](x, y, s, t, u) inside the plot, 0 outside.

    terms: callables on numpy arrays returning real or complex arrays. channels defaults
    to the first len(terms) channels of Imax = Lmax = 2.
    """

    def __init__(self, terms, channels=None, kinks=(), M=M_ETA, masses=None):
        self.terms = list(terms)
        default = [(0, 0), (0, 2), (1, 1), (2, 0), (2, 2), (3, 1), (4, 0)]
        self._channels = list(channels) if channels is not None else default[:len(terms)]
        self.M = M
        self.masses = tuple(masses) if masses is not None else (M_CHARGED, M_CHARGED, M_NEUTRAL)
        self.kinks = list(kinks)
        self.three_body = False
        self.rescattering = "test"
        self.options = {}

    @property
    def channels(self):
        return list(self._channels)

    # geometry
    def _q_sigma(self):
        m1, m2, m3 = self.masses
        return self.M - m1 - m2 - m3, self.M**2 + m1**2 + m2**2 + m3**2

    def stu(self, x, y):
        x, y = np.broadcast_arrays(np.asarray(x, float), np.asarray(y, float))
        Q, Sigma = self._q_sigma()
        s = (y + 1.0) * ((-2.0 * self.M * Q) / 3.0) + (self.M - self.masses[2]) ** 2
        t = 0.5 * (Sigma - s) + ((Q * self.M) / SQRT3) * x
        return s, t, Sigma - s - t

    def t_limits(self, s):
        m1, m2, m3 = self.masses
        rs = np.sqrt(s)
        e2 = (s - m1**2 + m2**2) / (2.0 * rs)
        e3 = (self.M**2 - s - m3**2) / (2.0 * rs)
        p2 = np.sqrt(np.maximum(e2**2 - m2**2, 0.0))
        p3 = np.sqrt(np.maximum(e3**2 - m3**2, 0.0))
        return (e2 + e3) ** 2 - (p2 + p3) ** 2, (e2 + e3) ** 2 - (p2 - p3) ** 2

    def y_range(self):
        m1, m2, m3 = self.masses
        Q, _ = self._q_sigma()
        smin = (m1 + m2) ** 2
        return -1.0, (smin - (self.M - m3) ** 2) / ((-2.0 * self.M * Q) / 3.0) - 1.0

    def x_range(self, y):
        y = np.asarray(y, float)
        Q, Sigma = self._q_sigma()
        s, _, _ = self.stu(0.0, y)
        tlo, thi = self.t_limits(s)
        ymin, ymax = self.y_range()
        on = (y >= ymin) & (y <= ymax)
        xlo = np.where(on, (tlo - 0.5 * (Sigma - s)) / ((Q * self.M) / SQRT3), 0.0)
        xhi = np.where(on, (thi - 0.5 * (Sigma - s)) / ((Q * self.M) / SQRT3), 0.0)
        return xlo, xhi

    def inside(self, x, y):
        s, t, u = self.stu(x, y)
        tlo, thi = self.t_limits(np.where(s > 0, s, 1.0))
        m1, m2, m3 = self.masses
        return (s >= (m1 + m2) ** 2) & (s <= (self.M - m3) ** 2) & (t >= tlo) & (t <= thi)

    # amplitude
    def basis(self, x, y):
        x, y = np.broadcast_arrays(np.asarray(x, float), np.asarray(y, float))
        s, t, u = self.stu(x, y)
        inside = self.inside(x, y)
        out = np.stack([np.asarray(f(x, y, s, t, u), dtype=complex) * np.ones(x.shape)
                        for f in self.terms], axis=-1)
        return np.where(inside[..., None], out, 0.0)

    def coefficients(self, a):
        if isinstance(a, dict):
            for key in a:
                if tuple(key) not in self._channels:
                    raise ValueError(f"{key!r} is not a channel")
            return np.array([float(a.get(c, 0.0)) for c in self._channels])
        a = np.asarray(a, float)
        if a.ndim == 2:
            return np.array([a[i][l] for i, l in self._channels])
        if a.shape != (len(self._channels),):
            raise ValueError("coefficient vector of the wrong length")
        return a.copy()

    def amplitude(self, x, y, a):
        return self.basis(x, y) @ self.coefficients(a)


def polynomial_model():
    """Basis 1, y, i x: |A|^2 = (a0 + a1 y)^2 + a2^2 x^2, a known polynomial."""
    return FunctionModel([lambda x, y, s, t, u: 1.0,
                          lambda x, y, s, t, u: y,
                          lambda x, y, s, t, u: 1j * x])


# Coefficients of the closure tests (a00 fixed at 1).
TRUE_A = {(0, 0): 1.0, (0, 2): 0.4, (1, 1): 0.8, (2, 0): 0.5, (2, 2): 0.3}


def plot_area_independent(model):
    """Area of the plot in (x, y) from the textbook t limits, by adaptive quadrature in s
    (weight for the square-root ends)."""
    from scipy.integrate import quad
    m1, m2, m3 = model.masses
    M = model.M
    Q = M - m1 - m2 - m3
    smin, smax = (m1 + m2) ** 2, (M - m3) ** 2

    def width_over_roots(s):
        # t_max - t_min = 4 p2 p3 = sqrt(lambda(s; m1, m2) lambda(s; M, m3)) / s, with the
        # factors (s - smin)(smax - s) taken into the weight of the quadrature.
        return math.sqrt((s - (m1 - m2) ** 2) * ((M + m3) ** 2 - s)) / s

    val, _ = quad(width_over_roots, smin, smax, weight="alg", wvar=(0.5, 0.5),
                  epsabs=0, epsrel=1e-13, limit=200)
    # ds = (2 M Q / 3) dy, dt = (Q M / sqrt 3) dx
    return val / ((2.0 * M * Q / 3.0) * (Q * M / SQRT3))


def jacobian(model):
    m1, m2, m3 = model.masses
    Q = model.M - m1 - m2 - m3
    return (2.0 * model.M * Q / 3.0) * (Q * model.M / SQRT3)


def integral_in_s(model, inner, points=()):
    """integral over the plot in (x, y) of f, from inner(s, tlo, thi) = integral of f dt at
    fixed s, by adaptive quadrature over s."""
    m1, m2, m3 = model.masses
    smin, smax = (m1 + m2) ** 2, (model.M - m3) ** 2

    def g(s):
        tlo, thi = model.t_limits(s)
        return inner(s, tlo, thi)

    # Absolute tolerance against the plot's area in (s, t), about 0.22 GeV^4: moments
    # that nearly cancel are then still accurate against the area.
    from scipy.integrate import quad
    value, error = quad(g, smin, smax, points=list(points) or None, epsabs=1e-15,
                        epsrel=1e-13, limit=500)
    assert error < 1e-13
    return value / jacobian(model)


def moment(model, i, j):
    """integral of x^i y^j over the plot, closed form in x at fixed s."""
    m1, m2, m3 = model.masses
    M = model.M
    Q = M - m1 - m2 - m3
    Sigma = M**2 + m1**2 + m2**2 + m3**2
    c = Q * M / SQRT3

    def inner(s, tlo, thi):
        y = (s - (M - m3) ** 2) / (-2.0 * M * Q / 3.0) - 1.0
        xlo, xhi = (tlo - 0.5 * (Sigma - s)) / c, (thi - 0.5 * (Sigma - s)) / c
        return c * y**j * (xhi ** (i + 1) - xlo ** (i + 1)) / (i + 1)

    return integral_in_s(model, inner)
