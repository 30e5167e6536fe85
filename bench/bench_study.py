"""Benchmark of toy studies (not a test): throughput serially and on local clusters of
1, 2, 4, 8 single-threaded workers, measured in one run.

1. Toys per second (generate + fit of --events events, stored as JSON lines) serially in
   this process and on LocalClusters of N worker processes, each worker's model built
   before the clock starts (a study builds it once per worker; that cost is reported
   apart). Scaling efficiency per worker = rate(N) / (N rate(1 worker)), and against the
   serial rate.
2. Per-task overhead of the cluster: tiny toys (two-body model, 100 events) on one
   worker at one and at five toys per task: (wall(1) - wall(5)) / (extra tasks); and the
   round trip of an empty task.
3. The projected wall time of 10^4 toys x 29 models on M machines of W workers at the
   efficiency measured at the largest N.

Usage (build tree):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_study.py \
        [--events 20000] [--toys-per-worker 12] [--workers 1,2,4,8]
"""

import argparse
import os
import tempfile
import time

from pipidecay import study


def prebuild(client, work):
    """Builds every model of a study (its _work() description) in every worker's cache;
    seconds of the slowest."""
    def build(dask_worker):
        t = time.perf_counter()
        cache = dask_worker.__dict__.setdefault(study.runners._WORKER_CACHE, {})
        for j in range(len(work["models"])):
            study.toy.cached_model(work, cache, j)
        return time.perf_counter() - t
    return max(client.run(build).values())


def timed_run(s, all_valid=True, **kwargs):
    with tempfile.TemporaryDirectory() as d:
        t = time.perf_counter()
        result = s.run(store=os.path.join(d, "toys.jsonl"), progress=False, **kwargs)
        wall = time.perf_counter() - t
    assert result.complete, "a toy is missing"
    assert not all_valid or all(r["valid"] for r in result.records), "a fit failed"
    return wall, result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--events", type=int, default=20000, help="events per toy")
    p.add_argument("--toys-per-worker", type=int, default=12,
                   help="toys per worker of each cluster run (serial: 2x this)")
    p.add_argument("--workers", default="1,2,4,8", help="worker counts, comma-separated")
    p.add_argument("--imax", type=int, default=2)
    p.add_argument("--lmax", type=int, default=2)
    args = p.parse_args()
    from distributed import Client

    model = {"imax": args.imax, "lmax": args.lmax, "solver": "converged"}
    truth = {"a11": 0.55, "a20": -0.3}
    counts = [int(n) for n in args.workers.split(",")]
    print(f"# usable CPUs {study.usable_cpus()}, load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())} at the start")
    print(f"# model {model} (threads=1), {args.events} events per toy, unbinned fit")

    # Serial: the model is built in the run's first toy; the rate counts the toys' own
    # time (generate + fit, the records' seconds) and the wall time without the build.
    s = study.Study(model, truth, args.events, 2 * args.toys_per_worker, seed=1)
    wall, result = timed_run(s)
    busy = sum(r["seconds"] for r in result.records)
    serial_rate = len(result.records) / busy
    print(f"# serial: {len(result.records)} toys in {wall:.2f} s of which "
          f"{wall - busy:.2f} s model build and store; generate + fit "
          f"{busy / len(result.records):.3f} s per toy")

    rows = [("serial", 1, serial_rate, None, None)]
    base = None
    for n in counts:
        cluster = study.local_cluster(n)
        client = Client(cluster)
        try:
            s = study.Study(model, truth, args.events, n * args.toys_per_worker,
                            seed=100 + n)
            worker_build = prebuild(client, s._work())
            wall, result = timed_run(s, client=client)
        finally:
            client.close()
            cluster.close()
        rate = len(result.records) / wall
        if base is None and n == 1:
            base = rate
        eff1 = rate / (n * base) if base else None
        rows.append((f"{n} worker{'s' if n > 1 else ''}", n, rate, eff1,
                     rate / (n * serial_rate)))
        print(f"# {n} workers: {len(result.records)} toys in {wall:.2f} s "
              f"(model build {worker_build:.2f} s per worker before the clock)")

    print()
    print("| run | toys / s | efficiency per worker vs 1 worker | vs serial (toy time) |")
    print("|---|---|---|---|")
    for name, n, rate, eff1, effs in rows:
        print(f"| {name} | {rate:.3f} | {'' if eff1 is None else f'{eff1:.2f}'} | "
              f"{'' if effs is None else f'{effs:.2f}'} |")

    # Per-task overhead: the same tiny toys on one worker at 1 and at 5 toys per task
    # (alternated, best of two each); the extra wall time per extra task.
    tiny = study.Study({"rescattering": "two-body", "imax": 2, "lmax": 1}, truth, 100,
                       200, seed=3)
    timed_run(tiny, all_valid=False)                # imports and first calls
    serial_tiny, _ = timed_run(tiny, all_valid=False)
    cluster = study.local_cluster(1)
    client = Client(cluster)
    try:
        prebuild(client, tiny._work())
        walls = {1: [], 5: []}
        for chunk in (5, 1, 5, 1):
            walls[chunk].append(timed_run(tiny, all_valid=False, client=client,
                                          chunk=chunk)[0])
        t = time.perf_counter()
        client.gather([client.submit(abs, i, pure=False) for i in range(200)])
        noop = (time.perf_counter() - t) / 200
    finally:
        client.close()
        cluster.close()
    one, five = min(walls[1]), min(walls[5])
    print()
    print(f"per-task overhead (200 toys of 100 events, two-body model, 1 worker): "
          f"{1e3 * (one - five) / (200 - 40):.2f} ms per extra task (1 toy per task "
          f"{1e3 * one / 200:.2f} ms per toy, 5 per task {1e3 * five / 200:.2f} ms per "
          f"toy, serially {1e3 * serial_tiny / 200:.2f} ms per toy); an empty task "
          f"{1e3 * noop:.2f} ms")

    n = counts[-1]
    eff = rows[-1][4]
    total = 1e4 * 29
    print()
    print(f"projected 10^4 toys x 29 models ({total:.0f} toys, {1 / serial_rate:.3f} s "
          f"per toy) at efficiency {eff:.2f} (measured at {n} workers):")
    for machines, workers in ((1, 1), (1, 15), (2, 15), (4, 15), (10, 15)):
        # serial: one process at the serial rate; else the measured efficiency
        e = 1.0 if machines * workers == 1 else eff
        hours = total / (serial_rate * machines * workers * e) / 3600
        print(f"  {machines} machine(s) x {workers} workers: {hours:.1f} h")


if __name__ == "__main__":
    main()
