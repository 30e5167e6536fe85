"""Goodness of fit: a binned Poisson chi2 of the events against the fitted density.

Binning: bins x bins cells over the plot's bounding box (the fit's own cells for a binned
fit; otherwise bins = sqrt(n / 25) rounded down, between 2 and 50, about 40 predicted
events per cell inside the plot). Cells outside the plot are dropped. The others are
visited in serpentine order (along y in the first column of x, back in the next, ...), so
that consecutive cells are neighbours, and grouped: a group closes once its predicted
content reaches 5 events, and a last group short of 5 joins the one before
(costs.group_cells, the same grouping as a binned fit's reported chi2). On the groups,
    chi2 = 2 sum_g (mu_g - n_g + n_g ln(n_g / mu_g)),   ndf = groups - 1 - free parameters.
Where the prediction comes from finite samples (an accepted Monte Carlo sample, a
background sample), mu_g carries their statistical error: each group's prediction then
gets a factor beta_g constrained by the variance of the weighted sample sum behind it,
profiled in closed form (Barlow-Beeston lite: Conway, PHYSTAT 2011; Dembinski and
Abdelmotteleb, arXiv:2206.12346; see costs.binned_statistic), which to second order adds
that variance to mu_g in the denominator, (n_g - mu_g)^2 / (mu_g + sigma_g^2). A correct
model so gives p-values uniform whatever the sample's size.

The asymptotic p-value takes chi2(ndf); as the parameters were fitted to the events
themselves rather than to the groups, the exact distribution lies between chi2(ndf) and
chi2(ndf + free parameters), so the p-value by seeded toys (toys > 0: samples drawn from
the fitted density, each refitted as the data were) is the one to quote for small ndf.
Toys through an accepted sample take their events from the sample's points (with
probability proportional to w |A|^2) and are refitted, and binned, through a bootstrap
replica of the sample (each point taken k ~ Poisson(1) times, a new replica per toy), so
that a toy's prediction differs from its truth by the sample's statistical fluctuation,
as the data's does; a background sample likewise.
"""

from dataclasses import dataclass

import numpy as np

from ._common import events
from .acceptance import Acceptance
from .background import ACCEPTANCE, Background, check_fraction
from .costs import MIN_PREDICTED, _check_bins, binned_statistic, events_cost
from .fit import fit
from .generate import generate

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


# Draws of a toy whose replica of a sample leaves one of its events without prediction.
TOY_ATTEMPTS = 20


def default_bins(n):
    """Cells per direction of gof for an unbinned fit of n events."""
    return int(min(max(np.sqrt(n / 25.0), 2), 50))


def _statistic(model, x, y, a, f, acceptance, background, bins):
    cost = events_cost(model, x, y, acceptance=acceptance, background=background,
                       background_fraction=f if background is not None else None,
                       binned=True, bins=bins, cells="plot")
    return binned_statistic(cost.binning.counts, cost.mu(a, ()), cost.binning.used, bins,
                            variance=cost.variance(a, ()))


