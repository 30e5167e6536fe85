"""The command line python3 -m pipidecay and the pipidecay launcher, run as programs:
generate -> fit -> dalitz-parameters -> band on a two-body model, the JSON and the
figures, and every error as one line on stderr with exit status 1."""

import inspect
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import pipidecay
from conftest import COEFFICIENT_FILE, environment_path
from pipidecay.analysis.quadrature import box
from pipidecay.cli import read_events

TWO_BODY = ["--rescattering", "two-body"]
# The Model keyword of the converged solver's panel order.
ORDER = "panel_order" if "panel_order" in inspect.signature(pipidecay.Model).parameters \
    else "order"


def run(args, cwd, program=None, env=None, timeout=300):
    command = [sys.executable, "-m", "pipidecay"] if program is None else [str(program)]
    return subprocess.run(command + [str(a) for a in args], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL, env=env)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    (d / "input_params").mkdir()
    shutil.copy(COEFFICIENT_FILE, d / "input_params" / "input_fitting_params.txt")
    return d


@pytest.fixture(scope="module")
def events(workdir):
    r = run(["generate", *TWO_BODY, "--a", "a00=1", "--a", "a11=0.8", "--a", "a20=0.5",
             "-n", 3000, "--seed", 4, "-o", "events.txt"], workdir)
    assert r.returncode == 0, r.stderr
    return workdir / "events.txt"


def test_generate_writes_the_events_of_the_seed(events, workdir):
    x, y = read_events(events)
    assert x.shape == (3000,)
    m = pipidecay.Model(rescattering="two-body")
    ref = pipidecay.generate(m, {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}, 3000, seed=4)
    # Printed with repr: the same doubles.
    assert np.array_equal(x, ref[0]) and np.array_equal(y, ref[1])
    # To stdout, from the coefficient file of the working directory.
    r = run(["generate", *TWO_BODY, "-n", 5, "--seed", 1], workdir)
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 5
    a = pipidecay.read_coefficients(COEFFICIENT_FILE)
    gx, _ = pipidecay.generate(m, a, 5, seed=1)
    assert [float(line.split()[0]) for line in r.stdout.splitlines()] == list(gx)


@pytest.mark.parametrize("binned", [False, True])
def test_fit_json(events, workdir, binned):
    extra = ["--binned", "--bins", 20] if binned else []
    r = run(["fit", events, "--imax", 2, "--lmax", 2, *TWO_BODY, "--json", *extra], workdir)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    names = ["a00", "a02", "a11", "a20", "a22"]
    assert list(out["values"]) == names and list(out["errors"]) == names
    assert out["free"] == names[1:] and out["errors"]["a00"] == 0.0
    assert np.array(out["correlation"]).shape == (4, 4)
    assert out["valid"] is True
    assert ("chi2" in out and "ndf" in out and "nll" not in out) if binned else \
        ("nll" in out and "chi2" not in out)
    # The same fit in-process.
    m = pipidecay.Model(rescattering="two-body")
    x, y = read_events(events)
    ref = pipidecay.fit(m, x, y, start=dict.fromkeys(m.channels, 0.5), binned=binned, bins=20)
    for c in m.channels:
        assert out["values"][f"a{c[0]}{c[1]}"] == pytest.approx(ref.values[c], rel=1e-6,
                                                                abs=1e-6)
    assert abs(out["values"]["a11"] - 0.8) < 4 * out["errors"]["a11"]


def test_fit_text_fix_and_plot(events, workdir, tmp_path):
    r = run(["fit", events, *TWO_BODY, "--imax", 1, "--lmax", 1, "--fix", "a00=2",
             "--minos", "--plot", tmp_path / "figs"], workdir)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "a00 = 2 (fixed)"
    assert lines[1].startswith("a11 = ") and "MINOS" in lines[1]
    assert lines[-2].startswith("nll = ") and lines[-1] == "valid = true"
    for name in ("projection_x.png", "projection_y.png", "dalitz.png"):
        data = (tmp_path / "figs" / name).read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 5000


