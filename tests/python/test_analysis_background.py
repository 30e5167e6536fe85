"""Background in the fits: the likelihood against its definition, the gradients of the
costs against finite differences, a background fraction and the coefficients recovered
together (function and sample, unbinned and binned), a fixed fraction, refusals."""

import numpy as np
import pytest

from analysis_fixtures import TRUE_A, moment, plot_area_independent, polynomial_model
from pipidecay.analysis import fit, generate
from pipidecay.analysis.costs import events_cost
from pipidecay.analysis.generate import accept_reject


def linear_background(x, y):
    return 1.0 + 0.8 * x


def with_background(model, truth, n, f, seed, acceptance=None, density=linear_background):
    """n events: a binomial share f drawn from the background density, the rest from
    eps |A|^2, shuffled."""
    rng = np.random.default_rng(seed)
    nb = int(rng.binomial(n, f))
    xs, ys = generate(model, truth, n - nb, seed=rng, acceptance=acceptance)

    def inside(x, y):
        return np.where(model.inside(x, y), density(x, y), 0.0)

    xb, yb = accept_reject(model, inside, nb, rng)
    order = rng.permutation(n)
    return np.concatenate([xs, xb])[order], np.concatenate([ys, yb])[order]


def test_nll_with_background_is_its_definition():
    """-ln L = -sum ln[(1 - f) |A|^2 / int |A|^2 + f b / int b] with the integrals in
    closed form (polynomial basis, b = 1 + 0.8 x)."""
    model = polynomial_model()
    x, y = with_background(model, [1.0, 0.6, 0.8], 3000, 0.25, seed=2)
    r = fit(model, x, y, background=linear_background)
    assert r.valid and "background" in r.values and r.free[-1] == "background"
    assert r.extras == ["background"]
    a0, a1, a2 = r.coefficients()
    f = r.values["background"]
    norm = (a0**2 * moment(model, 0, 0) + 2 * a0 * a1 * moment(model, 0, 1)
            + a1**2 * moment(model, 0, 2) + a2**2 * moment(model, 2, 0))
    b_int = plot_area_independent(model) + 0.8 * moment(model, 1, 0)
    p = (1 - f) * ((a0 + a1 * y) ** 2 + (a2 * x) ** 2) / norm + f * (1 + 0.8 * x) / b_int
    assert r.nll == pytest.approx(-np.sum(np.log(p)), rel=1e-12)
    again = fit(model, x, y, background=linear_background,
                start={(0, 2): 0.5, "background": 0.4})
    assert again.values["background"] == pytest.approx(f, abs=0.05 * r.errors["background"])
    with pytest.raises(ValueError, match="outside its range"):
        fit(model, x, y, background=linear_background, start={"background": 1.5})
    assert r.covariance.shape == (3, 3)
    assert r.errors["background"] == pytest.approx(np.sqrt(r.covariance[2, 2]))


@pytest.mark.parametrize("binned", [False, True])
@pytest.mark.parametrize("with_fraction", [False, True])
def test_gradients_against_finite_differences(two_body, binned, with_fraction):
    model = two_body
    eps = lambda x, y: np.exp(0.5 * x)   # noqa: E731
    x, y = with_background(model, TRUE_A, 1500, 0.3, seed=1, acceptance=eps)
    cost = events_cost(model, x, y, acceptance=eps, background=linear_background,
                       background_fraction=None if with_fraction else 0.3, binned=binned,
                       bins=12)
    a = np.array([1.0, 0.3, 0.7, 0.45, 0.2])
    e = np.array([0.2]) if with_fraction else np.zeros(0)
    assert len(cost.extras) == int(with_fraction)
    ga, ge = cost.gradient(a, e)
    h = 1e-6
    for k in range(a.size):
        up, down = a.copy(), a.copy()
        up[k] += h
        down[k] -= h
        num = (cost.value(up, e) - cost.value(down, e)) / (2 * h)
        assert num == pytest.approx(ga[k], rel=1e-6, abs=1e-6 * np.max(np.abs(ga)))
    if with_fraction:
        num = (cost.value(a, e + h) - cost.value(a, e - h)) / (2 * h)
        assert num == pytest.approx(ge[0], rel=1e-6)


