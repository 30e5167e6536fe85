"""The command line under bad input and broken outputs: every refusal is one line with
exit status 1, JSON is strict even for a failed fit (which exits 2 after printing it),
an output file is replaced only when complete, a closed or full standard output is one
line, and events files are read in bounded chunks of ASCII numbers."""

import io
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import pipidecay
import pipidecay.analysis
from conftest import COEFFICIENT_FILE
from pipidecay import cli

TWO_BODY = ["--rescattering", "two-body", "--imax", "2", "--lmax", "1"]


def main(args, cwd, monkeypatch):
    """Runs the command line in-process in cwd: (status, stdout, stderr)."""
    monkeypatch.chdir(cwd)
    out, err = io.StringIO(), io.StringIO()
    status = cli.main([str(a) for a in args], out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def run(command, cwd, timeout=120):
    """Runs a shell command line (python3 -m pipidecay is $P) as a program."""
    env = dict(os.environ, P=f"{sys.executable} -m pipidecay")
    return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, env=env)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """A folder with 2000 events of a two-body model (a00, a11, a20) and the coefficient
    file."""
    d = tmp_path_factory.mktemp("robust")
    (d / "input_params").mkdir()
    shutil.copy(COEFFICIENT_FILE, d / "input_params" / "input_fitting_params.txt")
    m = pipidecay.Model(2, 1, rescattering="two-body")
    x, y = pipidecay.generate(m, {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}, 2000, seed=11)
    with open(d / "events.txt", "w") as f:
        cli.write_events(f, x, y)
    return d


BAD_FILES = {
    "nbsp.txt": "0.1\u00a00.2\n".encode(),
    "emspace.txt": "0.1\u20030.2\n".encode(),
    "arabic.txt": "0.1 \u0660.\u0662\n".encode(),
    "nul.txt": b"0.1 0.2\n0.3\x000.4\n",
    "latin1.txt": b"0.1 0.2\xa0\n",
    "long.txt": b"0.1 " + b"1" * 2000 + b"\n",
    "inf.txt": b"0.1 inf\n",
    "hex.txt": b"0x1p-3 0.1\n",
}

# (arguments, expected status, fragment of the one-line message)
FAILURES = [
    (["fit", "nbsp.txt"], 1, "token 1 ('0.1\\xa00.2') on line 1 holds a character that is "
                             "not ASCII"),
    (["fit", "emspace.txt"], 1, "not ASCII"),
    (["fit", "arabic.txt"], 1, "token 2 ("),
    (["fit", "nul.txt"], 1, "token 3 ('0.3\\x000.4') on line 2 holds a NUL byte"),
    (["fit", "latin1.txt"], 1, "not ASCII"),
    (["fit", "long.txt"], 1, "token 2 is longer than 1000 characters"),
    (["fit", "inf.txt"], 1, "token 2 ('inf') on line 1 is not a number"),
    (["fit", "hex.txt"], 1, "token 1 ('0x1p-3')"),
    (["fit", "events.txt", "--bins", "20"], 1, "--bins sets the binning of a binned fit"),
    (["fit", "events.txt", "--start", "a00=2"], 1, "--start a00: the coefficient is fixed"),
    (["fit", "events.txt", "--fix", "a11=1", "--start", "a11=0.3"], 1,
     "--start a11: the coefficient is fixed"),
    (["fit", "events.txt", "--background-fraction", "0.1"], 1,
     "--background-fraction needs --background"),
    (["fit", "events.txt", "--acceptance", "ragged.txt"], 1,
     "acceptance file ragged.txt: line 2 holds 3 numbers, the lines before it 2"),
    (["fit", "events.txt", "--acceptance", "four.txt"], 1,
     "line 1 holds 4 numbers, not 2 or 3"),
    (["fit", "events.txt", "--acceptance", "missing.txt"], 1,
     "cannot read the acceptance file missing.txt"),
    (["fit", "events.txt", "--background", "nbsp.txt"], 1, "background file nbsp.txt"),
    (["fit", "."], 1, "cannot read the events file ."),
    (["dalitz-parameters", "--a", "a11=0.548", "--a", "a20=-0.287"], 1,
     "--a gives a11, a20 but not a00"),
    (["band", "--a", "a11=0.5"], 1, "but not a00"),
    (["generate", "-n", "5", "--a", "a11=0.5"], 1, "--allow-zero-a00"),
    (["band", "--fix", "a00=1"], 1, "--fix is an option of the refit"),
    (["band", "--binned"], 1, "the fit options need --refit"),
    (["band", "--refit", "events.txt", "--a", "a00=1"], 1, "--a and --coefficients are not "
                                                           "used"),
    (["band", "--refit", "events.txt", "--start", "a22=1"], 1, "a22 is not a channel"),
    (["generate", "-n", "5", "--a", "a00=1", "-o", "no/such/dir/events.txt"], 1,
     "cannot write no/such/dir/events.txt"),
    # Assignments take their numbers as the files of numbers do: no digit groups, no
    # full-width or other digits (which float() would read as 5.0 and 0.5).
    (["toys", "--truth", "a11=0_5", "--events", "10", "--toys", "1", "--store", "s.jsonl",
      "--serial"], 1, "--truth a11=0_5: '0_5' is not a number"),
    (["toys", "--truth", "a11=\uff10.\uff15", "--events", "10", "--toys", "1", "--store",
      "s.jsonl", "--serial"], 1, "is not a number (an ASCII decimal"),
    (["toys", "--truth", "a11=0.5", "--fix", "a00=1e400", "--events", "10", "--toys", "1",
      "--store", "s.jsonl", "--serial"], 1, "--fix a00=1e400: '1e400' is not a finite"),
    (["toys", "--truth", "a11=0.5", "--events", "1_000", "--toys", "1", "--store",
      "s.jsonl", "--serial"], 1, "argument --events: '1_000' is not an integer"),
    (["toys", "--truth", "a11=0.5", "--events", "10", "--toys", "\uff12", "--store",
      "s.jsonl", "--serial"], 1, "argument --toys: '\uff12' is not an integer"),
    (["generate", "-n", "5", "--a", "a00=1_0"], 1, "--a a00=1_0: '1_0' is not a number"),
]


