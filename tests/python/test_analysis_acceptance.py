"""Detector acceptance: closure of fits through a lopsided acceptance in its three forms,
the sample normalisation against the quadrature one, the map integrated exactly, the
pseudo-data of generate(acceptance=...) against the moments of eps |A|^2, refusals."""

import numpy as np
import pytest

from analysis_fixtures import TRUE_A, integral_in_s, moment, polynomial_model
from pipidecay import AcceptanceMap
from pipidecay.analysis import fit, generate, normalisation_matrix, plot_rule, sample_normalisation
from pipidecay.analysis.quadrature import box


def lopsided(x, y):
    """An acceptance that falls by e^5 across the plot: fits that ignore it are biased by
    many standard deviations."""
    return np.exp(1.5 * x - 1.0 * y)


def accepted_uniform(model, eps, n, seed):
    """An accepted phase-space sample: points uniform over the plot kept with
    probability eps / max eps."""
    rng = np.random.default_rng(seed)
    (x0, x1), (y0, y1) = box(model)
    x = rng.uniform(x0, x1, n)
    y = rng.uniform(y0, y1, n)
    x, y = x[model.inside(x, y)], y[model.inside(x, y)]
    e = eps(x, y)
    keep = rng.uniform(0.0, e.max(), x.size) < e
    return x[keep], y[keep]


def grid_map(model, eps, cells):
    """eps sampled at the centres of cells x cells cells over the plot's box."""
    (x0, x1), (y0, y1) = box(model)
    xe, ye = np.linspace(x0, x1, cells + 1), np.linspace(y0, y1, cells + 1)
    xc, yc = np.meshgrid(0.5 * (xe[1:] + xe[:-1]), 0.5 * (ye[1:] + ye[:-1]), indexing="ij")
    return AcceptanceMap(xe, ye, eps(xc, yc))


def pulls(result, truth):
    return np.array([(result.values[c] - truth[c]) / result.errors[c] for c in result.free])


def test_closure_through_a_lopsided_acceptance(two_body):
    """Pseudo-data drawn through the acceptance: without it in the fit the coefficients
    are off by many sigma; with it, in each of its forms and binned, the pulls have mean
    about 0 and unit width."""
    model = two_body
    start = {c: 0.5 * v for c, v in TRUE_A.items()}
    amap = grid_map(model, lopsided, 8)
    x_mc, y_mc = accepted_uniform(model, lopsided, 400_000, seed=99)
    # The map is a coarse picture of eps: pseudo-data from the map itself close exactly.
    forms = {"function": (lopsided, False), "sample": ((x_mc, y_mc), False),
             "binned sample": ((x_mc, y_mc), True)}
    # (binned: 12 x 12 cells, so that every cell with events holds points of the sample)
    ignored, got = [], {k: [] for k in [*forms, "map"]}
    for seed in range(4):
        x, y = generate(model, TRUE_A, 4000, seed=seed, acceptance=lopsided)
        r = fit(model, x, y, start=start)
        assert r.valid
        ignored.append(pulls(r, TRUE_A))
        for name, (acc, binned) in forms.items():
            r = fit(model, x, y, start=start, acceptance=acc, binned=binned, bins=12)
            assert r.valid, name
            got[name].append(pulls(r, TRUE_A))
        xm, ym = generate(model, TRUE_A, 4000, seed=seed, acceptance=amap)
        r = fit(model, xm, ym, start=start, acceptance=amap)
        assert r.valid
        got["map"].append(pulls(r, TRUE_A))
    ignored = np.array(ignored)
    assert np.max(np.abs(ignored.mean(axis=0))) > 5.0, ignored
    for name, p in got.items():
        p = np.array(p).ravel()
        assert abs(p.mean()) < 3.0 / np.sqrt(p.size) + 0.15, (name, p)
        assert 0.6 < p.std() < 1.5, (name, p)
        assert np.all(np.abs(p) < 3.5), (name, p)


