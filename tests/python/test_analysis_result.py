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
    {"bins": 20}, {"model_options": {"solver": "converged"}}, {"inputs": {"events": 3}},
    {"package": {"version": "0.1.0"}},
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


def _set(key, value):
    return lambda d: d.update({key: value})


def _cell(key, i, j, value):
    def edit(d):
        d[key][i][j] = value
    return edit


@pytest.mark.parametrize("edit, message", [
    (lambda d: d["values"].update(a11=10 ** 400), r"values\['a11'\]: an integer of 401 digits"
                                                  r" is outside the range of a float"),
    (lambda d: d["errors"].update(a20=-10 ** 400), r"errors\['a20'\]"),
    (_set("nll", 10 ** 400), "nll: an integer of 401 digits"),
    (_set("pvalue", "0.5"), "pvalue"),
    (_set("minos", [1, 2]), r"\"minos\" must be an object"),
    (_set("minos", {"a11": [1, 10 ** 400]}), r"minos\['a11'\]"),
    (_set("channels", 5), r"\"channels\" must be a list of names"),
    (_set("channels", ["a00", 5, "a20"]), r"\"channels\" must be a list of names"),
    (_set("free", 5), r"\"free\" must be a list of names"),
    (_set("extras", 5), r"\"extras\" must be a list of names"),
    (_set("extras", ["background", "background"]), r"\"extras\" names 'background' twice"),
    (_set("channels", ["a00", "a00", "a11", "a20"]), r"\"channels\" names 'a00' twice"),
    (_set("free", ["a11", "a11", "background", "norm"]), r"\"free\" names 'a11' twice"),
    (_set("values", [1, 2]), r"\"values\" must be an object"),
    (_cell("covariance", 0, 0, -0.0025), r"negative variance -0.0025 of a11"),
    (_cell("covariance", 0, 1, 0.5), r"\"covariance\" is not symmetric \(\[0\]\[1\] = 0.5"),
    (_cell("covariance", 1, 1, 0.4), r"variance 0.4 of a20 in \"covariance\" is not the "
                                     r"square of its error 0.2"),
    (_cell("covariance", 2, 3, "x"), r"covariance\[2\]\[3\]: 'x' is not a number"),
    (lambda d: [_cell("correlation", 0, 1, 1.5)(d), _cell("correlation", 1, 0, 1.5)(d)],
     r"\"correlation\"\[0\]\[1\] = 1.5 lies outside"),
    (lambda d: d["errors"].update(a11=-0.05), r"errors\['a11'\] = -0.05 is negative"),
    (_set("bins", 0), r"\"bins\" must be a positive integer"),
    (_set("bins", "9"), r"\"bins\" must be an integer"),
    (_set("ndf", 10 ** 400), r"\"ndf\" = an integer of 401 digits is out of range"),
    (_set("model", 5), r"\"model\" must be an object"),
    (_set("model", {"M": 10 ** 400}), r"\"model\"\['M'\]"),
    (_set("inputs", {"parts": [{"events": math.nan}]}), r"\"inputs\"\['parts'\]\[0\]"
                                                         r"\['events'\]: nan is not a finite"),
    (_set("package", {"version": object()}), r"\"package\"\['version'\]: .* is not plain"),
    (_set("constraints", [{"value": 10 ** 400}]), r"constraints\[0\]\['value'\]"),
    (_set("reason", 5), r"\"reason\" must be text"),
])
def test_from_json_is_total(edit, message):
    """Every malformed input, hand-edited or not, is a ValueError naming the key: no
    OverflowError, TypeError or AttributeError, and nothing wrong accepted (names twice,
    a covariance that is not symmetric, has a negative variance or disagrees with the
    errors, which would give other propagated errors)."""
    d = json.loads(json.dumps(hand_made(bins=9, model_options={"M": 0.949},
                                        inputs={"events": 10}).to_json()))
    assert FitResult.from_json(d) == hand_made(bins=9, model_options={"M": 0.949},
                                               inputs={"events": 10})
    edit(d)
    with pytest.raises(ValueError, match=message):
        FitResult.from_json(d)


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