@pytest.mark.parametrize("args, status, message", FAILURES,
                         ids=[" ".join(a[:3]) for a, _, _ in FAILURES])
def test_failures_are_one_line(sample, tmp_path, monkeypatch, args, status, message):
    for name, data in BAD_FILES.items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "ragged.txt").write_text("0.1 0.2\n0.1 0.2 1.0\n")
    (tmp_path / "four.txt").write_text("0.1 0.2 1 1\n")
    shutil.copy(sample / "events.txt", tmp_path)
    shutil.copytree(sample / "input_params", tmp_path / "input_params")
    code, out, err = main([*args[:1], *TWO_BODY, "--quiet", *args[1:]], tmp_path,
                          monkeypatch)
    assert code == status
    assert out == ""
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("pipidecay: error: "), err
    assert message in lines[0]
    assert not list(tmp_path.glob(".*.tmp"))


# Tokens and whether a file of numbers holds them as a number.
NUMBER_TOKENS = ["0.5", "-3e-2", ".5", "5.", "+2", "1E+3", "0_5", "1_0", "\uff10.\uff15",
                 "\u0660.\u0662", "\u00bd", "nan", "inf", "-Infinity", "0x10", "1e400",
                 "5e", "--1", "", "0.5\u00a0"]


def test_assignments_take_numbers_as_the_files_do(tmp_path):
    for token in NUMBER_TOKENS:
        path = tmp_path / "one.txt"
        path.write_bytes(b"0.25 " + token.encode() + b"\n")
        try:
            from_file = cli.read_numbers(path, "file")[1:]
        except cli.CommandError:
            from_file = None
        try:
            assigned = cli.parse_assignments([f"a11={token}"], "--truth")[(1, 1)]
        except cli.CommandError as e:
            assert str(e).startswith("--truth"), e
            assigned = None
        if from_file is None or from_file.size != 1:
            assert assigned is None, token
        else:
            assert assigned == from_file[0], token


def test_partial_coefficients_with_allow_zero_a00(sample, monkeypatch):
    code, out, _ = main(["dalitz-parameters", *TWO_BODY, "--a", "a11=0.5", "--a",
                         "a20=0.3", "--allow-zero-a00", "--json"], sample, monkeypatch)
    assert code == 0
    m = pipidecay.Model(2, 1, rescattering="two-body")
    assert json.loads(out) == pipidecay.dalitz_parameters(m, {(1, 1): 0.5, (2, 0): 0.3})


