"""Fits of several data sets at once: a charged and a neutral sample sharing the
coefficients, a sample with a table, Gaussian constraints, names of the extras, and the
refusals of fit_joint and minimise."""

import numpy as np
import pytest

import pipidecay
from analysis_fixtures import TRUE_A, polynomial_model
from pipidecay.analysis import fit, fit_joint, generate, minimise
from pipidecay.analysis import table as T
from pipidecay.analysis.costs import events_cost


@pytest.fixture(scope="module")
def neutral():
    return pipidecay.Model(rescattering="two-body", charges=(0, 0, 0))


def truth_of(model):
    return {c: v for c, v in TRUE_A.items() if c in model.channels}


def test_charged_and_neutral_samples(two_body, neutral):
    """The joint -ln L is the sum of each sample's at the joint coefficients; the shared
    coefficients are measured better than by either sample; a11, seen by the charged mode
    alone, comes back too."""
    assert (1, 1) not in neutral.channels
    xc, yc = generate(two_body, TRUE_A, 3000, seed=13)
    xn, yn = generate(neutral, truth_of(neutral), 3000, seed=14)
    start = {c: 0.5 * v for c, v in TRUE_A.items()}
    joint = fit_joint([{"model": two_body, "x": xc, "y": yc},
                       {"model": neutral, "x": xn, "y": yn}], start=start)
    assert joint.valid
    assert joint.channels == two_body.channels
    charged = fit(two_body, xc, yc, start=start)
    alone = fit(neutral, xn, yn, start=truth_of(neutral))
    values = {c: joint.values[c] for c in joint.channels}
    part_c = fit(two_body, xc, yc, fixed=values)
    part_n = fit(neutral, xn, yn, fixed={c: values[c] for c in neutral.channels})
    assert joint.nll == pytest.approx(part_c.nll + part_n.nll, rel=1e-12)
    assert joint.nll >= charged.nll + alone.nll - 1e-6
    for c in neutral.channels:
        if c in joint.free:
            assert joint.errors[c] < min(charged.errors[c], alone.errors[c])
    for c in joint.free:
        assert abs(joint.values[c] - TRUE_A[c]) < 3.5 * joint.errors[c], c


def test_one_part_is_the_plain_fit():
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 2000, seed=3)
    r = fit(model, x, y, background=lambda x, y: 1.0 + 0.8 * x)
    j = fit_joint([{"model": model, "x": x, "y": y, "background": lambda x, y: 1.0 + 0.8 * x}])
    assert j.nll == pytest.approx(r.nll, rel=1e-12)
    assert j.free == r.free and j.extras == ["background"]
    for k in r.free:
        assert j.values[k] == pytest.approx(r.values[k], rel=1e-9)


def test_binned_parts_count_grouped_cells():
    """Two binned samples: chi2 and ndf are the sums of each sample's grouped cells, as
    in the binned fit of each alone at the joint coefficients."""
    model = polynomial_model()
    x1, y1 = generate(model, [1.0, 0.6, 0.8], 2000, seed=11)
    x2, y2 = generate(model, [1.0, 0.6, 0.8], 1500, seed=12)
    j = fit_joint([{"model": model, "x": x1, "y": y1, "binned": True, "bins": 10},
                   {"model": model, "x": x2, "y": y2, "binned": True, "bins": 8}])
    assert j.valid
    at = {c: j.values[c] for c in j.channels}
    one = fit(model, x1, y1, binned=True, bins=10, fixed=at)
    two = fit(model, x2, y2, binned=True, bins=8, fixed=at)
    assert j.chi2 == pytest.approx(one.chi2 + two.chi2, rel=1e-9)
    assert j.ndf == (one.ndf + 1) + (two.ndf + 1) - 2 - len(j.free)
    assert 0.0 < j.pvalue < 1.0