def test_dalitz_parameters_and_band(workdir):
    r = run(["dalitz-parameters", *TWO_BODY, "--json"], workdir)
    assert r.returncode == 0, r.stderr
    p = json.loads(r.stdout)
    m = pipidecay.Model(rescattering="two-body")
    ref = pipidecay.dalitz_parameters(m, pipidecay.read_coefficients(COEFFICIENT_FILE))
    assert p == ref
    (workdir / "points.txt").write_text("0.1 0.2\n-0.3 0.0\n")
    r = run(["band", *TWO_BODY, "--points", "points.txt", "--json", "--quiet"], workdir)
    assert r.returncode == 0, r.stderr
    band = json.loads(r.stdout)
    assert len(band["central"]) == 2 and np.array(band["up"]).shape == (14, 2)
    assert band["model"]["rescattering"] == "two-body" and band["model"]["imax"] == 2
    assert band["package"]["version"] == pipidecay.__version__
    a = m.coefficients(pipidecay.read_coefficients(COEFFICIENT_FILE))
    assert band["central"] == pytest.approx(
        np.abs(m.amplitude([0.1, -0.3], [0.2, 0.0], a)) ** 2, rel=1e-15)
    assert all(e > 0 for e in band["error"]) and r.stderr == ""
    # By default the band of the Dalitz-plot parameters of the coefficient file.
    r = run(["band", *TWO_BODY, "--json", "--quiet"], workdir)
    assert r.returncode == 0, r.stderr
    band = json.loads(r.stdout)
    assert band["names"] == list(ref) and band["central"] == list(ref.values())
    assert band["error"][1] > 0 and abs(band["error"][3]) < 1e-6   # a moves, c stays 0


@pytest.mark.parametrize("args, files, message", [
    (["fit", "missing.txt", *TWO_BODY], {}, "cannot read the events file missing.txt"),
    (["fit", "bad.txt", *TWO_BODY], {"bad.txt": "0.1 0.2\n0.3 x\n"}, "token 4 ('x')"),
    (["fit", "odd.txt", *TWO_BODY], {"odd.txt": "0.1 0.2 0.3\n"}, "no partner"),
    (["fit", "out.txt", *TWO_BODY], {"out.txt": "0.1 0.2 1.0 0.0\n"}, "outside the Dalitz"),
    (["fit", "empty.txt", *TWO_BODY], {"empty.txt": ""}, "empty"),
    (["fit", "nan.txt", *TWO_BODY], {"nan.txt": "nan 0.1\n"}, "token 1 ('nan')"),
    (["fit", "big.txt", *TWO_BODY], {"big.txt": "0.1 1e999\n"}, "not a finite number"),
    (["fit", "us.txt", *TWO_BODY], {"us.txt": "0.1 1_0\n"}, "token 2 ('1_0')"),
    (["fit", "ok.txt", *TWO_BODY, "--fix", "a10=1"], {"ok.txt": "0 0\n"},
     "a10 is not a channel"),
    (["fit", "ok.txt", *TWO_BODY, "--fix", "b00=1"], {"ok.txt": "0 0\n"}, "aIL=value"),
    (["fit", "ok.txt", *TWO_BODY, "--fix", "a00=x"], {"ok.txt": "0 0\n"}, "not a number"),
    (["fit", "ok.txt", *TWO_BODY, "--bogus"], {"ok.txt": "0 0\n"}, "unrecognized arguments"),
    (["fit", "ok.txt", "--rescattering", "four"], {"ok.txt": "0 0\n"}, "invalid choice"),
    (["generate", *TWO_BODY], {}, "-n is required"),
    (["generate", *TWO_BODY, "-n", "-3", "--a", "a00=1"], {}, "must not be negative"),
    (["generate", *TWO_BODY, "-n", "3", "--coefficients", "none.txt"], {},
     "Error Opening File: none.txt"),
    (["dalitz-parameters", *TWO_BODY, "--order", "5", "--a", "a00=1"], {},
     "order must be 1, 2 or 3"),
    (["dalitz-parameters", "--imax", "-1", "--a", "a00=1", "--quiet"], {}, ""),
    (["dalitz-parameters", "--imax", "1"], {}, "Error Opening File: input_params"),
    ([], {}, "required: COMMAND"),
])
def test_errors_are_one_line_and_status_1(args, files, message, tmp_path):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    r = run(args, tmp_path)
    assert r.returncode == 1
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("pipidecay: error: "), r.stderr
    assert message in lines[0]


