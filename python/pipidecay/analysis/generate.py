"""Pseudo-data: events on the Dalitz plot distributed as eps(x, y) |A(x, y)|^2.

Accept-reject under an envelope that follows the density. The plot's bounding box is cut
into a grid of cells (ENVELOPE_CELLS per direction, with the edges of an AcceptanceMap
or of another piecewise constant factor merged in). The envelope is constant on each
cell: ENVELOPE_SAFETY times the largest density at the nodes of a quadrature rule whose
panels end at the cell edges (ENVELOPE_NODES per panel and direction), raised to a floor
in every cell that meets the plot (ENVELOPE_FLOOR of the envelope's mean height, so that
a cell whose nodes miss the density still proposes points). It is built once per
density (a Sampler per model, coefficients and acceptance) and serves every draw.

The draw is the thinning of a Poisson process. Proposals fall in cell c as a Poisson
process in a fictitious time with rate g_c |c| (g_c its height, |c| its area), uniformly
in the cell, each with a height v uniform in [0, g_c); a proposal is kept when it lies
in the plot and v < f(x, y). Time runs in batches until at least n points are kept;
then n of them are taken at random, in random order (given their number, the kept
points are independent draws of f). Where a proposal shows f > g_c, the envelope of that
cell is raised to ENVELOPE_RAISE f and the points the old envelope missed are added for
the whole time elapsed: a Poisson number of proposals in the cell with heights uniform
in [g_c, g_c'), kept by the same rule. The proposals so far are then exactly those of
the raised envelope from the start, so the events are distributed as f wherever the
(raised) envelope bounds the density. A raise holds for that draw only: every draw
starts from the envelope as built, so a draw depends on its random generator alone.
The density (for |A|^2 the basis) is evaluated only at the proposals inside the plot;
for the amplitudes of the physical models about 0.8 of them are kept.

An accepted phase-space sample as acceptance is no density to thin: a Sampler picks its
points, with replacement, with probability proportional to w |A|^2 (each event an
independent draw from the sample's points).

Every accept-reject loop is bounded: an acceptance that keeps less than
MIN_ACCEPTANCE_EFFICIENCY of the events of |A|^2 (eps scaled to 1 at its largest value
on the nodes) is refused, an envelope that keeps less than MIN_RATE of its proposals
(before the draw, or once raised) is refused, and a draw stops with a ValueError before
it makes more than (n + 1000) / MIN_RATE proposals.

GENERATOR_VERSION numbers the scheme: the same seed gives the same events within one
version; stores of toy studies record it.
"""

import numbers
from collections import namedtuple

import numpy as np

from ._common import coefficient_vector, warn_if_literal
from .acceptance import Acceptance, evaluate
from .quadrature import box, plot_rule

# Version of the event generator (1: one flat envelope, redrawn from the start when a
# point exceeded it; 2: the cell envelope with its correction).
GENERATOR_VERSION = 2
# Cells of the envelope per direction over the plot's bounding box.
ENVELOPE_CELLS = 48
# Nodes per panel and direction of the rule at which the envelope is set.
ENVELOPE_NODES = 3
# Envelope height over the largest density at a cell's nodes.
ENVELOPE_SAFETY = 1.1
# Height of a raised envelope over the largest density seen above the old one.
ENVELOPE_RAISE = 1.25
# Floor of the envelope in every cell that meets the plot, as a share of its mean height.
ENVELOPE_FLOOR = 0.005
# Least share of the events of |A|^2 that an acceptance (scaled to 1 at its largest
# value) may keep.
MIN_ACCEPTANCE_EFFICIENCY = 1e-5
# Least share of its proposals that an envelope may keep.
MIN_RATE = 1e-3
# Bounds of one call: events returned (16 bytes each) and points proposed at a time.
MAX_EVENTS = 100_000_000
MAX_BATCH = 10_000_000
# Default of the points proposed at a time; points whose density is evaluated at once.
_BATCH = 1 << 20
_CHUNK = 1 << 16

Events = namedtuple("Events", "x y basis index")
Events.__doc__ = """Events of a draw: x, y (float64 arrays), basis (the model's basis at the
events, (n, K) complex, or None) and index (for an accepted sample, the sample's points
that were picked; else None)."""


