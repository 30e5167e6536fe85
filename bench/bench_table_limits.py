"""Benchmark of the bounds of table reading and of the bin integrals (not a test): one run.

Each case runs in a process of its own, under an address-space limit (--memory, default
8 GB) and a time limit (--timeout, default 300 s), and prints its wall-clock time, the
peak resident memory of that process (ru_maxrss) and its outcome (the result, the
refusal's message, or how the process ended). The cases:

1. reading: a YAML covariance of 400 bins (written by Table.write_yaml, n^2 entries) and
   its values file; peak memory against the file's size (the memory of a process that
   only imports pipidecay and numpy is printed as the baseline);
2. hostile files: 1 KB of nested YAML aliases (the value of a bin); 50 000 nested
   brackets; a text values file of 50 000 bins without a covariance (whose dense diagonal
   covariance would take 18.6 GiB);
3. bin integrals of the 371 bins of a grid like the KLOE-2 table (dX = 2/31, dY = 0.1,
   bins wholly inside the plot of the eta), with exact edges and with each bin's edges
   moved by up to 1e-9 (rounding in a published table);
4. the normalisation of an acceptance given as an AcceptanceMap of 200 x 200 cells over
   the plot's bounding box (24 nodes per panel, the fits' default), and of 20 x 20 cells.

Usage (build tree):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_table_limits.py [--only NAME ...]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

# The code each case runs: reads the files under FOLDER (made by make_files), and prints
# one line of JSON with the outcome.
PRELUDE = r"""
import json, os, sys, time
import numpy as np
import pipidecay
from pipidecay.analysis import table as T
FOLDER = sys.argv[1]
def eta_model():
    return pipidecay.Model(imax=2, lmax=1, M=0.547862)
def kloe_like(model, jitter):
    xe = (2 * np.arange(-15, 17) - 1) / 31.0
    ye = np.round(np.arange(-1.0, 1.0001, 0.1), 12)
    x0, y0 = (v.ravel() for v in np.meshgrid(xe[:-1], ye[:-1], indexing="ij"))
    x1, y1 = (v.ravel() for v in np.meshgrid(xe[1:], ye[1:], indexing="ij"))
    inside = np.ones(x0.size, bool)
    for cx, cy in ((x0, y0), (x0, y1), (x1, y0), (x1, y1)):
        inside &= np.asarray(model.inside(cx, cy), bool)
    x0, x1, y0, y1 = x0[inside], x1[inside], y0[inside], y1[inside]
    rng = np.random.default_rng(5)
    shift = lambda v: v + jitter * rng.uniform(-1, 1, v.size)
    n = x0.size
    return T.Table(shift(x0), shift(x1), shift(y0), shift(y1), np.ones(n), np.eye(n))
start = time.perf_counter()
try:
    outcome = CASE()
except (ValueError, MemoryError) as e:
    outcome = f"{type(e).__name__}: {str(e)[:160]}"
print(json.dumps({"seconds": time.perf_counter() - start, "outcome": str(outcome)}))
"""

CASES = {
    "baseline": "lambda: 'imported'",
    "yaml-covariance-400": "lambda: f'{len(pipidecay.read_table(os.path.join(FOLDER, "
                           "\"v400.yaml\"), os.path.join(FOLDER, \"c400.yaml\")))} bins'",
    "aliases-1kB": "lambda: pipidecay.read_table(os.path.join(FOLDER, 'aliases.yaml'))",
    "brackets-50000": "lambda: pipidecay.read_table(os.path.join(FOLDER, 'brackets.yaml'))",
    "text-50000-bins": "lambda: pipidecay.read_table(os.path.join(FOLDER, 'v50000.txt'))",
    "edges-exact": "lambda: (lambda m: f'{T.bin_integrals(m, kloe_like(m, 0.0), "
                   "{(0, 0): 1.0, (1, 1): 0.35}).size} bins')(eta_model())",
    "edges-1e-9": "lambda: (lambda m: f'{T.bin_integrals(m, kloe_like(m, 1e-9), "
                  "{(0, 0): 1.0, (1, 1): 0.35}).size} bins')(eta_model())",
    "map-20x20": "lambda: acceptance_map(20)",
    "map-200x200": "lambda: acceptance_map(200)",
}

MAP = r"""
def acceptance_map(cells):
    from pipidecay.analysis.acceptance import Acceptance
    from pipidecay.analysis.quadrature import box
    model = eta_model()
    (xmin, xmax), (ymin, ymax) = box(model)
    xe, ye = np.linspace(xmin, xmax, cells + 1), np.linspace(ymin, ymax, cells + 1)
    cx, cy = np.meshgrid(0.5 * (xe[1:] + xe[:-1]), 0.5 * (ye[1:] + ye[:-1]), indexing="ij")
    m = pipidecay.AcceptanceMap(xe, ye, 0.8 - 0.2 * cy + 0.1 * cx**2)
    n = Acceptance(model, m).normalisation(24)
    return f"N00 = {n[0, 0].real:.12g}"