def test_sample_normalisation_converges_as_one_over_root_n(two_body):
    """N from accepted samples of 10^3 .. 10^5 points against integral eps B conj(B) /
    integral eps by the quadrature: the deviations are of the size of the stated error,
    which falls as 1 / sqrt(N_mc)."""
    model = two_body
    rule = plot_rule(model, 24)
    reference = normalisation_matrix(model, acceptance=lopsided) / rule.integrate(
        lopsided(rule.x, rule.y))
    sigma_of, z = {}, []
    for n in (2_000, 20_000, 200_000):
        sig = []
        for seed in range(3):
            x, y = accepted_uniform(model, lopsided, n, seed=seed)
            got, sigma = sample_normalisation(model, x, y)
            assert np.allclose(got, got.conj().T)
            z.append((np.abs(got - reference) / sigma).ravel())
            sig.append(np.max(sigma) * np.sqrt(x.size))
        sigma_of[n] = np.mean(sig)
    z = np.concatenate(z)
    # |z| of a complex entry: a Rayleigh-like spread for the off-diagonal, half-normal on
    # the diagonal; the mean square is about 1.
    assert np.all(z < 5.0), z.max()
    assert 0.5 < np.sqrt(np.mean(z**2)) < 1.6, np.sqrt(np.mean(z**2))
    # sigma * sqrt(N) is the same at every size.
    values = np.array(list(sigma_of.values()))
    assert np.max(values) / np.min(values) < 1.2, sigma_of


def test_sample_weights_act_as_acceptance(two_body):
    """A uniform sample weighted by eps gives the same normalisation as the accepted
    sample and as the quadrature, within their errors."""
    model = two_body
    rule = plot_rule(model, 24)
    reference = normalisation_matrix(model, acceptance=lopsided) / rule.integrate(
        lopsided(rule.x, rule.y))
    x, y = accepted_uniform(model, lambda x, y: np.ones_like(x), 100_000, seed=5)
    got, sigma = sample_normalisation(model, x, y, lopsided(x, y))
    assert np.all(np.abs(got - reference) < 5 * sigma)
    assert np.allclose(normalisation_matrix(model, acceptance=(x, y, lopsided(x, y))), got)
    # Chunks of any size give the same sums.
    small, small_sigma = sample_normalisation(model, x, y, lopsided(x, y), chunk=777)
    assert np.allclose(small, got, rtol=1e-13, atol=0)
    assert np.allclose(small_sigma, sigma, rtol=1e-9, atol=0)


@pytest.mark.parametrize("weights", ["none", "ones", "constant", "lopsided"])
def test_sample_sums_are_their_definitions(two_body, weights):
    """N and its error, accumulated in chunks from real products of the real and imaginary
    parts (without weighted copies for unit weights), against the sums written out in
    complex arithmetic: N_kl = sum w B_k conj(B_l) / sum w and sigma_kl =
    sqrt(sum w^2 |B_k conj(B_l) - N_kl|^2) / sum w. Constant weights give the unweighted
    N and sigma."""
    model = two_body
    x, y = accepted_uniform(model, lopsided, 6000, seed=11)
    w = {"none": None, "ones": np.ones(x.size), "constant": np.full(x.size, 2.5),
         "lopsided": lopsided(x, y)}[weights]
    got, sigma = sample_normalisation(model, x, y, w, chunk=1000)
    b = np.asarray(model.basis(x, y))
    wd = np.ones(x.size) if w is None else w
    terms = b[:, :, None] * b[:, None, :].conj()
    n = np.einsum("i,ikl->kl", wd, terms) / wd.sum()
    s = np.sqrt(np.einsum("i,ikl->kl", wd**2, np.abs(terms - n) ** 2)) / wd.sum()
    np.testing.assert_allclose(got, n, rtol=1e-12, atol=1e-14 * np.abs(n).max())
    np.testing.assert_allclose(sigma, s, rtol=1e-7)
    if weights == "constant":
        plain, plain_sigma = sample_normalisation(model, x, y)
        np.testing.assert_allclose(got, plain, rtol=1e-13, atol=1e-15 * np.abs(n).max())
        np.testing.assert_allclose(sigma, plain_sigma, rtol=1e-9)


