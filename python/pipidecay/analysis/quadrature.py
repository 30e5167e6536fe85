"""Quadrature over the Dalitz plot in (x, y).

The plot is the region G(s, t, u) >= 0 of the Kibble function, with
    s = (y + 1)(-2 M Q / 3) + (M - m3)^2,
    t = (Sigma - s) / 2 + (Q M / sqrt 3) x,   u = Sigma - s - t,
so s depends on y alone and, at fixed y, t and u are linear in x. The rule integrates
over y in panels and, at each y node, over x in panels:

- y panels end at the ends of the plot, where the width in x vanishes like a square
  root, at the y of every s = kink, and at the y where a line t = kink or u = kink meets
  the boundary (there the x panel next to the line shrinks to nothing);
- x panels end at the boundary and where t or u = kink.

The literal three-body |A|^2 also jumps, by up to a few 1e-3 of G^ next to the two-pion
threshold and less elsewhere, across the lines s, t, u = midpoint between two nodes of the
solver's grid, where the interpolation of G^ changes its table positions. Those hundreds
of lines are not split (the rule would need millions of nodes), so for that model the
rule converges only algebraically (bench/bench_analysis.py prints the table).

Further panel ends (bin edges) may be given in x and y; the y where an edge x = c meets
the boundary is then a y panel end too.

Across a kink |A|^2 is not smooth (a square-root cusp at the two-pion threshold, a jump
where the tabulated rescattering function gives way to its tail fit), and the panel
integrals behave like powers of half-odd order at the panel ends. Each panel is mapped
by z = c - h cos(theta) and integrated by Gauss-Legendre in theta, which turns such end
behaviour into a smooth integrand, so the rule converges fast in the number of nodes.
"""

import math
from dataclasses import dataclass

import numpy as np

SQRT3 = 1.7320508075688772


@dataclass(frozen=True)
class Geometry:
    """Masses of a decay and the maps between (x, y) and (s, t, u)."""

    M: float
    m1: float
    m2: float
    m3: float

    @classmethod
    def of(cls, model):
        m1, m2, m3 = model.masses
        return cls(float(model.M), float(m1), float(m2), float(m3))

    @property
    def Q(self):
        return self.M - self.m1 - self.m2 - self.m3

    @property
    def Sigma(self):
        return self.M**2 + self.m1**2 + self.m2**2 + self.m3**2

    def s_of_y(self, y):
        return (np.asarray(y) + 1.0) * ((-2.0 * self.M * self.Q) / 3.0) + (self.M - self.m3) ** 2

    def y_of_s(self, s):
        return (np.asarray(s) - (self.M - self.m3) ** 2) / ((-2.0 * self.M * self.Q) / 3.0) - 1.0

    def x_of_t(self, t, y):
        """x at which t takes the value t at the given y."""
        s = self.s_of_y(y)
        return (t - 0.5 * (self.Sigma - s)) / ((self.Q * self.M) / SQRT3)

    def x_of_u(self, u, y):
        s = self.s_of_y(y)
        return (0.5 * (self.Sigma - s) - u) / ((self.Q * self.M) / SQRT3)

    def kibble(self, s, t, u):
        M2, a, b, c = self.M**2, self.m1**2, self.m2**2, self.m3**2
        return (s * t * u - (M2 * a + b * c) * t - (M2 * b + a * c) * u - (M2 * c + a * b) * s
                + 2.0 * a * b * c + 2.0 * M2 * (a * b + a * c + b * c))

    def crossings(self, value, channel):
        """y (inside the plot's y range, unsorted) where the line t = value (channel "t")
        or u = value (channel "u") meets the boundary G = 0: along the line G is a
        quadratic in s, whose real roots are taken."""
        def g(s):
            s = float(s)
            if channel == "t":
                return self.kibble(s, value, self.Sigma - s - value)
            return self.kibble(s, self.Sigma - s - value, value)

        # Exact interpolation of the quadratic through s = 0, +-1.
        g0, gp, gm = g(0.0), g(1.0), g(-1.0)
        a2 = 0.5 * (gp + gm) - g0
        a1 = 0.5 * (gp - gm)
        roots = np.roots([a2, a1, g0]) if a2 != 0.0 else np.array([-g0 / a1])
        return [float(self.y_of_s(r.real)) for r in np.atleast_1d(roots) if abs(r.imag) == 0.0]

    def x_line_crossings(self, c):
        """y where the line x = c meets the boundary: along it G is a cubic in y, taken
        through four points and solved."""
        ys = np.array([-1.0, 0.0, 1.0, 2.0])
        s = self.s_of_y(ys)
        t = 0.5 * (self.Sigma - s) + ((self.Q * self.M) / SQRT3) * c
        coefficients = np.polyfit(ys, self.kibble(s, t, self.Sigma - s - t), 3)
        return [float(r.real) for r in np.roots(coefficients) if abs(r.imag) == 0.0]


