"""Fit results: aIL keys, pickling, the JSON form and its loader, equality, the
correlation text, and the propagation of the covariance to derived quantities (against
closed-form Jacobians and against the spread of refitted toys)."""

import copy
import json
import math
import pickle

import numpy as np
import pytest

import pipidecay
from analysis_fixtures import polynomial_model
from pipidecay import FitResult
from pipidecay.analysis import fit, generate


@pytest.fixture(scope="module")
def fitted():
    """A fit with MINOS (its minuit is set) on the polynomial test model."""
    model = polynomial_model()
    x, y = generate(model, [1.0, 0.6, 0.8], 3000, seed=5)
    return fit(model, x, y, minos=True)


def hand_made(**changes):
    """A result with extras, constraints, a p-value, a reason and non-finite numbers."""
    fields = dict(
        channels=[(0, 0), (1, 1), (2, 0)],
        values={(0, 0): 1.0, (1, 1): 0.8, (2, 0): -0.45, "background": 0.1, "norm": 2.5e3},
        errors={(0, 0): 0.0, (1, 1): 0.05, (2, 0): 0.2, "background": 0.02, "norm": 40.0},
        free=[(1, 1), (2, 0), "background", "norm"],
        covariance=np.array([[0.0025, -0.003, 1e-4, 0.1],
                             [-0.003, 0.04, 2e-4, -0.2],
                             [1e-4, 2e-4, 4e-4, 0.05],
                             [0.1, -0.2, 0.05, 1600.0]]),
        correlation=None, valid=False, minuit=None, nll=math.inf, chi2=None, ndf=None,
        minos={(1, 1): (-0.049, 0.052), "background": (-0.021, math.nan)},
        pvalue=0.25, constraints=[{"value": -1.78, "target": -1.7, "error": 0.3}],
        reason="the covariance is not accurate", extras=("background", "norm"))
    fields.update(changes)
    if fields["correlation"] is None:
        c = np.asarray(fields["covariance"])
        s = np.sqrt(np.diag(c))
        fields["correlation"] = c / np.outer(s, s)
    return FitResult(**fields)


def test_channel_keys_as_names(fitted):
    r = fitted
    assert r.values["a02"] == r.values[(0, 2)] and r.errors["a11"] == r.errors[(1, 1)]
    assert "a11" in r.values and "a33" not in r.values and r.values.get("a33", 7) == 7
    assert r.minos["a11"] == r.minos[(1, 1)]
    # Plain dict behaviour: (I, L) keys only, no second entry for a name.
    assert list(r.values) == [(0, 0), (0, 2), (1, 1)]
    r2 = copy.copy(r)
    r2.values = r.values.copy()
    r2.values["a11"] = 0.5
    assert r2.values[(1, 1)] == 0.5 and len(r2.values) == 3 and r.values[(1, 1)] != 0.5
    r2.values.update({"a02": 0.25})
    assert r2.values[(0, 2)] == 0.25 and len(r2.values) == 3
    assert dict(r.values) == {c: r.values[c] for c in r.channels}
    with pytest.raises(KeyError):
        r.values["a99"]
    # Extras by their names.
    h = hand_made()
    assert h.values["background"] == 0.1 and h.values["a20"] == -0.45


def test_pickle_round_trip_drops_the_minimiser(fitted):
    assert fitted.minuit is not None
    with pytest.raises(Exception):
        pickle.dumps(fitted.minuit)          # it holds the closures of the cost
    back = pickle.loads(pickle.dumps(fitted))
    assert back == fitted and back.minuit is None
    assert back.values["a11"] == fitted.values[(1, 1)]
    assert type(back.values) is type(fitted.values)
    assert np.array_equal(back.covariance, fitted.covariance)
    # copy.copy keeps the minimiser, deepcopy drops it as pickling does.
    assert copy.copy(fitted).minuit is fitted.minuit
    assert copy.deepcopy(fitted) == fitted and copy.deepcopy(fitted).minuit is None
    # Constraints given with their function (a lambda): kept as plain data.
    h = hand_made(constraints=[(lambda a: a[1] / a[2], -1.7, 0.3)])
    back = pickle.loads(pickle.dumps(h))
    assert back == h and back.constraints == [{"target": -1.7, "error": 0.3}]


def test_json_round_trip(fitted):
    for r in (fitted, hand_made()):
        text = json.dumps(r.to_json(), allow_nan=False)     # valid JSON, no NaN/Infinity
        d = json.loads(text)
        back = FitResult.from_json(d)
        assert back == r and back.minuit is None
        assert back.to_json() == d
    d = fitted.to_json()
    assert d["channels"] == ["a00", "a02", "a11"] and d["extras"] == []
    assert np.allclose(d["covariance"], fitted.covariance, rtol=0, atol=0)
    h = hand_made().to_json()
    assert h["free"] == ["a11", "a20", "background", "norm"]
    assert list(h["values"]) == ["a00", "a11", "a20", "background", "norm"]
    assert h["nll"] is None and h["pvalue"] == 0.25 and h["minos"]["background"][1] is None
    assert h["reason"] and h["valid"] is False
    assert h["constraints"] == [{"value": -1.78, "target": -1.7, "error": 0.3}]
    assert "chi2" not in h and "ndf" not in h