def test_fraction_and_coefficients_recovered_together(two_body):
    """Signal with a 30 % background through an acceptance: the fraction and the
    coefficients come back with unbiased pulls, with b as a function, as a sample (its
    histogram) and binned; ignoring the background biases the coefficients."""
    model = two_body
    f_true = 0.3
    eps = lambda x, y: np.exp(0.8 * x)   # noqa: E731
    truth = dict(TRUE_A, background=f_true)
    start = {c: 0.5 * v for c, v in TRUE_A.items()}
    # A sideband sample standing in for the background density.
    xb, yb = with_background(model, TRUE_A, 50000, 1.0, seed=50)
    # An accepted phase-space sample for the acceptance: eps at the events then comes
    # from its histogram.
    rng = np.random.default_rng(51)
    u, v = rng.uniform(-1.1, 1.1, 300_000), rng.uniform(-1.0, 1.0, 300_000)
    keep = model.inside(u, v)
    u, v = u[keep], v[keep]
    keep = rng.uniform(0.0, eps(u, v).max(), u.size) < eps(u, v)
    x_mc, y_mc = u[keep], v[keep]
    forms = {"function": (linear_background, False, eps),
             "sample": ((xb, yb), False, eps),
             "binned": (linear_background, True, eps),
             "acceptance sample": (linear_background, False, (x_mc, y_mc))}
    got = {k: [] for k in forms}
    ignored = []
    for seed in range(4):
        x, y = with_background(model, TRUE_A, 4000, f_true, seed=seed, acceptance=eps)
        for name, (bkg, binned, acc) in forms.items():
            r = fit(model, x, y, start=start, acceptance=acc, background=bkg,
                    binned=binned, bins=20)
            assert r.valid, (name, r.reason)
            assert r.free == [c for c in model.channels if c != (0, 0)] + ["background"]
            got[name].append([(r.values[k] - truth[k]) / r.errors[k] for k in r.free])
        r = fit(model, x, y, start=start, acceptance=eps)
        ignored.append([(r.values[c] - TRUE_A[c]) / r.errors[c] for c in r.free])
    for name, p in got.items():
        p = np.array(p)
        assert np.all(np.abs(p) < 3.5), (name, p)
        assert abs(p.mean()) < 0.6, (name, p)
        assert 0.5 < p.std() < 1.6, (name, p)
        # The fraction itself: within 3 sigma every time.
        assert np.all(np.abs(p[:, -1]) < 3.0), (name, p[:, -1])
    assert np.max(np.abs(np.mean(ignored, axis=0))) > 4.0, ignored


def test_fixed_fraction():
    """A fixed fraction is no parameter; f = 0 with a background is the plain fit."""
    model = polynomial_model()
    x, y = with_background(model, [1.0, 0.6, 0.8], 3000, 0.2, seed=4)
    free = fit(model, x, y, background=linear_background)
    f = free.values["background"]
    assert abs(f - 0.2) < 3 * free.errors["background"]
    # Fixed at the free fit's value: the same minimum.
    r = fit(model, x, y, background=linear_background, background_fraction=f)
    assert "background" not in r.values and r.free == [(0, 2), (1, 1)] and r.extras == []
    assert r.nll == pytest.approx(free.nll, abs=1e-3)   # within MIGRAD's tolerance
    for c in r.free:
        assert r.values[c] == pytest.approx(free.values[c], abs=0.05 * free.errors[c])
        # Fixing a correlated parameter can only shrink the error.
        assert r.errors[c] <= free.errors[c] * (1 + 1e-6)
    zero = fit(model, x, y, background=linear_background, background_fraction=0.0)
    plain = fit(model, x, y)
    assert zero.nll == pytest.approx(plain.nll, rel=1e-12)


