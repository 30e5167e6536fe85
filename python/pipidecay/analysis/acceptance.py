"""Detector acceptance eps(x, y): its three descriptions, normalisation and bin integrals.

The observed density of signal events is eps |A|^2 / integral eps |A|^2.

Three descriptions are taken wherever an acceptance is (fit, generate, gof):

- a sample (x_mc, y_mc) or (x_mc, y_mc, w_mc): points drawn uniformly over the plot and
  kept by the detector simulation, with optional weights w >= 0. The normalisation matrix
  is the sample mean N_kl = sum w B_k conj(B_l) / sum w, which estimates
  integral eps B_k conj(B_l) / integral eps. Its statistical error is that of a mean
  (sample_normalisation returns it entry by entry); the fitted coefficients then carry,
  besides the statistical error of the data, an error from the finite sample of relative
  size about sqrt(n_data / n_mc_eff) of the data error (n_mc_eff = (sum w)^2 / sum w^2):
  a sample ten times the data adds about 5 % in quadrature.
- a function eps(x, y), vectorised, values >= 0: N_kl = integral eps B_k conj(B_l) by the
  quadrature rule of the plot with eps folded into the weights (the rule assumes eps
  smooth; describe a piecewise acceptance by an AcceptanceMap).
- an AcceptanceMap(x_edges, y_edges, values): constant in each cell of a grid, 0 outside
  it; the quadrature panels end at its edges, so the rule integrates it as exactly as a
  smooth integrand. A short panel needs fewer nodes than one across the plot: for a map
  of many cells the rule gives each panel nodes by its length (quadrature.plot_rule's
  least, at least MAP_LEAST_NODES), so that the cost grows like the cells, not like
  cells x nodes^2.
"""

import numbers

import numpy as np

from ._common import events, real_array
from .quadrature import box, plot_rule

# Points of the basis evaluated at a time (keeps memory at CHUNK x channels).
CHUNK = 1 << 18

# The rule over an AcceptanceMap's cells: with n nodes in every panel while that takes
# at most MAP_FULL_RULE_NODES nodes (a map of about 35 x 35 cells at 24 nodes); beyond,
# fewer nodes in shorter panels, at least MAP_LEAST_NODES. A map of one value over 40 x
# 40 to 200 x 200 cells then gives that value times the normalisation without
# acceptance to 1e-10 (the plain rule of 24 nodes: 1e-8; at least 6 nodes: 1.5e-8), on
# a ninth of the nodes at 200 x 200 (bench/bench_table_limits.py).
MAP_FULL_RULE_NODES = 2_000_000
MAP_LEAST_NODES = 8