def test_json_of_the_older_form(fitted):
    """Written before the covariance was kept: rebuilt from the correlation and errors."""
    old = {k: v for k, v in fitted.to_json().items()
           if k not in ("channels", "extras", "covariance")}
    back = FitResult.from_json(old)
    assert back.channels == fitted.channels and back.free == fitted.free
    assert np.allclose(back.covariance, fitted.covariance, rtol=1e-12, atol=0)


@pytest.mark.parametrize("change", [
    {"values": {(0, 0): 1.0, (1, 1): 0.8000000001, (2, 0): -0.45, "background": 0.1,
                "norm": 2.5e3}},
    {"errors": {(0, 0): 0.0, (1, 1): 0.05, (2, 0): 0.2, "background": 0.021, "norm": 40.0}},
    {"free": [(2, 0), (1, 1), "background", "norm"]},
    {"covariance": np.diag([0.0025, 0.04, 4e-4, 1600.0])},
    {"valid": True}, {"nll": 12.5}, {"chi2": 3.0}, {"ndf": 4}, {"pvalue": 0.5},
    {"minos": None}, {"reason": None}, {"constraints": None},
    {"constraints": [{"value": -1.78, "target": -1.7, "error": 0.31}]},
])
def test_equality_sees_every_field(change):
    assert hand_made() == hand_made()
    assert hand_made(**change) != hand_made()


@pytest.mark.parametrize("edit, message", [
    (lambda d: d.pop("values"), "'values' is missing"),
    (lambda d: d["values"].pop("a11"), "different parameters"),
    (lambda d: d.update(free=["a11", "a77"]), "not a parameter"),
    (lambda d: d.update(covariance=[[1.0]]), "rows"),
    (lambda d: d["values"].update(a11="big"), "not a number"),
    (lambda d: d.update(valid="yes"), "true or false"),
    (lambda d: d.update(channels=["x"]), "not a channel"),
    (lambda d: d.update(ndf=2.5), "integer"),
])
def test_from_json_refuses_malformed_dicts(edit, message):
    d = hand_made().to_json()
    edit(d)
    with pytest.raises(ValueError, match=message):
        FitResult.from_json(d)
    with pytest.raises(ValueError, match="dict"):
        FitResult.from_json("{}")


def test_correlation_lines(fitted):
    lines = fitted.correlation_lines()
    assert lines[0].split() == ["correlation", "a02", "a11"]
    rows = [line.split() for line in lines[1:]]
    assert [row[0] for row in rows] == ["a02", "a11"]
    printed = np.array([[float(v) for v in row[1:]] for row in rows])
    assert np.allclose(printed, fitted.correlation, atol=5e-4, rtol=0)
    assert len({len(line) for line in lines}) == 1
    one = hand_made(free=[(1, 1)], covariance=np.array([[0.0025]]), minos=None)
    assert one.correlation_lines() == []
    with pytest.raises(ValueError, match="digits"):
        fitted.correlation_lines(digits=0)


def analytic_case():
    """f(a) with a closed-form Jacobian over coefficients whose values differ by 1e11 and
    whose errors differ by 4e6."""
    a = np.array([1.0, 3.0e-7, -2.0e4, 0.7])
    cov = np.array([[0.0, 0.0, 0.0, 0.0],
                    [0.0, 1e-16, 2e-12, 1e-10],
                    [0.0, 2e-12, 1e-4, 2e-4],
                    [0.0, 1e-10, 2e-4, 0.0016]])
    free = [(1, 1), (2, 0), (2, 2)]
    channels = [(0, 0), (1, 1), (2, 0), (2, 2)]
    result = FitResult(channels=channels, values=dict(zip(channels, a)),
                       errors=dict(zip(channels, np.sqrt(np.diag(cov)))), free=free,
                       covariance=cov[1:, 1:], correlation=cov[1:, 1:], valid=True)

    def f(v):
        return np.array([v[1] * v[2] / v[3], np.exp(v[3]) * np.sin(1e6 * v[1]),
                         v[2] ** 3 * 1e-12])

    def jac(v):
        _, p, q, r = v
        return np.array([[p * q / r, q / r, p / r, -p * q / r**2][1:],
                         [1e6 * np.exp(r) * np.cos(1e6 * p), 0.0, np.exp(r) * np.sin(1e6 * p)],
                         [0.0, 3e-12 * q**2, 0.0]])
    return result, f, jac(a) @ cov[1:, 1:] @ jac(a).T


