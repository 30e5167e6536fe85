"""Fits of the coefficients: closure on pseudo-data (test model and the real models), the
likelihood against its definition, the result's structure, and every refusal."""

import os

import numpy as np
import pytest

from analysis_fixtures import TRUE_A, moment, polynomial_model
from pipidecay.analysis import fit, generate, normalisation_matrix

SANITIZED = os.environ.get("PIPIDECAY_SANITIZED") == "1"


def pulls(result, truth):
    return np.array([(result.values[c] - truth[c]) / result.errors[c] for c in result.free])


@pytest.mark.parametrize("binned", [False, True])
def test_closure_on_the_polynomial_model(binned):
    model = polynomial_model()
    truth = {(0, 0): 1.0, (0, 2): 0.6, (1, 1): 0.8}
    all_pulls = []
    for seed in range(4):
        x, y = generate(model, truth, 4000, seed=seed)
        r = fit(model, x, y, binned=binned, bins=25, start={(0, 2): 0.3, (1, 1): 0.5})
        assert r.valid
        # |A|^2 holds a11 squared: the sign of a11 is not seen.
        r.values[(1, 1)] = abs(r.values[(1, 1)])
        all_pulls.extend(pulls(r, truth))
    all_pulls = np.array(all_pulls)
    assert np.all(np.abs(all_pulls) < 3.5), all_pulls
    assert 0.3 < np.sqrt(np.mean(all_pulls**2)) < 1.8, all_pulls


def test_unbinned_nll_is_its_definition():
    """nll = -sum ln(|A|^2 / integral |A|^2) with the integral from closed-form moments."""
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 3000, seed=7)
    r = fit(model, x, y)
    a0, a1, a2 = r.coefficients()
    norm = (a0**2 * moment(model, 0, 0) + 2 * a0 * a1 * moment(model, 0, 1)
            + a1**2 * moment(model, 0, 2) + a2**2 * moment(model, 2, 0))
    direct = -np.sum(np.log(((a0 + a1 * y) ** 2 + (a2 * x) ** 2) / norm))
    assert r.nll == pytest.approx(direct, rel=1e-12)
    assert r.chi2 is None and r.ndf is None
    # The minimum: moving a free coefficient by a tenth of its error raises the nll.
    for c in r.free:
        a = dict(r.values)
        a[c] += 0.1 * r.errors[c]
        x0, x1, x2 = model.coefficients(a)
        moved = (x0**2 * moment(model, 0, 0) + 2 * x0 * x1 * moment(model, 0, 1)
                 + x1**2 * moment(model, 0, 2) + x2**2 * moment(model, 2, 0))
        nll = -np.sum(np.log(((x0 + x1 * y) ** 2 + (x2 * x) ** 2) / moved))
        assert 0.0 < nll - r.nll < 0.5 * 0.1**2 * 2


def test_binned_chi2_is_the_poisson_likelihood_ratio():
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 3000, seed=3)
    bins = 10
    r = fit(model, x, y, binned=True, bins=bins)
    # Independent: bin contents of |A|^2 = (a0 + a1 y)^2 + a2^2 x^2 in closed form over x
    # at fixed y (the bin's x range clipped to the textbook limits of the plot) and by
    # adaptive quadrature over y.
    from scipy.integrate import quad
    from pipidecay.analysis.costs import histogram_edges
    xe, ye = histogram_edges(model, bins)
    counts, _, _ = np.histogram2d(x, y, bins=[xe, ye])
    a0, a1, a2 = r.coefficients()
    share = np.zeros((bins, bins))
    for i in range(bins):
        for j in range(bins):
            def strip(yv):
                lo, hi = (float(v) for v in model.x_range(yv))
                lo, hi = max(lo, xe[i]), min(hi, xe[i + 1])
                if not hi > lo:
                    return 0.0
                return (a0 + a1 * yv) ** 2 * (hi - lo) + a2**2 * (hi**3 - lo**3) / 3.0
            share[i, j] = quad(strip, ye[j], ye[j + 1], epsabs=1e-13, epsrel=1e-10,
                               limit=200)[0]
    inside = share > 0
    mu = len(x) * share / share.sum()
    n, m = counts[inside], mu[inside]
    terms = m - n + np.where(n > 0, n * np.log(np.where(n > 0, n, 1) / m), 0.0)
    # The minimised value (MIGRAD sees chi2 / 2) is the likelihood ratio over all cells.
    assert 2 * r.minuit.fval == pytest.approx(2 * terms.sum(), rel=1e-7)
    # The reported chi2 and ndf: cells grouped in serpentine order until each group
    # predicts at least 5 events (a short last group joins the one before).
    groups, content, current = [], 0.0, []
    for i in range(bins):
        for j in (range(bins) if i % 2 == 0 else reversed(range(bins))):
            if not inside[i, j]:
                continue
            current.append((i, j))
            content += mu[i, j]
            if content >= 5:
                groups.append(current)
                current, content = [], 0.0
    if current:
        groups[-1] += current
    gn = np.array([sum(counts[c] for c in g) for g in groups])
    gm = np.array([sum(mu[c] for c in g) for g in groups])
    grouped = 2 * np.sum(gm - gn + np.where(gn > 0, gn * np.log(np.where(gn > 0, gn, 1) / gm),
                                            0.0))
    assert len(groups) < int(inside.sum())     # the grazed cells were merged
    assert r.chi2 == pytest.approx(grouped, rel=1e-6)
    assert r.ndf == len(groups) - 1 - len(r.free)
    assert r.pvalue == pytest.approx(__import__("scipy.stats").stats.chi2.sf(r.chi2, r.ndf))
    assert r.nll is None and r.bins == bins