class AcceptanceMap:
    """Acceptance constant in each cell of a grid: values[i, j] on
    [x_edges[i], x_edges[i + 1]) x [y_edges[j], y_edges[j + 1]) (the last cell of each
    direction closed), 0 outside the grid.

    Parameters: x_edges, y_edges (strictly increasing, finite, at least two each), values
    (shape (len(x_edges) - 1, len(y_edges) - 1), finite, >= 0).
    Calling the map, m(x, y), returns its values at the points (vectorised);
    AcceptanceMap.from_sample(x, y, model=m, bins=...) estimates one from an accepted
    phase-space sample. ValueError for edges or values of the wrong form, naming the
    first bad value."""

    def __init__(self, x_edges, y_edges, values):
        self.x_edges = _edges(x_edges, "x_edges")
        self.y_edges = _edges(y_edges, "y_edges")
        try:
            v = np.array(values, dtype=float)
        except (TypeError, ValueError):
            raise ValueError("AcceptanceMap values must be real numbers") from None
        shape = (self.x_edges.size - 1, self.y_edges.size - 1)
        if v.shape != shape:
            raise ValueError(f"AcceptanceMap values have shape {v.shape}, the edges need "
                             f"{shape}")
        bad = ~(np.isfinite(v) & (v >= 0.0))
        if bad.any():
            i, j = (int(k) for k in np.argwhere(bad)[0])
            raise ValueError(f"AcceptanceMap value [{i}, {j}] = {v[i, j]!r} is negative or "
                             "not finite")
        v.setflags(write=False)
        self.values = v

    @classmethod
    def from_sample(cls, x, y, w=None, *, model, bins=None):
        """An AcceptanceMap estimated from an accepted phase-space sample (x, y) or
        (x, y, w) of model's plot (points drawn uniformly over the plot and kept by the
        detector simulation, optional weights >= 0).

        bins: cells per direction over the plot's bounding box, an integer or a pair
        (nx, ny); default sample_histogram_bins(n), about 100 points per cell of the box
        (2 to 50). A cell's value is the sample's weight in it over the cell's area
        inside the plot, scaled so that the largest value is 1: eps up to a constant
        factor, which is all a fit uses. A cell less than a quarter inside the plot has
        too few points for an estimate of its own and takes the value of the 3 x 3 cells
        around it pooled (their weight over their area). A cell inside the plot without
        points gets 0, and a fit through the map refuses events there: fewer bins, or a
        larger sample, avoid it. The map's statistical error per cell is about
        1 / sqrt(points in the cell).

        ValueError for points outside the plot, weights that are negative or not finite,
        and bins that are not positive integers."""
        x, y, w = check_sample(model, x, y, w)
        if bins is None:
            bins = sample_histogram_bins(x.size)
        pair = bins if isinstance(bins, (tuple, list)) else (bins, bins)
        if len(pair) != 2 or any(isinstance(b, (bool, np.bool_)) or not isinstance(
                b, (numbers.Integral, np.integer)) or b < 1 for b in pair):
            raise ValueError(f"bins must be a positive integer or a pair of them, not "
                             f"{bins!r}")
        nx, ny = int(pair[0]), int(pair[1])
        (xmin, xmax), (ymin, ymax) = box(model)
        xe, ye = np.linspace(xmin, xmax, nx + 1), np.linspace(ymin, ymax, ny + 1)
        ix = np.clip(np.searchsorted(xe, x, side="right") - 1, 0, nx - 1)
        iy = np.clip(np.searchsorted(ye, y, side="right") - 1, 0, ny - 1)
        weight = np.bincount(ix * ny + iy, weights=w, minlength=nx * ny).reshape(nx, ny)
        area = cell_areas(model, xe, ye).reshape(nx, ny)
        full = np.outer(np.diff(xe), np.diff(ye))
        value = np.zeros((nx, ny))
        whole = area >= 0.25 * full
        value[whole] = weight[whole] / area[whole]
        for i, j in np.argwhere((area > 0.0) & ~whole):
            block = (slice(max(i - 1, 0), i + 2), slice(max(j - 1, 0), j + 2))
            value[i, j] = weight[block].sum() / area[block].sum()
        top = float(value.max())
        if not top > 0.0:
            raise ValueError("the acceptance sample has no weight inside the plot")
        return cls(xe, ye, value / top)

    def __call__(self, x, y):
        x = np.asarray(x, dtype=float)
        y = np.asarray(y, dtype=float)
        x, y = np.broadcast_arrays(x, y)
        ix = np.searchsorted(self.x_edges, x, side="right") - 1
        iy = np.searchsorted(self.y_edges, y, side="right") - 1
        ix = np.where(x == self.x_edges[-1], self.x_edges.size - 2, ix)
        iy = np.where(y == self.y_edges[-1], self.y_edges.size - 2, iy)
        on = (ix >= 0) & (ix < self.x_edges.size - 1) & (iy >= 0) & (iy < self.y_edges.size - 1)
        out = np.zeros(x.shape)
        out[on] = self.values[ix[on], iy[on]]
        return out

    def __repr__(self):
        return (f"AcceptanceMap({self.x_edges.size - 1} x {self.y_edges.size - 1} cells, "
                f"x in [{self.x_edges[0]}, {self.x_edges[-1]}], "
                f"y in [{self.y_edges[0]}, {self.y_edges[-1]}])")


def _edges(edges, what):
    try:
        e = np.array(edges, dtype=float).ravel()
    except (TypeError, ValueError):
        raise ValueError(f"AcceptanceMap {what} must be real numbers") from None
    if e.size < 2:
        raise ValueError(f"AcceptanceMap {what} needs at least two edges, got {e.size}")
    if not np.all(np.isfinite(e)):
        raise ValueError(f"AcceptanceMap {what} must be finite")
    if not np.all(np.diff(e) > 0.0):
        i = int(np.flatnonzero(~(np.diff(e) > 0.0))[0])
        raise ValueError(f"AcceptanceMap {what} must increase strictly (edge {i + 1}: "
                         f"{e[i + 1]!r} after {e[i]!r})")
    e.setflags(write=False)
    return e


