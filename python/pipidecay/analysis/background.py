"""Background: its density (a function or a sample) at the events, in cells, and its draws.

A fraction f of the events follows an observed density b(x, y) (acceptance already
included), so the density of the events is
    (1 - f) eps |A|^2 / integral eps |A|^2 + f b / integral b.

b is a function of (x, y) (vectorised, values >= 0, integrated over the plot by its
quadrature rule) or a sample (x_b, y_b), e.g. from a sideband. In an unbinned fit a
sample becomes a density through a histogram: bins x bins cells over the plot's bounding
box with bins = sqrt(n_b / 100) rounded down, between 2 and 50 (about 100 sample events
per cell of the box), each cell's share of the sample divided by its area inside the
plot. The density is then constant in each cell, and its statistical noise (about 10 %
per cell) is a systematic error of the fit: a large sideband sample, or a smooth
function fitted to it, is the better input. A binned fit takes the sample's share of each
of its own cells directly.
"""

import numbers

import numpy as np

from ._common import events
from .acceptance import _cell_index, evaluate, histogram_density, plot_rule
from .generate import accept_reject


def check_fraction(fraction):
    """None (free) or a number in [0, 1); ValueError otherwise."""
    if fraction is None:
        return None
    if isinstance(fraction, (bool, np.bool_)) or not isinstance(
            fraction, (numbers.Real, np.floating, np.integer)):
        raise ValueError(f"background_fraction must be None or a number in [0, 1), "
                         f"not {fraction!r}")
    f = float(fraction)
    if not 0.0 <= f < 1.0:
        raise ValueError(f"background_fraction must lie in [0, 1), not {f!r}")
    return f


class Background:
    """A background in one of its forms, checked once against the model.

    Methods: at_events(x, y) (the normalised density b / integral b at the events),
    cell_shares(xedges, yedges, nodes) (integral of the normalised density over each
    cell of a grid, row-major), draw(n, rng) (n events of the background)."""

    def __init__(self, model, background, nodes):
        self.model = model
        if callable(background):
            self.kind = "function"
            self.function = background
            rule = plot_rule(model, nodes)
            self.integral = float(np.sum(rule.w * evaluate(background, rule.x, rule.y,
                                                           "the background")))
            if not self.integral > 0.0:
                raise ValueError("the background density vanishes over the whole plot")
            return
        if isinstance(background, (tuple, list)) and len(background) == 2:
            self.kind = "sample"
            self.x, self.y = events(model, *background, what="background events",
                                    singular="background event")
            self.function = histogram_density(model, self.x, self.y)
            self.integral = 1.0
            return
        raise ValueError("background must be a function b(x, y) or a sample (x_b, y_b), "
                         f"not {type(background).__name__}")

    def at_events(self, x, y):
        return evaluate(self.function, x, y, "the background") / self.integral

    def draw(self, n, rng):
        """n events (x, y) of the background: accept-reject from b inside the plot (for a
        sample, from its histogram density), with the envelope of generate."""
        inside = self.model.inside

        def density(x, y):
            b = np.zeros(x.shape)
            on = np.asarray(inside(x, y), dtype=bool)
            b[on] = evaluate(self.function, x[on], y[on], "the background")
            return b

        if n == 0:
            return np.empty(0), np.empty(0)
        edges = ((self.function.x_edges, self.function.y_edges) if self.kind == "sample"
                 else ((), ()))
        return accept_reject(self.model, density, n, rng, None, *edges,
                             what="the background density")

    def cell_shares(self, xedges, yedges, nodes):
        nb = (len(xedges) - 1) * (len(yedges) - 1)
        if self.kind == "sample":
            return np.bincount(_cell_index(self.x, self.y, xedges, yedges),
                               minlength=nb) / self.x.size
        rule = plot_rule(self.model, nodes, x_edges=xedges[1:-1], y_edges=yedges[1:-1])
        b = evaluate(self.function, rule.x, rule.y, "the background")
        return np.bincount(_cell_index(rule.x, rule.y, xedges, yedges), weights=rule.w * b,
                           minlength=nb) / self.integral
