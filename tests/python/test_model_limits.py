"""The model at the edges of its use: forked worker processes, memory limits, Ctrl-C
during the precomputation, masses at the ends of what the amplitudes and the solvers
cover, the decay region, the honesty of the converged solver's error estimate, option
and coefficient spellings, and input files without an end."""

import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pipidecay

SMALL = dict(imax=1, lmax=1, nodes=101, panel_order=6)


def run_python(code, timeout, env=None, limit_kb=None):
    """Runs code in a fresh interpreter (the package of this build); a limit sets the
    address space of the child (ulimit -v). Returns the CompletedProcess."""
    environment = dict(os.environ)
    environment.update(env or {})
    limit = None
    if limit_kb is not None:
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                          capture_output=True, text=True, timeout=timeout, preexec_fn=limit)


# --- fork pools ---

FORK = """
import multiprocessing as mp, pickle, sys
import numpy as np, pipidecay

z = np.linspace(-0.3, 0.3, 40)
MODEL = pipidecay.Model(1, 1, solver=sys.argv[1] if len(sys.argv) > 1 else "{solver}",
                        nodes=101, panel_order=6)

def bound(x, y):
    return MODEL.basis(x, y)

def rebuilt(model):
    return model.basis(z, z)

def built_in_child(_):
    return pipidecay.Model(1, 1, solver="{solver}", nodes=101, panel_order=6).basis(z, z)

reference = MODEL.basis(z, z)   # the parent's OpenMP pool is running now
pool = mp.get_context("fork").Pool(1)
jobs = {{
    "literal-method": pool.apply_async(MODEL.basis, (z, z)),
    "module-global": pool.apply_async(bound, (z, z)),
    "pickled": pool.apply_async(rebuilt, (MODEL,)),
    "built-in-child": pool.apply_async(built_in_child, (0,)),
}}
for name, job in jobs.items():
    out = job.get(timeout=40)
    assert np.array_equal(out.view(np.uint8), reference.view(np.uint8)), name
    print(name, "ok")
pool.terminate()
"""


