"""The KLOE-2 2016 measurement shipped in examples/kloe2-2016: the record as shipped, the
fits and predictions of docs/measurement.md refitted and held to the page, the commands of
the measurement (masses and charges, --predict neutral) run as programs."""

import hashlib
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import pipidecay
from conftest import SOURCE_DIR

RECORD = SOURCE_DIR / "examples" / "kloe2-2016" / "dalitz_371.yaml"
PAGE = SOURCE_DIR / "docs" / "measurement.md"
# The digest of the record's file as the data folder of the project holds it.
RECORD_SHA256 = "03c4183cabb9db324d24be97351d747e533932d0ab58067d4a5ddccb004a58a5"
M_ETA = 0.547862
ETA = ["--imax", "2", "--M", str(M_ETA)]
KLOE = {"a": -1.095, "b": 0.145, "d": 0.081, "f": 0.141, "g": -0.044}
VARIANTS = {"three-body S+P": {"lmax": 1}, "three-body S+P+D": {"lmax": 2},
            "two-body S+P": {"lmax": 1, "rescattering": "two-body"},
            "two-body S+P+D": {"lmax": 2, "rescattering": "two-body"}}


def run(args, cwd, timeout=600):
    return subprocess.run([sys.executable, "-m", "pipidecay", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def table():
    return pipidecay.read_table(RECORD)


@pytest.fixture(scope="module")
def fits(table):
    """{variant: (model, fit, Dalitz-plot parameters, prediction)} of the page."""
    out = {}
    for label, changes in VARIANTS.items():
        model = pipidecay.Model(imax=2, M=M_ETA, **changes)
        result = pipidecay.fit_table(model, table)
        out[label] = (model, result, pipidecay.dalitz_parameters(model, result, order=3),
                      pipidecay.predict_neutral(model, result))
    return out


def test_the_record_ships_unchanged(table):
    assert hashlib.sha256(RECORD.read_bytes()).hexdigest() == RECORD_SHA256
    assert len(table) == 371 and not table.density
    # 17 slices of Y in tenths, bins of 2/31 in X, N/N0 = 1 in the normalising bin.
    assert np.allclose(table.y_high - table.y_low, 0.1)
    assert np.allclose(table.x_high - table.x_low, 2 / 31)
    assert len(set(np.round(table.y_low, 6))) == 17
    norm = (np.abs(table.x_low + 1 / 31) < 1e-9) & (np.abs(table.y_low) < 1e-9)
    assert table.values[norm].tolist() == [1.0]
    readme = (RECORD.parent / "README.md").read_text(encoding="utf-8")
    assert "arXiv:1601.06985" in readme and "ins1416990" in readme


def test_the_fits_describe_the_record(fits):
    _, sp, _, _ = fits["three-body S+P"]
    assert sp.valid and sp.chi2 / sp.ndf < 1.25
    _, spd, p, _ = fits["three-body S+P+D"]
    assert spd.valid and spd.pvalue > 0.05
    for k in ("a", "b", "d"):
        assert abs(p.values[k] - KLOE[k]) < 3 * p.errors[k], k


def page_rows(heading):
    """The rows of the first table under a heading of the page, as lists of cells."""
    text = PAGE.read_text(encoding="utf-8")
    part = text.split(f"## {heading}\n", 1)[1].split("\n## ", 1)[0]
    rows = [re.split(r"(?<!\\)\|", line.strip().strip("|")) for line in part.splitlines()
            if line.startswith("|") and not set(line) <= set("|-: ")]
    return {row[0].strip(): [c.strip() for c in row[1:]] for row in rows[1:]}


def minus(text):
    return text.replace("−", "-")


@pytest.fixture(scope="module")
def script_run(tmp_path_factory):
    """The numbers of the example script without the budget, run as the page was made:
    two threads (the S+P+D fit is nearly degenerate, and its errors move with the
    rounding of the linear algebra, which depends on the OpenBLAS thread count)."""
    d = tmp_path_factory.mktemp("kloe2")
    env = {**os.environ, "OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "2",
           "MPLBACKEND": "Agg"}
    r = subprocess.run([sys.executable, str(RECORD.parent / "run_analysis.py"),
                        "--no-budget", "--json", str(d / "out.json"),
                        "--figures", str(d / "figures")], cwd=d, env=env,
                       capture_output=True, text=True, timeout=600,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    for name in ("kloe2_slices.png", "kloe2_pull_map.png"):
        assert (d / "figures" / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    return json.loads((d / "out.json").read_text())


def test_the_page_shows_the_fits_of_a_fresh_run(script_run, fits):
    rows = page_rows("The fits of the model variants")
    params = page_rows("Dalitz-plot parameters beside the experiment's fit")
    predictions = page_rows("The neutral mode predicted from the charged fit")
    assert set(rows) == set(VARIANTS) and set(predictions) == set(VARIANTS)
    for label, f in script_run["fits"].items():
        chi2, ratio, pvalue, coefficients = rows[label]
        assert chi2 == f"{f['chi2']:.1f} / {f['ndf']}"
        assert ratio == f"{f['chi2'] / f['ndf']:.3f}" and pvalue == f"{f['pvalue']:.3g}"
        assert minus(coefficients) == ", ".join(
            f"{c} = {f['values'][c]:.4g} ± {f['errors'][c]:.2g}" for c in f["free"]), label
        assert [minus(v) for v in params[label]] == [
            f"{f['dalitz'][k][0]:.4f} ± {f['dalitz'][k][1]:.4f}"
            for k in ("a", "b", "d", "f", "g")], label
        q = f["prediction"]
        assert [minus(v) for v in predictions[label]] == [
            f"{q['alpha']:.4f} ± {q['alpha_error']:.4f}",
            f"{q['r']:.4f} ± {q['r_error']:.4f}"]
        # The script's fits are those of the package in this process (chi2 to the
        # minimiser's tolerance).
        assert f["chi2"] == pytest.approx(fits[label][1].chi2, abs=1e-3)
    kloe = params["KLOE-2 polynomial fit"]
    assert [float(minus(v)) for v in kloe] == [KLOE[k] for k in ("a", "b", "d", "f", "g")]
    # The budget's central values and statistical errors are those of the S+P fit.
    budget = page_rows("The uncertainty budget")
    f = script_run["fits"]["three-body S+P"]
    central = [float(minus(v)) for v in budget["central"]]
    assert central[:2] == pytest.approx([f["prediction"]["alpha"], f["prediction"]["r"]],
                                        rel=5e-5)
    assert central[2:] == pytest.approx([f["dalitz"][k][0] for k in "abdfg"], rel=5e-5)
    statistical = [float(v) for v in budget["statistical (propagated)"]]
    assert statistical[:2] == pytest.approx(
        [f["prediction"]["alpha_error"], f["prediction"]["r_error"]], rel=5e-3)


def test_fit_table_predicts_the_neutral_mode(fits, tmp_path):
    r = run(["fit-table", RECORD, *ETA, "--lmax", "1", "--predict", "neutral", "--json",
             "--quiet"], tmp_path)
    assert r.returncode == 0, r.stderr
    record = json.loads(r.stdout)
    q = fits["three-body S+P"][3]
    prediction = record["prediction"]
    assert prediction["alpha"] == pytest.approx(q.alpha, rel=1e-9)
    assert prediction["r"] == pytest.approx(q.r, rel=1e-9)
    assert prediction["alpha_error"] == pytest.approx(q.alpha_error, rel=1e-6)
    assert prediction["r_error"] == pytest.approx(q.r_error, rel=1e-6)
    assert prediction["alpha_error"] > 0 and prediction["r_error"] > 0
    assert "charges=0,0,0" in prediction["neutral_model"]
    assert record["chi2"] == pytest.approx(fits["three-body S+P"][1].chi2, rel=1e-9)
    # The text form prints the same after the fit.
    text = run(["fit-table", RECORD, *ETA, "--lmax", "1", "--predict", "neutral", "--quiet"],
               tmp_path)
    assert text.returncode == 0, text.stderr
    lines = text.stdout.splitlines()
    at = lines.index("valid = true")
    assert lines[at + 1].startswith("prediction for the neutral mode (imax=2 lmax=1 "
                                    "three-body converged order 8, M=0.547862 GeV")
    assert lines[at + 2] == f"alpha = {q.alpha:.6g} +- {q.alpha_error:.3g}"


def test_fit_of_events_predicts_the_neutral_mode(tmp_path):
    model = pipidecay.Model(imax=2, lmax=1, M=M_ETA, rescattering="two-body")
    truth = {(0, 0): 1.0, (1, 1): 0.55, (2, 0): -0.4}
    x, y = pipidecay.generate(model, truth, 3000, seed=2)
    np.savetxt(tmp_path / "events.txt", np.column_stack([x, y]))
    r = run(["fit", "events.txt", *ETA, "--lmax", "1", "--rescattering", "two-body",
             "--predict", "neutral", "--json"], tmp_path)
    assert r.returncode == 0, r.stderr
    record = json.loads(r.stdout)
    result = pipidecay.fit(model, x, y, start=dict.fromkeys(model.channels, 0.5))
    q = pipidecay.predict_neutral(model, result)
    assert record["prediction"]["alpha"] == pytest.approx(q.alpha, rel=1e-5)
    assert record["prediction"]["r_error"] == pytest.approx(q.r_error, rel=1e-3)


@pytest.mark.parametrize("args, message", [
    (["fit-table", RECORD, "--M", "0.3"], "M = 0.3 GeV is at or below the three-pion "
                                          "threshold"),
    (["fit-table", RECORD, "--M", "2.0", "--rescattering", "two-body"], "M = 2 GeV is above"),
    (["fit-table", RECORD, "--M", "nan"], "M must be a finite positive mass"),
    (["fit-table", RECORD, "--m-neutral", "-0.1"], "m_neutral must be a finite positive"),
    (["fit-table", RECORD, "--charges", "1,1,0"], "--charges: '1,1,0' is not a mode"),
    (["fit-table", RECORD, "--charges", "0,0"], "not three integers"),
    (["fit-table", RECORD, "--charges", "0,0,0", "--predict", "neutral"],
     "from a fit of the charged mode"),
    (["fit-table", RECORD, "--predict", "charged"], "invalid choice"),
    (["fit", "events.txt", "--charges", "0,0,0", "--predict", "neutral"],
     "from a fit of the charged mode"),
    (["fit", "events.txt", "--M", "0.2", "--rescattering", "two-body"],
     "three-pion threshold"),
    (["generate", "-n", "5", "--a", "a00=1", "--charges", "1,0,-1"], "is not a mode"),
    (["dalitz-parameters", "--a", "a00=1", "--M", "1.7", "--rescattering", "two-body"],
     "is above"),
    (["dalitz-parameters", "--a", "a00=1", "--charges", "0,0,0", "--order", "1",
      "--rescattering", "two-body"], "2, 3 or 4 for three neutral pions"),
    (["band", "--a", "a00=1", "--charges", "x,y,z"], "not three integers"),
    (["budget", RECORD, "--charges", "0,0,0"], "fit to the charged mode"),
    (["budget", RECORD, "--M", "0.3"], "three-pion threshold"),
    (["toys", "--truth", "a11=0.5", "--events", "10", "--toys", "1", "--store", "s.jsonl",
      "--serial", "--M", "0.3"], "three-pion threshold"),
])
def test_bad_masses_and_charges_are_one_line_and_status_1(args, message, tmp_path):
    (tmp_path / "events.txt").write_text("0.0 0.0\n0.1 0.1\n")
    r = run([*args, "--quiet"], tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("pipidecay: error: "), r.stderr
    assert message in lines[0]
    assert r.stdout == ""


@pytest.mark.parametrize("args", [["fit-table", RECORD, "--M", "0.3"],
                                  ["dalitz-parameters", "--a", "a00=1", "--M", "2.5"]])
def test_a_refused_mass_draws_no_progress_bar(args, tmp_path):
    # The three-body model's bar on stderr is drawn at its first report: options the
    # model refuses leave the one line of the error alone.
    r = run(args, tmp_path)
    assert r.returncode == 1
    assert len(r.stderr.splitlines()) == 1, r.stderr


def test_masses_and_charges_reach_the_model(tmp_path):
    # The neutral parameters of the command are those of the neutral model of the options.
    r = run(["dalitz-parameters", "--charges", "0,0,0", "--M", M_ETA, "--m-neutral", 0.135,
             "--lmax", "1", "--rescattering", "two-body", "--a", "a00=1", "--a", "a20=0.1",
             "--order", "2", "--json"], tmp_path)
    assert r.returncode == 0, r.stderr
    model = pipidecay.Model(imax=2, lmax=1, M=M_ETA, m_neutral=0.135, charges=(0, 0, 0),
                            rescattering="two-body")
    expected = pipidecay.dalitz_parameters(model, {(0, 0): 1.0, (2, 0): 0.1}, order=2)
    assert json.loads(r.stdout) == pytest.approx(expected, rel=1e-12)
    # The band of a neutral model: its parameters, the central ones those above.
    r = run(["band", "--charges", "0,0,0", "--M", M_ETA, "--m-neutral", 0.135, "--lmax", "1",
             "--rescattering", "two-body", "--a", "a00=1", "--a", "a20=0.1", "--order", "2",
             "--json", "--quiet"], tmp_path)
    assert r.returncode == 0, r.stderr
    band = json.loads(r.stdout)
    assert band["names"] == ["N", "alpha", "beta", "gamma"]
    assert band["central"][:2] == pytest.approx([expected["N"], expected["alpha"]], rel=1e-12)
    assert band["error"][1] > 0 and band["error"][2:] == [0.0, 0.0]
    # The toys' model line shows the masses and charges.
    r = run(["toys", "--rescattering", "two-body", "--lmax", "1", "--truth", "a11=0.5",
             "--truth", "a20=-0.3", "--events", "300", "--toys", "1", "--seed", "1",
             "--serial", "--store", "s.jsonl", "--M", "0.6", "--quiet"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert re.search(r"^model 0 \(imax=2 lmax=1 two-body, M=0\.6 m_charged=0\.13957 "
                     r"m_neutral=0\.13498 GeV, charges=1,-1,0\)", r.stdout, re.M), r.stdout


def test_the_page_shows_the_budget_of_a_fresh_run(table):
    # Every row of the budget table in the order the budget prints its lines, each cell
    # the fresh value at the digits it shows (%.3g, the central values %.5g).
    budget = pipidecay.uncertainty_budget({"imax": 2, "lmax": 1, "M": M_ETA}, table,
                                          progress=False)
    expected = [("central", budget.central)]
    for x in budget.lines:
        expected.append((x.kind, x.shifts))
        if x.kind == "numerical":
            expected.append(("total", budget.total))
    expected.append(("model spread", budget.model))
    rows = list(page_rows("The uncertainty budget").items())
    assert len(rows) == len(expected)
    for (label, cells), (kind, values) in zip(rows, expected):
        assert label.replace("*", "").strip().startswith(kind), (label, kind)
        for name, cell in zip(budget.names, cells):
            assert _rounds_to(minus(cell.replace("*", "")), values[name]), (label, name)


def _rounds_to(text, value):
    """Whether value, printed with the significant digits of text, is text."""
    mantissa = text.lower().split("e")[0]
    digits = len(mantissa.replace("-", "").replace("+", "").replace(".", "").lstrip("0"))
    return f"{float(text):.{max(digits, 1)}g}" == f"{value:.{max(digits, 1)}g}"