def test_a_saved_result_says_what_it_is():
    """to_json records the model's options, the inputs of the fit and the package's
    version; a binned result keeps its bins (and compares unequal with other bins), so
    that gof of the loaded result bins as of the original; older JSON loads."""
    from pipidecay import gof
    model = pipidecay.Model(rescattering="two-body", imax=2, lmax=1, M=0.95,
                            pipi_shifts={3: 1.0})
    truth = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}
    x, y = generate(model, truth, 3000, seed=2)
    xm, ym = generate(model, {(0, 0): 1.0}, 20000, seed=3)
    r = fit(model, x, y, acceptance=(xm, ym, np.full(xm.size, 0.5)),
            background="acceptance", fixed={"a00": 1.0})
    d = json.loads(json.dumps(r.to_json(), allow_nan=False))
    assert d["model"] == {"rescattering": "two-body", "solver": "converged",
                          "panel_order": 8, "nodes": 601, "imax": 2, "lmax": 1, "M": 0.95,
                          "m_charged": 0.13957, "m_neutral": 0.13498, "charges": [1, -1, 0],
                          "pipi_shifts": {"3": 1.0}, "masses": list(model.masses),
                          "channels": ["a00", "a11", "a20"]}
    inputs = d["inputs"]
    assert inputs["kind"] == "events" and inputs["events"] == 3000
    assert inputs["binned"] is False and inputs["bins"] is None
    assert inputs["acceptance"] == {"kind": "sample", "size": xm.size, "weighted": True,
                                    "effective_size": pytest.approx(xm.size, rel=1e-12)}
    assert inputs["background"] == {"kind": "acceptance"}
    assert inputs["background_fraction"] is None and inputs["fixed"] == {"a00": 1.0}
    assert inputs["minos"] is False
    assert d["package"] == {"name": "pipidecay", "version": pipidecay.__version__,
                            "commit": pipidecay.__commit__,
                            "modified": pipidecay.analysis._common.package_record()[
                                "modified"]}
    assert pipidecay.__version__
    back = FitResult.from_json(d)
    assert back == r and back.model_options == d["model"] and back.inputs == inputs
    old = {k: v for k, v in d.items() if k not in ("model", "inputs", "package", "bins")}
    assert FitResult.from_json(old).model_options is None
    assert FitResult.from_json(old) != r
    # A binned fit: its bins travel, and gof bins the loaded result as the original.
    rb = fit(model, x, y, binned=True, bins=20)
    back = FitResult.from_json(json.loads(json.dumps(rb.to_json())))
    assert back.bins == 20 and back == rb
    other = fit(model, x, y, binned=True, bins=19)
    other.bins = 20
    assert other != rb
    assert FitResult.from_json(dict(rb.to_json(), bins=19)) != rb
    g, h = gof(rb, model, x, y), gof(back, model, x, y)
    assert g.bins == h.bins == 20 and g.chi2 == h.chi2 and g.ndf == h.ndf
    # Joint fits record each part's model and inputs.
    joint = pipidecay.fit_joint([{"model": model, "x": x, "y": y},
                                 {"model": model, "x": x[:1000], "y": y[:1000],
                                  "binned": True, "bins": 8}])
    parts = joint.to_json()["inputs"]["parts"]
    assert [p["events"] for p in parts] == [3000, 1000] and parts[1]["bins"] == 8
    assert parts[0]["model"] == d["model"] and joint.model_options is None