def _gauss_legendre_theta(n):
    """Nodes and weights of Gauss-Legendre in theta on [0, pi]: cos(theta) and
    sin(theta) * weight, for the map z = c - h cos(theta) of a panel [c - h, c + h]."""
    t, w = np.polynomial.legendre.leggauss(n)
    theta = 0.5 * math.pi * (t + 1.0)
    return np.cos(theta), np.sin(theta) * w * (0.5 * math.pi)


def _panel_nodes(edges, cos_t, sin_w):
    """Nodes and weights of the mapped rule on the consecutive panels between edges."""
    edges = np.asarray(edges, dtype=float)
    c = 0.5 * (edges[1:] + edges[:-1])
    h = 0.5 * (edges[1:] - edges[:-1])
    z = (c[:, None] - h[:, None] * cos_t[None, :]).ravel()
    w = (h[:, None] * sin_w[None, :]).ravel()
    return z, w


def _scaled_panel_nodes(edges, n, least, extent, tables):
    """Nodes and weights of the mapped rule on the panels between edges, a panel of
    length l with ceil(n ln 4 / ln(4 extent / l)) nodes, at least `least` and at most n.
    (Gauss-Legendre's error on a smooth integrand falls like (l / r)^(2 m) for m nodes,
    r the distance to the integrand's nearest singularity, about the extent: m nodes
    on a panel of length l do about as well as n nodes over the whole extent.) tables:
    the Gauss tables by count, filled as needed."""
    edges = np.asarray(edges, dtype=float)
    c = 0.5 * (edges[1:] + edges[:-1])
    h = 0.5 * (edges[1:] - edges[:-1])
    with np.errstate(divide="ignore"):
        share = np.log(4.0) / np.log(4.0 * extent / np.minimum(2.0 * h, extent))
    count = np.clip(np.ceil(n * share - 1e-9), least, n).astype(int)
    zs, ws = [], []
    for m in np.unique(count):
        if m not in tables:
            tables[m] = _gauss_legendre_theta(int(m))
        cos_t, sin_w = tables[m]
        pick = count == m
        zs.append((c[pick, None] - h[pick, None] * cos_t[None, :]).ravel())
        ws.append((h[pick, None] * sin_w[None, :]).ravel())
    return np.concatenate(zs), np.concatenate(ws)


def _inner(lo, hi, values, pad):
    """The values strictly inside (lo, hi), away from the ends by more than pad, sorted."""
    v = np.asarray(sorted(set(float(v) for v in values)), dtype=float)
    return v[(v > lo + pad) & (v < hi - pad)]


@dataclass(frozen=True)
class Rule:
    """Nodes (x, y) and weights w with sum(w * f(x, y)) ~ integral of f over the plot."""

    x: np.ndarray
    y: np.ndarray
    w: np.ndarray

    def integrate(self, values):
        """Integral of f from its values at the nodes (leading axis of values)."""
        return np.tensordot(self.w, values, axes=(0, 0))