@pytest.mark.parametrize("solver", ["literal", "converged"])
def test_fork_pool_children_compute_and_do_not_hang(solver):
    # A forked child cannot run the parent's OpenMP pool: it computes on one thread, with
    # the same bits as the parent.
    r = run_python(FORK.format(solver=solver), timeout=120,
                   env={"OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "2"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.split() == ["literal-method", "ok", "module-global", "ok", "pickled",
                                "ok", "built-in-child", "ok"]


# --- memory limits ---

MEMORY = """
import time, pipidecay
start = time.monotonic()
try:
    pipidecay.Model(solver="converged")
    print("built")
except MemoryError:
    print("MemoryError", round(time.monotonic() - start, 1))
"""


@pytest.mark.parametrize("limit_kb, threads", [
    (600000, "2"), (650000, "1"), (650000, "2"), (700000, "2"), (900000, "2"),
    (1000000, "2"), (900000, "15"), (1000000, "16"),
])
def test_converged_solver_under_an_address_space_limit(limit_kb, threads):
    # One BLAS thread (a pool of several cannot start under such a limit) and several
    # OpenMP threads: the system, the threads' stacks and work space and the BLAS buffer
    # are checked before they are needed. Either it fits or MemoryError comes at once;
    # never a spin in the BLAS buffer allocation (before: at 650 and 700 MB with 1 or 2
    # threads) or an abort from an allocation inside a parallel region (900 MB, 15).
    r = run_python(MEMORY, timeout=60, limit_kb=limit_kb,
                   env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": threads})
    assert r.returncode == 0, r.stdout + r.stderr
    words = r.stdout.split()
    assert words[0] in ("built", "MemoryError"), r.stdout + r.stderr
    if words[0] == "MemoryError":
        assert float(words[1]) < 5
    if limit_kb == 600000:
        assert words[0] == "MemoryError"


# --- Ctrl-C ---

INTERRUPT = """
import os, signal, threading, time
import pipidecay
sent = []
def fire():
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
def progress(fraction, stage):
    # the signal comes 0.3 s into the stage named
    if "{stage}" in stage and not sent:
        threading.Thread(target=fire, daemon=True).start()
try:
    pipidecay.Model({options}, progress=progress)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - sent[0], 2))
m = pipidecay.Model(0, 0, rescattering="two-body")
print("usable", abs(m.amplitude(0.0, 0.0, {{(0, 0): 1.0}})) > 0)
"""


@pytest.mark.parametrize("options, stage", [
    ('nodes=1001, solver="literal"', "building the system matrix"),
    # The LU (4 s on 2 threads) cannot be stopped: it finishes on its own thread, and the
    # interpreter waits for it at exit.
    ('nodes=1001, solver="literal"', "factorising the system matrix"),
    ('solver="converged", panel_order=40', "solving the three-body equation"),
])
def test_ctrl_c_lands_within_a_second_or_two(options, stage):
    r = run_python(INTERRUPT.format(options=options, stage=stage), timeout=120,
                   env={"OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "2"})
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("interrupted"), r.stdout + r.stderr
    assert float(lines[0].split()[1]) < 2.0
    assert lines[1] == "usable True"


# --- masses ---

@pytest.mark.parametrize("options, limit", [
    ({"M": 5.0, "rescattering": "two-body"}, "1.55498"),
    ({"M": 1.56, "solver": "literal", "nodes": 101}, "1.55498"),
    ({"M": 1.5, "charges": (0, 0, 0), "rescattering": "two-body", "m_neutral": 0.05},
     "1.47"),
    ({"M": 0.41428, "solver": "converged"}, "0.44"),
    ({"M": 0.43, "solver": "converged"}, "0.44"),
    ({"M": 1.2, "solver": "converged"}, "1.130"),
])
def test_masses_outside_what_the_model_covers_are_refused(options, limit):
    with pytest.raises(ValueError, match=limit):
        pipidecay.Model(1, 1, **options)


def test_masses_at_the_limits_are_taken():
    assert pipidecay.Model(1, 1, M=1.554, rescattering="two-body").three_body is False
    assert pipidecay.Model(1, 1, M=1.554, solver="literal", nodes=101).three_body
    for M in (0.44, 1.13):
        assert pipidecay.Model(0, 0, M=M, solver="converged", panel_order=6).error_estimate > 0


@pytest.mark.parametrize("M", [0.44, 0.5, 0.949, 1.1])
def test_converged_error_estimate_covers_what_ghat_returns(M):
    # Against order 16 on a fine grid of s from the bottom of the grid to (M - m_pi0)^2,
    # through the continuation above the grid: the estimate of order 8 is not below the
    # error of order 8 anywhere (before, it looked at the nodes only: 9e-7 with values
    # off by 1e8 at M = 0.41428, and off by 20x between the nodes at M = 0.46).
    m = pipidecay.Model(1, 1, M=M, solver="converged", panel_order=8)
    ref = pipidecay.Model(1, 1, M=M, solver="converged", panel_order=16)
    s = np.linspace(m.grid_low, (M - 0.13498) ** 2, 3001)[1:-1]
    error = max(np.abs(m.ghat(s, a, b) - ref.ghat(s, a, b)).max()
                for a in m.channels for b in m.channels)
    assert 0 < error <= m.error_estimate


# --- the decay region ---

def test_inside_is_the_decay_region():
    for m in (pipidecay.Model(1, 1, rescattering="two-body"),
              pipidecay.Model(1, 1, solver="literal", nodes=101)):
        far = [(3.0, 3.0), (0.0, -5.0), (1e308, 1e308), (-3.0, 3.0), (np.nan, 0.0)]
        x, y = np.array(far).T
        assert not m.inside(x, y).any()
        assert not np.any(m.basis(x, y))
        # inside: every invariant between its threshold and (M - m_spectator)^2
        rng = np.random.default_rng(3)
        x, y = rng.uniform(-1.5, 1.5, 4000), rng.uniform(-1.5, 1.5, 4000)
        s, t, u = m.stu(x, y)
        m1, m2, m3 = m.masses
        M = m.M
        e = 1e-12
        ranges = ((s >= (m1 + m2) ** 2 - e) & (s <= (M - m3) ** 2 + e)
                  & (t >= (m2 + m3) ** 2 - e) & (t <= (M - m1) ** 2 + e)
                  & (u >= (m1 + m3) ** 2 - e) & (u <= (M - m2) ** 2 + e))
        inside = m.inside(x, y)
        assert inside.any() and not (inside & ~ranges).any()
        # within the plot's own x and y ranges exactly where inside
        lo, hi = m.x_range(y)
        ymin, ymax = m.y_range()
        on_plot = (y > ymin + 1e-9) & (y < ymax - 1e-9) & (x > lo + 1e-9) & (x < hi - 1e-9)
        assert (inside[on_plot]).all()
        assert not (inside & ~((x >= lo - 1e-9) & (x <= hi + 1e-9))).any()


def test_dalitz_amps_flags_only_the_decay_region(tmp_path):
    tool = os.environ.get("DALITZ_AMPS_PATH")
    if not tool:
        pytest.fail("DALITZ_AMPS_PATH is not set (ctest sets it)")
    points = tmp_path / "points.txt"
    points.write_text("3 3\n0 -5\n1e308 1e308\n0 0\n")
    (tmp_path / "input_params").mkdir()
    (tmp_path / "input_params" / "input_fitting_params.txt").write_text(
        "a00 1\na01 0\na02 0\na10 0\na11 1\na12 0\na20 0\na21 0\na22 0\n")
    r = subprocess.run([tool, "--nodes", "101", "0", "0", str(points)], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    rows = [line.split() for line in r.stdout.splitlines() if not line.startswith("#")]
    assert [row[5] for row in rows] == ["0", "0", "0", "1"]


# --- options and coefficients ---

def test_converged_is_the_default_and_literal_still_works():
    m = pipidecay.Model(1, 1)
    assert m.solver == "converged" and m.options["panel_order"] == 8
    assert m.error_estimate > 0
    lit = pipidecay.Model(1, 1, solver="literal", nodes=101)
    assert lit.solver == "literal" and lit.error_estimate == 0
    assert abs(lit.amplitude(0.1, -0.2, [1, 0.5]) - m.amplitude(0.1, -0.2, [1, 0.5])) < 1e-2


def test_panel_order_and_its_older_name():
    a = pipidecay.Model(0, 0, panel_order=6)
    b = pipidecay.Model(0, 0, order=6)
    c = pipidecay.Model(0, 0, panel_order=6, order=6)
    assert a.options == b.options == c.options and a.options["panel_order"] == 6
    assert "order" not in a.options
    assert pipidecay.Model(**a.options).options == a.options
    assert pickle.loads(pickle.dumps(a)).options == a.options
    with pytest.raises(ValueError, match="panel_order = 6 and order = 8 differ"):
        pipidecay.Model(0, 0, panel_order=6, order=8)


@pytest.mark.parametrize("order", [4, 5, 41])
def test_panel_orders_outside_the_range_name_it(order):
    with pytest.raises(ValueError, match=r"outside 6\.\.40"):
        pipidecay.Model(0, 0, panel_order=order)


def test_coefficient_keys_as_names(two_body):
    by_pair = two_body.coefficients({(0, 0): 1.0, (1, 1): 0.5, (2, 2): -0.1})
    by_name = two_body.coefficients({"a00": 1.0, "a11": 0.5, "a22": -0.1})
    mixed = two_body.coefficients({"a00": 1.0, (1, 1): 0.5, "a22": -0.1})
    assert np.array_equal(by_pair, by_name) and np.array_equal(by_pair, mixed)
    for bad, reason in [({"a0": 1.0}, "name aIL"), ({"A00": 1.0}, "name aIL"),
                        ({"a01": 1.0}, "not a channel"), ({"a00": 1.0, (0, 0): 2.0}, "twice"),
                        ({"a００": 1.0}, "name aIL")]:
        with pytest.raises(ValueError, match=reason):
            two_body.coefficients(bad)


# --- coefficient files ---

def test_read_coefficients_bounds_and_nul(tmp_path):
    with pytest.raises(ValueError, match="first 1048576 bytes"):
        pipidecay.read_coefficients("/dev/zero")
    good = tmp_path / "a.txt"
    good.write_text("a00 1\na01 0\na02 0.35\na10 0\na11 0.8\na12 0\na20 -0.45\na21 0\na22 0.12\n")
    assert pipidecay.read_coefficients(good)[0, 2] == 0.35
    with pytest.raises(ValueError, match="NUL"):
        pipidecay.read_coefficients(str(good) + "\0junk")
    # A valid file followed by a long tail still reads (only the eighteen tokens count).
    tail = tmp_path / "tail.txt"
    tail.write_text(good.read_text() + "x" * 3000000)
    assert np.array_equal(pipidecay.read_coefficients(tail), pipidecay.read_coefficients(good))