def test_linear_propagation_is_the_tangent_to_high_accuracy():
    result, f, expected = analytic_case()
    values, cov = result.propagate(f)
    assert np.allclose(values, f(result.coefficients()), rtol=1e-15)
    # Rounding limits it: the third function moves by 1e-6 of its value over an error.
    assert np.allclose(cov, expected, rtol=1e-8, atol=0)
    # A number gives a float and a 1 x 1 covariance.
    value, var = result.propagate(lambda v: v[1] * v[2] / v[3])
    assert isinstance(value, float) and var.shape == (1, 1)
    assert var[0, 0] == pytest.approx(expected[0, 0], rel=1e-8)
    # Extras are integrated out: the coefficient block of the covariance is used.
    h = hand_made()
    _, c = h.propagate(lambda v: v[1] + 2 * v[2])
    block = h.covariance[:2, :2]
    assert c[0, 0] == pytest.approx(block[0, 0] + 4 * block[1, 1] + 4 * block[0, 1],
                                    rel=1e-12)


def test_sample_propagation_matches_linear_and_is_seeded():
    result, f, expected = analytic_case()
    _, c1 = result.propagate(f, method="sample", samples=20000, seed=3)
    _, c2 = result.propagate(f, method="sample", samples=20000, seed=3)
    assert np.array_equal(c1, c2)
    # The third output is nearly linear in its one argument: 2e-4 relative curvature;
    # 20000 draws give a variance to about 1 %.
    assert c1[2, 2] == pytest.approx(expected[2, 2], rel=0.04)
    assert c1[0, 0] == pytest.approx(expected[0, 0], rel=0.04)


@pytest.mark.parametrize("kwargs, message", [
    ({"method": "exact"}, "method"),
    ({"method": "sample", "samples": 1}, "samples"),
    ({"method": "sample", "samples": 2.5}, "samples"),
    ({"step": 0.0}, "step"),
    ({"step": math.inf}, "step"),
])
def test_propagate_refusals(kwargs, message):
    result, f, _ = analytic_case()
    with pytest.raises(ValueError, match=message):
        result.propagate(f, **kwargs)


def test_propagate_refuses_what_cannot_be_propagated():
    result, _, _ = analytic_case()
    with np.errstate(invalid="ignore"):
        with pytest.raises(ValueError, match="not finite at the fitted"):
            result.propagate(lambda v: np.log(-v[0]))
    with pytest.raises(ValueError, match="shape"):
        result.propagate(lambda v: np.zeros(2) if v[3] == 0.7 else np.zeros(3))
    bad = hand_made(covariance=np.full((4, 4), np.nan))
    with pytest.raises(ValueError, match="covariance .* not finite"):
        bad.propagate(lambda v: v[1])


@pytest.fixture(scope="module")
def toys():
    """40 refits of pseudo-data from the two-body model with three channels."""
    model = pipidecay.Model(rescattering="two-body", imax=2, lmax=1)
    truth = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): -0.45}
    out = []
    for seed in range(40):
        x, y = generate(model, truth, 3000, seed=seed)
        r = fit(model, x, y, start=truth)
        assert r.valid
        out.append(r)
    return model, out


@pytest.mark.filterwarnings("ignore::pipidecay.DalitzParametrisationWarning")
def test_propagated_errors_match_the_spread_of_refitted_toys(toys):
    """The linear error of the Dalitz-plot parameters a, b and of the ratio a20 / a11,
    mean over the toys, against the standard deviation of the refitted values: with 40
    toys that has a relative uncertainty of 1 / sqrt(78) = 0.11; three of it allowed."""
    model, results = toys
    quantities = {"a": [], "b": [], "a20/a11": []}
    errors = {k: [] for k in quantities}
    for r in results:
        p = pipidecay.dalitz_parameters(model, r, order=2)
        for k in ("a", "b"):
            quantities[k].append(p.values[k])
            errors[k].append(p.errors[k])
        v, c = r.propagate(lambda a: a[2] / a[1])
        quantities["a20/a11"].append(v)
        errors["a20/a11"].append(math.sqrt(c[0, 0]))
    for k in quantities:
        spread = np.std(quantities[k], ddof=1)
        assert abs(np.mean(errors[k]) / spread - 1) < 3 / math.sqrt(78), k


def test_linear_and_sample_agree_on_a_fit(toys):
    model, results = toys
    r = results[0]
    lin = pipidecay.dalitz_parameters(model, r, order=2)
    smp = pipidecay.dalitz_parameters(model, r, order=2, method="sample", samples=4000,
                                      seed=1)
    for k in ("N", "a", "b", "d"):
        assert smp.errors[k] == pytest.approx(lin.errors[k], rel=0.06), k
        assert smp.values[k] == lin.values[k]