def test_help_of_every_command(tmp_path):
    for command in ("generate", "fit", "dalitz-parameters", "band"):
        r = run([command, "--help"], tmp_path)
        assert r.returncode == 0 and r.stdout.startswith(f"usage: pipidecay {command}")


def test_launcher_of_the_build_and_of_an_install(workdir, tmp_path):
    build = pathlib.Path(environment_path("PIPIDECAY_BUILD_DIR"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = run(["dalitz-parameters", *TWO_BODY, "--json"], workdir, program=build / "bin" /
            "pipidecay", env=env)
    assert r.returncode == 0, r.stderr
    expected = r.stdout
    prefix = tmp_path / "prefix"
    install = subprocess.run(
        [environment_path("PIPIDECAY_CMAKE"), "--install", str(build), "--prefix",
         str(prefix), "--component", "python"], capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr
    launcher = prefix / "bin" / "pipidecay"
    r = run(["dalitz-parameters", *TWO_BODY, "--json"], workdir, program=launcher, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == expected
    r = run(["fit", "missing.txt"], workdir, program=launcher, env=env)
    assert r.returncode == 1 and r.stderr.startswith("pipidecay: error: ")


@pytest.fixture(scope="module")
def seen_through_an_acceptance(tmp_path_factory):
    """Events of a two-body model (imax 2, lmax 1) seen through a lopsided acceptance,
    with a fifth of flat background; an accepted phase-space sample with weights, one
    without, and a background sideband."""
    d = tmp_path_factory.mktemp("acceptance")
    m = pipidecay.Model(2, 1, rescattering="two-body")

    def eps(x, y):
        return 0.3 + 0.35 * (np.asarray(x) + 1.0)

    x, y = pipidecay.generate(m, {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}, 3000, seed=1,
                              acceptance=eps)
    rng = np.random.default_rng(2)
    (x0, x1), (y0, y1) = box(m)

    def flat(n):
        px, py = rng.uniform(x0, x1, 4 * n), rng.uniform(y0, y1, 4 * n)
        keep = np.asarray(m.inside(px, py), dtype=bool)
        return px[keep][:n], py[keep][:n]

    bx, by = flat(750)
    sx, sy = flat(4000)
    mx, my = flat(20000)
    kept = rng.uniform(0.0, 1.0, mx.size) < eps(mx, my)
    files = {"data.txt": np.c_[np.r_[x, bx], np.r_[y, by]], "side.txt": np.c_[sx, sy],
             "mcw.txt": np.c_[mx, my, eps(mx, my)], "mc.txt": np.c_[mx[kept], my[kept]]}
    for name, table in files.items():
        np.savetxt(d / name, table, fmt="%.17g")
    return d, m, files


@pytest.mark.parametrize("mc, fraction", [("mcw.txt", None), ("mc.txt", 0.2)])
def test_fit_with_acceptance_and_background(seen_through_an_acceptance, mc, fraction):
    d, m, files = seen_through_an_acceptance
    extra = [] if fraction is None else ["--background-fraction", fraction]
    r = run(["fit", "data.txt", *TWO_BODY, "--imax", 2, "--lmax", 1, "--acceptance", mc,
             "--background", "side.txt", "--json", *extra], d)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    data, mc_table, side = files["data.txt"], files[mc], files["side.txt"]
    ref = pipidecay.fit(m, data[:, 0], data[:, 1], start=dict.fromkeys(m.channels, 0.5),
                        acceptance=tuple(mc_table.T), background=(side[:, 0], side[:, 1]),
                        background_fraction=fraction)
    for c in m.channels:
        assert out["values"][f"a{c[0]}{c[1]}"] == pytest.approx(ref.values[c], rel=1e-6,
                                                                abs=1e-9)
    if fraction is None:
        assert out["free"] == ["a11", "a20", "background"]
        assert out["values"]["background"] == pytest.approx(ref.values["background"],
                                                            rel=1e-6)
        # 750 of 3750 events are background.
        assert abs(out["values"]["background"] - 0.2) < 3 * out["errors"]["background"]
        back = pipidecay.FitResult.from_json(out)
        assert back.values["background"] == out["values"]["background"]
        assert back.free == [(1, 1), (2, 0), "background"]
    else:
        assert out["free"] == ["a11", "a20"] and "background" not in out["values"]
    assert np.array(out["correlation"]).shape == (len(out["free"]),) * 2
    assert out["valid"] is True


def test_refit_band_and_fixed_band(events, workdir):
    common = ["band", *TWO_BODY, "--imax", 2, "--lmax", 1, "--order", 2, "--json", "--quiet"]
    r = run([*common, "--refit", events, "--start", "a11=0.8"], workdir)
    assert r.returncode == 0, r.stderr
    refit = json.loads(r.stdout)
    assert refit["coefficients"] == "refitted" and refit["valid"] is True
    assert refit["names"][:2] == ["a11", "a20"] and refit["names"][2:] == \
        ["N", "a", "b", "c", "d", "e", "f", "g", "h", "l"]
    m = pipidecay.Model(2, 1, rescattering="two-body")
    x, y = read_events(events)
    central = pipidecay.fit(m, x, y, start={(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5})
    assert refit["central"][:2] == pytest.approx([central.values[(1, 1)],
                                                  central.values[(2, 0)]], rel=1e-9)
    assert all(e > 0 for e in refit["error"][:2])
    # The same coefficients held fixed: their band is the fixed one of the coefficients.
    values = [f"a{c[0]}{c[1]}={central.values[c]!r}" for c in m.channels]
    r = run([*common, *[v for a in values for v in ("--a", a)]], workdir)
    assert r.returncode == 0, r.stderr
    fixed = json.loads(r.stdout)
    assert fixed["coefficients"] == "fixed" and "valid" not in fixed
    assert fixed["central"] == pytest.approx(refit["central"][2:], rel=1e-9)
    assert fixed["error"][1] != pytest.approx(refit["error"][3], rel=0.05)


def test_solver_defaults_to_converged(workdir):
    args = ["dalitz-parameters", "--imax", 1, "--lmax", 1, "--panel-order", 6, "--a",
            "a00=1", "--a", "a11=0.5", "--json", "--quiet"]
    r = run(args, workdir)
    assert r.returncode == 0, r.stderr
    a = {(0, 0): 1.0, (1, 1): 0.5}
    converged = pipidecay.Model(1, 1, solver="converged", **{ORDER: 6})
    assert json.loads(r.stdout) == pipidecay.dalitz_parameters(converged, a)
    r = run([*args, "--solver", "literal", "--nodes", 101], workdir)
    assert r.stderr.startswith("pipidecay: warning: ") and "literal" in r.stderr
    literal = pipidecay.Model(1, 1, solver="literal", nodes=101)
    with pytest.warns(pipidecay.LiteralSolverWarning):
        expected = pipidecay.dalitz_parameters(literal, a)
    assert json.loads(r.stdout) == expected


def test_fit_json_has_the_goodness_of_fit_and_the_record(events, workdir):
    """The unbinned fit's JSON holds "gof" (chi2, ndf, p-value of pipidecay.gof with its
    default cells) and the text a line of it; the JSON records the model, the inputs
    (with the files) and the package; a binned fit has its own "pvalue" and no "gof"."""
    common = ["fit", events, *TWO_BODY, "--imax", 2, "--lmax", 1]
    r = run([*common, "--json"], workdir)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    m = pipidecay.Model(2, 1, rescattering="two-body")
    x, y = read_events(events)
    fitted = pipidecay.FitResult.from_json(out)
    g = pipidecay.gof(fitted, m, x, y)
    assert out["gof"] == {"chi2": pytest.approx(g.chi2, rel=1e-9), "ndf": g.ndf,
                          "pvalue": pytest.approx(g.pvalue, rel=1e-9), "bins": g.bins,
                          "cells": g.cells}
    assert 0.0 < out["gof"]["pvalue"] <= 1.0
    assert out["model"]["rescattering"] == "two-body" and out["model"]["lmax"] == 1
    assert out["inputs"]["events"] == 3000 and out["inputs"]["files"]["events"] == str(events)
    assert out["package"]["version"] == pipidecay.__version__
    text = run(common, workdir).stdout.splitlines()
    line = next(v for v in text if v.startswith("goodness of fit: "))
    assert line.startswith(f"goodness of fit: chi2 / ndf = {g.chi2:.6g} / {g.ndf}  (p = ")
    binned = json.loads(run([*common, "--json", "--binned", "--bins", 20], workdir).stdout)
    assert "gof" not in binned and binned["pvalue"] > 0 and binned["bins"] == 20


def test_dalitz_parameters_of_a_saved_fit(events, workdir):
    """--result FIT.json: the parameters with errors of the saved fit, as in-process; a
    model of other channels is one line of error, of other options a warning."""
    common = [*TWO_BODY, "--imax", 2, "--lmax", 1]
    r = run(["fit", events, *common, "--json", "-o", "fit.json"], workdir)
    assert r.returncode == 0, r.stderr
    r = run(["dalitz-parameters", *common, "--result", "fit.json", "--order", 2, "--json"],
            workdir)
    assert r.returncode == 0
    p = pipidecay.DalitzParameters.from_json(json.loads(r.stdout))
    m = pipidecay.Model(2, 1, rescattering="two-body")
    saved = pipidecay.FitResult.from_json(json.loads((workdir / "fit.json").read_text()))
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pipidecay.DalitzParametrisationWarning)
        ref = pipidecay.dalitz_parameters(m, saved, order=2)
    assert p.values == pytest.approx(ref.values) and p.errors == pytest.approx(ref.errors)
    assert p.order == 2 and p.model_options["lmax"] == 1 and p.errors["a"] > 0
    text = run(["dalitz-parameters", *common, "--result", "fit.json", "--order", 2],
               workdir).stdout.splitlines()
    assert text[0] == f"N = {ref.values['N']:.8g} +- {ref.errors['N']:.3g}"
    assert text[-1] == f"meaningful = {str(ref.meaningful).lower()}"
    r = run(["dalitz-parameters", *TWO_BODY, "--result", "fit.json", "--quiet"], workdir)
    assert r.returncode == 1 and r.stdout == ""
    assert "other channels (lmax: 1 in the fit, 2 here" in r.stderr
    r = run(["dalitz-parameters", *common, "--panel-order", 6, "--rescattering",
             "three-body", "--result", "fit.json", "--quiet"], workdir)
    assert r.returncode == 0
    assert "pipidecay: warning: dalitz_parameters: the model differs from the one the fit " \
        "was made with (rescattering: 'two-body' in the fit, 'three-body' here" in r.stderr
    (workdir / "bad.json").write_text('{"values": {"a00": 1e999}}')
    for args, message in [
            (["--result", "fit.json", "--a", "a00=1"], "give no --a or --coefficients"),
            (["--result", "missing.json"], "cannot read the fit result missing.json"),
            (["--result", "events.txt"], "fit result events.txt is not JSON"),
            (["--result", "bad.json"], "bad.json: fit result: the key 'errors' is missing")]:
        r = run(["dalitz-parameters", *common, *args], workdir)
        assert r.returncode == 1 and message in r.stderr, r.stderr
        assert len(r.stderr.splitlines()) == 1


def test_background_acceptance_and_its_bins_on_the_command_line(seen_through_an_acceptance):
    d, m, files = seen_through_an_acceptance
    r = run(["fit", "data.txt", *TWO_BODY, "--imax", 2, "--lmax", 1, "--acceptance",
             "mc.txt", "--background", "acceptance", "--json"], d)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    data, mc = files["data.txt"], files["mc.txt"]
    ref = pipidecay.fit(m, data[:, 0], data[:, 1], start=dict.fromkeys(m.channels, 0.5),
                        acceptance=tuple(mc.T), background="acceptance")
    assert out["values"]["background"] == pytest.approx(ref.values["background"], rel=1e-6)
    assert out["inputs"]["background"] == {"kind": "acceptance"}
    assert out["inputs"]["files"]["background"] is None
    r = run(["fit", "data.txt", *TWO_BODY, "--imax", 2, "--lmax", 1, "--acceptance",
             "mcw.txt", "--background", "side.txt", "--background-bins", 3, "--json"], d)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["inputs"]["background"]["histogram_bins"] == 3
    assert out["inputs"]["acceptance"]["histogram_bins"] == 3
    r = run(["fit", "data.txt", *TWO_BODY, "--background-bins", 3], d)
    assert r.returncode == 1 and "--background-bins sets the histogram" in r.stderr