def _map_rule_nodes(model, nodes, x_edges, y_edges):
    """About the nodes of plot_rule with these edges and n nodes in every panel: y panels
    at the y edges and where each x edge meets the boundary (twice), times x panels."""
    (xmin, xmax), (ymin, ymax) = box(model)
    nx = np.unique(x_edges[(x_edges > xmin) & (x_edges < xmax)]).size
    ny = np.unique(y_edges[(y_edges > ymin) & (y_edges < ymax)]).size
    return (ny + 2 * nx + 1) * (nx + 1) * nodes * nodes


def _checked_values(values, x, y, what):
    """Acceptance values at the points as a float64 array; ValueError naming the first
    negative or non-finite value."""
    try:
        v = real_array(np.broadcast_to(np.asarray(values), np.shape(x)), what)
    except ValueError as e:
        raise ValueError(f"{what}: {e}") from None
    bad = ~(np.isfinite(v) & (v >= 0.0))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{what} is negative or not finite at {int(bad.sum())} points "
                         f"(the first: x = {x[i]!r}, y = {y[i]!r}, value {v[i]!r})")
    return v


def evaluate(function, x, y, what="the acceptance"):
    """function(x, y) at the points, checked (finite, >= 0)."""
    try:
        values = function(x, y)
    except ValueError:
        raise
    except Exception as e:  # a user function failing on arrays
        raise ValueError(f"{what} function failed on arrays of points: {e}") from e
    try:
        values = np.broadcast_to(np.asarray(values), x.shape)
    except ValueError:
        raise ValueError(f"{what} function returned an array of shape "
                         f"{np.shape(values)} for {x.size} points") from None
    return _checked_values(values, x, y, what)


def _gram(v, w=None):
    """sum_i w_i B_k conj(B_l) of a chunk (unit weights for w None), from v, the float64
    view of the complex basis: rows (Re B_1, Im B_1, ..., Re B_K, Im B_K). One real BLAS
    product of the (n, 2K) matrix with itself (a symmetric rank-n update without weights)
    gives every product of real and imaginary parts; no complex temporaries."""
    g = v.T @ v if w is None else v.T @ (v * w[:, None])
    re = g[0::2, 0::2] + g[1::2, 1::2]
    im = g[1::2, 0::2] - g[0::2, 1::2]
    return re + 1j * im


def _real_view(b):
    """The complex (n, K) basis as a float64 (n, 2K) array without a copy."""
    b = np.ascontiguousarray(b, dtype=complex)
    return b.view(np.float64)


def sample_normalisation(model, x, y, w=None, chunk=CHUNK, error=True):
    """Normalisation matrix of an accepted phase-space sample and its statistical error.

    N_kl = sum_i w_i B_k(x_i, y_i) conj(B_l(x_i, y_i)) / sum_i w_i, accumulated over chunks
    of `chunk` points (memory chunk x channels; the basis is evaluated with the model's
    threads). The error is the standard error of the weighted mean,
    sigma_kl = sqrt(sum w^2 |B_k conj(B_l) - N_kl|^2) / sum w, of the complex entry.

    Returns (N, sigma): complex (K, K) and real (K, K) (sigma None with error=False).
    ValueError for points outside the plot or not finite, weights negative or not finite,
    or a zero weight sum (each naming the first offending point)."""
    x, y, w = check_sample(model, x, y, w)
    return _sample_sums(model, x, y, w, chunk, error)


def _sample_sums(model, x, y, w, chunk=CHUNK, error=True):
    k = len(model.channels)
    unit = bool(np.all(w == 1.0))          # no weighted copies of the basis
    s1 = np.zeros((k, k), dtype=complex)   # sum w B conj(B)
    s2 = np.zeros((k, k), dtype=complex)   # sum w^2 B conj(B)
    s4 = np.zeros((k, k))                  # sum w^2 |B_k|^2 |B_l|^2
    for lo in range(0, x.size, chunk):
        v = _real_view(model.basis(x[lo:lo + chunk], y[lo:lo + chunk]))
        wi = None if unit else w[lo:lo + chunk]
        g = _gram(v, wi)
        s1 += g
        if error:
            s2 += g if unit else _gram(v, wi * wi)
            p = v[:, 0::2] ** 2 + v[:, 1::2] ** 2
            s4 += p.T @ p if unit else (p * (wi * wi)[:, None]).T @ p
    total = float(w.sum())
    n = s1 / total
    if not error:
        return n, None
    var = s4 - 2.0 * (n.conj() * s2).real + np.abs(n) ** 2 * float(np.sum(w * w))
    return n, np.sqrt(np.maximum(var, 0.0)) / total