def test_map_is_integrated_exactly():
    """A map that steps across x = 0 and y = -0.3 on the polynomial basis (1, y, i x):
    N_kl against closed-form integrals in t at fixed s; the rule splits at the map's edges,
    while the same step given as a function converges only slowly."""
    model = polynomial_model()
    c_y = -0.3
    amap = AcceptanceMap([-2.0, 0.0, 2.0], [-2.0, c_y, 2.0], [[1.0, 2.0], [3.0, 5.0]])

    def inner_for(i, j):
        """integral over the plot of map * x^i y^j, closed form in x at fixed s."""
        m1, m2, m3 = model.masses
        M = model.M
        Q = M - m1 - m2 - m3
        Sigma = M**2 + m1**2 + m2**2 + m3**2
        c = Q * M / np.sqrt(3.0)

        def inner(s, tlo, thi):
            y = (s - (M - m3) ** 2) / (-2.0 * M * Q / 3.0) - 1.0
            xlo, xhi = (tlo - 0.5 * (Sigma - s)) / c, (thi - 0.5 * (Sigma - s)) / c
            left, right = (1.0, 3.0) if y < c_y else (2.0, 5.0)

            def prim(a, b):
                return (b ** (i + 1) - a ** (i + 1)) / (i + 1) if b > a else 0.0

            return c * y**j * (left * prim(xlo, min(xhi, 0.0)) + right * prim(max(xlo, 0.0), xhi))

        s_cut = (c_y + 1.0) * (-2.0 * M * Q / 3.0) + (M - m3) ** 2
        return integral_in_s(model, inner, points=[s_cut])

    m = {(i, j): inner_for(i, j) for i, j in [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (2, 0)]}
    ref = np.array([[m[0, 0], m[0, 1], -1j * m[1, 0]],
                    [m[0, 1], m[0, 2], -1j * m[1, 1]],
                    [1j * m[1, 0], 1j * m[1, 1], m[2, 0]]])
    scale = m[0, 0]
    for n in (24, 48):
        got = normalisation_matrix(model, n, acceptance=amap)
        assert np.max(np.abs(got - ref)) < 1e-12 * scale, n
    as_function = normalisation_matrix(model, 24, acceptance=lambda x, y: amap(x, y))
    assert np.max(np.abs(as_function - ref)) > 1e-7 * scale


def test_map_lookup():
    amap = AcceptanceMap([0.0, 1.0, 2.0], [0.0, 1.0], [[0.25], [0.5]])
    got = amap(np.array([0.0, 0.999, 1.0, 2.0, -0.1, 2.1, 1.5]),
               np.array([0.5, 0.5, 0.5, 1.0, 0.5, 0.5, 1.1]))
    assert got.tolist() == [0.25, 0.25, 0.5, 0.5, 0.0, 0.0, 0.0]


def test_a_fine_map_gets_fewer_nodes_per_cell(two_body, monkeypatch):
    """A map of 40 x 40 cells (beyond MAP_FULL_RULE_NODES with 24 nodes in every panel):
    its panels get nodes by their length; the normalisation agrees with 24 nodes in every
    panel, and a map of one value everywhere with that value times the normalisation
    without acceptance (48 nodes, a rule without the cells' edges)."""
    from pipidecay.analysis import acceptance as A
    amap = grid_map(two_body, lambda x, y: 0.8 - 0.2 * y + 0.1 * x**2 + 0.05 * np.sin(9 * x * y),
                    40)
    few = A.Acceptance(two_body, amap)
    full = plot_rule(two_body, 24, x_edges=amap.x_edges, y_edges=amap.y_edges)
    assert few.rule(24).x.size < full.x.size / 4
    got = normalisation_matrix(two_body, 24, acceptance=amap)
    monkeypatch.setattr(A, "MAP_FULL_RULE_NODES", 10**9)
    assert A.Acceptance(two_body, amap).rule(24).x.size == full.x.size
    want = normalisation_matrix(two_body, 24, acceptance=amap)
    monkeypatch.undo()
    scale = np.abs(want).max()
    assert np.max(np.abs(got - want)) < 1e-8 * scale
    plain = normalisation_matrix(two_body, 48)
    for cells in (50, 120):
        flat = grid_map(two_body, lambda x, y: np.full_like(x, 0.7), cells)
        assert np.max(np.abs(normalisation_matrix(two_body, 24, acceptance=flat)
                             - 0.7 * plain)) < 1e-9 * scale, cells


