"""Pseudo-data: reproducibility, the distribution against integrals of |A|^2, the checked
envelope, refusals."""

import numpy as np
import pytest

from analysis_fixtures import FunctionModel, plot_area_independent, polynomial_model
from pipidecay.analysis import generate, plot_rule


def test_reproducible_for_a_seed_and_inside_the_plot():
    model = polynomial_model()
    a = [1.0, 0.6, 0.8]
    x1, y1 = generate(model, a, 2000, seed=5)
    x2, y2 = generate(model, a, 2000, seed=5)
    x3, _ = generate(model, a, 2000, seed=6)
    assert x1.shape == y1.shape == (2000,)
    assert np.array_equal(x1, x2) and np.array_equal(y1, y2)
    assert not np.array_equal(x1, x3)
    assert model.inside(x1, y1).all()
    # The batch size changes the random stream but not the distribution's support.
    xb, yb = generate(model, a, 300, seed=5, batch=100)
    assert xb.shape == (300,) and model.inside(xb, yb).all()


def moments_z(model, a, x, y, powers):
    """z-scores of the sample means of x^i y^j against their expectations under |A|^2."""
    rule = plot_rule(model, 24)
    f = np.abs(model.amplitude(rule.x, rule.y, a)) ** 2
    norm = rule.integrate(f)
    out = []
    for i, j in powers:
        g = rule.x**i * rule.y**j
        mean = rule.integrate(f * g) / norm
        var = rule.integrate(f * g * g) / norm - mean**2
        out.append((np.mean(x**i * y**j) - mean) / np.sqrt(var / len(x)))
    return np.array(out)


POWERS = [(0, 1), (0, 2), (2, 0), (1, 0), (1, 1), (2, 1)]


@pytest.mark.parametrize("which, a", [
    ("polynomial", [1.0, 0.6, 0.8]),
    ("two_body", {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}),
])
def test_distribution_matches_the_moments_of_the_density(which, a, request):
    model = polynomial_model() if which == "polynomial" else request.getfixturevalue(which)
    x, y = generate(model, a, 20000, seed=1)
    z = moments_z(model, a, x, y, POWERS)
    assert np.all(np.abs(z) < 4.0), z


def test_envelope_is_raised_when_a_point_exceeds_it():
    """A narrow peak between the nodes of the rule that sets the first envelope: the
    first guess is far too low; the sample must still hold the peak's share."""
    x0, y0, w = 0.013, 0.021, 0.02

    def peak(x, y, s, t, u):
        return 0.3 + 12.0 * np.exp(-((x - x0) ** 2 + (y - y0) ** 2) / (4 * w * w))

    model = FunctionModel([peak])
    n = 20000
    x, y = generate(model, [1.0], n, seed=2)
    near = (x - x0) ** 2 + (y - y0) ** 2 < (3 * w) ** 2
    # |A|^2 = 0.09 + 7.2 g + 144 g^2 with g = exp(-r^2 / 4w^2), a peak well inside the
    # plot: integrals over the disk r < R and over the plot in closed form.
    R = 3 * w
    area = plot_area_independent(model)
    disk = (0.09 * np.pi * R**2 + 7.2 * np.pi * 4 * w**2 * (1 - np.exp(-R**2 / (4 * w**2)))
            + 144 * np.pi * 2 * w**2 * (1 - np.exp(-R**2 / (2 * w**2))))
    total = 0.09 * area + 7.2 * np.pi * 4 * w**2 + 144 * np.pi * 2 * w**2
    share = disk / total
    # The first envelope comes from the nodes of a rule that miss the peak.
    rule = plot_rule(model, 12)
    assert np.max(np.abs(model.amplitude(rule.x, rule.y, [1.0])) ** 2) < 0.2
    expected = n * share
    assert abs(near.sum() - expected) < 4 * np.sqrt(expected * (1 - share))


def test_zero_events_and_refusals():
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.0, 0.0], 0, seed=1)
    assert x.shape == y.shape == (0,)
    for n in (-1, 2.5, True, "10"):
        with pytest.raises(ValueError, match="number of events"):
            generate(model, [1.0, 0.0, 0.0], n)
    with pytest.raises(ValueError, match="vanishes"):
        generate(model, [0.0, 0.0, 0.0], 10)
    with pytest.raises(ValueError):
        generate(model, [1.0, 0.0], 10)
    with pytest.raises(ValueError, match="at most 1e\\+08"):
        generate(model, [1.0, 0.0, 0.0], 10**12)
    for batch in (0, -5, 2.5, 10**9, True):
        with pytest.raises(ValueError, match="batch size"):
            generate(model, [1.0, 0.0, 0.0], 10, batch=batch)


# --- the cell envelope: exact in distribution, bounded ---

def lopsided(x, y):
    return np.exp(1.5 * x - 1.0 * y)


def coarse_map(model):
    """A 3 x 2 map over the plot with a cell of zero acceptance."""
    from pipidecay.analysis import AcceptanceMap
    from pipidecay.analysis.quadrature import box
    (x0, x1), (y0, y1) = box(model)
    return AcceptanceMap(np.linspace(x0, x1, 4), np.linspace(y0, y1, 3),
                         [[1.0, 0.3], [0.0, 0.8], [0.5, 1.0]])


