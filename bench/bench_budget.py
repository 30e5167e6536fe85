"""Benchmark of the uncertainty budget of a table fit (not a test): one run.

The budget of the shipped KLOE-2 2016 record (371 bins) with the three-body model of the
eta (imax 2, lmax 1, M = 0.547862, converged solver): the whole uncertainty_budget call
(29 pi-pi refits with the neutral model of each, the panel-order and two model variants),
and its pieces, each the best of a few runs:

1. one three-body precomputation of each mode (charged, neutral; S+P and S+P+D waves);
2. one fit_table of the record;
3. one predict_neutral (with its neutral model, the widths and the propagation) and one
   dalitz_parameters of the fit;
4. the whole budget (the goal: at most 60 s on two cores).

Measure it on two cores:

    OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2 PYTHONPATH=build-tests/python \\
        taskset -c 0,1 /usr/bin/python3 bench/bench_budget.py
"""

import argparse
import os
import pathlib
import time

from timing import best_of

RECORD = pathlib.Path(__file__).resolve().parents[1] / "examples" / "kloe2-2016" / \
    "dalitz_371.yaml"
OPTIONS = {"imax": 2, "lmax": 1, "M": 0.547862}
GOAL_SECONDS = 60.0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=3, help="runs of each piece (best taken)")
    args = p.parse_args()
    import pipidecay

    cpus = len(os.sched_getaffinity(0))
    print(f"CPUs of the affinity mask: {cpus}; OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}, OPENBLAS_NUM_THREADS="
          f"{os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    table = pipidecay.read_table(RECORD)
    rows = []
    for label, changes in (("charged, S+P", {}), ("neutral, S+P", {"charges": (0, 0, 0)}),
                           ("charged, S+P+D", {"lmax": 2})):
        t = best_of(lambda: pipidecay.Model(**{**OPTIONS, **changes}), args.repeat)
        rows.append((f"three-body precomputation, {label}", t))
    model = pipidecay.Model(**OPTIONS)
    t = best_of(lambda: pipidecay.fit_table(model, table), args.repeat)
    rows.append(("fit_table of the 371 bins", t))
    result = pipidecay.fit_table(model, table)
    t = best_of(lambda: pipidecay.predict_neutral(model, result), args.repeat)
    rows.append(("predict_neutral (neutral model, widths, propagation)", t))
    t = best_of(lambda: pipidecay.dalitz_parameters(model, result, order=3), args.repeat)
    rows.append(("dalitz_parameters of the fit, order 3", t))
    start = time.perf_counter()
    budget = pipidecay.uncertainty_budget(OPTIONS, table, progress=False)
    whole = time.perf_counter() - start
    rows.append(("whole uncertainty_budget (32 fits, 66 models)", whole))

    width = max(len(r[0]) for r in rows)
    print(f"{'step':{width}}  time")
    for label, seconds in rows:
        print(f"{label:{width}}  {seconds:8.3f} s")
    print(f"goal: the whole budget in at most {GOAL_SECONDS:.0f} s on two cores: "
          f"{'met' if whole <= GOAL_SECONDS else 'NOT met'} ({whole:.1f} s); "
          f"valid = {budget.valid}")
    print("\n".join(budget.text_lines()))


if __name__ == "__main__":
    main()
