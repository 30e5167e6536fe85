"""Goodness of fit: a binned Poisson chi2 of the events against the fitted density.

Binning: bins x bins cells over the plot's bounding box (the fit's own cells for a binned
fit; otherwise bins = sqrt(n / 25) rounded down, between 2 and 50, about 40 predicted
events per cell inside the plot). Cells outside the plot are dropped. The others are
visited in serpentine order (along y in the first column of x, back in the next, ...), so
that consecutive cells are neighbours, and grouped: a group closes once its predicted
content reaches 5 events, and a last group short of 5 joins the one before. On the
groups,
    chi2 = 2 sum_g (mu_g - n_g + n_g ln(n_g / mu_g)),   ndf = groups - 1 - free parameters.
The asymptotic p-value takes chi2(ndf); as the parameters were fitted to the events
themselves rather than to the groups, the exact distribution lies between chi2(ndf) and
chi2(ndf + free parameters), so the p-value by seeded toys (toys > 0: samples drawn from
the fitted density, each refitted as the data were) is the one to quote for small ndf.
"""

from dataclasses import dataclass

import numpy as np

from ._common import events
from .acceptance import Acceptance, evaluate
from .background import Background, check_fraction

# Least predicted content of a group of cells.
MIN_PREDICTED = 5.0


def group_cells(mu, used, ny, minimum=MIN_PREDICTED):
    """Group index of every used cell (aligned with mu, the predicted contents of the
    used cells of a row-major grid with ny cells along y), by the serpentine rule of the
    module. Returns an integer array; the number of groups is its maximum + 1 (at least
    one group)."""
    used = np.asarray(used, dtype=bool)
    nx = used.size // ny
    order = np.arange(used.size).reshape(nx, ny)
    order[1::2] = order[1::2, ::-1]
    order = order.ravel()
    position = np.full(used.size, -1)
    position[np.flatnonzero(used)] = np.arange(int(used.sum()))
    group = np.empty(int(used.sum()), dtype=int)
    g, content = 0, 0.0
    for c in order:
        i = position[c]
        if i < 0:
            continue
        group[i] = g
        content += mu[i]
        if content >= minimum:
            g += 1
            content = 0.0
    # An open last group short of the minimum joins the one before.
    if g > 0:
        group[group == g] = g - 1
    return group


@dataclass
class BinnedStatistic:
    chi2: float
    cells: int           # groups
    group: np.ndarray    # group of every used cell
    observed: np.ndarray
    predicted: np.ndarray


def binned_statistic(counts, mu, used, ny, minimum=MIN_PREDICTED):
    """Poisson chi2 of the counts (all cells of the grid) against the predicted contents
    mu (of the used cells) on the groups of group_cells."""
    counts = np.asarray(counts, dtype=float)[np.asarray(used, dtype=bool)]
    group = group_cells(mu, used, ny, minimum)
    ng = int(group.max()) + 1 if group.size else 0
    n = np.bincount(group, weights=counts, minlength=ng)
    m = np.bincount(group, weights=mu, minlength=ng)
    nz = n > 0
    terms = m - n
    terms[nz] += n[nz] * np.log(n[nz] / m[nz])
    return BinnedStatistic(float(2.0 * terms.sum()), ng, group, n, m)


@dataclass
class GoodnessOfFit:
    """chi2, ndf and p-value of gof(); bins: cells per direction; cells: groups;
    toys: chi2 of the toys (empty without toys); pvalue_asymptotic: from chi2(ndf)."""

    chi2: float
    ndf: int
    pvalue: float
    pvalue_asymptotic: float
    bins: int
    cells: int
    toys: np.ndarray


def default_bins(n):
    """Cells per direction of gof for an unbinned fit of n events."""
    return int(min(max(np.sqrt(n / 25.0), 2), 50))


def _statistic(model, x, y, a, f, acceptance, background, bins):
    from .fit import events_cost
    cost = events_cost(model, x, y, acceptance=acceptance, background=background,
                       background_fraction=f if background is not None else None,
                       binned=True, bins=bins)
    stat = binned_statistic(cost.binning.counts, cost.mu(a, ()), cost.binning.used, bins)
    return stat