def test_a_result_meeting_a_model_of_other_options(tmp_path):
    """Where a loaded result meets a model: options that change the numbers and differ
    are named in a ModelMismatchWarning (dalitz_parameters, gof, figures); other channels
    are refused; options that do not matter for the model (the panel order of a two-body
    model) and results without a record say nothing."""
    import warnings
    from pipidecay import ModelMismatchWarning, dalitz_parameters, gof
    from pipidecay.analysis.plots import fit_figures
    model = pipidecay.Model(rescattering="two-body", imax=2, lmax=1)
    x, y = generate(model, {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}, 3000, seed=2)
    r = FitResult.from_json(json.loads(json.dumps(fit(model, x, y).to_json())))
    with warnings.catch_warnings():
        warnings.simplefilter("error", ModelMismatchWarning)
        dalitz_parameters(pipidecay.Model(rescattering="two-body", imax=2, lmax=1,
                                          panel_order=6), r, order=2)
        gof(r, model, x, y)
    shifted = pipidecay.Model(rescattering="two-body", imax=2, lmax=1, pipi_shifts={0: -1.0})
    for call in (lambda: dalitz_parameters(shifted, r, order=2),
                 lambda: gof(r, shifted, x, y),
                 lambda: fit_figures(shifted, x, y, r, bins=6)):
        with pytest.warns(ModelMismatchWarning, match=r"pipi_shifts: None in the fit, "
                          r"\{'0': -1.0\} here"):
            call()
    heavier = pipidecay.Model(rescattering="two-body", imax=2, lmax=1, M=0.95,
                              m_charged=0.1396)
    with pytest.warns(ModelMismatchWarning, match=r"M: 0.949 in the fit, 0.95 here; "
                      r"m_charged: 0.13957 in the fit, 0.1396 here"):
        dalitz_parameters(heavier, r, order=2)
    wider = pipidecay.Model(rescattering="two-body", imax=2, lmax=2)
    with pytest.raises(ValueError, match=r"other channels \(.*channels: \[a00, a11, a20\] "
                       r"in the fit, \[a00, a02, a11, a20, a22\] here"):
        dalitz_parameters(wider, r)
    old = FitResult.from_json({k: v for k, v in r.to_json().items() if k != "model"})
    with warnings.catch_warnings():
        warnings.simplefilter("error", ModelMismatchWarning)
        dalitz_parameters(heavier, old, order=2)


def test_which_options_matter_for_which_model():
    """The solver's options count for a three-body model only, the panel order for the
    converged solver, the nodes for the literal one."""
    from analysis_fixtures import FunctionModel
    from pipidecay.analysis._common import model_differences, model_record

    def model(**options):
        m = FunctionModel([lambda x, y, s, t, u: 1.0])
        m.options = dict({"rescattering": "three-body", "solver": "converged",
                          "panel_order": 8, "nodes": 601, "imax": 2, "lmax": 2}, **options)
        return m

    fitted = model_record(model())
    assert model_differences(fitted, model()) == []
    assert model_differences(fitted, model(nodes=101)) == []
    assert model_differences(fitted, model(panel_order=6)) == [("panel_order", 8, 6)]
    assert model_differences(fitted, model(solver="literal", nodes=101)) == [
        ("solver", "converged", "literal"), ("nodes", 601, 101)]
    two = model_record(model(rescattering="two-body"))
    assert model_differences(two, model(rescattering="two-body", panel_order=6)) == []


def test_str_is_a_summary(fitted):
    text = str(fitted)
    lines = text.splitlines()
    assert lines[0] == "a00 = 1 (fixed)"
    assert lines[1].startswith("a02 = ") and "+-" in lines[1] and "MINOS" in lines[1]
    assert f"nll = {fitted.nll:.10g}" in lines
    at = lines.index("correlations:")
    assert lines[at + 1].split() == ["a02", "a11"]
    assert float(lines[at + 2].split()[2]) == pytest.approx(fitted.correlation[0][1],
                                                            abs=6e-4)
    assert lines[-1] == "valid = true"
    h = str(hand_made())
    assert "background = 0.1 +- 0.02" in h and "norm = 2500 +- 40" in h
    assert h.splitlines()[-2:] == ["valid = false",
                                   "reason = the covariance is not accurate"]
