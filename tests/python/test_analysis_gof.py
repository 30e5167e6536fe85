"""Goodness of fit: the grouping of cells, the chi2 of binned fits and of gof() over toy
ensembles against their degrees of freedom, a wrong model found, p-values by toys, the
statistical variance of an accepted sample in the statistic and in the toys, refusals."""

import numpy as np
import pytest
from scipy import stats

from analysis_fixtures import polynomial_model
from pipidecay import gof
from pipidecay.analysis import fit, generate
from pipidecay.analysis.costs import group_cells

TRUTH = [1.0, 0.6, 0.8]


def test_grouping_of_cells():
    """Serpentine order over a 3 x 3 grid without its centre cell; groups close at 5
    predicted events; a short last group joins the one before."""
    used = np.ones(9, dtype=bool)
    used[4] = False
    # used cells in row-major order: 0 1 2 3 5 6 7 8; serpentine: 0 1 2 5 3 6 7 8
    mu = np.array([1.0, 2.0, 3.0, 4.0, 6.0, 2.0, 2.0, 0.5])
    g = group_cells(mu, used, 3)
    # 0+1+2 -> 6 (group 0); then cell 5 (mu 6) -> group 1; cell 3 (4) + cell 6 (2) ->
    # group 2; cells 7, 8 (2.5) short -> join group 2.
    assert g.tolist() == [0, 0, 0, 2, 1, 2, 2, 2]
    assert group_cells(np.array([0.1, 0.2]), np.ones(2, dtype=bool), 1).tolist() == [0, 0]


def test_binned_fits_have_chi2_about_ndf():
    """Toys fitted binned at 25 x 25 cells (many grazed by the boundary or with few
    events): the mean chi2 agrees with the mean ndf."""
    model = polynomial_model()
    chi2, ndf = [], []
    for seed in range(12):
        x, y = generate(model, TRUTH, 3000, seed=100 + seed)
        r = fit(model, x, y, binned=True, bins=25)
        assert r.valid
        chi2.append(r.chi2)
        ndf.append(r.ndf)
    chi2, ndf = np.array(chi2), np.array(ndf)
    free = 2
    # Between chi2(ndf) and chi2(ndf + free) (parameters fitted to the finer cells).
    sd = np.sqrt(2 * ndf.mean() / chi2.size)
    assert ndf.mean() - 3 * sd < chi2.mean() < ndf.mean() + free + 3 * sd, (chi2, ndf)


def test_gof_of_unbinned_fits():
    """On toys of the true model the chi2 follows its ndf and the p-values are not
    small; a fit with a coefficient held at a wrong value is rejected."""
    model = polynomial_model()
    chi2, ndf, p = [], [], []
    for seed in range(15):
        x, y = generate(model, TRUTH, 2000, seed=seed)
        r = fit(model, x, y)
        g = gof(r, model, x, y)
        assert g.bins == 8 and g.cells <= 64 and g.toys.size == 0
        assert g.pvalue == g.pvalue_asymptotic
        chi2.append(g.chi2)
        ndf.append(g.ndf)
        p.append(g.pvalue)
    chi2, ndf = np.array(chi2), np.array(ndf)
    sd = np.sqrt(2 * ndf.mean() / chi2.size)
    assert ndf.mean() - 3 * sd < chi2.mean() < ndf.mean() + 2 + 3 * sd, (chi2, ndf)
    assert np.sum(np.array(p) < 0.05) <= 3, p
    wrong = fit(model, x, y, fixed={(0, 0): 1.0, (0, 2): 0.0})
    assert gof(wrong, model, x, y).pvalue < 1e-6


def test_gof_of_a_binned_fit_uses_its_bins():
    model = polynomial_model()
    x, y = generate(model, TRUTH, 3000, seed=21)
    r = fit(model, x, y, binned=True, bins=12)
    g = gof(r, model, x, y)
    assert g.bins == 12
    assert g.chi2 == pytest.approx(r.chi2, rel=1e-9) and g.ndf == r.ndf
    assert g.pvalue == pytest.approx(r.pvalue, rel=1e-9)


def test_pvalue_by_toys():
    """Seeded toys (with an acceptance and a free background): reproducible, the
    p-value (1 + k) / (1 + toys) near the asymptotic one."""
    model = polynomial_model()
    eps = lambda x, y: 1.0 + 0.5 * y   # noqa: E731
    rng = np.random.default_rng(3)
    xs, ys = generate(model, TRUTH, 1600, seed=rng, acceptance=eps)
    xb = rng.uniform(-0.5, 0.5, 400)
    yb = rng.uniform(-0.5, 0.5, 400)
    x, y = np.concatenate([xs, xb]), np.concatenate([ys, yb])
    r = fit(model, x, y, acceptance=eps, background=(xb, yb))
    g1 = gof(r, model, x, y, acceptance=eps, background=(xb, yb), toys=12, seed=5)
    g2 = gof(r, model, x, y, acceptance=eps, background=(xb, yb), toys=12, seed=5)
    assert np.array_equal(g1.toys, g2.toys) and g1.pvalue == g2.pvalue
    k = np.sum(g1.toys >= g1.chi2)
    assert g1.pvalue == (1 + k) / 13
    assert np.all(np.isfinite(g1.toys)) and np.all(g1.toys > 0)
    # The toys' chi2 spread like chi2 of about ndf degrees of freedom.
    assert 0.4 * g1.ndf < np.mean(g1.toys) < 2.0 * g1.ndf
    # Also for an accepted sample as the acceptance (toys resample it) and binned.
    x_mc, y_mc = generate(model, [1.0, 0.0, 0.0], 40000, seed=6, acceptance=eps)
    rb = fit(model, xs, ys, acceptance=(x_mc, y_mc), binned=True, bins=10)
    g = gof(rb, model, xs, ys, acceptance=(x_mc, y_mc), toys=4, seed=1)
    assert g.bins == 10 and 0 < g.pvalue <= 1