def check_sample(model, x, y, w=None):
    """The points and weights (1 without) of an acceptance sample, checked."""
    x, y = events(model, x, y, what="acceptance-sample points", singular="point")
    if w is None:
        return x, y, np.ones(x.size)
    w = real_array(w, "acceptance-sample weights")
    if w.shape != x.shape:
        raise ValueError(f"the acceptance sample has {x.size} points and {w.size} weights")
    bad = ~(np.isfinite(w) & (w >= 0.0))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{int(bad.sum())} acceptance-sample weights are negative or not "
                         f"finite (the first, point {i}: weight {w[i]!r})")
    if not w.sum() > 0.0:
        raise ValueError("the acceptance-sample weights sum to zero")
    return x, y, w


def effective_size(w):
    """Effective size (sum w)^2 / sum w^2 of a weighted sample: the number of unweighted
    points with the same relative statistical error of a sum (the size itself for equal
    weights). The weights are scaled by their largest first, so that no square
    overflows."""
    w = np.asarray(w, dtype=float)
    top = float(np.max(w)) if w.size else 0.0
    if not top > 0.0:
        return 0.0
    u = w / top
    return float(np.sum(u) ** 2 / np.sum(u * u))


def _cell_index(x, y, xedges, yedges):
    ix = np.clip(np.searchsorted(xedges, x) - 1, 0, len(xedges) - 2)
    iy = np.clip(np.searchsorted(yedges, y) - 1, 0, len(yedges) - 2)
    return ix * (len(yedges) - 1) + iy


def sample_histogram_bins(n_points):
    """Cells per direction of the histogram that turns a sample of n points into a
    density: about 100 points per cell of the bounding box on average (a relative noise
    of about 10 % per cell), 2 to 50 cells."""
    return int(min(max(np.sqrt(n_points / 100.0), 2), 50))


def cell_areas(model, xedges, yedges, nodes=8):
    """Area of each cell of the grid inside the plot (row-major (x, y) order)."""
    rule = plot_rule(model, nodes, x_edges=xedges[1:-1], y_edges=yedges[1:-1])
    index = _cell_index(rule.x, rule.y, xedges, yedges)
    return np.bincount(index, weights=rule.w, minlength=(len(xedges) - 1) * (len(yedges) - 1))


def histogram_density(model, x, y, w=None, bins=None):
    """A normalised density over the plot from a sample: a histogram of bins x bins cells
    over the plot's bounding box (default sample_histogram_bins), the share of the
    sample's weight in each cell divided by the cell's area inside the plot. Returns a
    function of (x, y) (0 outside the plot's cells), with unit integral over the plot."""
    w = np.ones(x.size) if w is None else w
    bins = sample_histogram_bins(x.size) if bins is None else int(bins)
    (xmin, xmax), (ymin, ymax) = box(model)
    xe = np.linspace(xmin, xmax, bins + 1)
    ye = np.linspace(ymin, ymax, bins + 1)
    area = cell_areas(model, xe, ye)
    share = np.bincount(_cell_index(x, y, xe, ye), weights=w, minlength=area.size) / w.sum()
    with np.errstate(divide="ignore", invalid="ignore"):
        density = np.where(area > 0.0, share / area, 0.0)
    grid = density.reshape(bins, bins)
    return AcceptanceMap(xe, ye, grid)