def test_result_structure_and_minos():
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 3000, seed=11)
    r = fit(model, x, y, fixed={(0, 0): 2.0}, minos=True)
    assert list(r.values) == model.channels and list(r.errors) == model.channels
    assert r.values[(0, 0)] == 2.0 and r.errors[(0, 0)] == 0.0
    assert r.free == [(0, 2), (1, 1)]
    assert r.covariance.shape == (2, 2) and np.allclose(r.covariance, r.covariance.T)
    assert np.allclose(np.diag(r.correlation), 1.0)
    assert np.allclose(np.sqrt(np.diag(r.covariance)), [r.errors[c] for c in r.free])
    # The scale is not seen: a00 fixed at 2 doubles the free ones.
    assert r.values[(0, 2)] == pytest.approx(2 * 0.6, abs=5 * r.errors[(0, 2)])
    # MINOS on a well-measured coefficient: close to the parabolic error.
    for c in r.free:
        lo, hi = r.minos[c]
        assert lo < 0 < hi
        assert abs(-lo / r.errors[c] - 1) < 0.2 and abs(hi / r.errors[c] - 1) < 0.2
    assert r.minuit is not None and r.valid
    js = r.to_json()
    assert js["free"] == ["a02", "a11"] and js["values"]["a00"] == 2.0
    assert js["errors"]["a00"] == 0.0 and "nll" in js and js["valid"] is True


def test_every_channel_fixed():
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 500, seed=1)
    r = fit(model, x, y, fixed={(0, 0): 1.0, (0, 2): 0.6, (1, 1): 0.8})
    assert r.free == [] and r.covariance.shape == (0, 0) and r.minuit is None
    assert np.isfinite(r.nll)