def _count(n, what, largest):
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (numbers.Integral, np.integer)):
        raise ValueError(f"the {what} must be an integer, not {n!r}")
    n = int(n)
    if n < 0:
        raise ValueError(f"the {what} must not be negative, got {n}")
    if n > largest:
        raise ValueError(f"the {what} must be at most {largest:.0e}, got {n}")
    return n


def _batch(batch):
    if batch is None:
        return _BATCH
    batch = _count(batch, "batch size", MAX_BATCH)
    if batch == 0:
        raise ValueError("the batch size must be positive, got 0")
    return batch


def generate(model, a, n, seed=None, batch=None, acceptance=None):
    """n events (x, y) inside the Dalitz plot of model, distributed as eps |A(x, y)|^2.

    a is any coefficient form model.amplitude takes; acceptance is None (eps = 1), a
    function eps(x, y) >= 0 (vectorised) or an AcceptanceMap (a Sampler also picks
    events from an accepted sample). Accept-reject under an envelope that follows the
    density on the cells of a grid (see the module), exact in distribution wherever the
    envelope, raised where a point exceeds it, bounds the density. The same seed gives
    the same events (for one GENERATOR_VERSION). batch: points proposed at a time (1 to
    1e7; default 2^20).

    Returns two float64 arrays of length n. ValueError for n that is not an integer in
    0..1e8, a batch that is not a positive integer up to 1e7, coefficients of the wrong
    form, an acceptance that is a sample, has negative or non-finite values or keeps
    less than MIN_ACCEPTANCE_EFFICIENCY of the events, and when the density vanishes on
    the plot.
    """
    warn_if_literal(model, "generate")
    n = _count(n, "number of events", MAX_EVENTS)
    batch = _batch(batch)
    coefficients = coefficient_vector(model, a)
    acc = Acceptance(model, acceptance)
    if acc.kind == "sample":
        raise ValueError("generate takes an acceptance function or AcceptanceMap; an "
                         "accepted sample is no density to draw from (a Sampler picks "
                         "events from its points)")
    rng = np.random.default_rng(seed)
    if n == 0:
        return np.empty(0), np.empty(0)
    events = Sampler(model, coefficients, acc).draw(n, rng, batch=batch)
    return events.x, events.y


def accept_reject(model, density, n, rng, batch=None, x_edges=(), y_edges=(),
                  what="the density"):
    """n points drawn from density(x, y) >= 0 over the plot (0 outside it; see the
    module), under the cell envelope with the further cell edges x_edges, y_edges (where
    a piecewise constant factor jumps). Builds the envelope for this one draw: a
    DensitySampler keeps it for many."""
    n = _count(n, "number of events", MAX_EVENTS)
    if n == 0:
        return np.empty(0), np.empty(0)
    return DensitySampler(model, density, x_edges, y_edges, what).draw(n, rng, batch)


def _merged_edges(regular, extra):
    """The regular edges with the extra ones inside their range merged in; a regular
    edge closer than 1e-3 of a regular cell to an extra one is dropped (no slivers)."""
    lo, hi = float(regular[0]), float(regular[-1])
    extra = np.asarray(extra, dtype=float).ravel()
    extra = extra[np.isfinite(extra) & (extra > lo) & (extra < hi)]
    if not extra.size:
        return regular
    tol = 1e-3 * (hi - lo) / (regular.size - 1)
    inner = regular[1:-1]
    gap = np.abs(inner[:, None] - extra[None, :]).min(axis=1)
    return np.unique(np.concatenate(([lo], inner[gap > tol], extra, [hi])))


def _amplitude_squared(basis, a):
    """|sum_k a_k B_k|^2 at the rows of basis, summed in channel order (no BLAS, so the
    result does not depend on a thread count)."""
    re = np.zeros(basis.shape[0])
    im = np.zeros(basis.shape[0])
    for k, ak in enumerate(a):
        if ak != 0.0:
            re += basis[:, k].real * ak
            im += basis[:, k].imag * ak
    return re * re + im * im