def test_events_reader_across_chunks(tmp_path, monkeypatch):
    """Tokens and lines cut by the chunk boundary are read whole; an error is placed by
    its token and line in the whole file; the size bound is checked."""
    rng = np.random.default_rng(3)
    v = rng.uniform(-1, 1, 2001)
    text = "".join(f"{a!r}{' ' if i % 2 == 0 else chr(10)}" for i, a in enumerate(v))
    path = tmp_path / "v.txt"
    path.write_text(text)
    monkeypatch.setattr(cli.files, "_CHUNK_BYTES", 7)
    assert np.array_equal(cli.read_numbers(path, "file"), v)
    path.write_text(text.replace(repr(v[1500]), "1.5x", 1))
    with pytest.raises(cli.CommandError, match=r"token 1501 \('1.5x'\) on line 751 is not"):
        cli.read_numbers(path, "file")
    path.write_text(text.replace(repr(v[1000]), "0.123456\u00a07", 1))
    with pytest.raises(cli.CommandError, match=r"token 1001 \('0.123456\\xa0.*\) on line "
                       "501 holds a character that is not ASCII"):
        cli.read_numbers(path, "file")
    lines = tmp_path / "w.txt"
    lines.write_text("".join(f"{a!r} {b!r} 1.0\n" for a, b in zip(v[:40], v[40:80])))
    w = cli.read_numbers(lines, "file", columns=(2, 3))
    assert w.shape == (40, 3) and np.array_equal(w[:, 1], v[40:80])
    assert np.array_equal(cli.read_numbers(path.with_name("w.txt"), "f", columns=(2, 3),
                                           limit=10 ** 6)[:, 0], v[:40])
    with pytest.raises(cli.CommandError, match="larger than 100 bytes"):
        cli.read_numbers(lines, "file", limit=100)


def test_the_python_readers_are_the_command_lines(sample, tmp_path):
    """pipidecay.read_events reads what the command line reads, by its rules, and refuses
    what it refuses with a ValueError of the same words (the command line's CommandError
    carries them)."""
    x, y = pipidecay.read_events(sample / "events.txt")
    cx, cy = cli.read_events(sample / "events.txt")
    assert x.dtype == np.float64 and np.array_equal(x, cx) and np.array_equal(y, cy)
    m = pipidecay.Model(2, 1, rescattering="two-body")
    ref = pipidecay.generate(m, {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}, 2000, seed=11)
    assert np.array_equal(x, ref[0]) and np.array_equal(y, ref[1])
    for name, content in BAD_FILES.items():
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(ValueError) as python_error:
            pipidecay.read_events(path)
        assert not isinstance(python_error.value, cli.CommandError)
        with pytest.raises(cli.CommandError) as command_error:
            cli.read_events(path)
        assert str(python_error.value) == str(command_error.value), name
    (tmp_path / "odd.txt").write_text("0.1 0.2 0.3\n")
    with pytest.raises(ValueError, match="no partner"):
        pipidecay.read_events(tmp_path / "odd.txt")
    with pytest.raises(ValueError, match="cannot read the events file"):
        pipidecay.read_events(tmp_path / "missing.txt")
    (tmp_path / "mc.txt").write_text("0.1 0.2 0.5\n\n-0.1 0.0 1.5\n")
    mx, my, mw = pipidecay.read_acceptance_sample(tmp_path / "mc.txt")
    assert mx.tolist() == [0.1, -0.1] and mw.tolist() == [0.5, 1.5]
    with pytest.raises(ValueError, match="larger than 10 bytes"):
        pipidecay.read_events(sample / "events.txt", limit=10)


def test_events_file_size_is_bounded(sample, monkeypatch):
    monkeypatch.setattr(cli.files, "MAX_INPUT_BYTES", 4096)
    code, out, err = main(["fit", "events.txt", *TWO_BODY], sample, monkeypatch)
    assert code == 1 and out == ""
    assert err == "pipidecay: error: events file events.txt is larger than 4096 bytes, the " \
        "largest input read\n"


class _Invalid:
    """A fit result whose minimum is not finite (as for events the likelihood cannot
    reach)."""

    def __init__(self, model):
        self.channels = model.channels
        self.free = self.channels[1:]
        self.values = {c: float("nan") for c in self.channels}
        self.values[(0, 0)] = 1.0
        self.errors = {c: float("inf") for c in self.channels}
        self.covariance = np.full((2, 2), np.nan)
        self.correlation = np.full((2, 2), np.nan)
        self.valid = False
        self.reason = "the minimum is not finite"
        self.nll = float("inf")
        self.chi2 = self.ndf = self.minos = None

    def coefficients(self):
        return np.array([self.values[c] for c in self.channels])

    def to_json(self):
        return {"values": {f"a{c[0]}{c[1]}": v for c, v in self.values.items()},
                "nll": self.nll, "correlation": self.correlation, "valid": False}