@pytest.mark.parametrize("x, y, kwargs, message", [
    ([0.0, 1.0], [0.0, 0.0], {}, "outside the Dalitz plot"),
    ([0.0, np.nan], [0.0, 0.0], {}, "not finite"),
    ([0.0, 0.1], [np.inf, 0.0], {}, "not finite"),
    ([], [], {}, "empty"),
    ([0.0, 0.1], [0.0], {}, "differ in length"),
    ([0.0], [0.0], {"fixed": {(1, 0): 1.0}}, "not a channel"),
    ([0.0], [0.0], {"fixed": {(7, 7): 1.0}}, "not a channel"),
    ([0.0], [0.0], {"fixed": {"a33": 1.0}}, "not a channel"),
    ([0.0], [0.0], {"fixed": {(0, 0): np.nan}}, "not finite"),
    ([0.0], [0.0], {"fixed": {}}, "fix at least one"),
    ([0.0], [0.0], {"fixed": {(0, 0): 0.0}}, "fix at least one"),
    ([0.0], [0.0], {"binned": True, "bins": 0}, "bins"),
    ([0.0], [0.0], {"binned": True, "bins": "ten"}, "bins"),
    ([0.0], [0.0], {"binned": True, "bins": 2.5}, "bins"),
    ([0.0], [0.0], {"start": [1.0, 2.0]}, "wrong length"),
    # Far outside the plot, where the boundary function is positive again.
    ([0.0, 3.0], [0.0, 3.0], {}, r"outside the Dalitz plot \(the first, event 1"),
    ([0.0, 0.0], [0.0, -5.0], {"binned": True}, r"outside the Dalitz plot \(the first, event 1"),
    ([0.0, 1e308], [0.0, 1e308], {"binned": True}, "outside the Dalitz plot"),
    ([0.0, 0.1j], [0.0, 0.0], {}, "complex"),
    ([0.0, 0.1], [0.0, 0.0 + 0j], {"binned": True}, "complex"),
    (["0.0", "0.1"], [0.0, 0.0], {}, "real numbers"),
    # No more events than free parameters.
    ([0.0], [0.0], {}, "1 events or bins for 2 free parameters"),
    ([0.0, 0.1], [0.0, 0.0], {}, "2 events or bins for 2 free parameters"),
    ([0.0], [0.0], {"binned": True, "bins": 10**9}, "at most 1000"),
    ([0.0], [0.0], {"binned": True, "bins": 900}, "quadrature nodes"),
    ([0.0], [0.0], {"normalisation_nodes": 2.7}, "normalisation_nodes"),
    ([0.0], [0.0], {"normalisation_nodes": 1}, "normalisation_nodes"),
    ([0.0], [0.0], {"normalisation_nodes": True}, "normalisation_nodes"),
    ([0.0], [0.0], {"normalisation_nodes": 10**6}, "normalisation_nodes"),
])
def test_refusals(x, y, kwargs, message):
    with pytest.raises(ValueError, match=message):
        fit(polynomial_model(), x, y, **kwargs)


def test_binned_fit_without_degrees_of_freedom_is_not_valid():
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 12, seed=2)
    with pytest.raises(ValueError, match="1 events or bins for 2 free parameters"):
        fit(model, x, y, binned=True, bins=1)
    # 4 cells but only two groups of 5 predicted events.
    r = fit(model, x, y, binned=True, bins=2)
    assert not r.valid and r.ndf <= 0 and "ndf" in r.reason and r.pvalue is None
    js = r.to_json()
    assert js["valid"] is False


def test_normalisation_nodes_accepts_integers():
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 500, seed=2)
    a = fit(model, x, y, normalisation_nodes=np.int64(16))
    b = fit(model, x, y, normalisation_nodes=48)
    assert a.nll == pytest.approx(b.nll, rel=1e-9)


def test_unbiased_pulls_with_the_converged_solver():
    """30 toys of 2000 events of a small three-body model on the converged solver,
    fitted unbinned: the pulls have mean 0 (within 3 sigma) and unit width."""
    import warnings

    import pipidecay
    model = pipidecay.Model(imax=2, lmax=1, solver="converged", order=6)
    truth = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}
    p = []
    with warnings.catch_warnings():
        warnings.simplefilter("error", pipidecay.LiteralSolverWarning)
        for seed in range(30):
            x, y = generate(model, truth, 2000, seed=1000 + seed)
            r = fit(model, x, y, start={(1, 1): 0.6, (2, 0): 0.4})
            assert r.valid
            p.append(pulls(r, truth))
    p = np.array(p)
    mean, width = p.mean(axis=0), p.std(axis=0, ddof=1)
    assert np.all(np.abs(mean) < 3 * width / np.sqrt(len(p))), (mean, width)
    assert np.all((width > 0.7) & (width < 1.35)), width


def test_literal_three_body_warns(three_body):
    import pipidecay
    x, y = np.array([0.0, 0.1, -0.1, 0.2]), np.array([0.0, 0.1, 0.2, -0.3])
    with pytest.warns(pipidecay.LiteralSolverWarning, match="fit"):
        fit(three_body, x, y, fixed={c: 1.0 for c in three_body.channels})
    with pytest.warns(pipidecay.LiteralSolverWarning, match="generate"):
        generate(three_body, {(0, 0): 1.0}, 5, seed=1)


def closure_on(model, n, seeds, truth=TRUE_A):
    all_pulls = []
    for seed in seeds:
        x, y = generate(model, truth, n, seed=seed)
        r = fit(model, x, y, start={c: 0.5 * v for c, v in truth.items()})
        assert r.valid
        all_pulls.extend(pulls(r, truth))
    return np.array(all_pulls)