def gof(result, model, x, y, acceptance=None, background=None, bins=None, toys=0,
        seed=None, background_fraction=None, background_bins=None):
    """Goodness of fit of a fit of model to the events (x, y): the binned Poisson chi2
    of the module on cells with at least 5 predicted events, with the statistical
    variance of an accepted sample or a background sample in it (Barlow-Beeston lite).

    result: the FitResult of the fit (its coefficients for model's channels; its
    "background" value when the fit had a free background fraction). acceptance,
    background, background_fraction, background_bins: as given to the fit (a fixed
    fraction must be given again). bins: cells per direction (default: a binned fit's own
    bins, else default_bins(n)). toys > 0: the p-value is the share of toys (drawn from
    the fitted density with the same number of events, seeded by seed, each refitted as
    the data were and binned the same way) with a chi2 at least the data's,
    (1 + k) / (1 + toys). Through an accepted sample a toy's signal events are points of a
    bootstrap replica of the sample (each point taken k ~ Poisson(1) times) picked with
    probability proportional to k w |A|^2, and the toy is refitted through the sample
    itself; a background sample is replicated likewise. A toy whose replica has no
    point where one of its events lies (in a cell of a histogram or of a binned fit) is
    drawn again (at most TOY_ATTEMPTS times), as the data's own fit went through.

    Returns a GoodnessOfFit (.chi2, .ndf, .pvalue, .pvalue_asymptotic, .bins, .cells,
    .toys). ValueError for a result without the model's channels, a background without
    a fraction, ndf <= 0, and what fit refuses.
    """
    from scipy.stats import chi2 as chi2_distribution

    if hasattr(result, "check_model"):
        result.check_model(model, "gof")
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
            for attempt in range(TOY_ATTEMPTS):
                xt, yt, acc_t, bkg_t = draw(x.size, rng)
                try:
                    r = fit(model, xt, yt, fixed=fixed, start=start, binned=binned,
                            bins=bins, acceptance=acc_t, background=bkg_t,
                            background_fraction=None if free_fraction else f,
                            background_bins=background_bins)
                except ValueError:
                    # A replica without points where a toy event lies (a cell of a
                    # histogram or of a binned fit): the data's own fit went through, so
                    # the toy is drawn again.
                    if not draw.replicas or attempt == TOY_ATTEMPTS - 1:
                        raise
                    continue
                break
            at = np.array([r.values[c] for c in channels])
            ft = r.values.get("background", f)
            toy_chi2[t] = _statistic(model, xt, yt, at, ft, acc_t, bkg_t, bins).chi2
        pvalue = float((1 + np.sum(toy_chi2 >= stat.chi2)) / (1 + toys))
    else:
        pvalue = asymptotic
    return GoodnessOfFit(chi2=stat.chi2, ndf=ndf, pvalue=pvalue,
                         pvalue_asymptotic=asymptotic, bins=bins, cells=stat.cells,
                         toys=toy_chi2)


class _Sampler:
    """Draws toys of the fitted density and the samples each is refitted through.

    The toy's events: signal eps |A|^2 by accept-reject for an acceptance function or
    map; for an accepted sample, its points picked with probability proportional to
    w |A|^2 (with replacement); with a fraction f, the background by accept-reject on a
    function, as points of a background sample picked uniformly, or as points of the
    accepted sample picked with probability proportional to w (the acceptance as the
    background). The samples of the toy's fit: a bootstrap replica of each sample (every
    point taken k ~ Poisson(1) times, a new replica for every toy), so that the toy's
    prediction carries the sample's statistical fluctuation about the toy's truth as
    the data's prediction does about theirs. Functions and maps are used as they are."""

    def __init__(self, model, a, acceptance, background, f):
        self.model, self.a, self.f = model, a, f or 0.0
        self.acceptance, self.background = acceptance, background
        self.acc = Acceptance(model, acceptance)
        self.bkg = None if background is None else Background(model, background, 24,
                                                              acceptance=self.acc)
        if self.acc.kind == "sample":
            p = self.acc.w * np.abs(model.amplitude(self.acc.x, self.acc.y, a)) ** 2
            self.pick = p / p.sum()
        self.replicas = self.acc.kind == "sample" or (self.bkg is not None
                                                      and self.bkg.kind == "sample")

    def __call__(self, n, rng):
        """(x, y, acceptance, background) of one toy."""
        nb = int(rng.binomial(n, self.f)) if self.bkg is not None else 0
        ns = n - nb
        acceptance, background = self.acceptance, self.background
        if self.acc.kind == "sample":
            i = rng.choice(self.acc.x.size, size=ns, p=self.pick)
            xs, ys = self.acc.x[i], self.acc.y[i]
            k = rng.poisson(1.0, self.acc.x.size)
            acceptance = (np.repeat(self.acc.x, k), np.repeat(self.acc.y, k),
                          np.repeat(self.acc.w, k))
        else:
            function = None if self.acc.kind == "none" else self.acc.function
            xs, ys = generate(self.model, self.a, ns, seed=rng, acceptance=function)
        if nb:
            if self.bkg.kind == "sample":
                j = rng.integers(0, self.bkg.x.size, nb)
                xb, yb = self.bkg.x[j], self.bkg.y[j]
            elif self.bkg.kind == ACCEPTANCE and self.acc.kind == "sample":
                j = rng.choice(self.acc.x.size, size=nb, p=self.acc.w / self.acc.w.sum())
                xb, yb = self.acc.x[j], self.acc.y[j]
            else:
                xb, yb = self.bkg.draw(nb, rng)
            xs, ys = np.concatenate([xs, xb]), np.concatenate([ys, yb])
        if self.bkg is not None and self.bkg.kind == "sample":
            k = rng.poisson(1.0, self.bkg.x.size)
            background = (np.repeat(self.bkg.x, k), np.repeat(self.bkg.y, k))
        return xs, ys, acceptance, background