class Acceptance:
    """An acceptance in one of its three forms, checked once against the model.

    kind: "none", "sample", "function" or "map". Methods: normalisation(nodes) (complex
    N, on the scale of at_events), bin_normalisations(xedges, yedges, nodes) (real R_b),
    at_events(x, y) (eps at the events on the scale of N), weight(x, y) (the acceptance
    as a function, for generate; not for samples)."""

    def __init__(self, model, acceptance):
        self.model = model
        self.kind = "none"
        self.function = None
        if acceptance is None:
            return
        if isinstance(acceptance, AcceptanceMap):
            self.kind = "map"
            self.function = acceptance
            return
        if callable(acceptance):
            self.kind = "function"
            self.function = acceptance
            return
        if isinstance(acceptance, (tuple, list)) and len(acceptance) in (2, 3):
            self.kind = "sample"
            self.x, self.y, self.w = check_sample(model, *acceptance)
            self.effective_size = effective_size(self.w)
            self._density = None
            return
        raise ValueError("acceptance must be None, a sample (x_mc, y_mc) or "
                         "(x_mc, y_mc, w_mc), a function eps(x, y) or an AcceptanceMap, "
                         f"not {type(acceptance).__name__}")

    def rule(self, nodes, x_edges=(), y_edges=()):
        """Quadrature rule of the plot with eps folded into the weights (and, for a map,
        panels ending at its edges; for a map whose rule would have more than
        MAP_FULL_RULE_NODES nodes, fewer nodes in shorter panels, at least
        MAP_LEAST_NODES: plot_rule's least)."""
        least = None
        if self.kind == "map":
            x_edges = np.concatenate([np.asarray(x_edges, float), self.function.x_edges])
            y_edges = np.concatenate([np.asarray(y_edges, float), self.function.y_edges])
            if _map_rule_nodes(self.model, nodes, x_edges, y_edges) > MAP_FULL_RULE_NODES:
                least = MAP_LEAST_NODES
        rule = plot_rule(self.model, nodes, x_edges=x_edges, y_edges=y_edges, least=least)
        if self.kind in ("map", "function"):
            eps = evaluate(self.function, rule.x, rule.y)
            if not float(np.sum(eps * rule.w)) > 0.0:
                raise ValueError("the acceptance vanishes over the whole plot")
            rule = type(rule)(rule.x, rule.y, rule.w * eps)
        return rule

    def normalisation(self, nodes):
        if self.kind == "sample":
            return _sample_sums(self.model, self.x, self.y, self.w, error=False)[0]
        rule = self.rule(nodes)
        out = np.zeros((len(self.model.channels),) * 2, dtype=complex)
        for lo in range(0, rule.x.size, CHUNK):
            b = np.asarray(self.model.basis(rule.x[lo:lo + CHUNK], rule.y[lo:lo + CHUNK]))
            out += (b * rule.w[lo:lo + CHUNK, None]).T @ b.conj()
        return out

    def bin_normalisations(self, xedges, yedges, nodes):
        """R_b = Re integral over cell b of eps B_k conj(B_l) (for a sample: the sample
        mean restricted to the cell), shape (cells, K, K), cells in row-major order."""
        if self.kind == "sample":
            x, y, w = self.x, self.y, self.w / self.w.sum()
        else:
            rule = self.rule(nodes, xedges[1:-1], yedges[1:-1])
            x, y, w = rule.x, rule.y, rule.w
        nb = (len(xedges) - 1) * (len(yedges) - 1)
        k = len(self.model.channels)
        out = np.zeros((nb, k, k))
        for lo in range(0, x.size, CHUNK):
            xs, ys, ws = x[lo:lo + CHUNK], y[lo:lo + CHUNK], w[lo:lo + CHUNK]
            v = _real_view(self.model.basis(xs, ys))
            re, im = v[:, 0::2], v[:, 1::2]
            index = _cell_index(xs, ys, xedges, yedges)
            for i in range(k):
                for j in range(i, k):
                    # Re B_i conj(B_j) without complex temporaries
                    c = np.bincount(index, weights=ws * (re[:, i] * re[:, j]
                                                         + im[:, i] * im[:, j]),
                                    minlength=nb)
                    out[:, i, j] += c
                    if j != i:
                        out[:, j, i] += c
        return out

    def at_events(self, x, y, bins=None):
        """eps at the events on the scale of normalisation(): the function's values, or
        for a sample its histogram density (histogram_density, bins x bins cells, default
        sample_histogram_bins), which estimates eps / integral eps."""
        if self.kind == "none":
            return np.ones(x.size)
        if self.kind == "sample":
            if self._density is None or (bins is not None
                                         and self._density.x_edges.size - 1 != bins):
                self._density = histogram_density(self.model, self.x, self.y, self.w,
                                                  bins=bins)
            return self._density(x, y)
        return evaluate(self.function, x, y)

    def check_events(self, x, y):
        """ValueError when an event lies where a function or map acceptance is 0."""
        if self.kind not in ("map", "function"):
            return
        eps = evaluate(self.function, x, y)
        zero = eps == 0.0
        if zero.any():
            i = int(np.flatnonzero(zero)[0])
            raise ValueError(f"{int(zero.sum())} events lie where the acceptance is 0 (the "
                             f"first, event {i}: x = {x[i]!r}, y = {y[i]!r})")