def _refuse_constant(name):
    raise AssertionError(f"{name} is not JSON")


def test_json_of_a_failed_fit_is_strict_and_the_status_is_2(sample, monkeypatch):
    monkeypatch.setattr(pipidecay.analysis, "fit", lambda model, *a, **k: _Invalid(model))
    code, out, err = main(["fit", "events.txt", *TWO_BODY, "--json"], sample, monkeypatch)
    assert code == cli.EXIT_INVALID_FIT == 2 and err == ""
    record = json.loads(out, parse_constant=_refuse_constant)
    assert record["nll"] is None and record["values"]["a11"] is None
    assert record["correlation"] == [[None, None], [None, None]]
    assert record["valid"] is False
    code, out, err = main(["fit", "events.txt", *TWO_BODY], sample, monkeypatch)
    assert code == 2 and err == ""
    assert out.splitlines()[-2:] == ["valid = false", "reason = the minimum is not finite"]


def test_fit_text_prints_the_correlations(sample, monkeypatch):
    code, out, err = main(["fit", "events.txt", *TWO_BODY], sample, monkeypatch)
    assert code == 0, err
    lines = out.splitlines()
    m = pipidecay.Model(2, 1, rescattering="two-body")
    x, y = cli.read_events(sample / "events.txt")
    ref = pipidecay.fit(m, x, y, start=dict.fromkeys(m.channels, 0.5))
    at = lines.index("correlations:")
    assert lines[at + 1].split() == ["a11", "a20"]
    rho = float(lines[at + 2].split()[2])
    assert rho == pytest.approx(ref.correlation[0][1], abs=6e-4) and abs(rho) > 0.1
    assert lines[at + 3].split()[0] == "a20" and float(lines[at + 3].split()[2]) == 1.0
    assert lines[-1] == "valid = true"


def test_failed_plot_keeps_the_printed_fit(sample, tmp_path, monkeypatch):
    (tmp_path / "taken").write_text("a file where the figures' folder should be\n")
    shutil.copy(sample / "events.txt", tmp_path)
    code, out, err = main(["fit", "events.txt", *TWO_BODY, "--json", "--plot", "taken"],
                          tmp_path, monkeypatch)
    assert code == 1
    assert json.loads(out)["valid"] is True
    assert len(err.splitlines()) == 1 and "the fit is printed, but its figures could not " \
        "be written into taken" in err


def test_output_file_is_replaced_only_when_complete(sample, tmp_path):
    shutil.copytree(sample / "input_params", tmp_path / "input_params")
    old = "an older file, kept when a write fails\n"
    (tmp_path / "events.txt").write_text(old)
    os.chmod(tmp_path / "events.txt", 0o640)
    gen = "$P generate --rescattering two-body --a a00=1 --a a11=0.5 -n 3000 --seed 2 " \
        "-o events.txt"
    # 20 blocks of 512 bytes: the 3000 events (about 120 kB) cannot be written.
    r = run(f"ulimit -f 20; {gen}", tmp_path)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "pipidecay: error: cannot write events.txt: File too large\n"
    assert (tmp_path / "events.txt").read_text() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["events.txt", "input_params"]
    r = run(gen, tmp_path)
    assert r.returncode == 0 and r.stderr == ""
    x, y = cli.read_events(tmp_path / "events.txt")
    m = pipidecay.Model(rescattering="two-body")
    ref = pipidecay.generate(m, {(0, 0): 1.0, (1, 1): 0.5}, 3000, seed=2)
    assert np.array_equal(x, ref[0]) and np.array_equal(y, ref[1])
    assert (os.stat(tmp_path / "events.txt").st_mode & 0o777) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["events.txt", "input_params"]


@pytest.mark.parametrize("redirect, message", [
    (">&-", "standard output is closed"),
    (">/dev/full", "cannot write to standard output: No space left on device"),
])
def test_closed_or_full_stdout(sample, redirect, message):
    for command in ("fit events.txt --json", "dalitz-parameters --a a00=1",
                    "generate -n 2000 --a a00=1"):
        r = run(f"$P {command} --rescattering two-body {redirect}", sample)
        assert r.returncode == 1, (command, r.stderr)
        lines = r.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"pipidecay: error: {message}"), \
            command