class _Envelope:
    """A grid of cells over the plot's bounding box (edges xe, ye; cell c = ix * ny + iy),
    the nodes of a rule whose panels end at the cell edges, and the envelope's heights
    g per cell from the density at the nodes."""

    def __init__(self, model, x_edges=(), y_edges=()):
        cells, nodes = ENVELOPE_CELLS, ENVELOPE_NODES
        (x0, x1), (y0, y1) = box(model)
        self.model = model
        self.xe = _merged_edges(np.linspace(x0, x1, cells + 1), x_edges)
        self.ye = _merged_edges(np.linspace(y0, y1, cells + 1), y_edges)
        self.nx, self.ny = self.xe.size - 1, self.ye.size - 1
        self.rule = plot_rule(model, nodes, x_edges=self.xe[1:-1], y_edges=self.ye[1:-1])
        self.node_cell = self.cell_of(self.rule.x, self.rule.y)
        self.area = np.outer(np.diff(self.xe), np.diff(self.ye)).ravel()
        self.g = None

    def cell_of(self, x, y):
        ix = np.clip(np.searchsorted(self.xe, x, side="right") - 1, 0, self.nx - 1)
        iy = np.clip(np.searchsorted(self.ye, y, side="right") - 1, 0, self.ny - 1)
        return ix * self.ny + iy

    def set_heights(self, at_nodes, what, allowed=None):
        """Heights from the density at the nodes: ENVELOPE_SAFETY times each cell's
        largest value, at least ENVELOPE_FLOOR of their mean in every cell with nodes
        (and, where given, allowed: where a piecewise constant factor is not 0). The
        estimated integral of the density is kept as .mass."""
        at_nodes = np.asarray(at_nodes, dtype=float)
        peak = float(np.max(at_nodes)) if at_nodes.size else 0.0
        if not np.isfinite(peak) or not peak > 0.0:
            raise ValueError(f"{what} vanishes on the Dalitz plot (or is not finite): "
                             "no events can be drawn")
        g = np.zeros(self.nx * self.ny)
        np.maximum.at(g, self.node_cell, at_nodes)
        g *= ENVELOPE_SAFETY
        met = np.zeros(g.size, dtype=bool)
        met[self.node_cell] = True
        if allowed is not None:
            met &= allowed
        if met.any():
            floor = ENVELOPE_FLOOR * float(np.sum(g * self.area)) / float(
                np.sum(self.area[met]))
            g[met] = np.maximum(g[met], floor)
        self.g = g
        self.mass = float(self.rule.integrate(at_nodes))
        self.what = what
        rate = self.mass / float(np.sum(g * self.area))
        if not rate >= MIN_RATE:
            raise ValueError(f"the envelope of {what} would keep {rate:.1e} of its "
                             f"proposals, below the minimum rate {MIN_RATE:.0e} "
                             "(MIN_RATE): the density is too peaked for its cells")

    def _too_many(self, n, proposals, have):
        raise ValueError(f"drawing {n} events of {self.what} would take more than "
                         f"{(n + 1000) / MIN_RATE:.1e} proposals ({proposals} made, {have} "
                         f"kept): the envelope keeps less than the minimum rate "
                         f"{MIN_RATE:.0e} (MIN_RATE)")

    def draw(self, n, rng, evaluate_at, batch=_BATCH, keep_rows=False):
        """n points of the density: accept-reject under the heights (see the module).
        evaluate_at(x, y) gives the density at points inside the plot and rows to keep
        for the kept points (or None). Returns (x, y, rows or None)."""
        model = self.model
        g = self.g.copy()                  # raised for this draw only
        area = self.area
        xs, ys, rows = [], [], []
        have = 0
        elapsed = 0.0
        proposals = 0
        cap = (n + 1000) / MIN_RATE

        def test(cell, v):
            """Points of the given cells and heights: the kept ones (appended) and the
            largest density of each cell where it exceeds the envelope."""
            nonlocal have
            ix, iy = np.divmod(cell, self.ny)
            x = self.xe[ix] + (self.xe[ix + 1] - self.xe[ix]) * rng.random(cell.size)
            y = self.ye[iy] + (self.ye[iy + 1] - self.ye[iy]) * rng.random(cell.size)
            on = np.flatnonzero(np.asarray(model.inside(x, y), dtype=bool))
            over = {}
            for lo in range(0, on.size, _CHUNK):
                i = on[lo:lo + _CHUNK]
                f, r = evaluate_at(x[i], y[i])
                if not np.all(np.isfinite(f)):
                    raise ValueError(f"{self.what} is not finite at a point of the "
                                     "Dalitz plot")
                keep = v[i] < f
                xs.append(x[i][keep])
                ys.append(y[i][keep])
                if keep_rows:
                    rows.append(r[keep])
                have += int(np.count_nonzero(keep))
                high = f > g[cell[i]]
                for c, fc in zip(cell[i][high].tolist(), f[high].tolist()):
                    over[c] = max(over.get(c, 0.0), fc)
            return over

        while have < n:
            total = float(np.sum(g * area))
            need = n - have
            density = self.mass if have < 64 else have / elapsed
            step = min((need + 3.0 * np.sqrt(need) + 16.0) / density, batch / total)
            m = int(rng.poisson(step * total))
            counts = rng.multinomial(m, g * area / total)
            cell = np.repeat(np.arange(g.size), counts)
            v = g[cell] * rng.random(m)
            elapsed += step
            proposals += m
            over = test(cell, v)
            while over:
                # Raise the envelope of each cell where the density exceeded it and add
                # the proposals of the slab between the old and new heights over the
                # whole time elapsed.
                raised = np.array(sorted(over), dtype=np.int64)
                new = ENVELOPE_RAISE * np.array([over[c] for c in raised.tolist()])
                low = g[raised].copy()
                g[raised] = new
                rate = self.mass / float(np.sum(g * area))
                if not rate >= MIN_RATE:
                    raise ValueError(f"the envelope of {self.what}, raised where points "
                                     f"exceeded it, keeps {rate:.1e} of its proposals, "
                                     f"below the minimum rate {MIN_RATE:.0e} (MIN_RATE)")
                expected = elapsed * (new - low) * area[raised]
                if proposals + float(np.sum(expected)) > cap:
                    self._too_many(n, proposals, have)
                extra = rng.poisson(expected)
                ends = np.cumsum(extra)
                proposals += int(ends[-1])
                over = {}
                for lo in range(0, int(ends[-1]), batch):
                    # The slab's proposals in pieces of at most a batch.
                    k = np.searchsorted(ends, np.arange(lo, min(lo + batch, int(ends[-1]))),
                                        side="right")
                    v = low[k] + (new[k] - low[k]) * rng.random(k.size)
                    for c, fc in test(raised[k], v).items():
                        over[c] = max(over.get(c, 0.0), fc)
            if proposals > cap and have < n:
                self._too_many(n, proposals, have)
        x = np.concatenate(xs)
        y = np.concatenate(ys)
        pick = rng.permutation(x.size)[:n]
        return x[pick], y[pick], (np.concatenate(rows)[pick] if keep_rows else None)