def gof(result, model, x, y, acceptance=None, background=None, bins=None, toys=0,
        seed=None, background_fraction=None):
    """Goodness of fit of a fit of model to the events (x, y): the binned Poisson chi2
    of the module on cells with at least 5 predicted events.

    result: the FitResult of the fit (its coefficients for model's channels; its
    "background" value when the fit had a free background fraction). acceptance,
    background, background_fraction: as given to the fit (a fixed fraction must be given
    again). bins: cells per direction (default: a binned fit's own bins, else
    default_bins(n)). toys > 0: the p-value is the share of toys (drawn from the fitted
    density with the same number of events, seeded by seed, each refitted as the data
    were and binned the same way) with a chi2 at least the data's, (1 + k) / (1 + toys).

    Returns a GoodnessOfFit (.chi2, .ndf, .pvalue, .pvalue_asymptotic, .bins, .cells,
    .toys). ValueError for a result without the model's channels, a background without
    a fraction, ndf <= 0, and what fit refuses.
    """
    from scipy.stats import chi2 as chi2_distribution

    from .fit import _check_bins, fit
    x, y = events(model, x, y)
    channels = [tuple(c) for c in model.channels]
    missing = [c for c in channels if c not in result.values]
    if missing:
        raise ValueError(f"the result has no value for the channels {missing}")
    a = np.array([result.values[c] for c in channels])
    free_fraction = background_fraction is None and background is not None
    if background is None:
        f = None
    elif background_fraction is not None:
        f = check_fraction(background_fraction)
    elif "background" in result.values:
        f = float(result.values["background"])
    else:
        raise ValueError("the result has no fitted background fraction: give "
                         "background_fraction as in the fit")
    if bins is None:
        bins = getattr(result, "bins", None) or default_bins(x.size)
    bins = _check_bins(model, bins)
    stat = _statistic(model, x, y, a, f, acceptance, background, bins)
    ndf = stat.cells - 1 - len(result.free)
    if ndf <= 0:
        raise ValueError(f"goodness of fit: {stat.cells} groups of cells with at least "
                         f"{MIN_PREDICTED:g} predicted events leave ndf = {ndf} for "
                         f"{len(result.free)} free parameters: more events or fewer "
                         "free parameters are needed")
    asymptotic = float(chi2_distribution.sf(stat.chi2, ndf))
    toys = int(toys)
    if toys < 0:
        raise ValueError(f"toys must not be negative, got {toys}")
    toy_chi2 = np.empty(toys)
    if toys:
        rng = np.random.default_rng(seed)
        binned = getattr(result, "bins", None) is not None
        fixed = {c: result.values[c] for c in channels if c not in result.free}
        start = {c: result.values[c] for c in channels if c in result.free}
        draw = _Sampler(model, a, acceptance, background, f)
        for t in range(toys):
            xt, yt = draw(x.size, rng)
            r = fit(model, xt, yt, fixed=fixed, start=start, binned=binned, bins=bins,
                    acceptance=acceptance, background=background,
                    background_fraction=None if free_fraction else f)
            at = np.array([r.values[c] for c in channels])
            ft = r.values.get("background", f)
            toy_chi2[t] = _statistic(model, xt, yt, at, ft, acceptance, background,
                                     bins).chi2
        pvalue = float((1 + np.sum(toy_chi2 >= stat.chi2)) / (1 + toys))
    else:
        pvalue = asymptotic
    return GoodnessOfFit(chi2=stat.chi2, ndf=ndf, pvalue=pvalue,
                         pvalue_asymptotic=asymptotic, bins=bins, cells=stat.cells,
                         toys=toy_chi2)


class _Sampler:
    """Draws samples of the fitted density: signal eps |A|^2 (by accept-reject for an
    acceptance function or map; for an accepted sample, by picking its points with
    probability proportional to w |A|^2, with replacement) and, with a fraction f, the
    background (accept-reject on a function; a sample is resampled with replacement)."""

    def __init__(self, model, a, acceptance, background, f):
        self.model, self.a, self.f = model, a, f or 0.0
        self.acc = Acceptance(model, acceptance)
        self.bkg = None if background is None else Background(model, background, 24)
        if self.acc.kind == "sample":
            p = self.acc.w * np.abs(model.amplitude(self.acc.x, self.acc.y, a)) ** 2
            self.pick = p / p.sum()

    def __call__(self, n, rng):
        from .generate import accept_reject, generate
        nb = int(rng.binomial(n, self.f)) if self.bkg is not None else 0
        ns = n - nb
        if self.acc.kind == "sample":
            i = rng.choice(self.acc.x.size, size=ns, p=self.pick)
            xs, ys = self.acc.x[i], self.acc.y[i]
        else:
            acceptance = None if self.acc.kind == "none" else self.acc.function
            xs, ys = generate(self.model, self.a, ns, seed=rng, acceptance=acceptance)
        if nb:
            if self.bkg.kind == "sample":
                i = rng.integers(0, self.bkg.x.size, nb)
                xb, yb = self.bkg.x[i], self.bkg.y[i]
            else:
                inside = self.model

                def density(x, y):
                    on = np.asarray(inside.inside(x, y), dtype=bool)
                    out = np.zeros(np.shape(x))
                    out[on] = evaluate(self.bkg.function, x[on], y[on], "the background")
                    return out

                xb, yb = accept_reject(self.model, density, nb, rng, what="the background")
            xs, ys = np.concatenate([xs, xb]), np.concatenate([ys, yb])
        return xs, ys