def test_closure_on_the_two_body(two_body):
    p = closure_on(two_body, 5000, range(3))
    assert np.all(np.abs(p) < 3.5), p
    assert 0.3 < np.sqrt(np.mean(p**2)) < 1.8, p


@pytest.mark.skipif(SANITIZED, reason="three-body precomputation too slow under sanitizers")
def test_closure_on_the_three_body(three_body):
    p = closure_on(three_body, 5000, range(2))
    assert np.all(np.abs(p) < 3.5), p


def test_normalisation_of_the_two_body_against_nested_adaptive_quadrature(
        two_body):
    """N_kl against scipy's adaptive quadrature over x at fixed y (split where t, u cross
    the kinks) and over y; the rule's matrix must agree to 1e-6 of the largest entry."""
    from scipy.integrate import quad_vec
    from pipidecay.analysis.quadrature import Geometry
    model = two_body
    geo = Geometry.of(model)
    k = len(model.channels)
    ymin, ymax = model.y_range()

    def at_y(y):
        xlo, xhi = (float(v) for v in model.x_range(y))
        if not xhi > xlo:
            return np.zeros(2 * k * k)
        pts = sorted(p for kink in model.kinks
                     for p in (geo.x_of_t(kink, y), geo.x_of_u(kink, y)) if xlo < p < xhi)

        def f(x):
            b = model.basis(x, y)
            o = np.outer(b, b.conj()).ravel()
            return np.concatenate([o.real, o.imag])

        return quad_vec(f, xlo, xhi, points=pts or None, epsabs=1e-12, epsrel=1e-10)[0]

    ycuts = sorted({float(geo.y_of_s(kink)) for kink in model.kinks} |
                   {c for kink in model.kinks for ch in "tu" for c in geo.crossings(kink, ch)})
    ycuts = [c for c in ycuts if ymin < c < ymax]
    v = quad_vec(at_y, ymin, ymax, points=ycuts or None, epsabs=1e-11, epsrel=1e-8)[0]
    ref = (v[:k * k] + 1j * v[k * k:]).reshape(k, k)
    N = normalisation_matrix(model)
    assert np.max(np.abs(N - ref)) < 1e-6 * np.max(np.abs(ref))


def _small_table(model, norm, seed=None):
    """Cells of a 5 x 5 grid inside the plot, contents norm * the shape of TRUE_A with
    Poisson noise (seeded; none for seed None), diagonal Poisson covariance."""
    from pipidecay.analysis.costs import bin_normalisation, histogram_edges
    from pipidecay.analysis.table import Table, bin_integrals
    xe, ye = histogram_edges(model, 5)
    X0, Y0 = (v.ravel() for v in np.meshgrid(xe[:-1], ye[:-1], indexing="ij"))
    X1, Y1 = (v.ravel() for v in np.meshgrid(xe[1:], ye[1:], indexing="ij"))
    inside = np.einsum("bkk->b", bin_normalisation(model, xe, ye)) > 0.0
    x0, x1, y0, y1 = X0[inside], X1[inside], Y0[inside], Y1[inside]
    truth = {c: TRUE_A[c] for c in model.channels}
    q = bin_integrals(model, Table(x0, x1, y0, y1, np.ones(x0.size), np.eye(x0.size)),
                      truth)
    mu = norm * q / q.sum()
    values = mu.copy()
    if seed is not None:
        values += np.sqrt(mu) * np.random.default_rng(seed).standard_normal(mu.size)
    return Table(x0, x1, y0, y1, values, np.diag(mu))


