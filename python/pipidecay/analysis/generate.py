"""Pseudo-data: events on the Dalitz plot distributed as eps(x, y) |A(x, y)|^2."""

import numbers

import numpy as np

from ._common import coefficient_vector, warn_if_literal
from .acceptance import Acceptance, evaluate
from .quadrature import box, plot_rule

# Envelope height over the largest density seen at the nodes of a quadrature rule.
_ENVELOPE_MARGIN = 1.2
# Bounds of one call: events returned (16 bytes each) and points proposed at a time.
MAX_EVENTS = 100_000_000
MAX_BATCH = 10_000_000


def _count(n, what, largest):
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (numbers.Integral, np.integer)):
        raise ValueError(f"the {what} must be an integer, not {n!r}")
    n = int(n)
    if n < 0:
        raise ValueError(f"the {what} must not be negative, got {n}")
    if n > largest:
        raise ValueError(f"the {what} must be at most {largest:.0e}, got {n}")
    return n


def generate(model, a, n, seed=None, batch=None, acceptance=None):
    """n events (x, y) inside the Dalitz plot of model, distributed as eps |A(x, y)|^2.

    a is any coefficient form model.amplitude takes; acceptance is None (eps = 1), a
    function eps(x, y) >= 0 (vectorised) or an AcceptanceMap. Accept-reject with a uniform
    proposal over the plot's bounding box in (x, y) under a flat envelope: its height
    starts at 1.2 times the largest eps |A|^2 at the nodes of a quadrature rule over the
    plot and is checked on every proposed point; when a point exceeds it, the envelope is
    raised to 1.2 times that value and the sample is drawn again from the start, so the
    events returned were all accepted under one envelope that bounds the density at every
    proposed point. The same seed gives the same events. batch: points proposed at a time
    (1 to 1e7; default from the expected acceptance rate).

    Returns two float64 arrays of length n. ValueError for n that is not an integer in
    0..1e8, a batch that is not a positive integer up to 1e7, coefficients of the wrong
    form, an acceptance that is a sample or has negative or non-finite values, and when
    the density vanishes on the plot.
    """
    warn_if_literal(model, "generate")
    n = _count(n, "number of events", MAX_EVENTS)
    if batch is not None:
        batch = _count(batch, "batch size", MAX_BATCH)
        if batch == 0:
            raise ValueError("the batch size must be positive, got 0")
    coefficients = coefficient_vector(model, a)
    acc = Acceptance(model, acceptance)
    if acc.kind == "sample":
        raise ValueError("generate takes an acceptance function or AcceptanceMap; an "
                         "accepted sample is no density to draw from")

    def density(x, y):
        p = np.abs(model.amplitude(x, y, coefficients)) ** 2
        if acc.kind != "none":
            on = p > 0.0    # the acceptance is asked only inside the plot
            p[on] *= evaluate(acc.function, x[on], y[on])
        return p

    rng = np.random.default_rng(seed)
    if n == 0:
        return np.empty(0), np.empty(0)
    edges = ((acc.function.x_edges, acc.function.y_edges) if acc.kind == "map" else ((), ()))
    return accept_reject(model, density, n, rng, batch, *edges,
                         what="eps |A|^2" if acc.kind != "none" else "|A|^2")


def accept_reject(model, density, n, rng, batch=None, x_edges=(), y_edges=(),
                  what="the density"):
    """n points drawn from density(x, y) >= 0 over the plot (see generate); the first
    envelope comes from the density at the nodes of a quadrature rule with further panel
    ends x_edges, y_edges (the cells of a piecewise constant factor)."""
    rule = plot_rule(model, 12, x_edges=x_edges, y_edges=y_edges)
    at_nodes = density(rule.x, rule.y)
    peak = float(np.max(at_nodes))
    if not peak > 0.0 or not np.isfinite(peak):
        raise ValueError(f"{what} vanishes on the Dalitz plot (or is not finite): "
                         "no events can be drawn")
    (xmin, xmax), (ymin, ymax) = box(model)
    # Expected acceptance: integral of the density over the envelope's volume.
    mean = float(rule.integrate(at_nodes))
    envelope = _ENVELOPE_MARGIN * peak
    if batch is None:
        rate = mean / (envelope * (xmax - xmin) * (ymax - ymin))
        batch = int(min(max(1.3 * n / max(rate, 1e-3), 1000), 2_000_000))

    while True:
        xs, ys, have = [], [], 0
        raised = False
        while have < n:
            x = rng.uniform(xmin, xmax, batch)
            y = rng.uniform(ymin, ymax, batch)
            f = density(x, y)
            top = float(np.max(f))
            if not np.isfinite(top):
                raise ValueError(f"{what} is not finite at a point of the Dalitz plot")
            if top > envelope:
                envelope = _ENVELOPE_MARGIN * top
                raised = True
                break
            keep = rng.uniform(0.0, envelope, batch) < f
            xs.append(x[keep])
            ys.append(y[keep])
            have += int(keep.sum())
        if not raised:
            return np.concatenate(xs)[:n], np.concatenate(ys)[:n]