def plot_rule(model, n=24, kinks=None, x_edges=(), y_edges=(), least=None):
    """Quadrature rule over the Dalitz plot of model, n nodes per panel and direction.

    kinks: the values of s, t and u across which the integrand is not smooth (default
    model.kinks). x_edges, y_edges: further panel ends (the bin edges of a histogram, so
    that every node lies inside one bin and sums over the nodes of a bin integrate over
    the part of the bin inside the plot). least: None for n nodes in every panel; a
    number for fewer nodes in shorter panels instead (_scaled_panel_nodes: n over the
    whole extent of the plot in that direction, its height or its width at the node's
    y; n / 2 over a quarter of it, n / 4 over a 64th), but at least `least` per panel,
    so that a grid of many fine cells does not cost n^2 nodes per cell.
    """
    n = int(n)
    if n < 1:
        raise ValueError(f"the quadrature needs at least one node per panel, not {n}")
    geo = Geometry.of(model)
    kinks = [float(k) for k in (model.kinks if kinks is None else kinks)]
    ymin, ymax = (float(v) for v in model.y_range())
    pad = 1e-12 * (ymax - ymin)
    ysplits = [float(geo.y_of_s(k)) for k in kinks]
    for k in kinks:
        ysplits += geo.crossings(k, "t") + geo.crossings(k, "u")
    # A bin edge x = c crossing the boundary: the clipped width in x has a kink there.
    for c in x_edges:
        ysplits += geo.x_line_crossings(float(c))
    ysplits += [float(v) for v in y_edges]
    yedges = np.concatenate(([ymin], _inner(ymin, ymax, ysplits, pad), [ymax]))
    cos_t, sin_w = _gauss_legendre_theta(n)
    tables = {}
    if least is None:
        yn, wy = _panel_nodes(yedges, cos_t, sin_w)
    else:
        least = int(least)
        yn, wy = _scaled_panel_nodes(yedges, n, least, ymax - ymin, tables)
    xlo, xhi = (np.asarray(v, dtype=float) for v in model.x_range(yn))
    x_edges = [float(v) for v in x_edges]
    xs, ys, ws = [], [], []
    for yi, wyi, lo, hi in zip(yn, wy, xlo, xhi):
        if not hi > lo:
            continue
        splits = [geo.x_of_t(k, yi) for k in kinks] + [geo.x_of_u(k, yi) for k in kinks]
        edges = np.concatenate(([lo], _inner(lo, hi, splits + x_edges, 1e-12 * (hi - lo)),
                                [hi]))
        if least is None:
            xn, wx = _panel_nodes(edges, cos_t, sin_w)
        else:
            xn, wx = _scaled_panel_nodes(edges, n, least, hi - lo, tables)
        xs.append(xn)
        ys.append(np.full_like(xn, yi))
        ws.append(wx * wyi)
    return Rule(np.concatenate(xs), np.concatenate(ys), np.concatenate(ws))


def _graded(edges, points):
    """Panel ends with, towards each of the points that lies outside a panel but closer
    to it than its length, further ends in geometric progression (at 1, 3, 7, ... times
    that distance from the panel's end), so that no panel is longer than its distance to
    such a point: the mapped Gauss rule then converges fast although the integrand
    behaves like a square root there."""
    out = [float(edges[0])]
    points = np.asarray(points, dtype=float)
    for a, b in zip(edges[:-1], edges[1:]):
        a, b = float(a), float(b)
        length = b - a
        extra = []
        for p in points:
            if p >= b:
                d, end, sign = p - b, b, -1.0
            elif p <= a:
                d, end, sign = a - p, a, 1.0
            else:
                continue
            if not 1e-9 * length < d < length:
                continue
            step = d
            while step < length:
                extra.append(end + sign * step)
                step = 2.0 * step + d
        extra = sorted(v for v in set(extra) if a + 1e-12 * length < v < b - 1e-12 * length)
        out += extra + [b]
    return np.asarray(out)