@pytest.mark.parametrize("norm", [1.0e2, 1.0e6])
def test_extras_minimised_on_their_scale_come_back_in_their_units(norm):
    """The minimiser sees norm / |start|; values, errors, covariance and MINOS errors come
    back in units of norm. With the coefficients fixed, chi2 is quadratic in norm: the
    least-squares norm, error 1 / sqrt(q V^-1 q) and MINOS errors of the same size; with
    a20 free too on a table without noise (chi2 = 0 at the minimum), the covariance is
    the inverse of J^T V^-1 J (J = d mu / d(a20, norm))."""
    import pipidecay
    from pipidecay.analysis import minimise
    from pipidecay.analysis.costs import table_cost
    from pipidecay.analysis.table import bin_integrals
    model = pipidecay.Model(rescattering="two-body", imax=2, lmax=1)
    table = _small_table(model, norm, seed=5)
    a = {c: TRUE_A[c] for c in model.channels}
    cost = table_cost(model, table, start=a)
    start = cost.extras[0].start
    w = 1.0 / np.diag(table.covariance)
    q = bin_integrals(model, table, a)
    r = minimise([cost], a, minos=True)
    assert r.valid and r.free == ["norm"]
    assert r.values["norm"] == pytest.approx(np.sum(w * q * table.values) / np.sum(w * q * q),
                                             rel=1e-6)
    sigma = 1.0 / np.sqrt(np.sum(w * q * q))
    assert r.errors["norm"] == pytest.approx(sigma, rel=1e-4)
    assert r.covariance[0, 0] == pytest.approx(sigma**2, rel=2e-4)
    np.testing.assert_allclose(r.minos["norm"], (-sigma, sigma), rtol=1e-3)
    assert r.minuit.values["norm"] * start == pytest.approx(r.values["norm"], rel=1e-12)

    table = _small_table(model, norm)
    w = 1.0 / np.diag(table.covariance)
    fixed = {c: v for c, v in a.items() if c != (2, 0)}
    r = minimise([table_cost(model, table)], fixed, start={(2, 0): 0.4})
    assert r.valid and r.free == [(2, 0), "norm"]
    a_fit = r.coefficients()
    h = 1e-6
    up, down = a_fit.copy(), a_fit.copy()
    k = model.channels.index((2, 0))
    up[k] += h
    down[k] -= h
    jac = np.column_stack([r.values["norm"] * (bin_integrals(model, table, up)
                                               - bin_integrals(model, table, down)) / (2 * h),
                           bin_integrals(model, table, a_fit)])
    expected = np.linalg.inv(jac.T @ (w[:, None] * jac))
    np.testing.assert_allclose(r.covariance, expected, rtol=0.01)
    assert r.correlation[0, 1] == pytest.approx(
        expected[0, 1] / np.sqrt(expected[0, 0] * expected[1, 1]), abs=0.01)


def _rising(x, y):
    return 2.0 + x + 0.5 * y


@pytest.mark.parametrize("options", [
    {},
    {"acceptance": lambda x, y: np.exp(1.5 * x - y)},
    {"acceptance": "sample"},
    {"acceptance": "sample", "background": _rising},
    {"background": "sample", "background_fraction": 0.2},
    {"binned": True, "bins": 12, "acceptance": "sample"},
    {"binned": True, "bins": 12, "background": _rising},
])
def test_prepared_inputs_and_basis_give_the_same_fit(two_body, options):
    # A FitInputs kept across fits and the basis handed in change no bit of the result;
    # inputs of another model or other options are refused.
    from pipidecay.analysis.costs import FitInputs
    truth = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}
    options = dict(options)
    mc = generate(two_body, {(0, 0): 1.0}, 30000, seed=9,
                  acceptance=lambda x, y: np.exp(1.5 * x - y))
    for key in ("acceptance", "background"):
        if options.get(key) == "sample":
            options[key] = mc
    binned = options.pop("binned", False)
    bins = options.pop("bins", 50)
    fraction = options.pop("background_fraction", None)
    kwargs = dict(options, binned=binned, bins=bins, background_fraction=fraction)
    sample_basis = (two_body.basis(*mc) if options.get("acceptance") is mc else None)
    inputs = FitInputs(two_body, options.get("acceptance"), options.get("background"),
                       binned, bins, sample_basis=sample_basis)
    for seed in (1, 2):
        x, y = generate(two_body, truth, 3000, seed=seed)
        plain = fit(two_body, x, y, start=truth, **kwargs)
        kept = fit(two_body, x, y, start=truth, inputs=inputs,
                   basis=None if binned else two_body.basis(x, y), **kwargs)
        assert plain.valid
        assert kept.values == plain.values and kept.errors == plain.errors
        assert np.array_equal(kept.covariance, plain.covariance)
        assert (kept.nll, kept.chi2) == (plain.nll, plain.chi2)
    with pytest.raises(ValueError, match="prepared for another model"):
        fit(two_body, x, y, inputs=inputs, **dict(kwargs, binned=not binned))
    if not binned:
        with pytest.raises(ValueError, match="basis at the events must be"):
            fit(two_body, x, y, inputs=inputs, basis=two_body.basis(x[1:], y[1:]), **kwargs)
