"""Figures of a fit: returned as matplotlib Figures, written only when a folder is given;
the expected events of the projections and of the Dalitz map against the binned fit's
own bin integrals; the pull map; acceptance; overlays."""

import numpy as np
import pytest

import pipidecay
from pipidecay.analysis.costs import bin_normalisation
from pipidecay.analysis.plots import fit_figures
from pipidecay.analysis.quadrature import box

TRUTH = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}


@pytest.fixture(scope="module")
def fitted():
    m = pipidecay.Model(2, 1, rescattering="two-body")
    x, y = pipidecay.generate(m, TRUTH, 3000, seed=8)
    return m, x, y, pipidecay.fit(m, x, y, start=TRUTH)


def line(ax, label):
    (found,) = [ln for ln in ax.get_lines() if ln.get_label() == label]
    return np.asarray(found.get_ydata())[:-1]


def expected_in_cells(model, a, xedges, yedges, n):
    """Events per cell from the binned fit's bin integrals a^T R_b a / a^T R a."""
    rb = bin_normalisation(model, xedges, yedges)
    q = np.einsum("bkl,k,l->b", rb, a, a)
    return (n * q / q.sum()).reshape(len(xedges) - 1, len(yedges) - 1)


def test_figures_are_returned_and_files_only_on_request(fitted, tmp_path, monkeypatch):
    m, x, y, r = fitted
    monkeypatch.chdir(tmp_path)
    figs = fit_figures(m, x, y, r, bins=20)
    assert set(figs.figures) == {"projection_x", "projection_y", "dalitz"}
    assert figs.paths == [] and list(tmp_path.iterdir()) == []
    # Events, expected events and pulls in the three panels of the Dalitz figure.
    panels = [ax for ax in figs["dalitz"].axes if ax.get_title()]
    assert [ax.get_title() for ax in panels] == ["events", "fitted density",
                                                 "pulls (n - mu) / sqrt(mu)"]
    counts, fitted_mu, pulls = (np.ma.filled(ax.images[0].get_array(), np.nan).T
                                for ax in panels)
    (xmin, xmax), (ymin, ymax) = box(m)
    xe, ye = np.linspace(xmin, xmax, 21), np.linspace(ymin, ymax, 21)
    ref = expected_in_cells(m, r.coefficients(), xe, ye, len(x))
    assert np.nansum(fitted_mu) == pytest.approx(len(x), rel=1e-9)
    on = ref > 0
    assert np.allclose(fitted_mu[on], ref[on], rtol=1e-5)
    h, _, _ = np.histogram2d(x, y, bins=[xe, ye])
    assert np.array_equal(np.nan_to_num(counts), h)
    shown = ref >= 1.0
    assert np.allclose(pulls[shown], (h[shown] - ref[shown]) / np.sqrt(ref[shown]),
                       rtol=1e-4, atol=1e-6)
    assert np.all(np.isnan(pulls[~shown]))
    # A good fit: pulls of mean about 0 and width about 1.
    assert abs(np.mean(pulls[shown])) < 0.2 and 0.7 < np.std(pulls[shown]) < 1.3

    written = fit_figures(m, x, y, r, tmp_path / "figs", bins=20)
    names = [p.rsplit("/", 1)[1] for p in map(str, written.paths)]
    assert names == ["projection_x.png", "projection_y.png", "dalitz.png"]
    for p in written.paths:
        with open(p, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_projection_and_overlay(fitted):
    m, x, y, r = fitted
    other = pipidecay.fit(m, x, y, fixed={(0, 0): 1.0, (2, 0): 0.0}, start=TRUTH)
    figs = fit_figures(m, x, y, r, bins=16, overlay=[("no a20", m, other)])
    top = figs["projection_y"].axes[0]
    (xmin, xmax), (ymin, ymax) = box(m)
    ye = np.linspace(ymin, ymax, 17)
    for label, result in (("fit", r), ("no a20", other)):
        ref = expected_in_cells(m, result.coefficients(), np.array([xmin, xmax]), ye,
                                len(x)).ravel()
        assert np.allclose(line(top, label), ref, rtol=1e-6)
    assert not np.allclose(line(top, "fit"), line(top, "no a20"), rtol=1e-3)
    assert len(figs["projection_y"].axes[1].patches) == 2 * 16   # pulls of both fits


def test_acceptance_shapes_the_expected_events(fitted):
    """Events seen only at x > 0: with the acceptance as a function or as a sample of
    accepted phase-space points, the fit expects none at x < 0 and the events at x > 0."""
    m, x, y, r = fitted
    keep = x > 0
    (xmin, xmax), (ymin, ymax) = box(m)
    rng = np.random.default_rng(1)
    mx, my = rng.uniform(xmin, xmax, 200000), rng.uniform(ymin, ymax, 200000)
    inside = np.asarray(m.inside(mx, my), dtype=bool) & (mx > 0)
    forms = [lambda px, py: (px > 0).astype(float), (mx[inside], my[inside])]
    edges = np.linspace(xmin, xmax, 21)
    for acceptance in forms:
        figs = fit_figures(m, x[keep], y[keep], r, bins=20, acceptance=acceptance)
        mu = line(figs["projection_x"].axes[0], "fit")
        assert mu.sum() == pytest.approx(keep.sum(), rel=1e-9)
        assert np.all(mu[edges[1:] <= 0] == 0.0) and np.all(mu[edges[:-1] >= 0] > 0)
        # The density at x > 0 is |A|^2 there: the shares agree with the full fit's.
        full = line(fit_figures(m, x, y, r, bins=20)["projection_x"].axes[0], "fit")
        right = edges[:-1] >= 0
        assert np.allclose(mu[right] / mu[right].sum(), full[right] / full[right].sum(),
                           rtol=0.03 if isinstance(acceptance, tuple) else 1e-3)


def test_figure_refusals(fitted):
    m, x, y, r = fitted
    with pytest.raises(ValueError, match="bins"):
        fit_figures(m, x, y, r, bins=0)
    with pytest.raises(ValueError, match="acceptance"):
        fit_figures(m, x, y, r, acceptance="mc.txt")