def test_extras_of_several_parts_are_named_apart():
    model = polynomial_model()
    b = lambda x, y: 1.0 + 0.8 * x   # noqa: E731
    x1, y1 = generate(model, [1.0, 0.6, 0.8], 2000, seed=4)
    x2, y2 = generate(model, [1.0, 0.6, 0.8], 2000, seed=5)
    parts = [{"model": model, "x": x1, "y": y1, "background": b},
             {"model": model, "x": x2, "y": y2, "background": b}]
    r = fit_joint(parts)
    assert r.extras == ["background_0", "background_1"]
    assert r.free[-2:] == ["background_0", "background_1"]
    r = fit_joint(parts, fixed={(0, 0): 1.0, "background_1": 0.05})
    assert r.values["background_1"] == 0.05 and "background_1" not in r.free
    assert r.errors["background_1"] == 0.0


def test_gaussian_constraints():
    """A tight constraint sets the constrained function; a loose one changes nothing; the
    fitted values of the functions are reported; the constraint's -ln L is added."""
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 2000, seed=6)
    parts = [{"model": model, "x": x, "y": y}]
    free = fit_joint(parts)

    def ratio(a):        # a02 / a11
        return a[1] / a[2]

    tight = fit_joint(parts, constraints=[(ratio, 0.5, 1e-3)])
    assert tight.valid, tight.reason
    assert ratio(tight.coefficients()) == pytest.approx(0.5, abs=5e-3)
    assert tight.constraints[0]["value"] == pytest.approx(ratio(tight.coefficients()))
    assert tight.constraints[0]["target"] == 0.5 and tight.constraints[0]["error"] == 1e-3
    loose = fit_joint(parts, constraints=[(ratio, 0.5, 1e6)])
    for c in free.free:
        assert loose.values[c] == pytest.approx(free.values[c], abs=0.01 * free.errors[c])
    # A constraint of the measured value and error barely moves the result but shrinks
    # the errors as the combination of two measurements would.
    r0 = ratio(free.coefficients())
    medium = fit_joint(parts, constraints=[(ratio, r0, 0.01)])
    assert medium.errors[(0, 2)] < free.errors[(0, 2)]
    assert medium.nll == pytest.approx(free.nll, abs=0.05)
    assert free.constraints is None


@pytest.mark.skipif(not hasattr(pipidecay, "read_table"), reason="table fits not built")
def test_sample_and_table(two_body):
    """A table of bin contents made from the model with Poisson noise fitted with a
    sample: the "norm" of the table is fitted, the chi2 and the -ln L both reported, and
    the fit from the default start reaches the minimum found from a start at the truth
    (norm ~ 1e5 next to coefficients ~ 1)."""
    from pipidecay.analysis.costs import bin_normalisation, histogram_edges
    from pipidecay.analysis.table import Table, bin_integrals
    model = two_body
    xe, ye = histogram_edges(model, 6)
    X0, Y0 = (v.ravel() for v in np.meshgrid(xe[:-1], ye[:-1], indexing="ij"))
    X1, Y1 = (v.ravel() for v in np.meshgrid(xe[1:], ye[1:], indexing="ij"))
    inside = np.einsum("bkk->b", bin_normalisation(model, xe, ye)) > 0.0
    x0, x1, y0, y1 = X0[inside], X1[inside], Y0[inside], Y1[inside]
    q = bin_integrals(model, Table(x0, x1, y0, y1, np.ones(x0.size), np.eye(x0.size)),
                      TRUE_A)
    mu = 1e5 * q / q.sum()
    values = mu + np.sqrt(mu) * np.random.default_rng(7).standard_normal(mu.size)
    table = Table(x0, x1, y0, y1, values, np.diag(mu))
    x, y = generate(model, TRUE_A, 3000, seed=8)
    start = {c: 0.5 * v for c, v in TRUE_A.items()}
    r = fit_joint([{"model": model, "x": x, "y": y}, {"model": model, "table": table}],
                  start=start)
    assert r.valid and r.extras == ["norm"] and "norm" in r.free
    assert r.nll is not None and r.chi2 is not None and r.ndf is None
    # At the minimum the norm is the weighted least-squares one at the fitted coefficients.
    shape = bin_integrals(model, table, r.coefficients())
    ls = np.sum(values * shape / mu) / np.sum(shape**2 / mu)
    assert r.values["norm"] == pytest.approx(ls, rel=1e-4)
    assert r.values["norm"] == pytest.approx(1e5 / q.sum(), rel=0.2)
    for c in model.channels:
        if c in r.free:
            assert abs(r.values[c] - TRUE_A[c]) < 3.5 * r.errors[c], c
    parts = [{"model": model, "x": x, "y": y}, {"model": model, "table": table}]
    plain = fit_joint(parts)
    best = fit_joint(parts, start=dict(TRUE_A, norm=1e5 / q.sum()))
    assert plain.valid and best.valid, plain.reason
    total = plain.nll + plain.chi2 / 2
    assert total == pytest.approx(best.nll + best.chi2 / 2, abs=1e-4)
    assert total == pytest.approx(r.nll + r.chi2 / 2, abs=1e-4)
    for k in best.free:
        assert plain.values[k] == pytest.approx(best.values[k], abs=0.02 * best.errors[k]), k