def rectangle_rules(model, n, x_low, x_high, y_low, y_high, kinks=None):
    """Quadrature rules over the parts inside the plot of rectangles, each on its own.

    Over rectangle r, [x_low[r], x_high[r]] x [y_low[r], y_high[r]] clipped to the plot,
    the rule of plot_rule restricted to it: y panels end at the rectangle's y edges, at
    the kinks' lines and where its sides x = x_low[r], x_high[r] meet the boundary; at
    each y node the x panels end at the clipped x range and at the kinks. n nodes per
    panel and direction. The cost grows with the number of rectangles, not with the
    square of the number of their distinct edges (as a rule with every edge as a panel
    end does).

    Returns (rule, owner): one Rule of all the nodes and, per node, the rectangle it
    belongs to (rectangles outside the plot have none).
    """
    n = int(n)
    geo = Geometry.of(model)
    kinks = [float(k) for k in (model.kinks if kinks is None else kinks)]
    ymin, ymax = (float(v) for v in model.y_range())
    kink_y = [float(geo.y_of_s(k)) for k in kinks]
    for k in kinks:
        kink_y += geo.crossings(k, "t") + geo.crossings(k, "u")
    cos_t, sin_w = _gauss_legendre_theta(n)
    xs, ys, ws, owners = [], [], [], []
    for r, (xl, xh, yl, yh) in enumerate(zip(*(np.asarray(v, dtype=float).ravel()
                                               for v in (x_low, x_high, y_low, y_high)))):
        lo_y, hi_y = max(ymin, yl), min(ymax, yh)
        if not hi_y > lo_y:
            continue
        splits = kink_y + geo.x_line_crossings(xl) + geo.x_line_crossings(xh)
        pad = 1e-12 * (hi_y - lo_y)
        yedges = np.concatenate(([lo_y], _inner(lo_y, hi_y, splits, pad), [hi_y]))
        yedges = _graded(yedges, splits + [ymin, ymax])
        yn, wy = _panel_nodes(yedges, cos_t, sin_w)
        lo, hi = (np.asarray(v, dtype=float) for v in model.x_range(yn))
        lo, hi = np.maximum(lo, xl), np.minimum(hi, xh)
        inside = hi > lo
        yn, wy, lo, hi = yn[inside], wy[inside], lo[inside], hi[inside]
        if kinks:
            lines = np.column_stack([geo.x_of_t(k, yn) for k in kinks]
                                    + [geo.x_of_u(k, yn) for k in kinks])
            pad_x = 1e-12 * (hi - lo)
            split = ((lines > (lo + pad_x)[:, None]) & (lines < (hi - pad_x)[:, None])).any(1)
        else:
            split = np.zeros(yn.size, dtype=bool)
        # Rows with no kink inside: one panel each, all at once.
        one = ~split
        c, h = 0.5 * (lo[one] + hi[one]), 0.5 * (hi[one] - lo[one])
        rx = [(c[:, None] - h[:, None] * cos_t[None, :]).ravel()]
        rw = [(h[:, None] * sin_w[None, :] * wy[one][:, None]).ravel()]
        ry = [np.repeat(yn[one], n)]
        for yi, wyi, a, b in zip(yn[split], wy[split], lo[split], hi[split]):
            cuts = [geo.x_of_t(k, yi) for k in kinks] + [geo.x_of_u(k, yi) for k in kinks]
            edges = np.concatenate(([a], _inner(a, b, cuts, 1e-12 * (b - a)), [b]))
            xn, wx = _panel_nodes(edges, cos_t, sin_w)
            rx.append(xn)
            ry.append(np.full_like(xn, yi))
            rw.append(wx * wyi)
        rx = np.concatenate(rx)
        xs.append(rx)
        ys.append(np.concatenate(ry))
        ws.append(np.concatenate(rw))
        owners.append(np.full(rx.size, r, dtype=np.int64))
    if not xs:
        empty = np.zeros(0)
        return Rule(empty, empty, empty), np.zeros(0, dtype=np.int64)
    return (Rule(np.concatenate(xs), np.concatenate(ys), np.concatenate(ws)),
            np.concatenate(owners))


def box(model):
    """Bounding box ((xmin, xmax), (ymin, ymax)) of the plot; the x range is the widest
    x_range over a fine grid of y, widened by 1e-3 of its width (the maximum may lie
    between grid points)."""
    ymin, ymax = (float(v) for v in model.y_range())
    yy = np.linspace(ymin, ymax, 4001)
    lo, hi = (np.asarray(v, dtype=float) for v in model.x_range(yy))
    xmin, xmax = float(lo.min()), float(hi.max())
    pad = 1e-3 * (xmax - xmin)
    return (xmin - pad, xmax + pad), (ymin, ymax)
