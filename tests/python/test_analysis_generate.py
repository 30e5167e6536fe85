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
