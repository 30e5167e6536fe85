"""The uncertainty budget of a table fit, on the shipped KLOE-2 record with the two-body
model (fast): each line against the fit, prediction or band it stands for, the
combination, the command, and the pi-pi band's refit of a table."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

import pipidecay
from conftest import SOURCE_DIR

RECORD = SOURCE_DIR / "examples" / "kloe2-2016" / "dalitz_371.yaml"
OPTIONS = {"imax": 2, "lmax": 1, "M": 0.547862, "rescattering": "two-body"}
NAMES = ["alpha", "r", "a", "b", "d", "f", "g"]


@pytest.fixture(scope="module")
def table():
    return pipidecay.read_table(RECORD)


@pytest.fixture(scope="module")
def budget(table):
    return pipidecay.uncertainty_budget(OPTIONS, table)


def quantities(model, result):
    p = pipidecay.predict_neutral(model, result)
    d = pipidecay.dalitz_parameters(model, result, order=3)
    return p, d


def test_statistical_line_and_central_values(budget, table):
    model = pipidecay.Model(**OPTIONS)
    result = pipidecay.fit_table(model, table)
    assert budget.fit.chi2 == pytest.approx(result.chi2, rel=1e-9)
    p, d = quantities(model, result)
    central = {"alpha": p.alpha, "r": p.r, **{k: d.values[k] for k in NAMES[2:]}}
    errors = {"alpha": p.alpha_error, "r": p.r_error, **{k: d.errors[k] for k in NAMES[2:]}}
    assert budget.names == NAMES
    assert budget.central == pytest.approx(central, rel=1e-6)
    (stat,) = budget.line("statistical")
    assert stat.shifts == pytest.approx(errors, rel=1e-4)
    assert all(v > 0 for v in stat.shifts.values())


def test_variant_lines_are_shifts_of_refits(budget, table):
    kinds = [(x.kind, x.label) for x in budget.lines]
    assert kinds == [("statistical", "propagated from the fit's covariance"),
                     ("pi-pi", "refits in the 28 models of the pi-pi band"),
                     ("numerical", "panel order 12 (central 8)"),
                     ("model", "S+P+D waves (lmax 2)"),
                     ("model", "three-body rescattering")]
    waves = budget.lines[3]
    model = pipidecay.Model(**{**OPTIONS, "lmax": 2})
    result = pipidecay.fit_table(model, table)
    p, d = quantities(model, result)
    assert waves.chi2 == pytest.approx(result.chi2, rel=1e-9) and waves.ndf == 366
    assert waves.shifts["alpha"] == pytest.approx(p.alpha - budget.central["alpha"], rel=1e-6)
    assert waves.shifts["g"] == pytest.approx(d.values["g"] - budget.central["g"], rel=1e-6)
    assert waves.options["lmax"] == 2
    # The panel order does not touch the two-body model: no shift at all.
    assert set(budget.lines[2].shifts.values()) == {0.0}
    assert budget.lines[4].options["rescattering"] == "three-body"


def test_lines_combine_as_documented(budget):
    by_kind = {x.kind: x for x in budget.lines if x.kind != "model"}
    models = budget.line("model")
    for n in NAMES:
        total = math.sqrt(sum(by_kind[k].shifts[n] ** 2
                              for k in ("statistical", "pi-pi", "numerical")))
        assert budget.total[n] == pytest.approx(total, rel=1e-12)
        assert budget.model[n] == max(abs(x.shifts[n]) for x in models)
    assert budget.valid
    text = "\n".join(budget.text_lines())
    assert "model spread (largest |shift|)" in text
    assert "total (stat, pi-pi, numerical)" in text
    record = json.loads(json.dumps(budget.to_json(), allow_nan=False))
    assert record["names"] == NAMES and len(record["lines"]) == 5
    assert record["lines"][3]["options"]["charges"] == [1, -1, 0]


def test_pi_pi_band_refits_a_table(budget, table):
    # The band's central refit is fit_table of the central model; a shifted one is
    # fit_table of its model, started from the central fit.
    band = pipidecay.pipi_band(OPTIONS, lambda m, r: [r.chi2], progress=False,
                               refit=(table, {"fixed": {"a00": 1.0}}))
    central = pipidecay.fit_table(pipidecay.Model(**OPTIONS), table)
    assert band.central[0] == pytest.approx(central.chi2, rel=1e-9)
    start = {c: central.values[c] for c in central.free_channels()}
    shifted = pipidecay.fit_table(pipidecay.Model(**OPTIONS, pipi_shifts={4: 1}), table,
                                  start=start)
    assert band.up[4][0] == pytest.approx(shifted.chi2, rel=1e-9)
    assert band.valid and len(band.up_fits) == 14
    assert (np.asarray(band.error) > 0).all()
    (pipi,) = budget.line("pi-pi")
    assert all(v > 0 for v in pipi.shifts.values())


@pytest.mark.parametrize("args, kwargs, message", [
    ({**OPTIONS, "pipi_shifts": {0: 1}}, {}, "pipi_shifts"),
    ({**OPTIONS, "charges": (0, 0, 0)}, {}, "charged mode"),
    (OPTIONS, {"order": 4}, "order must be 1, 2 or 3"),
    (OPTIONS, {"data": "table.yaml"}, "a Table"),
    (OPTIONS, {"fixed": {"a10": 1.0}}, "not a channel"),
    ([("imax", 2)], {}, "dict"),
])
def test_budget_refusals(table, args, kwargs, message):
    data = kwargs.pop("data", table)
    with pytest.raises(ValueError, match=message):
        pipidecay.uncertainty_budget(args, data, **kwargs)


def test_budget_command_prints_the_python_budget(budget, tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "pipidecay", "budget", str(RECORD), "--imax", "2", "--lmax",
         "1", "--M", "0.547862", "--rescattering", "two-body", "--json", "--quiet"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
        stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr
    record = json.loads(run.stdout)
    assert record["central"] == pytest.approx(budget.central, rel=1e-9)
    assert record["total"] == pytest.approx(budget.total, rel=1e-6)
    assert record["model"] == pytest.approx(budget.model, rel=1e-6)
    text = subprocess.run(
        [sys.executable, "-m", "pipidecay", "budget", str(RECORD), "--imax", "2", "--lmax",
         "1", "--M", "0.547862", "--rescattering", "two-body", "--quiet"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
        stdin=subprocess.DEVNULL)
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    assert lines[0] == ("model = imax=2 lmax=1 two-body, M=0.547862 GeV, m_charged=0.13957 "
                        "GeV, m_neutral=0.13498 GeV, charges=1,-1,0 (pi+ pi- pi0)")
    assert lines[1].startswith("fit: chi2 / ndf = 446.506 / 368")
    assert lines[-1].startswith("valid = true")


def test_budget_of_events_flags_an_invalid_variant(monkeypatch):
    # A budget of events; the fit of the S+P+D variant made not valid (as a fit that does
    # not fix the D waves is): the budget says so while its other lines stand.
    import pipidecay.analysis.budget as budget_module
    model = pipidecay.Model(**OPTIONS)
    x, y = pipidecay.generate(model, {(0, 0): 1.0, (1, 1): 0.55, (2, 0): -0.4}, 3000, seed=5)

    def fit(m, *args, **kwargs):
        result = pipidecay.fit(m, *args, **kwargs)
        if m.options["lmax"] == 2:
            result.valid, result.reason = False, "not constrained"
        return result

    monkeypatch.setattr(budget_module, "fit", fit)
    budget = pipidecay.uncertainty_budget(OPTIONS, (x, y))
    reference = pipidecay.fit(model, x, y)
    assert budget.fit.nll == pytest.approx(reference.nll, rel=1e-12)
    p = pipidecay.predict_neutral(model, reference)
    assert budget.central["alpha"] == pytest.approx(p.alpha, rel=1e-6)
    assert budget.line("statistical")[0].shifts["r"] == pytest.approx(p.r_error, rel=1e-4)
    assert [x.valid for x in budget.lines] == [True, True, True, False, True]
    assert not budget.valid