def eps_lopsided(x, y):
    return 1.0 + 0.5 * np.asarray(y)


def small_sample(model, n, seed, weighted):
    """An accepted phase-space sample of about n points: accepted points of weight 1, or
    uniform points weighted by the acceptance."""
    if not weighted:
        return generate(model, [1.0, 0.0, 0.0], n, seed=seed, acceptance=eps_lopsided)
    x, y = generate(model, [1.0, 0.0, 0.0], n, seed=seed)
    return x, y, eps_lopsided(x, y)


@pytest.mark.parametrize("size, weighted", [(600, False), (600, True), (8000, False)])
def test_pvalues_are_uniform_through_a_small_accepted_sample(size, weighted):
    """Fits of the true model to 2000 events through accepted samples of 600 points
    (weighted or not; about the smallest sample fit takes as valid for 2000 events) and of
    8000: the chi2 of gof, with the sample's variance in it, follows its ndf and the
    p-values are uniform (a KS test over 40 seeded repetitions). Without the variance the
    chi2 per degree of freedom grows by about n / n_mc (to about 4 at 600 points, 1.25 at
    8000), and p-values pile up at 0."""
    model = polynomial_model()
    p, ratio = [], []
    for rep in range(40):
        x, y = generate(model, TRUTH, 2000, seed=1000 + rep, acceptance=eps_lopsided)
        sample = small_sample(model, size, 5000 + rep, weighted)
        r = fit(model, x, y, acceptance=sample)
        assert r.valid
        g = gof(r, model, x, y, acceptance=sample)
        p.append(g.pvalue)
        ratio.append(g.chi2 / g.ndf)
    assert 0.9 < np.mean(ratio) < 1.12, np.mean(ratio)
    assert stats.kstest(p, "uniform").pvalue > 0.01, np.sort(p)
    assert np.sum(np.array(p) < 0.05) <= 6, np.sort(p)


def test_binned_chi2_and_toys_carry_the_variance_of_the_sample():
    """Through an accepted sample as large as the data: the reported chi2 of a binned fit
    has the sample's variance in it (it is gof's), and the toys of gof, refitted through
    bootstrap replicas of the sample, spread as chi2(ndf): toys refitted through the
    sample itself would lack its fluctuation and give chi2 of about ndf / 2 against the
    statistic with the variance, and p-values near 1."""
    model = polynomial_model()
    binned, toy_ratio, toy_p = [], [], []
    for rep in range(6):
        x, y = generate(model, TRUTH, 2000, seed=300 + rep, acceptance=eps_lopsided)
        sample = small_sample(model, 2000, 400 + rep, weighted=False)
        rb = fit(model, x, y, acceptance=sample, binned=True, bins=5)
        assert rb.valid
        g = gof(rb, model, x, y, acceptance=sample)
        assert g.chi2 == pytest.approx(rb.chi2, rel=1e-9) and g.ndf == rb.ndf
        binned.append(rb.chi2 / rb.ndf)
        r = fit(model, x, y, acceptance=sample)
        g = gof(r, model, x, y, acceptance=sample, toys=15, seed=rep)
        assert np.all(np.isfinite(g.toys))
        toy_ratio.append(np.mean(g.toys) / g.ndf)
        toy_p.append(g.pvalue)
    assert 0.7 < np.mean(binned) < 1.35, binned
    assert 0.8 < np.mean(toy_ratio) < 1.2, toy_ratio
    assert 0.2 < np.mean(toy_p) < 0.8, toy_p


def test_gof_refusals():
    model = polynomial_model()
    x, y = generate(model, TRUTH, 300, seed=1)
    r = fit(model, x, y)
    with pytest.raises(ValueError, match="ndf"):
        gof(r, model, x, y, bins=1)
    with pytest.raises(ValueError, match="background_fraction"):
        gof(r, model, x, y, background=lambda x, y: np.ones_like(x))
    with pytest.raises(ValueError, match="toys"):
        gof(r, model, x, y, toys=-1)
    with pytest.raises(ValueError, match="outside the Dalitz plot"):
        gof(r, model, [0.0, 3.0], [0.0, 3.0])