@pytest.mark.parametrize("parts, kwargs, message", [
    ([], {}, "at least one part"),
    (["events"], {}, "part 0: expected a dict"),
    ([{"x": [0.0], "y": [0.0]}], {}, "expected a dict with a \"model\""),
    ([{"model": "M", "x": [0.0]}], {}, "part 0: an events part takes"),
    ([{"model": "M", "x": [0.0], "y": [0.0], "weights": 1}], {}, "an events part takes"),
    ([{"model": "M", "table": None, "x": [0.0]}], {}, "a table part takes only"),
    ([{"model": "M", "x": [0.0, 1.0], "y": [0.0, 0.0]}], {}, "part 0: 1 events lie outside"),
    ([{"model": "M", "x": [0.0, 0.1, 0.2], "y": [0.0] * 3}], {"fixed": {(7, 7): 1.0}},
     r"\(7, 7\) is not a channel of the fit"),
    ([{"model": "M", "x": [0.0, 0.1, 0.2], "y": [0.0] * 3}], {"fixed": {"norm": 1.0}},
     "not a channel"),
    ([{"model": "M", "x": [0.0, 0.1, 0.2], "y": [0.0] * 3}],
     {"constraints": [(lambda a: a[0], 1.0)]}, "expected \\(function, value, error\\)"),
    ([{"model": "M", "x": [0.0, 0.1, 0.2], "y": [0.0] * 3}],
     {"constraints": [(lambda a: a[0], 1.0, 0.0)]}, "positive and finite"),
    ([{"model": "M", "x": [0.0, 0.1, 0.2], "y": [0.0] * 3}],
     {"constraints": [("a00", 1.0, 1.0)]}, "not callable"),
    ([{"model": "M", "x": [0.0, 0.1], "y": [0.0, 0.1]}], {}, "2 events or bins for 2 free"),
])
def test_refusals(parts, kwargs, message):
    model = polynomial_model()
    parts = [dict(p, model=model) if isinstance(p, dict) and "model" in p else p
             for p in parts]
    with pytest.raises(ValueError, match=message):
        fit_joint(parts, **kwargs)


def test_minimise_on_a_cost():
    """The driver on a cost built by hand: start values and fixed extras by name."""
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 1000, seed=9)
    cost = events_cost(model, x, y, background=lambda x, y: np.ones_like(x))
    r = minimise([cost], {"a00": 1.0}, start={"a02": 0.3, "background": 0.2})
    assert r.valid and r.free == [(0, 2), (1, 1), "background"]
    with pytest.raises(ValueError, match="outside its range"):
        minimise([cost], {"a00": 1.0}, start={"background": 1.5})
    with pytest.raises(ValueError, match="at least one cost"):
        minimise([], {"a00": 1.0})