class DensitySampler:
    """Draws points of a density(x, y) >= 0 over the plot (0 outside it) under the cell
    envelope, built once at construction (x_edges, y_edges: further cell edges, where a
    piecewise constant factor jumps; what names the density in messages)."""

    def __init__(self, model, density, x_edges=(), y_edges=(), what="the density"):
        self.density = density
        self.envelope = _Envelope(model, x_edges, y_edges)
        rule = self.envelope.rule
        self.envelope.set_heights(density(rule.x, rule.y), what)

    def draw(self, n, rng, batch=None):
        """n points (x, y) from the random generator rng."""
        n = _count(n, "number of events", MAX_EVENTS)
        if n == 0:
            return np.empty(0), np.empty(0)

        def at(x, y):
            return np.asarray(self.density(x, y), dtype=float), None

        x, y, _ = self.envelope.draw(n, rng, at, _batch(batch))
        return x, y


class Sampler:
    """Draws events of eps |A|^2 for one model, coefficient vector a and acceptance
    (None, a function, an AcceptanceMap or an accepted sample), with everything a draw
    needs computed once here: the envelope on the cells of the plot from the basis at
    its nodes (see the module) or, for an accepted sample, the cumulative weights
    w |A|^2 of its points.

    sample_basis: for an accepted sample, the model's basis at its points (as
    model.basis(x_mc, y_mc) gives it), kept to give the basis at the picked events
    without evaluating it again; None evaluates it in chunks and keeps only the weights.
    ValueError as generate."""

    def __init__(self, model, a, acceptance=None, sample_basis=None):
        self.model = model
        self.a = np.asarray(coefficient_vector(model, a), dtype=float)
        acc = acceptance if isinstance(acceptance, Acceptance) else Acceptance(model,
                                                                                acceptance)
        self.acceptance = acc
        what = "eps |A|^2" if acc.kind != "none" else "|A|^2"
        self.what = what
        if acc.kind == "sample":
            self._sample_setup(sample_basis)
            return
        x_edges = acc.function.x_edges if acc.kind == "map" else ()
        y_edges = acc.function.y_edges if acc.kind == "map" else ()
        env = _Envelope(model, x_edges, y_edges)
        rule = env.rule
        amp2 = np.empty(rule.x.size)
        for lo in range(0, rule.x.size, _CHUNK):
            b = np.asarray(model.basis(rule.x[lo:lo + _CHUNK], rule.y[lo:lo + _CHUNK]))
            amp2[lo:lo + _CHUNK] = _amplitude_squared(b, self.a)
        allowed = None
        at_nodes = amp2
        if acc.kind != "none":
            eps = evaluate(acc.function, rule.x, rule.y)
            at_nodes = amp2 * eps
            top = float(np.max(eps))
            plain = float(rule.integrate(amp2))
            if top > 0.0 and plain > 0.0:
                efficiency = float(rule.integrate(at_nodes)) / (top * plain)
                if not efficiency >= MIN_ACCEPTANCE_EFFICIENCY:
                    raise ValueError(
                        f"the acceptance keeps {efficiency:.1e} of the events of |A|^2 "
                        f"(its efficiency, eps scaled to 1 at its largest value), below "
                        f"the minimum {MIN_ACCEPTANCE_EFFICIENCY:.0e} "
                        "(MIN_ACCEPTANCE_EFFICIENCY) that accept-reject draws from")
            if acc.kind == "map":
                xc = 0.5 * (env.xe[1:] + env.xe[:-1])
                yc = 0.5 * (env.ye[1:] + env.ye[:-1])
                allowed = (acc.function(*np.meshgrid(xc, yc, indexing="ij")) > 0.0).ravel()
        env.set_heights(at_nodes, what, allowed)
        self.envelope = env

    def _sample_setup(self, sample_basis):
        acc = self.acceptance
        size = acc.x.size
        if sample_basis is not None:
            sample_basis = np.asarray(sample_basis)
            if sample_basis.shape != (size, len(self.a)):
                raise ValueError(f"the basis at the acceptance sample has shape "
                                 f"{sample_basis.shape}, not ({size}, {len(self.a)})")
        p = np.empty(size)
        for lo in range(0, size, _CHUNK):
            b = (sample_basis[lo:lo + _CHUNK] if sample_basis is not None
                 else np.asarray(self.model.basis(acc.x[lo:lo + _CHUNK],
                                                  acc.y[lo:lo + _CHUNK])))
            p[lo:lo + _CHUNK] = _amplitude_squared(b, self.a)
        p *= acc.w
        self.cumulative = np.cumsum(p)
        if not self.cumulative[-1] > 0.0 or not np.isfinite(self.cumulative[-1]):
            raise ValueError(f"{self.what} vanishes at every point of the acceptance "
                             "sample (or is not finite): no events can be drawn")
        self.sample_basis = sample_basis

    def draw(self, n, rng, basis=False, batch=None):
        """n events from the random generator rng as Events(x, y, basis, index): with
        basis=True also the model's basis at the events (the values the draw evaluated
        for the kept events), for an accepted sample the picked points' indices."""
        n = _count(n, "number of events", MAX_EVENTS)
        batch = _batch(batch)
        if self.acceptance.kind == "sample":
            acc = self.acceptance
            u = rng.random(n) * self.cumulative[-1]
            index = np.minimum(np.searchsorted(self.cumulative, u, side="right"),
                               acc.x.size - 1)
            x, y = acc.x[index], acc.y[index]
            rows = None
            if basis:
                rows = (self.sample_basis[index] if self.sample_basis is not None
                        else np.asarray(self.model.basis(x, y)))
            return Events(x, y, rows, index)
        if n == 0:
            k = len(self.a)
            return Events(np.empty(0), np.empty(0),
                          np.empty((0, k), dtype=complex) if basis else None, None)
        acc = self.acceptance

        def at(x, y):
            b = np.asarray(self.model.basis(x, y))
            f = _amplitude_squared(b, self.a)
            if acc.kind != "none":
                f = f * evaluate(acc.function, x, y)
            return f, b

        x, y, rows = self.envelope.draw(n, rng, at, batch, keep_rows=basis)
        return Events(x, y, rows, None)