def test_background_flat_before_the_detector_is_the_acceptance():
    """background="acceptance": events flat in phase space seen through the acceptance.
    The fraction comes back through a function, a map and an accepted sample (unbinned
    and binned); through a sample the likelihood needs no histogram, so the fit does not
    depend on background_bins, while the same sample given as a background sample does;
    at f = 0 it is the fit without background; gof and its toys take it."""
    from analysis_fixtures import FunctionModel
    from pipidecay import AcceptanceMap, gof
    from pipidecay.analysis.quadrature import box
    # |A|^2 = (a0 y)^2 + (a1 x)^2 vanishes at the centre: no flat part to mimic the
    # background (as the polynomial model's constant term would).
    model = FunctionModel([lambda x, y, s, t, u: y, lambda x, y, s, t, u: 1j * x])

    def eps(x, y):
        return np.exp(1.0 * np.asarray(x) - 0.6 * np.asarray(y))

    (x0, x1), (y0, y1) = box(model)
    xe, ye = np.linspace(x0, x1, 7), np.linspace(y0, y1, 7)
    xc, yc = np.meshgrid(0.5 * (xe[1:] + xe[:-1]), 0.5 * (ye[1:] + ye[:-1]), indexing="ij")
    amap = AcceptanceMap(xe, ye, eps(xc, yc))
    flat = FunctionModel([lambda x, y, s, t, u: 1.0])
    x_mc, y_mc = generate(flat, [1.0], 60_000, seed=3, acceptance=eps)
    truth = [1.0, 0.8]
    f_true = 0.25
    for acceptance, draw_through in ((eps, eps), (amap, amap), ((x_mc, y_mc), eps)):
        pulls = []
        for seed in range(3):
            rng = np.random.default_rng(40 + seed)
            nb = int(rng.binomial(3000, f_true))
            xs, ys = generate(model, truth, 3000 - nb, seed=rng, acceptance=draw_through)
            xb, yb = generate(flat, [1.0], nb, seed=rng, acceptance=draw_through)
            x, y = np.concatenate([xs, xb]), np.concatenate([ys, yb])
            for binned in (False, True):
                r = fit(model, x, y, acceptance=acceptance, background="acceptance",
                        binned=binned, bins=10)
                assert r.valid and r.free[-1] == "background", r.reason
                pulls.append((r.values["background"] - f_true) / r.errors["background"])
        assert np.all(np.abs(pulls) < 3.5), pulls
    # Through the sample: no dependence on any binning, unlike the sample given as a
    # background sample beside the acceptance function, whose histogram moves the fit.
    one = fit(model, x, y, acceptance=(x_mc, y_mc), background="acceptance",
              background_bins=5)
    other = fit(model, x, y, acceptance=(x_mc, y_mc), background="acceptance",
                background_bins=40)
    assert one.values == other.values and one.nll == other.nll
    coarse = fit(model, x, y, acceptance=eps, background=(x_mc, y_mc), background_bins=5)
    fine = fit(model, x, y, acceptance=eps, background=(x_mc, y_mc), background_bins=20)
    assert abs(coarse.values["background"] - fine.values["background"]) > \
        0.1 * fine.errors["background"]
    # At f = 0 the fit without background, in the one convention of -ln L.
    for acceptance in (eps, (x_mc, y_mc)):
        plain = fit(model, x, y, acceptance=acceptance)
        tiny = fit(model, x, y, acceptance=acceptance, background="acceptance",
                   background_fraction=1e-9, start=plain.values)
        assert tiny.nll == pytest.approx(plain.nll, abs=1e-4)
    g = gof(one, model, x, y, acceptance=(x_mc, y_mc), background="acceptance", toys=3,
            seed=1)
    assert g.ndf > 0 and np.all(np.isfinite(g.toys)) and 0 < g.pvalue <= 1
    from pipidecay.analysis.plots import fit_figures
    figures = fit_figures(model, x, y, one, bins=8, acceptance=(x_mc, y_mc),
                          background="acceptance")
    assert set(figures.figures) == {"projection_x", "projection_y", "dalitz"}
    # Without an acceptance the background is flat over the plot.
    r = fit(model, x, y, background="acceptance")
    assert r.valid and 0.0 <= r.values["background"] < 1.0


def test_background_bins_and_the_remedy_for_empty_cells():
    """background_bins sets the histogram of a background sample; events where it and the
    acceptance have nothing say what to do; bad values are refused."""
    from pipidecay import AcceptanceMap
    model = polynomial_model()
    half = AcceptanceMap([-2.0, 0.0, 2.0], [-2.0, 2.0], [[0.0], [1.0]])
    rng = np.random.default_rng(0)
    xb, yb = rng.uniform(0.05, 0.6, 400), rng.uniform(-0.3, 0.3, 400)
    x, y = [0.1, -0.5, 0.2, 0.3], [0.0, 0.0, 0.1, 0.0]
    cost = events_cost(model, x[::2], y[::2], acceptance=half, background=(xb, yb),
                       background_bins=7)
    assert np.all(cost.background > 0)
    with pytest.raises(ValueError, match=r"the background sample's histogram \(2 x 2 cells\) "
                       "has no entries in their cells; use fewer background_bins or a "
                       "larger background sample"):
        fit(model, x, y, acceptance=half, background=(xb, yb))
    for bad in (0, 2.5, True, 2000):
        with pytest.raises(ValueError, match="background_bins"):
            fit(model, x, y, background=(xb, yb), background_bins=bad)


