"""Background: its density (a function, a sample or the acceptance) at the events, in cells.

A fraction f of the events follows an observed density b(x, y) (acceptance already
included), so the density of the events is
    (1 - f) eps |A|^2 / integral eps |A|^2 + f b / integral b.

b is one of
- a function of (x, y) (vectorised, values >= 0, integrated over the plot by its
  quadrature rule);
- a sample (x_b, y_b), e.g. from a sideband. In an unbinned fit it becomes a density
  through a histogram of bins x bins cells over the plot's bounding box, each cell's
  share of the sample divided by its area inside the plot (histogram_density). The
  default bins = sqrt(n_b / 100) rounded down, between 2 and 50, puts about 100 sample
  events into a cell of the box: the noise of ln b in a cell is then about 10 % and its
  bias (-sigma^2 / 2) 0.5 %, where 10 events per cell give 30 % and 5 % and leave cells
  empty; finer cells resolve more of b's shape but only as the sample grows, and 50 per
  direction already resolve more than the fits' samples see. The noise is a systematic
  error of the fit: a large sideband sample, or a smooth function fitted to it, is the
  better input. A binned fit takes the sample's share of each of its own cells directly;
- "acceptance": background flat in phase space before the detector, whose observed
  density is the acceptance itself (a sample, a function or a map; without an acceptance,
  flat). Then b / eps is a constant at every event, 1 / integral eps (1 for a sample,
  whose normalisation is its mean), and the likelihood needs no histogram: the fit does
  not depend on any binning. A binned fit takes the acceptance's share of each cell (a
  sample's weight in the cell over its whole weight).
"""

import numbers

import numpy as np

from ._common import events
from .acceptance import Acceptance, _cell_index, evaluate, histogram_density, plot_rule
from .generate import accept_reject

# The background given as the acceptance itself (flat in phase space before the detector).
ACCEPTANCE = "acceptance"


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

    kind: "function", "sample" or "acceptance". Methods: at_events(x, y) (the normalised
    density b / integral b at the events), cell_shares(xedges, yedges, nodes) (integral of
    the normalised density over each cell of a grid, row-major), draw(n, rng) (n events
    of the background). For the kind "acceptance", over_acceptance is the constant b / eps
    on the scale of the acceptance's normalisation (1 / integral eps; 1 for a sample).

    acceptance: the fit's acceptance (any form fit takes, or an Acceptance), needed by the
    kind "acceptance". bins: cells per direction of the histogram of a background sample
    (default acceptance.sample_histogram_bins of its size)."""

    def __init__(self, model, background, nodes, acceptance=None, bins=None):
        self.model = model
        self.bins = None
        if isinstance(background, str):
            if background != ACCEPTANCE:
                raise ValueError(f"background must be a function b(x, y), a sample "
                                 f"(x_b, y_b) or \"{ACCEPTANCE}\", not {background!r}")
            self._as_acceptance(acceptance, nodes)
            return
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
            self.w = None
            self.function = histogram_density(model, self.x, self.y, bins=bins)
            self.bins = self.function.x_edges.size - 1
            self.integral = 1.0
            return
        raise ValueError("background must be a function b(x, y), a sample (x_b, y_b) or "
                         f"\"{ACCEPTANCE}\", not {type(background).__name__}")

    def _as_acceptance(self, acceptance, nodes):
        acc = acceptance if isinstance(acceptance, Acceptance) else \
            Acceptance(self.model, acceptance)
        self.kind = ACCEPTANCE
        self.acceptance = acc
        if acc.kind == "sample":
            self.x, self.y, self.w = acc.x, acc.y, acc.w
            self.function = None
            self.integral = 1.0
        else:
            inside = self.model.inside
            self.function = (acc.function if acc.kind != "none" else
                             lambda x, y: np.asarray(inside(x, y), dtype=float))
            rule = acc.rule(nodes)           # eps folded into the weights
            self.integral = float(np.sum(rule.w))
        self.over_acceptance = 1.0 / self.integral

    def at_events(self, x, y):
        if self.kind == ACCEPTANCE and self.function is None:
            raise ValueError("the density of a background that is an accepted sample is "
                             "taken relative to the acceptance, not at the events")
        return evaluate(self.function, x, y, "the background") / self.integral

    def draw(self, n, rng):
        """n events (x, y) of the background: accept-reject from b inside the plot (for a
        sample, from its histogram density), with the envelope of generate; for a
        background that is an accepted sample, its points picked with probability
        proportional to their weights (with replacement)."""
        if n == 0:
            return np.empty(0), np.empty(0)
        if self.kind == ACCEPTANCE and self.function is None:
            i = rng.choice(self.x.size, size=n, p=self.w / self.w.sum())
            return self.x[i], self.y[i]
        inside = self.model.inside

        def density(x, y):
            b = np.zeros(x.shape)
            on = np.asarray(inside(x, y), dtype=bool)
            b[on] = evaluate(self.function, x[on], y[on], "the background")
            return b

        if self.kind == "sample":
            edges = (self.function.x_edges, self.function.y_edges)
        elif self.kind == ACCEPTANCE and self.acceptance.kind == "map":
            edges = (self.function.x_edges, self.function.y_edges)
        else:
            edges = ((), ())
        return accept_reject(self.model, density, n, rng, None, *edges,
                             what="the background density")

    def cell_shares(self, xedges, yedges, nodes):
        nb = (len(xedges) - 1) * (len(yedges) - 1)
        if self.kind == "sample":
            return np.bincount(_cell_index(self.x, self.y, xedges, yedges),
                               minlength=nb) / self.x.size
        if self.kind == ACCEPTANCE and self.function is None:
            return np.bincount(_cell_index(self.x, self.y, xedges, yedges), weights=self.w,
                               minlength=nb) / self.w.sum()
        if self.kind == ACCEPTANCE:
            rule = self.acceptance.rule(nodes, xedges[1:-1], yedges[1:-1])
            return np.bincount(_cell_index(rule.x, rule.y, xedges, yedges), weights=rule.w,
                               minlength=nb) / self.integral
        rule = plot_rule(self.model, nodes, x_edges=xedges[1:-1], y_edges=yedges[1:-1])
        b = evaluate(self.function, rule.x, rule.y, "the background")
        return np.bincount(_cell_index(rule.x, rule.y, xedges, yedges), weights=rule.w * b,
                           minlength=nb) / self.integral