"""


def make_files(folder):
    """The input files of the cases."""
    import numpy as np
    import pipidecay
    from pipidecay.analysis import table as T
    rng = np.random.default_rng(1)
    n = 400
    g = rng.standard_normal((n, n))
    x = rng.uniform(-0.8, 0.7, n)
    y = rng.uniform(-0.9, 0.5, n)
    t = T.Table(x, x + 0.05, y, y + 0.05, rng.uniform(100, 200, n), g @ g.T / n + np.eye(n))
    t.write_yaml(os.path.join(folder, "v400.yaml"), os.path.join(folder, "c400.yaml"))
    # Each level doubles the expanded size: 30 levels, 2^30 leaves.
    lines = ["a0: &a0 [x, x]"]
    lines += [f"a{k}: &a{k} [*a{k - 1}, *a{k - 1}]" for k in range(1, 31)]
    # A table of one bin whose value is the last alias.
    lines += ["independent_variables:", "- values: [{low: 0, high: 0.1}]",
              "- values: [{low: 0, high: 0.1}]",
              "dependent_variables:", "- values: [{value: *a30, errors: [{symerror: 1}]}]"]
    with open(os.path.join(folder, "aliases.yaml"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "brackets.yaml"), "w") as f:
        f.write("[" * 50000 + "]" * 50000 + "\n")
    k = 50000
    with open(os.path.join(folder, "v50000.txt"), "w") as f:
        for b in range(k):
            x0 = -0.5 + 1e-5 * b
            f.write(f"{x0:.6f} {x0 + 1e-5:.6f} -0.1 0.1 10 1\n")
    del pipidecay


def run(name, folder, memory, timeout):
    """Runs one case in a process of its own: (seconds, peak RSS in MB, outcome). The
    peak memory is that of the case's process alone (os.wait4)."""
    code = PRELUDE.replace("outcome = CASE()", f"outcome = ({CASES[name]})()")
    code = code.replace("start = time.perf_counter()", MAP + "start = time.perf_counter()")
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "4"))

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        p = subprocess.Popen([sys.executable, "-c", code, folder], stdout=out, stderr=err,
                             env=env, preexec_fn=limit, stdin=subprocess.DEVNULL)
        timed_out = False
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.perf_counter() - start > timeout:
                p.kill()
                pid, status, usage = os.wait4(p.pid, 0)
                timed_out = True
                break
            time.sleep(0.02)
        p.returncode = 0  # reaped here; keeps Popen from waiting again
        wall = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    rss = usage.ru_maxrss / 1024.0
    if timed_out:
        return wall, rss, f"still running after {timeout:.0f} s (killed)"
    if os.WIFSIGNALED(status):
        return wall, rss, f"killed by signal {os.WTERMSIG(status)}"
    if os.WEXITSTATUS(status) != 0:
        last = stderr.strip().splitlines()[-1:] or ["?"]
        return wall, rss, f"exit {os.WEXITSTATUS(status)}: {last[0][:160]}"
    record = json.loads(stdout.strip().splitlines()[-1])
    return record["seconds"], rss, record["outcome"]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--only", nargs="*", choices=sorted(CASES), help="run only these cases")
    p.add_argument("--memory", type=float, default=8.0, help="address-space limit, GB")
    p.add_argument("--timeout", type=float, default=300.0, help="time limit per case, s")
    args = p.parse_args()
    names = [n for n in CASES if not args.only or n in args.only or n == "baseline"]
    memory = int(args.memory * 2**30)
    with tempfile.TemporaryDirectory() as folder:
        make_files(folder)
        sizes = {n: os.path.getsize(os.path.join(folder, f)) for n, f in
                 (("yaml-covariance-400", "c400.yaml"), ("aliases-1kB", "aliases.yaml"),
                  ("brackets-50000", "brackets.yaml"), ("text-50000-bins", "v50000.txt"))}
        print(f"{'case':22s} {'file MB':>8s} {'seconds':>8s} {'peak MB':>8s}  outcome")
        for name in names:
            seconds, rss, outcome = run(name, folder, memory, args.timeout)
            size = sizes.get(name)
            size_text = f"{size / 2**20:8.2f}" if size else f"{'':8s}"
            print(f"{name:22s} {size_text} {seconds:8.2f} {rss:8.0f}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