@pytest.mark.parametrize("kind", ["function", "sample"])
def test_nll_is_one_convention_with_and_without_background(kind):
    """Through an acceptance (a function, or an accepted sample whose histogram gives
    eps at the events) the -ln L of a fit with a background at f -> 0 is the fit's
    without one, so that -2 Delta ln L between a free fraction and f = 0 is a likelihood
    ratio: about 0 (and never below it) for data without background, large for data
    with a fifth of it."""
    model = polynomial_model()

    def eps(x, y):
        return np.exp(1.2 * x - 0.8 * y)

    if kind == "function":
        acceptance = eps
    else:
        x_mc, y_mc = generate(model, [1.0, 0.0, 0.0], 100_000, seed=9, acceptance=eps)
        acceptance = (x_mc, y_mc)
    def peak(x, y):                  # a background the signal cannot mimic
        return np.exp(-10.0 * (np.asarray(x) - 0.3) ** 2 - 10.0 * np.asarray(y) ** 2)

    truth = [1.0, 0.6, 0.8]
    for f_true, seed in ((0.0, 22), (0.2, 22)):
        x, y = (with_background(model, truth, 4000, f_true, seed=seed, acceptance=eps,
                                density=peak)
                if f_true else generate(model, truth, 4000, seed=seed, acceptance=eps))
        # The sample's histogram gives eps at the events (cells of 15 x 15 here, so that
        # none of the events falls where the sample has no point: such an event would
        # count as background alone, and f -> 0 would not give the fit without one).
        bins = {} if kind == "function" else {"background_bins": 15}
        assert np.all(events_cost(model, x, y, acceptance=acceptance, background=peak,
                                  background_fraction=0.5, **bins).eps > 0.0)
        plain = fit(model, x, y, acceptance=acceptance)
        free = fit(model, x, y, acceptance=acceptance, background=peak, **bins)
        zero = fit(model, x, y, acceptance=acceptance, background=peak,
                   background_fraction=0.0, **bins)
        tiny = fit(model, x, y, acceptance=acceptance, background=peak,
                   background_fraction=1e-9, start=plain.values, **bins)
        assert plain.valid and free.valid
        assert zero.nll == pytest.approx(plain.nll, rel=1e-12)
        assert tiny.nll == pytest.approx(plain.nll, abs=1e-4)
        ratio = 2.0 * (plain.nll - free.nll)
        if f_true == 0.0:
            assert -2e-3 < ratio < 10.0, (ratio, free.values["background"])
        else:
            assert ratio > 50.0, ratio


@pytest.mark.parametrize("kwargs, message", [
    ({"background": linear_background, "background_fraction": 1.0}, r"\[0, 1\)"),
    ({"background": linear_background, "background_fraction": -0.1}, r"\[0, 1\)"),
    ({"background": linear_background, "background_fraction": np.nan}, r"\[0, 1\)"),
    ({"background": linear_background, "background_fraction": "0.2"}, "number"),
    ({"background": linear_background, "background_fraction": True}, "number"),
    ({"background_fraction": 0.2}, "without a background"),
    ({"background": lambda x, y: -np.ones_like(x)}, "negative or not finite"),
    ({"background": lambda x, y: np.zeros_like(x)}, "vanishes"),
    ({"background": ([0.0, 1.0], [0.0, 0.0])}, r"outside the Dalitz plot \(the first, "
                                                r"background event 1"),
    ({"background": "flat"}, "background must be"),
])
def test_background_refusals(kwargs, message):
    with pytest.raises(ValueError, match=message):
        fit(polynomial_model(), [0.0, 0.1, 0.2], [0.0, 0.1, 0.0], **kwargs)


def test_events_where_nothing_is_predicted():
    """Acceptance 0 for x < 0: an event at x = -0.5 is refused without a background,
    accepted with a background that covers it, and refused with a background sample
    that lies only at x > 0.3 (unbinned: its histogram; binned: its cells)."""
    from pipidecay import AcceptanceMap
    model = polynomial_model()
    half = AcceptanceMap([-2.0, 0.0, 2.0], [-2.0, 2.0], [[0.0], [1.0]])
    x, y = [0.1, -0.5, 0.2, 0.3], [0.0, 0.0, 0.1, 0.0]
    with pytest.raises(ValueError, match=r"acceptance is 0 \(the first, event 1"):
        fit(model, x, y, acceptance=half)
    r = fit(model, x, y, acceptance=half, background=linear_background,
            fixed={(0, 0): 1.0, (0, 2): 0.5})
    assert np.isfinite(r.nll)
    rng = np.random.default_rng(0)
    xb, yb = rng.uniform(0.4, 0.6, 200), rng.uniform(-0.3, 0.3, 200)
    with pytest.raises(ValueError, match=r"neither the acceptance nor the background.*event 1"):
        fit(model, x, y, acceptance=half, background=(xb, yb))
    with pytest.raises(ValueError, match="cells hold events where the model predicts none"):
        fit(model, x, y, binned=True, bins=10, acceptance=half, background=(xb, yb))
