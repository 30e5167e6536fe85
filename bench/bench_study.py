"""Benchmark of toy studies (not a test): the cost of a toy in passes of the amplitude,
the scaling over local workers, a study's fixed cost and the band study, in one run.

1. Passes: for the converged model Imax = 2, Lmax = 1 and --events events, the time of
   one amplitude pass over a toy's events (model.amplitude, best of 5) and the mean time
   of a toy (its draw and fit, the records' seconds, over --toys toys run serially after
   the study's builds) without acceptance, through an acceptance function, a 20 x 20
   AcceptanceMap and an accepted sample of --mc-events points; their ratio (goal: at
   most 4 passes without acceptance and through the sample). The fixed cost of each
   study (model build, sampler, fit inputs, basis at the sample) is printed apart.
2. Scaling: toys per second on LocalClusters of 1, 2, 4, 8 single-threaded workers, on
   the marginal toys: after a small study that builds the model on every worker, two
   studies of --per-worker and 3 x --per-worker toys per worker on the same cluster
   (each building its sampler and fit inputs), rate = extra toys / extra wall time, so
   the fixed costs cancel; efficiency per worker = rate(N) / (N rate(1)) (goal >= 0.8
   at 8). Beside it the mean time of those toys (longer than on one worker where other
   load shares the CPUs) and the share of the workers' time spent in them (the rest is
   the cluster's own cost). Then the cost of a task: 200 tiny toys on one worker at one
   and at five toys per task.
3. Fixed cost: wall time of a study of 8 toys on 8 local workers from nothing (cluster
   start, models, caches, the toys, cluster close; goal <= 8 s), and the time of the
   toys in it.
4. The band: wall time of the 29-model band study (band=True, generator=0) of --band-toys
   toys per model on 8 local workers; the pulls of its central model (goal: mean 0 +-
   0.1, width 1 +- 0.1 for 200 toys); its model 0 against a serial run of the same
   toys, bit for bit.

Usage (build tree):
    PYTHONPATH=build-tests/python /usr/bin/python3 bench/bench_study.py \
        [--events 20000] [--toys 40] [--mc-events 300000] [--per-worker 20] \
        [--workers 1,2,4,8] [--band-toys 200] [--only passes|scaling|fixed|band]
"""

import argparse
import os
import time

import numpy as np

from timing import best_of

MODEL = {"imax": 2, "lmax": 1, "solver": "converged"}
TRUTH = {"a11": 0.55, "a20": -0.3}


def eps(x, y):
    """An acceptance falling by e^5 across the plot."""
    return np.exp(1.5 * x - 1.0 * y)


def accepted_sample(model, n, seed):
    """n points uniform over the plot kept with probability eps / max eps."""
    from pipidecay.analysis.quadrature import box
    (x0, x1), (y0, y1) = box(model)
    rng = np.random.default_rng(seed)
    xs, ys, have = [], [], 0
    while have < n:
        x, y = rng.uniform(x0, x1, 4 * n), rng.uniform(y0, y1, 4 * n)
        on = np.asarray(model.inside(x, y))
        x, y = x[on], y[on]
        e = eps(x, y)
        keep = rng.uniform(0.0, e.max(), x.size) < e
        xs.append(x[keep])
        ys.append(y[keep])
        have += int(keep.sum())
    return np.concatenate(xs)[:n], np.concatenate(ys)[:n]


def load():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def passes(args):
    import pipidecay
    from pipidecay import study
    model = pipidecay.Model(**MODEL, threads=1)
    a = model.coefficients(TRUTH | {"a00": 1.0})
    x, y = pipidecay.generate(model, a, args.events, seed=1)
    t_pass = best_of(lambda: model.amplitude(x, y, a), 5)
    (x0, x1), (y0, y1) = pipidecay.analysis.quadrature.box(model)
    xe, ye = np.linspace(x0, x1, 21), np.linspace(y0, y1, 21)
    xc, yc = np.meshgrid(0.5 * (xe[1:] + xe[:-1]), 0.5 * (ye[1:] + ye[:-1]), indexing="ij")
    amap = pipidecay.AcceptanceMap(xe, ye, eps(xc, yc))
    sample = accepted_sample(model, args.mc_events, 7)
    print(f"\n1. a toy in amplitude passes: converged model imax=2 lmax=1, {args.events} "
          f"events, {args.toys} toys serially (load {load()})")
    print(f"   one amplitude pass over {args.events} events: {1e3 * t_pass:.2f} ms")
    print("| acceptance | toy (ms) | passes | fixed cost of the study (s) |")
    print("|---|---|---|---|")
    for name, options in (("none", {}), ("function", {"acceptance": eps}),
                          ("20 x 20 map", {"acceptance": amap}),
                          (f"{args.mc_events} MC points", {"acceptance": sample})):
        s = study.Study(MODEL, TRUTH, args.events, args.toys, seed=2, fit_options=options)
        t = time.perf_counter()
        result = s.run(progress=False)
        wall = time.perf_counter() - t
        assert result.failed() == 0, name
        toy = np.array([r["seconds"] for r in result.records])
        print(f"| {name} | {1e3 * toy.mean():.1f} | {toy.mean() / t_pass:.2f} | "
              f"{wall - toy.sum():.2f} |")