def binned_pvalue(model, a, x, y, acceptance=None, bins=96):
    """p-value of the Pearson chi2 of the events in bins x bins cells against the
    contents the density predicts, integrated over each cell by the quadrature of the
    binned fit (cells predicting fewer than 20 events pooled into one)."""
    from scipy.stats import chi2
    from pipidecay.analysis.costs import bin_normalisation, histogram_edges
    xe, ye = histogram_edges(model, bins)
    r = bin_normalisation(model, xe, ye, acceptance=acceptance)
    v = model.coefficients(a)
    mu = np.einsum("bkl,k,l->b", r, v, v)
    mu *= x.size / mu.sum()
    counts = np.histogram2d(x, y, bins=[xe, ye])[0].ravel()
    big = mu >= 20.0
    observed = np.append(counts[big], counts[~big].sum())
    expected = np.append(mu[big], mu[~big].sum())
    assert observed.sum() == x.size and big.sum() > 100
    stat = np.sum((observed - expected) ** 2 / expected)
    return float(chi2.sf(stat, expected.size - 1))


@pytest.mark.parametrize("acceptance, lowered", [
    (None, 1.0),
    ("function", 1.0),
    ("map", 1.0),
    # An envelope far below the density in every cell: every cell is raised during the
    # draw, and the points the low envelope missed are added for the time elapsed.
    (None, 0.3),
    ("map", 0.2),
])
def test_cell_envelope_draws_are_exact(two_body, acceptance, lowered):
    # 10^6 events in 96 x 96 cells, four per cell of the envelope: without the points
    # added under a raised envelope, the lowered envelopes give p < 1e-30.
    from pipidecay.analysis.generate import Sampler
    a = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): -0.6}
    acc = {None: None, "function": lopsided, "map": coarse_map(two_body)}[acceptance]
    sampler = Sampler(two_body, two_body.coefficients(a), acc)
    sampler.envelope.g *= lowered
    events = sampler.draw(1_000_000, np.random.default_rng(11))
    assert np.all(two_body.inside(events.x, events.y))
    assert binned_pvalue(two_body, a, events.x, events.y, acc) > 1e-3


def test_sampler_rows_are_the_basis_and_the_events_those_of_generate(two_body):
    from pipidecay.analysis.generate import Sampler
    a = two_body.coefficients({(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5})
    events = Sampler(two_body, a).draw(5000, np.random.default_rng(3), basis=True)
    assert np.array_equal(events.basis, two_body.basis(events.x, events.y))
    x, y = generate(two_body, a, 5000, seed=3)
    assert np.array_equal(x, events.x) and np.array_equal(y, events.y)
    # The order of the events is random: the first half follows the density too.
    z = moments_z(two_body, a, events.x[:2500], events.y[:2500], POWERS)
    assert np.all(np.abs(z) < 4.0), z


def test_sample_acceptance_picks_points_by_weight_times_density(two_body):
    from scipy.stats import chisquare
    from pipidecay.analysis.generate import Sampler
    rng = np.random.default_rng(4)
    x, y = generate(two_body, {(0, 0): 1.0}, 40, seed=5)
    w = rng.uniform(0.0, 2.0, 40)
    w[7] = 0.0
    a = two_body.coefficients({(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5})
    basis = two_body.basis(x, y)
    sampler = Sampler(two_body, a, (x, y, w), sample_basis=basis)
    events = sampler.draw(200_000, np.random.default_rng(6), basis=True)
    assert np.array_equal(events.x, x[events.index])
    assert np.array_equal(events.basis, basis[events.index])
    p = w * np.abs(two_body.amplitude(x, y, a)) ** 2
    counts = np.bincount(events.index, minlength=40)
    assert counts[7] == 0
    on = p > 0
    assert chisquare(counts[on], 200_000 * p[on] / p.sum()).pvalue > 1e-3


def test_every_accept_reject_loop_is_bounded(two_body):
    from pipidecay.analysis import AcceptanceMap
    from pipidecay.analysis.generate import DensitySampler
    a = {(0, 0): 1.0}
    # A square of side w at the centre of the plot: drawn when it keeps more than the
    # minimum efficiency of the events, refused below it.
    w = 1e-2
    square = AcceptanceMap([0, w], [0, w], [[1]])
    x, y = generate(two_body, a, 100, seed=1, acceptance=square)
    assert np.all((x >= 0) & (x <= w) & (y >= 0) & (y <= w))
    for w in (1e-3, 1e-4):
        with pytest.raises(ValueError, match=r"MIN_ACCEPTANCE_EFFICIENCY"):
            generate(two_body, a, 100, seed=1, acceptance=AcceptanceMap([0, w], [0, w],
                                                                        [[1]]))

    class Rising:
        """A density that exceeds whatever envelope it is given."""

        calls = 0

        def __call__(self, x, y):
            self.calls += 1
            return np.full(np.shape(x), 10.0 ** self.calls)

    with pytest.raises(ValueError, match="below the minimum rate .*MIN_RATE"):
        DensitySampler(two_body, Rising()).draw(1000, np.random.default_rng(1))