def _validity_cases():
    """(name, fit call, reason): every fit path with the inputs that must not come out
    valid, and the words of the reason."""
    model = polynomial_model()
    two = pipidecay.Model(rescattering="two-body", imax=2, lmax=1)
    x, y = generate(model, [1.0, 0.6, 0.8], 2000, seed=7)
    # Effective size (sum w)^2 / sum w^2 of 1 (one weight dominates) and 3 (3 points).
    xm, ym = generate(model, [1.0, 0.0, 0.0], 1000, seed=8)
    w = np.full(xm.size, 1e-12)
    w[0] = 1.0
    one_point, three_points = (xm, ym, w), (xm[:3], ym[:3])
    # A table of the model on a grid with its covariance scaled by 1e20 (chi2 ~ 1e-17:
    # MIGRAD cannot move, and the data establish nothing, not even a positive norm), and
    # an all-zero one (norm at its limit 0).
    proper = _grid_table(two)
    scaled = _grid_table(two, proper.values, 1e20 * proper.covariance)
    zero = _grid_table(two, np.zeros(16), np.eye(16))
    tx, ty = generate(two, {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.3}, 2000, seed=9)
    limit = "norm is at its lower limit 0"
    compatible = "norm is at its lower limit 0 or within half an error of it"
    size = "effective size (sum w)^2 / sum w^2 = "
    return [
        ("fit_table, covariance * 1e20", lambda: pipidecay.fit_table(two, scaled),
         compatible),
        ("joint table, covariance * 1e20",
         lambda: fit_joint([{"model": two, "table": scaled}]), compatible),
        ("fit_table, zero table", lambda: pipidecay.fit_table(two, zero), limit),
        ("joint table, zero table", lambda: fit_joint([{"model": two, "table": zero}]),
         limit),
        ("joint events and zero table",
         lambda: fit_joint([{"model": two, "x": tx, "y": ty},
                            {"model": two, "table": zero}]), "part 1: " + limit),
        ("fit, sample of effective size 1",
         lambda: fit(model, x, y, acceptance=one_point), size + "1 "),
        ("fit, 3 points", lambda: fit(model, x, y, acceptance=three_points), size + "3 "),
        ("binned fit, sample of effective size 1",
         lambda: fit(model, x, y, acceptance=one_point, binned=True, bins=3), size + "1 "),
        ("joint, sample of effective size 1",
         lambda: fit_joint([{"model": model, "x": x, "y": y, "acceptance": one_point}]),
         size + "1 "),
    ]


def _grid_table(model, values=None, covariance=None):
    """A table on a 4 x 4 grid: by default the model's contents for a00 = 1, a11 = 0.8,
    a20 = 0.3 (times 1e4) with their Poisson variances."""
    xe, ye = np.linspace(-0.8, 0.8, 5), np.linspace(-0.8, 0.6, 5)
    x0, y0 = (v.ravel() for v in np.meshgrid(xe[:-1], ye[:-1], indexing="ij"))
    x1, y1 = (v.ravel() for v in np.meshgrid(xe[1:], ye[1:], indexing="ij"))
    if values is None:
        shape = T.bin_integrals(model, T.Table(x0, x1, y0, y1, np.ones(16), np.eye(16)),
                                {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.3})
        values = 1e4 * shape
        covariance = np.diag(values)
    return T.Table(x0, x1, y0, y1, values, covariance)


def test_every_fit_path_makes_the_same_validity_checks():
    """Inputs that leave a meaningless minimum (a cost too flat for MIGRAD to move, a
    table without |A|^2 in it, an accepted sample of tiny effective size) give valid =
    False with the reason through fit, fit_table and fit_joint alike."""
    for name, run, reason in _validity_cases():
        r = run()
        assert not r.valid, name
        assert reason in r.reason, (name, r.reason)
    # The same inputs at their proper scale are fine.
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 2000, seed=7)
    xm, ym = generate(model, [1.0, 0.0, 0.0], 1000, seed=8)
    assert fit(model, x, y, acceptance=(xm, ym)).valid