def scaling(args):
    from distributed import Client
    from pipidecay import study
    counts = [int(n) for n in args.workers.split(",")]
    print(f"\n2. scaling on the marginal toys: {args.per_worker} and "
          f"{3 * args.per_worker} toys per worker, {args.events} events (load {load()})")
    print("| workers | cluster start (s) | toys / s | efficiency per worker | toy (ms) | "
          "share of the workers' time in toys |")
    print("|---|---|---|---|---|---|")
    base = None
    for n in counts:
        t = time.perf_counter()
        cluster = study.local_cluster(n)
        client = Client(cluster)
        started = time.perf_counter() - t
        try:
            # Every worker builds the model first; the two timed studies then differ by
            # their toys alone (each builds its own sampler and fit inputs).
            study.Study(MODEL, TRUTH, 100, 4 * n, seed=1).run(client=client, chunk=1,
                                                                progress=False)
            walls, busy = [], []
            for k, per in enumerate((args.per_worker, 3 * args.per_worker)):
                s = study.Study(MODEL, TRUTH, args.events, n * per, seed=100 * n + k)
                t = time.perf_counter()
                result = s.run(client=client, progress=False)
                walls.append(time.perf_counter() - t)
                busy.append(sum(r["seconds"] for r in result.records))
                assert result.failed() == 0
        finally:
            client.close()
            cluster.close()
        extra = 2 * n * args.per_worker
        rate = extra / (walls[1] - walls[0])
        base = rate if base is None else base
        # A toy slower than on one worker is the machine's other load on the CPUs; the
        # share of the workers' time outside toys is the cluster's own cost.
        print(f"| {n} | {started:.2f} | {rate:.1f} | {rate / (n * base):.2f} | "
              f"{1e3 * (busy[1] - busy[0]) / extra:.1f} | "
              f"{(busy[1] - busy[0]) / (n * (walls[1] - walls[0])):.2f} |")
    # The cost of a task: 200 tiny toys (two-body model, 100 events) on one worker at one
    # and at five toys per task, alternated, best of two each.
    tiny = study.Study({"rescattering": "two-body", "imax": 2, "lmax": 1}, TRUTH, 100, 200,
                       seed=3)
    cluster = study.local_cluster(1)
    client = Client(cluster)
    try:
        walls = {1: [], 5: []}
        for chunk in (5, 1, 5, 1):
            t = time.perf_counter()
            tiny.run(client=client, chunk=chunk, progress=False)
            walls[chunk].append(time.perf_counter() - t)
    finally:
        client.close()
        cluster.close()
    one, five = min(walls[1]), min(walls[5])
    print(f"   per task: {1e3 * (one - five) / (200 - 40):.2f} ms (200 tiny toys on one "
          f"worker, {1e3 * one / 200:.2f} ms per toy at 1 per task, {1e3 * five / 200:.2f} "
          "at 5)")


def fixed(args):
    from distributed import Client
    from pipidecay import study
    s = study.Study(MODEL, TRUTH, args.events, 8, seed=3)
    t = time.perf_counter()
    cluster = study.local_cluster(8)
    client = Client(cluster)
    try:
        result = s.run(client=client, progress=False)
    finally:
        client.close()
        cluster.close()
    wall = time.perf_counter() - t
    toys = max(r["seconds"] for r in result.records)
    print(f"\n3. a study of 8 toys on 8 local workers from nothing: {wall:.2f} s wall "
          f"(the longest toy {toys:.3f} s; load {load()})")


def band(args):
    from distributed import Client
    from pipidecay import study
    s = study.Study(MODEL, TRUTH, args.events, args.band_toys, seed=4, band=True,
                    generator=0)
    t = time.perf_counter()
    cluster = study.local_cluster(8)
    client = Client(cluster)
    try:
        result = s.run(client=client, progress=False)
        wall = time.perf_counter() - t
        held = sorted(client.run(lambda dask_worker: len(study.runners.worker_cache(
            dask_worker))).values())
    finally:
        client.close()
        cluster.close()
    toys = sum(r["seconds"] for r in result.records)
    print(f"\n4. band study: 29 models x {args.band_toys} toys of {args.events} events "
          f"(generator 0) on 8 local workers: {wall:.1f} s wall, {toys:.1f} s of toys "
          f"({toys / (8 * wall):.2f} of the 8 workers; load {load()})")
    print(f"   models built per worker {held} (wall time without the cluster's close)")
    print(f"   failed {sum(result.failed(j) for j in range(29))}; "
          f"pi-pi band {result.band_errors()}")
    for name, p in result.pulls(0).items():
        print(f"   model 0 {name}: pull mean {p.mean:+.3f} +- {p.mean_error:.3f}, width "
              f"{p.width:.3f} +- {p.width_error:.3f}, coverage {p.coverage:.3f}")
    serial = study.Study(MODEL, TRUTH, args.events, args.band_toys, seed=4).run(
        progress=False)

    def strip(records):
        return [{k: v for k, v in r.items() if k != "seconds"} for r in records]

    same = strip(serial.records) == strip(result.records[:args.band_toys])
    print(f"   model 0 of the band run and a serial run of its toys bit-identical: {same}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--events", type=int, default=20000, help="events per toy")
    p.add_argument("--toys", type=int, default=40, help="toys of each serial study")
    p.add_argument("--mc-events", type=int, default=300000,
                   help="points of the accepted sample")
    p.add_argument("--per-worker", type=int, default=20,
                   help="toys per worker of the smaller scaling study")
    p.add_argument("--workers", default="1,2,4,8", help="worker counts, comma-separated")
    p.add_argument("--band-toys", type=int, default=200, help="toys per model of the band")
    p.add_argument("--only", choices=["passes", "scaling", "fixed", "band"])
    args = p.parse_args()
    from pipidecay import study
    print(f"# usable CPUs {study.usable_cpus()}, load average {load()} at the start")
    for part in (passes, scaling, fixed, band):
        if args.only in (None, part.__name__):
            part(args)


if __name__ == "__main__":
    main()