def test_closed_stdout_with_an_output_file(sample, tmp_path):
    r = run(f"$P fit {sample / 'events.txt'} --rescattering two-body --json -o fit.json >&-",
            tmp_path)
    assert r.returncode == 0 and r.stderr == ""
    assert json.loads((tmp_path / "fit.json").read_text())["valid"] is True


def test_dev_zero_is_refused_at_once(tmp_path):
    r = run("$P fit /dev/zero --rescattering two-body", tmp_path, timeout=30)
    assert r.returncode == 1 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "pipidecay: error: events file /dev/zero: token 1 (") and \
        lines[0].endswith("on line 1 holds a NUL byte")


def test_literal_solver_warns_in_one_line(tmp_path, monkeypatch):
    code, out, err = main(["generate", "--solver", "literal", "--nodes", "101", "--imax", "1",
                           "--lmax", "1", "--a", "a00=1", "-n", "10", "--seed", "1",
                           "--quiet"], tmp_path, monkeypatch)
    assert code == 0 and len(out.splitlines()) == 10
    lines = err.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("pipidecay: warning: generate: the model uses the literal "
                               "three-body solver")


def test_interrupt_keeps_the_output_file(sample, tmp_path):
    import signal
    import time
    (tmp_path / "band.txt").write_text("kept\n")
    shutil.copytree(sample / "input_params", tmp_path / "input_params")
    p = subprocess.Popen([sys.executable, "-m", "pipidecay", "band", "--a", "a00=1", "-o",
                          "band.txt"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Interrupted once the band's progress bar shows that its models are being built.
    seen = ""
    while "pi-pi band" not in seen:
        c = p.stderr.read(1)
        assert c, seen
        seen += c
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 130 and out == ""
    assert err.endswith("\npipidecay: interrupted\n") and "Traceback" not in err
    assert (tmp_path / "band.txt").read_text() == "kept\n"
    assert sorted(q.name for q in tmp_path.iterdir()) == ["band.txt", "input_params"]


def test_json_text_writes_non_finite_numbers_as_null():
    text = cli.json_text({"a": float("nan"), "b": [float("inf"), 1.5], (1, 1): np.float64(-np.inf),
                          "d": np.array([[np.nan, 2.0]]), "e": np.int64(3), "f": np.bool_(True)})
    assert text == '{"a": null, "b": [null, 1.5], "(1, 1)": null, "d": [[null, 2.0]], ' \
        '"e": 3, "f": true}'


@pytest.mark.parametrize("args", [
    ["fit", "events.txt", "--json"],
    ["fit", "events.txt", "--json", "--binned", "--bins", "10"],
    ["dalitz-parameters", "--json"],
    ["band", "--json", "--points", "events.txt"],
    ["band", "--json", "--refit", "events.txt", "--order", "1"],
])
def test_json_of_every_command_is_strict(sample, monkeypatch, args):
    code, out, err = main([*args[:1], *TWO_BODY, "--quiet", *args[1:]], sample, monkeypatch)
    assert code == 0 and err == ""
    assert isinstance(json.loads(out, parse_constant=_refuse_constant), dict)
    assert out.count("\n") == 1 and out.endswith("\n")


def test_output_through_a_link_and_into_a_pipe(sample, tmp_path, monkeypatch):
    import threading
    (tmp_path / "real.json").write_text("old\n")
    (tmp_path / "link.json").symlink_to("real.json")
    code, out, err = main(["dalitz-parameters", *TWO_BODY, "--a", "a00=1", "--json", "-o",
                           "link.json"], tmp_path, monkeypatch)
    assert code == 0 and out == "" and err == ""
    assert (tmp_path / "link.json").is_symlink()
    assert json.loads((tmp_path / "real.json").read_text())["N"] > 0
    # A pipe (as a device would be) is written to, not replaced by a file.
    os.mkfifo(tmp_path / "pipe")
    received = []
    reader = threading.Thread(target=lambda: received.append((tmp_path / "pipe").read_text()))
    reader.start()
    code, out, err = main(["dalitz-parameters", *TWO_BODY, "--a", "a00=1", "--json", "-o",
                           "pipe"], tmp_path, monkeypatch)
    reader.join(timeout=30)
    assert code == 0 and err == ""
    assert json.loads(received[0]) == json.loads((tmp_path / "real.json").read_text())
    assert not (tmp_path / "pipe").is_file()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "pipe", "real.json"]
