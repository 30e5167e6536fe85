"""Goodness of fit: the grouping of cells, the chi2 of binned fits and of gof() over toy
ensembles against their degrees of freedom, a wrong model found, p-values by toys,
refusals."""

import numpy as np
import pytest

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
