"""Pseudo-data: events on the Dalitz plot distributed as |A(x, y)|^2."""

import numbers

import numpy as np

from ._common import coefficient_vector
from .quadrature import box, plot_rule

# Envelope height over the largest |A|^2 seen at the nodes of a quadrature rule.
_ENVELOPE_MARGIN = 1.2


def generate(model, a, n, seed=None, batch=None):
    """n events (x, y) inside the Dalitz plot of model, distributed as |A(x, y)|^2.

    a is any coefficient form model.amplitude takes. Accept-reject with a uniform
    proposal over the plot's bounding box in (x, y) under a flat envelope: its height
    starts at 1.2 times the largest |A|^2 at the nodes of a quadrature rule over the plot
    and is checked on every proposed point; when a point exceeds it, the envelope is
    raised to 1.2 times that value and the sample is drawn again from the start, so the
    events returned were all accepted under one envelope that bounds |A|^2 at every
    proposed point. The same seed gives the same events. batch: points proposed at a time.

    Returns two float64 arrays of length n. ValueError for n that is not a non-negative
    integer, for coefficients of the wrong form and when |A|^2 vanishes on the plot.
    """
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (numbers.Integral, np.integer)):
        raise ValueError(f"the number of events must be an integer, not {n!r}")
    n = int(n)
    if n < 0:
        raise ValueError(f"the number of events must not be negative, got {n}")
    coefficients = coefficient_vector(model, a)
    rng = np.random.default_rng(seed)
    if n == 0:
        return np.empty(0), np.empty(0)

    rule = plot_rule(model, 12)
    peak = float(np.max(np.abs(model.amplitude(rule.x, rule.y, coefficients)) ** 2))
    if not peak > 0.0 or not np.isfinite(peak):
        raise ValueError("|A|^2 vanishes on the Dalitz plot (or is not finite): "
                         "no events can be drawn")
    (xmin, xmax), (ymin, ymax) = box(model)
    # Expected acceptance: integral of |A|^2 over the envelope's volume.
    mean = float(rule.integrate(np.abs(model.amplitude(rule.x, rule.y, coefficients)) ** 2))
    envelope = _ENVELOPE_MARGIN * peak
    if batch is None:
        acceptance = mean / (envelope * (xmax - xmin) * (ymax - ymin))
        batch = int(min(max(1.3 * n / max(acceptance, 1e-3), 1000), 2_000_000))

    while True:
        xs, ys, have = [], [], 0
        raised = False
        while have < n:
            x = rng.uniform(xmin, xmax, batch)
            y = rng.uniform(ymin, ymax, batch)
            f = np.abs(model.amplitude(x, y, coefficients)) ** 2
            top = float(np.max(f))
            if not np.isfinite(top):
                raise ValueError("|A|^2 is not finite at a point of the Dalitz plot")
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