def test_the_normalisation_of_a_map_of_200_x_200_cells_stays_within_memory():
    """The normalisation of a map of 200 x 200 cells in a process limited to 1 GB (with
    24 nodes in every panel it took 3 GB)."""
    import os
    import resource
    import subprocess
    import sys
    code = ("import numpy as np, pipidecay\n"
            "from pipidecay.analysis import normalisation_matrix\n"
            "from pipidecay.analysis.quadrature import box\n"
            "m = pipidecay.Model(rescattering='two-body', imax=2, lmax=1, M=0.547862)\n"
            "(x0, x1), (y0, y1) = box(m)\n"
            "xe, ye = np.linspace(x0, x1, 201), np.linspace(y0, y1, 201)\n"
            "amap = pipidecay.AcceptanceMap(xe, ye, np.full((200, 200), 0.5))\n"
            "n = normalisation_matrix(m, 24, acceptance=amap)\n"
            "print(np.max(np.abs(n - 0.5 * normalisation_matrix(m, 48))) / abs(n[0, 0]))\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (2**30, 2**30))

    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       timeout=300, preexec_fn=limit, env=env, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr[-2000:]
    assert float(r.stdout) < 1e-9


def test_generate_through_an_acceptance_matches_the_moments():
    """Sample means of x^i y^j of pseudo-data drawn through a function and through a map
    against their expectations under eps |A|^2 (closed form for the polynomial model)."""
    model = polynomial_model()
    a = [1.0, 0.6, 0.8]
    rule = plot_rule(model, 32)
    for acc in (lambda x, y: 1.0 + 0.9 * x, AcceptanceMap([-2, 0, 2], [-2, 2], [[0.2], [1.0]])):
        x, y = generate(model, a, 20000, seed=4, acceptance=acc)
        if isinstance(acc, AcceptanceMap):
            rule = plot_rule(model, 32, x_edges=[0.0])
        f = acc(rule.x, rule.y) * np.abs(model.amplitude(rule.x, rule.y, a)) ** 2
        norm = rule.integrate(f)
        for i, j in [(1, 0), (0, 1), (2, 0), (1, 1)]:
            g = rule.x**i * rule.y**j
            mean = rule.integrate(f * g) / norm
            var = rule.integrate(f * g * g) / norm - mean**2
            assert abs(np.mean(x**i * y**j) - mean) < 4 * np.sqrt(var / x.size), (acc, i, j)
    # The acceptance moves the mean of x: without it <x> = 0 by symmetry.
    assert moment(model, 1, 0) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("acceptance, message", [
    (([0.0, 1.0], [0.0, 0.0]), r"outside the Dalitz plot \(the first, point 1"),
    (([0.0, 3.0], [0.0, 3.0]), r"outside the Dalitz plot \(the first, point 1"),
    (([0.0, np.nan], [0.0, 0.0]), "not finite"),
    (([0.0, 0.1], [0.0, 0.0], [1.0, -1.0]), r"negative or not finite \(the first, point 1"),
    (([0.0, 0.1], [0.0, 0.0], [1.0]), "2 points and 1 weights"),
    (([0.0, 0.1], [0.0, 0.0], [0.0, 0.0]), "sum to zero"),
    (([0.0, 0.1j], [0.0, 0.0]), "complex"),
    ((lambda x, y: x), "negative or not finite"),
    ((lambda x, y: np.where(y > 0.5, np.nan, 1.0)), "negative or not finite"),
    ((lambda x, y: np.ones(3)), "shape"),
    ("flat", "acceptance must be"),
    ((np.zeros(3),), "acceptance must be"),
])
def test_acceptance_refusals(acceptance, message):
    model = polynomial_model()
    with pytest.raises(ValueError, match=message):
        fit(model, [0.0, 0.1], [0.0, 0.1], acceptance=acceptance)


@pytest.mark.parametrize("args, message", [
    (([0.0], [0.0, 1.0], [[1.0]]), "at least two"),
    (([0.0, 1.0, 0.5], [0.0, 1.0], [[1.0], [1.0]]), "increase strictly"),
    (([0.0, np.inf], [0.0, 1.0], [[1.0]]), "finite"),
    (([0.0, 1.0], [0.0, 1.0], [[1.0, 2.0]]), "shape"),
    (([0.0, 1.0, 2.0], [0.0, 1.0], [[1.0], [-0.5]]), r"value \[1, 0\] = -0.5"),
    (([0.0, 1.0], [0.0, 1.0], [[np.nan]]), "not finite"),
])
def test_map_refusals(args, message):
    with pytest.raises(ValueError, match=message):
        AcceptanceMap(*args)


def test_events_where_the_acceptance_vanishes_and_generate_refusals():
    model = polynomial_model()
    half = AcceptanceMap([-2.0, 0.0, 2.0], [-2.0, 2.0], [[0.0], [1.0]])
    with pytest.raises(ValueError, match=r"acceptance is 0 \(the first, event 1"):
        fit(model, [0.1, -0.1], [0.0, 0.0], acceptance=half)
    with pytest.raises(ValueError, match="vanishes"):
        fit(model, [0.1, 0.2], [0.0, 0.0], acceptance=lambda x, y: np.zeros_like(x))
    with pytest.raises(ValueError, match="accepted sample"):
        generate(model, [1.0, 0.0, 0.0], 10, acceptance=([0.0], [0.0]))
    with pytest.raises(ValueError, match="negative or not finite"):
        generate(model, [1.0, 0.0, 0.0], 10, acceptance=lambda x, y: -np.ones_like(x))
    x, _ = generate(model, [1.0, 0.0, 0.0], 200, seed=1, acceptance=half)
    assert np.all(x >= 0.0)


def test_map_from_an_accepted_sample(two_body):
    # eps = 1 - 0.3 y from 400000 accepted points: each cell's value is the mean of eps
    # over its part of the plot (by the quadrature), relative to the largest, within the
    # sample's statistical error; cells on the boundary pool their neighbours.
    from pipidecay.analysis.acceptance import cell_areas, sample_histogram_bins

    def eps(x, y):
        return 1.0 - 0.3 * y

    x, y = accepted_uniform(two_body, eps, 400_000, seed=3)
    amap = AcceptanceMap.from_sample(x, y, model=two_body, bins=(8, 6))
    assert amap.values.shape == (8, 6) and amap.values.max() == 1.0
    (x0, x1), (y0, y1) = box(two_body)
    assert np.allclose(amap.x_edges, np.linspace(x0, x1, 9))
    rule = plot_rule(two_body, 12, x_edges=amap.x_edges[1:-1], y_edges=amap.y_edges[1:-1])
    ix = np.searchsorted(amap.x_edges, rule.x) - 1
    iy = np.searchsorted(amap.y_edges, rule.y) - 1
    integral = np.bincount(ix * 6 + iy, weights=rule.w * eps(rule.x, rule.y), minlength=48)
    area = cell_areas(two_body, amap.x_edges, amap.y_edges)
    full = np.diff(amap.x_edges)[0] * np.diff(amap.y_edges)[0]
    whole = area >= 0.25 * full
    mean = np.where(whole, integral / np.where(area > 0, area, 1.0), 0.0)
    v = amap.values.ravel()
    scale = np.sum(v[whole] * mean[whole]) / np.sum(v[whole] ** 2)
    counts = np.histogram2d(x, y, bins=[amap.x_edges, amap.y_edges])[0].ravel()
    sigma = mean[whole] / np.sqrt(counts[whole])
    assert np.all(np.abs(scale * v[whole] - mean[whole]) < 5 * sigma)
    assert np.all(v[(area > 0) & ~whole] > 0)             # pooled, not empty
    assert np.all(v[area == 0] == 0)
    # The map as acceptance of a fit: the events the sample allows are all accepted.
    xs, ys = generate(two_body, {(0, 0): 1.0, (1, 1): 0.8}, 3000, seed=1, acceptance=amap)
    assert fit(two_body, xs, ys, acceptance=amap).valid
    # Weights act as the acceptance; the default bins follow the sample's size.
    u, v = accepted_uniform(two_body, lambda x, y: np.ones_like(x), 40_000, seed=4)
    weighted = AcceptanceMap.from_sample(u, v, eps(u, v), model=two_body)
    b = sample_histogram_bins(u.size)
    assert 2 < b < 50 and weighted.values.shape == (b, b)
    assert weighted(0.0, -0.9) > weighted(0.0, 0.9)
    for bins, message in [(0, "positive integer"), ((3, 2.5), "positive integer"),
                          (True, "positive integer")]:
        with pytest.raises(ValueError, match=message):
            AcceptanceMap.from_sample(x, y, model=two_body, bins=bins)
    with pytest.raises(ValueError, match="outside the Dalitz plot"):
        AcceptanceMap.from_sample([5.0], [0.0], model=two_body)
