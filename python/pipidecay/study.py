"""Toy studies: pseudo-experiments generated from a truth and fitted, serially or on a
dask.distributed cluster, with every result kept in a store on disk.

    from pipidecay import study
    s = study.Study({"imax": 2, "lmax": 1}, truth={"a11": 0.55, "a20": -0.3},
                    events=20000, toys=1000, seed=1)
    result = s.run(client="local", store="toys.jsonl")    # or run_study(...)
    print(result.summary())
    result.figure().savefig("pulls.png")

Reproducibility. Toy i of model j draws its events from
numpy.random.SeedSequence(entropy=seed, spawn_key=(j, i)) and nothing else (with a
common generator model k: spawn_key=(k, i), the same events for every model), the fit
starts at the truth, and every model of a study is evaluated on one thread, so a toy's
record is the same bit for bit whether it ran serially, on any number of workers, in any
order or after a retry.

Where it runs. client=None: serially in this process. client="local": a LocalCluster
of single-threaded worker processes, one per CPU this process may use (affinity mask and
cgroup quota), each with OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1. client="tcp://host:
port" or a dask.distributed.Client: an existing scheduler. The study's description is
sent to the cluster once; a task carries a model index and a few toy indices. Each
worker process builds each model once and keeps it for the life of the process in a
dictionary attached to its dask Worker object, keyed by the model's options (state of
the worker; the process that runs the study keeps none between calls).

Store (JSON lines). Line 1: {"format": 1, "study": {every parameter}}; then one object
per toy, appended and flushed as results arrive (written to disk with fsync at most a
second apart and at the end): {"model": j, "toy": i, "values": {"aIL": v}, "errors":
{"aIL": e}, "valid": bool, "nll": -ln L (unbinned) or "chi2" and "ndf" (binned),
"seconds": s} over the free parameters, and "error": reason when the toy failed. Running
the same study on the store again skips the toys in it; a store whose header differs is
refused. A last line cut short by a hard kill has no newline: it is ignored and cut off
on resume.
"""

import copy
import fcntl
import hashlib
import json
import math
import numbers
import os
import time
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from ._model import _DEFAULTS, _options, _panel_order
from .analysis._common import channel_name, parameter_name, parse_channel

__all__ = ["PullSummary", "Study", "StudyResult", "StoreMismatch", "read_store",
           "run_study", "usable_cpus", "band_models", "local_cluster"]

STORE_FORMAT = 1
# Entries of the pi-pi table with an uncertainty (as in analysis.band).
_PIPI_ENTRIES = 14
# Largest number of toys in one task, and seconds between fsyncs of the store.
MAX_CHUNK = 5
_FSYNC_SECONDS = 1.0
# Attribute of a dask Worker holding its models.
_WORKER_CACHE = "_pipidecay_study_models"
_WORKER_BLAS = "_pipidecay_study_blas_one_thread"
# Fit options that are the study's own parameters.
_RESERVED = ("fixed", "start", "binned", "bins", "minos")


class StoreMismatch(ValueError):
    """The store holds another study (or is not a store of toys)."""


# --- the study's parameters ---

def band_models(options):
    """The 29 models of the pi-pi band: options, then for n = 0..13 options with
    pipi_shifts={n: +1} and with {n: -1} (model 1 + 2n moves entry n up, 2 + 2n down)."""
    if options.get("pipi_shifts"):
        raise ValueError("the band's models move one pi-pi entry at a time from the "
                         "default table: the options must not set pipi_shifts")
    base = {k: v for k, v in options.items() if k != "pipi_shifts"}
    out = [dict(base)]
    for n in range(_PIPI_ENTRIES):
        for k in (+1, -1):
            out.append({**base, "pipi_shifts": {n: k}})
    return out


def _model_options(options, index):
    """Complete, checked options of a study's model: the Model defaults with the converged
    solver, threads=1 and no progress bar."""
    if not isinstance(options, Mapping):
        raise ValueError(f"model {index}: the options must be a dict of keyword arguments "
                         f"of pipidecay.Model, not {options!r}")
    options = dict(options)
    order = options.pop("order", None)
    unknown = sorted(set(options) - set(_DEFAULTS))
    if unknown:
        raise ValueError(f"model {index}: unknown option(s) {', '.join(unknown)} of "
                         "pipidecay.Model")
    try:
        options["panel_order"] = _panel_order(options.get("panel_order"), order)
        merged = {**_DEFAULTS, "solver": "converged", **options, "threads": 1,
                  "progress": False}
        checked = _options(merged)
    except ValueError as e:
        raise ValueError(f"model {index}: {e}") from None
    del checked["progress"]
    return checked


def _options_json(options):
    o = dict(options)
    o["charges"] = list(o["charges"])
    if o["pipi_shifts"] is not None:
        o["pipi_shifts"] = {str(n): k for n, k in sorted(o["pipi_shifts"].items())}
    return o


def _channels(options):
    """Channels of a model of these options (they depend on imax and lmax alone)."""
    from ._model import Model
    return Model(options["imax"], options["lmax"], rescattering="two-body").channels


def _integer(name, value, low):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral,
                                                                      np.integer)):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    value = int(value)
    if value < low:
        raise ValueError(f"{name} must be at least {low}, got {value}")
    return value


def _coefficients(values, what):
    """{(I, L): float} from keys (I, L) or "aIL"."""
    if not isinstance(values, Mapping):
        raise ValueError(f"{what} must be a dict {{aIL or (I, L): value}}, not {values!r}")
    out = {}
    for key, value in values.items():
        k = parse_channel(key, what)
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise ValueError(f"{what}: the value of {key!r} must be a number, not {value!r}")
        value = float(value)
        if not math.isfinite(value):
            raise ValueError(f"{what}: the value of {key!r} is not finite")
        out[k] = value
    return out


def _digest(array):
    a = np.ascontiguousarray(np.asarray(array))
    return {"shape": list(a.shape), "dtype": str(a.dtype),
            "sha256": hashlib.sha256(a.tobytes()).hexdigest()}


def _describe(value):
    """A JSON description of a fit option: numbers, strings, lists and dicts as they are;
    arrays by shape and digest; functions by module and name; other objects by type and
    the description of their attributes."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, np.ndarray):
        return {"array": _digest(value)}
    if isinstance(value, Mapping):
        return {str(k): _describe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        if all(isinstance(v, numbers.Real) for v in value) and len(value) > 16:
            return {"array": _digest(np.asarray(value, dtype=float))}
        return [_describe(v) for v in value]
    if callable(value) and hasattr(value, "__qualname__"):
        return {"function": f"{getattr(value, '__module__', '?')}.{value.__qualname__}"}
    fields = getattr(value, "__dict__", None)
    kind = f"{type(value).__module__}.{type(value).__qualname__}"
    if fields:
        return {"object": kind, **{k: _describe(v) for k, v in sorted(fields.items())
                                   if not k.startswith("_")}}
    return {"object": kind}


class Study:
    """A toy study: toys pseudo-experiments of events each per model, generated from
    truth and fitted.

    Parameters:
      model: options of pipidecay.Model (a dict) or a list of them (one study per model,
        model index j in the list). Options not given take the Model defaults, except
        solver="converged"; every model is built with threads=1 (the parallelism of a
        study is over toys) and without a progress bar.
      truth: {(I, L) or "aIL": value} of the generated amplitude, channels not named 0.
        A fixed channel that truth does not name takes its fixed value. With a background
        among the fit options, the key "background" (a fraction f in [0, 1)) draws
        Binomial(events, f) of each toy's events from it (a function b(x, y), or the
        histogram density of a sample, as the fit reads it) and the rest from the
        amplitude; without the key the toys hold no background (truth f = 0).
      events: events per toy (>= 1); toys: toys per model (>= 1); seed: integer >= 0.
      fixed: fixed coefficients of the fit (default a00 = 1); a fixed channel named in
        truth must have the same value there.
      band: True for the 29 models of the pi-pi band built from model (a dict): index 0
        the central model, 1 + 2n and 2 + 2n entry n = 0..13 moved up and down.
      generator: None (toy i of model j generated by model j itself) or the index k of
        the model that generates every toy: toy i then holds the same events, those of
        SeedSequence(entropy=seed, spawn_key=(k, i)), for every fitted model, so the
        spread of the fitted values over the models is their systematic shift, free of
        the statistical scatter between samples (e.g. band=True, generator=0: the
        central model's toys fitted with each of the 29 models).
      binned, bins: the fit's binning (pipidecay.fit).
      fit_options: further keyword arguments of pipidecay.fit (acceptance, background,
        background_fraction, normalisation_nodes, ...), passed through. An acceptance that
        is a function or a map is also applied to the generated events
        (generate(..., acceptance=)).
    The fit starts at the truth.

    ValueError for options the model refuses, channels that are not channels of a
    model, counts that are not positive integers, a fixed value that contradicts truth,
    and fit options that are the study's own parameters (fixed, start, binned, bins).
    """

    def __init__(self, model, truth, events, toys, seed=0, fixed=None, band=False,
                 binned=False, bins=50, fit_options=None, generator=None):
        if band:
            if not isinstance(model, Mapping):
                raise ValueError("band=True builds the 29 models from one dict of options, "
                                 f"not {model!r}")
            models = band_models(dict(model))
        elif isinstance(model, Mapping):
            models = [model]
        elif isinstance(model, (list, tuple)) and model:
            models = list(model)
        else:
            raise ValueError("model must be a dict of Model options or a non-empty list "
                             f"of them, not {model!r}")
        self.models = [_model_options(o, j) for j, o in enumerate(models)]
        self.band = bool(band)
        self.events = _integer("events", events, 1)
        self.toys = _integer("toys", toys, 1)
        self.seed = _integer("seed", seed, 0)
        fixed = {(0, 0): 1.0} if fixed is None else _coefficients(fixed, "fixed")
        if not any(v != 0.0 for v in fixed.values()):
            raise ValueError("the fit needs a fixed coefficient with a non-zero value "
                             "(the likelihood does not see the overall scale)")
        background_truth = None
        if isinstance(truth, Mapping) and "background" in truth:
            truth = dict(truth)
            background_truth = truth.pop("background")
            if background_truth is None:
                raise ValueError("truth background must be a fraction in [0, 1), not None")
        truth = _coefficients(truth, "truth")
        for c, v in fixed.items():
            if c in truth and truth[c] != v:
                raise ValueError(f"truth {channel_name(c)} = {truth[c]!r} but the fit fixes "
                                 f"it at {v!r}: the fitted values would refer to another "
                                 "normalisation")
            truth[c] = v
        for j, o in enumerate(self.models):
            channels = _channels(o)
            for c in list(truth) + list(fixed):
                if c not in channels:
                    raise ValueError(f"{channel_name(c)} is not a channel of model {j} "
                                     f"(channels {', '.join(map(channel_name, channels))})")
        self.fixed = fixed
        self.truth = truth
        self.binned = bool(binned)
        self.bins = _integer("bins", bins, 1)
        fit_options = dict(fit_options or {})
        bad = sorted(set(fit_options) & set(_RESERVED))
        if bad:
            raise ValueError(f"fit option(s) {', '.join(bad)} are parameters of the study "
                             "itself (fixed, binned, bins) or set by it (start: the truth; "
                             "minos is not run in studies)")
        acceptance = fit_options.get("acceptance")
        if isinstance(acceptance, (tuple, list)):
            raise ValueError("an acceptance given as a Monte Carlo sample cannot be applied "
                             "to generated toys: give it as a function eps(x, y) or an "
                             "AcceptanceMap")
        import inspect

        from .analysis import fit, generate
        known = inspect.signature(fit).parameters
        unknown = sorted(k for k in fit_options if k not in known)
        if unknown:
            raise ValueError(f"fit option(s) {', '.join(unknown)} are not arguments of "
                             "pipidecay.fit")
        if acceptance is not None and "acceptance" not in inspect.signature(
                generate).parameters:
            raise ValueError("pipidecay.generate of this version cannot apply an "
                             "acceptance to the toys")
        if background_truth is not None:
            from .analysis.background import check_fraction
            try:
                background_truth = check_fraction(background_truth)
            except ValueError as e:
                raise ValueError(f"truth: {e}") from None
            if fit_options.get("background") is None:
                raise ValueError("truth names a background fraction but the fit has no "
                                 "background to draw it from (fit_options background=)")
        self.background_truth = background_truth
        self.fit_options = fit_options
        if generator is not None:
            generator = _integer("generator", generator, 0)
            if generator >= len(self.models):
                raise ValueError(f"generator must be the index of a model of the study "
                                 f"(0..{len(self.models) - 1}), not {generator}")
        self.generator = generator

    def header(self):
        """The store's header: {"format": 1, "study": {every parameter, as JSON}}."""
        return {"format": STORE_FORMAT, "study": {
            "models": [_options_json(o) for o in self.models],
            "band": self.band,
            "truth": {**{parameter_name(k): v
                         for k, v in sorted(self.truth.items(), key=_sort_key)},
                      **({} if self.background_truth is None
                         else {"background": self.background_truth})},
            "fixed": {parameter_name(k): v
                      for k, v in sorted(self.fixed.items(), key=_sort_key)},
            "events": self.events,
            "toys": self.toys,
            "seed": self.seed,
            "generator": self.generator,
            "fit": {"binned": self.binned, "bins": self.bins,
                    **{k: _describe(v) for k, v in sorted(self.fit_options.items())}},
        }}

    def _work(self):
        """What a worker needs to run any toy of the study (picklable)."""
        return {"models": self.models, "truth": self.truth, "fixed": self.fixed,
                "background_truth": self.background_truth,
                "events": self.events, "seed": self.seed, "generator": self.generator,
                "fit": {"binned": self.binned, "bins": self.bins, **self.fit_options}}

    def run(self, client=None, store=None, chunk=None, progress=True, retries=3):
        """Runs the toys not yet in the store; returns a StudyResult over every toy.

        client: None (serial, in this process), "local" (a LocalCluster of one
          single-threaded worker process per usable CPU, closed at the end), an address
          "tcp://host:port" of a scheduler, or a dask.distributed.Client.
        store: path of the JSON-lines store (None: results only in memory). An existing
          store of the same study resumes; of another study raises StoreMismatch.
        chunk: toys per task (default: up to 5, fewer when there are few toys per worker).
        progress: a tqdm bar on stderr. retries: reruns of a task that raised (dask's
          retries; a failed toy is a record, not an exception). A task whose worker
          died is rerun by the scheduler (up to distributed.scheduler.allowed-failures).

        Ctrl-C (KeyboardInterrupt) cancels the tasks, leaves the store valid with every
        toy finished so far, and is raised again. RuntimeError when a task fails on the
        cluster after its retries; OSError when the store cannot be written or the
        scheduler not reached.
        """
        if chunk is not None:
            chunk = _integer("chunk", chunk, 1)
        retries = _integer("retries", retries, 0)
        header = self.header()
        done = {}
        writer = None
        if store is not None:
            done, writer = _open_store(os.fspath(store), header)
        total = len(self.models) * self.toys
        try:
            pending = [(j, i) for j in range(len(self.models)) for i in range(self.toys)
                       if (j, i) not in done]
            bar = None
            if progress and pending:
                from tqdm import tqdm
                bar = tqdm(total=total, initial=total - len(pending), desc="toys",
                           unit="toy", smoothing=0.05)

            def keep(records):
                for r in records:
                    key = (r["model"], r["toy"])
                    if key in done:
                        continue
                    done[key] = r
                    if writer is not None:
                        writer.write(r)
                if bar is not None:
                    bar.update(len(records))

            try:
                if pending and client is None:
                    _run_serial(self._work(), pending, chunk or MAX_CHUNK, keep)
                elif pending:
                    _run_cluster(self._work(), pending, chunk, keep, client, retries)
            finally:
                if bar is not None:
                    bar.close()
        finally:
            if writer is not None:
                writer.close()
        return StudyResult(header, list(done.values()))


def run_study(model, truth, events, toys, seed=0, fixed=None, band=False, binned=False,
              bins=50, fit_options=None, generator=None, client=None, store=None,
              chunk=None, progress=True, retries=3):
    """A toy study in one call: Study(model, truth, events, toys, seed, fixed, band,
    binned, bins, fit_options, generator).run(client, store, chunk, progress, retries).

    The parameters are those of Study (the study) and of Study.run (where it runs and its
    store). Returns the StudyResult of Study.run over every toy of the study. Raises
    ValueError for options Study or Study.run refuse (with the reason), for a store of
    another study (StoreMismatch, a ValueError), RuntimeError when a task fails on the
    cluster after its retries, OSError when the store cannot be written.
    """
    return Study(model, truth, events, toys, seed=seed, fixed=fixed, band=band,
                 binned=binned, bins=bins, fit_options=fit_options,
                 generator=generator).run(
        client=client, store=store, chunk=chunk, progress=progress, retries=retries)


def _sort_key(item):
    k = item[0]
    return (1, k, 0) if isinstance(k, str) else (0, k[0], k[1])


# --- one toy ---

def _finite(v):
    v = float(v)
    return v if math.isfinite(v) else None


def _model(work, cache, j):
    options = work["models"][j]
    key = json.dumps(_options_json(options), sort_keys=True)
    model = cache.get(key)
    if model is None:
        from ._model import Model
        model = cache[key] = Model(**options)
    return model


def _toy_events(work, source, k, i, extra):
    """The events of toy i as model k generates them: from SeedSequence(seed, (k, i))
    alone without background; with a background fraction f, Binomial(events, f) of them
    drawn from the fit's background (stream (k, i, 1)) after the signal (stream
    (k, i, 0))."""
    from .analysis import generate
    from .analysis.background import Background
    from .analysis.fit import NORMALISATION_NODES
    a = source.coefficients(work["truth"])
    f = work.get("background_truth")
    if f is None:
        return generate(source, a, work["events"],
                        seed=np.random.SeedSequence(entropy=work["seed"], spawn_key=(k, i)),
                        **extra)
    rng = np.random.default_rng(np.random.SeedSequence(entropy=work["seed"],
                                                       spawn_key=(k, i, 1)))
    nb = int(rng.binomial(work["events"], f))
    xs, ys = generate(source, a, work["events"] - nb,
                      seed=np.random.SeedSequence(entropy=work["seed"], spawn_key=(k, i, 0)),
                      **extra)
    background = Background(source, work["fit"]["background"], NORMALISATION_NODES)
    xb, yb = background.draw(nb, rng)
    return np.concatenate([xs, xb]), np.concatenate([ys, yb])


def _toy(work, cache, j, i):
    """The record of toy i of model j."""
    from .analysis import fit
    record = {"model": j, "toy": i}
    start = time.perf_counter()
    try:
        k = j if work["generator"] is None else work["generator"]
        model = _model(work, cache, j)
        source = _model(work, cache, k)
        start = time.perf_counter()       # the toy's time without the models' builds
        a = model.coefficients(work["truth"])
        options = dict(work["fit"])
        extra = {}
        acceptance = options.get("acceptance")
        if acceptance is not None:
            extra["acceptance"] = acceptance
        x, y = _toy_events(work, source, k, i, extra)
        start_values = dict(zip(model.channels, a))
        result = fit(model, x, y, fixed=work["fixed"], start=start_values, **options)
        # the free coefficients, then the free extras (e.g. "background")
        names = [(c, parameter_name(c)) for c in result.free]
        record["values"] = {n: _finite(result.values[k]) for k, n in names}
        record["errors"] = {n: _finite(result.errors[k]) for k, n in names}
        record["valid"] = bool(result.valid)
        if result.nll is not None:
            record["nll"] = _finite(result.nll)
        else:
            record["chi2"] = _finite(result.chi2)
            record["ndf"] = int(result.ndf)
        if not result.valid:
            record["error"] = (getattr(result, "reason", None)
                               or "the minimiser did not reach a valid minimum with an "
                                  "accurate covariance")
    except Exception as e:  # a failed toy is a record, never a lost one
        record.update(values={}, errors={}, valid=False, nll=None,
                      error=" ".join(f"{type(e).__name__}: {e}".split()))
    record["seconds"] = time.perf_counter() - start
    return record


def _blas_thread_controls():
    """(get, set) pairs of the thread count of every OpenBLAS loaded in this process."""
    import ctypes
    paths = set()
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and "blas" in os.path.basename(fields[-1]):
                    paths.add(fields[-1])
    except OSError:
        return []
    controls = []
    for path in sorted(paths):
        try:
            lib = ctypes.CDLL(path)
            controls.append((lib.openblas_get_num_threads, lib.openblas_set_num_threads))
        except (OSError, AttributeError):
            continue
    return controls


class _OneBlasThread:
    """Runs OpenBLAS on one thread inside the block (the sums of a matrix product split
    over threads round differently), restoring the previous count on exit when restore
    is true."""

    def __init__(self, restore):
        self.restore = restore
        self.previous = []

    def __enter__(self):
        for get, set_ in _blas_thread_controls():
            self.previous.append((set_, int(get())))
            set_(1)
        return self

    def __exit__(self, *exc):
        if self.restore:
            for set_, n in self.previous:
                set_(n)
        return False


def _worker():
    """The dask Worker of this process, or None outside a worker."""
    try:
        from distributed import get_worker
        return get_worker()
    except (ImportError, ValueError):
        return None


def _run_chunk(work, j, toys):
    """Task of a cluster: the records of toys (a list of indices) of model j."""
    worker = _worker()
    if worker is None:
        cache = {}
        with _OneBlasThread(restore=True):
            return [_toy(work, cache, j, i) for i in toys]
    cache = worker.__dict__.setdefault(_WORKER_CACHE, {})
    # A worker process keeps OpenBLAS on one thread once it has run toys (set by its
    # first task).
    if not worker.__dict__.get(_WORKER_BLAS):
        with _OneBlasThread(restore=False):
            worker.__dict__[_WORKER_BLAS] = True
    return [_toy(work, cache, j, i) for i in toys]


def _identity(value):
    return value


def _chunks(pending, size):
    """(j, [i, ...]) groups of at most size consecutive pending toys of one model."""
    out = []
    for j, i in pending:
        if out and out[-1][0] == j and len(out[-1][1]) < size:
            out[-1][1].append(i)
        else:
            out.append((j, [i]))
    return out


def _run_serial(work, pending, size, keep):
    cache = {}
    with _OneBlasThread(restore=True):
        for j, toys in _chunks(pending, size):
            keep([_toy(work, cache, j, i) for i in toys])


# --- on a cluster ---

def usable_cpus(cgroup="/sys/fs/cgroup"):
    """CPUs this process may run on: its affinity mask, capped by a CPU quota of its
    cgroup (v2 cpu.max, or v1 cpu/cpu.cfs_quota_us over cpu/cpu.cfs_period_us, under the
    directory cgroup), rounded down, at least 1."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1

    def read(name):
        with open(os.path.join(cgroup, name), encoding="ascii") as f:
            return f.read().split()

    quota = None
    try:
        q, p = read("cpu.max")[:2]
        if q != "max" and int(p) > 0:
            quota = int(q) / int(p)
    except (OSError, ValueError):
        try:
            q, p = int(read("cpu/cpu.cfs_quota_us")[0]), int(read("cpu/cpu.cfs_period_us")[0])
            if q > 0 and p > 0:
                quota = q / p
        except (OSError, ValueError, IndexError):
            pass
    if quota is not None:
        n = min(n, int(quota))
    return max(1, n)


def local_cluster(workers=None):
    """A dask LocalCluster of single-threaded worker processes on 127.0.0.1 (default one
    per usable CPU), each with OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1 set before it
    starts, without a dashboard and without dask's statistical profiler. The caller
    closes it."""
    import logging

    import dask
    from distributed import LocalCluster
    workers = usable_cpus() if workers is None else _integer("workers", workers, 1)
    single = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    pre = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}) or {})
    # The statistical profiler (for the dashboard) samples the worker's threads every
    # 10 ms under the GIL; off.
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {**pre, **single},
                          "distributed.worker.profile.enabled": False}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address=None,
                            silence_logs=logging.ERROR, env=single)


def _threads(client):
    try:
        return sum(client.nthreads().values())
    except Exception:  # the scheduler did not answer: keep the last window
        return 0


def _run_cluster(work, pending, chunk, keep, client, retries):
    from distributed import Client, as_completed

    cluster = own = None
    try:
        if isinstance(client, str) and client == "local":
            cluster = local_cluster()
            own = client = Client(cluster)
        elif isinstance(client, str):
            own = client = Client(client, timeout="30s")
        elif not isinstance(client, Client):
            raise ValueError(f"client must be None, \"local\", an address tcp://host:port "
                             f"or a dask.distributed.Client, not {client!r}")
        threads = max(1, _threads(client))
        if chunk is None:
            chunk = max(1, min(MAX_CHUNK, len(pending) // (4 * threads)))
        chunks = _chunks(pending, chunk)
        # The description travels once: a task's result held on the cluster (and
        # recomputed from the scheduler's copy should every worker holding it die).
        work_future = client.submit(_identity, work, pure=False, retries=retries)
        # Results arrive with their futures (gathered in the background, in batches);
        # new tasks go out in batches as the queue drains.
        queue = as_completed(with_results=True, raise_errors=False)
        futures = {}
        position = 0
        window_checked = time.monotonic()

        def submit(n):
            nonlocal position
            batch = chunks[position:position + max(0, n)]
            position += len(batch)
            if not batch:
                return
            fs = client.map(_run_chunk, [work_future] * len(batch), [j for j, _ in batch],
                            [toys for _, toys in batch], pure=False, retries=retries)
            for f, (j, toys) in zip(fs, batch):
                futures[f.key] = (f, j, toys)
                queue.add(f)

        window = 4 * threads + 4
        try:
            submit(window)
            for done in queue.batches():
                for f, records in done:
                    _, j, toys = futures.pop(f.key)
                    if f.status != "finished":
                        e = records[1] if isinstance(records, tuple) else records
                        raise RuntimeError(f"the toys {toys[0]}..{toys[-1]} of model {j} "
                                           f"failed on the cluster after {retries} retries: "
                                           f"{type(e).__name__}: {e}")
                    f.release()
                    keep(records)
                now = time.monotonic()
                if now - window_checked > 2.0:
                    # Workers may join or leave: keep about four tasks per thread queued.
                    window = 4 * max(1, _threads(client)) + 4
                    window_checked = now
                submit(window - len(futures))
        except BaseException:
            # Ctrl-C or a failed task: nothing more runs for this study.
            client.cancel([work_future] + [f for f, _, _ in futures.values()], force=True)
            raise
    finally:
        if own is not None:
            own.close()
        if cluster is not None:
            cluster.close()


# --- the store ---

def _diff(a, b, prefix=""):
    """Name of the first parameter that differs between two headers."""
    if isinstance(a, dict) and isinstance(b, dict):
        for k in list(a) + [k for k in b if k not in a]:
            if k not in a or k not in b:
                return prefix + k
            d = _diff(a[k], b[k], prefix + k + ".")
            if d:
                return d
        return None
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for n, (x, y) in enumerate(zip(a, b)):
            d = _diff(x, y, f"{prefix}{n}.")
            if d:
                return d
        return None
    return None if a == b else prefix.rstrip(".") or "header"


def _parse_store(path, data):
    """(header, records, length of the valid part) of a store's bytes; the last line
    without a newline (a write cut short) is not part of it."""
    lines = data.split(b"\n")
    torn = lines.pop()            # b"" when the file ends with a newline
    if not lines:
        raise StoreMismatch(f"{path} is not a store of toys (no header line)")
    try:
        header = json.loads(lines[0])
    except ValueError:
        header = None
    if not isinstance(header, dict) or "study" not in header:
        raise StoreMismatch(f"{path} is not a store of toys (its first line is not a "
                            "header {\"study\": ...})")
    records = []
    for n, line in enumerate(lines[1:], start=2):
        try:
            r = json.loads(line)
        except ValueError:
            r = None
        if (not isinstance(r, dict) or not isinstance(r.get("model"), int)
                or not isinstance(r.get("toy"), int) or "valid" not in r):
            raise ValueError(f"{path}: line {n} is not a toy record: the store is damaged")
        records.append(r)
    return header, records, len(data) - len(torn)


class _Writer:
    def __init__(self, f):
        self.f = f
        self.synced = time.monotonic()

    def write(self, record):
        self.f.write((json.dumps(record, allow_nan=False) + "\n").encode())
        self.f.flush()
        now = time.monotonic()
        if now - self.synced > _FSYNC_SECONDS:
            os.fsync(self.f.fileno())
            self.synced = now

    def close(self):
        try:
            self.f.flush()
            os.fsync(self.f.fileno())
        finally:
            self.f.close()


def _open_store(path, header):
    """Records already in the store {(j, i): record} and a writer appending to it; the
    store is locked against a second run while open."""
    f = open(path, "a+b")
    try:
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise OSError(f"the store {path} is in use by another run") from None
        f.seek(0)
        data = f.read()
        expected = json.loads(json.dumps(header))
        done = {}
        if data.strip():
            found, records, valid = _parse_store(path, data)
            if found.get("format") != STORE_FORMAT or found.get("study") != expected["study"]:
                what = _diff(found.get("study"), expected["study"]) or "format"
                raise StoreMismatch(f"{path} holds another study ({what} differs): give "
                                    "another store or remove it")
            n_models, n_toys = len(expected["study"]["models"]), expected["study"]["toys"]
            for r in records:
                if not (0 <= r["model"] < n_models and 0 <= r["toy"] < n_toys):
                    raise ValueError(f"{path}: a record of model {r['model']} toy "
                                     f"{r['toy']} is outside the study: the store is "
                                     "damaged")
                done.setdefault((r["model"], r["toy"]), r)
            if valid < len(data):
                f.truncate(valid)
        else:
            f.truncate(0)
            f.write((json.dumps(expected) + "\n").encode())
            f.flush()
            os.fsync(f.fileno())
        f.seek(0, os.SEEK_END)
        return done, _Writer(f)
    except BaseException:
        f.close()
        raise


def read_store(path):
    """The StudyResult of a store (complete or not). ValueError (StoreMismatch) for a
    file that is not a store, ValueError for a damaged one; OSError if it cannot be
    read."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        data = f.read()
    header, records, _ = _parse_store(path, data)
    seen = {}
    for r in records:
        seen.setdefault((r["model"], r["toy"]), r)
    return StudyResult(header, list(seen.values()))


# --- the result ---

@dataclass
class PullSummary:
    """Pulls (value - truth) / error of one parameter over the valid toys: mean and
    width (standard deviation) with their statistical errors, the fraction of toys whose
    1 sigma interval value +- error holds the truth with its binomial error, the number
    of valid toys n and of failed fits."""

    name: str
    truth: float
    n: int
    failed: int
    mean: float
    mean_error: float
    width: float
    width_error: float
    coverage: float
    coverage_error: float
    value_mean: float
    value_mean_error: float

    def to_json(self):
        return {k: _finite(v) if isinstance(v, float) else v
                for k, v in self.__dict__.items()}


class StudyResult:
    """Records of a study's toys and their statistics.

    .study: the parameters (the store header's "study"); .records: one dict per toy in
    the store format, ordered by (model, toy); .n_models, .toys; .complete: every toy
    present. Per model j: parameters(j), values(name, j), errors(name, j), valid(j),
    nll(j), seconds(j) (arrays over toy index, NaN / False where a toy is missing or
    failed), pulls(j) ({name: PullSummary}); summary(), to_json(), figure(j).
    """

    def __init__(self, header, records):
        self.header = header
        self.study = header["study"]
        self.records = sorted(records, key=lambda r: (r["model"], r["toy"]))
        self.n_models = len(self.study["models"])
        self.toys = int(self.study["toys"])
        self._by_model = [[] for _ in range(self.n_models)]
        for r in self.records:
            if 0 <= r["model"] < self.n_models and 0 <= r["toy"] < self.toys:
                self._by_model[r["model"]].append(r)

    @property
    def complete(self):
        """Whether every toy of every model has its record."""
        return all(len(m) == self.toys for m in self._by_model)

    def _model(self, model):
        if isinstance(model, (bool, np.bool_)) or not isinstance(model, numbers.Integral) \
                or not 0 <= model < self.n_models:
            raise ValueError(f"model must be an index 0..{self.n_models - 1}, not {model!r}")
        return self._by_model[model]

    def parameters(self, model=0):
        """Names of the fitted parameters of a model (free channels, then extras)."""
        names = []
        for r in self._model(model):
            for k in r.get("values", {}):
                if k not in names:
                    names.append(k)
        return names

    def _array(self, field, name, model):
        out = np.full(self.toys, np.nan)
        for r in self._model(model):
            v = r.get(field, {}).get(name) if name is not None else r.get(field)
            if v is not None and not isinstance(v, dict):
                out[r["toy"]] = v
        return out

    def values(self, name, model=0):
        """Fitted values of a parameter over the toy index (NaN: missing or failed)."""
        return self._array("values", name, model)

    def errors(self, name, model=0):
        """Parabolic errors of a parameter over the toy index."""
        return self._array("errors", name, model)

    def valid(self, model=0):
        """Whether each toy's fit is valid (False where missing)."""
        out = np.zeros(self.toys, dtype=bool)
        for r in self._model(model):
            out[r["toy"]] = bool(r["valid"])
        return out

    def nll(self, model=0):
        """-ln L (unbinned) or chi2 (binned) at the minimum of each toy."""
        return self._array("chi2" if self.study["fit"]["binned"] else "nll", None, model)

    def seconds(self, model=0):
        """Seconds of generation and fit of each toy."""
        return self._array("seconds", None, model)

    def failed(self, model=0):
        """Number of failed toys of a model."""
        return sum(not r["valid"] for r in self._model(model))

    def truth(self, name):
        """True value of a parameter (0 for a channel the truth does not name)."""
        return float(self.study["truth"].get(name, 0.0))

    def pulls(self, model=0):
        """{name: PullSummary} over the valid toys of a model."""
        ok = self.valid(model)
        failed = self.failed(model)
        out = {}
        for name in self.parameters(model):
            t = self.truth(name)
            v, e = self.values(name, model), self.errors(name, model)
            use = ok & np.isfinite(v) & np.isfinite(e) & (e > 0)
            n = int(use.sum())
            p = (v[use] - t) / e[use]
            nan = float("nan")
            mean = float(np.mean(p)) if n else nan
            width = float(np.std(p, ddof=1)) if n > 1 else nan
            cover = float(np.mean(np.abs(p) <= 1.0)) if n else nan
            out[name] = PullSummary(
                name=name, truth=t, n=n, failed=failed, mean=mean,
                mean_error=width / math.sqrt(n) if n > 1 else nan, width=width,
                width_error=width / math.sqrt(2.0 * (n - 1)) if n > 1 else nan,
                coverage=cover,
                coverage_error=math.sqrt(cover * (1.0 - cover) / n) if n else nan,
                value_mean=float(np.mean(v[use])) if n else nan,
                value_mean_error=(float(np.std(v[use], ddof=1)) / math.sqrt(n)
                                  if n > 1 else nan))
        return out

    def model_label(self, model):
        """Short description of model j (its options that differ from the first model's,
        or its band entry)."""
        o = self.study["models"][model]
        if self.study.get("band"):
            if model == 0:
                return "central"
            n, k = next(iter(o["pipi_shifts"].items()))
            return f"pi-pi entry {n} {'+' if k > 0 else '-'}1 sigma"
        base = self.study["models"][0]
        if model == 0 or self.n_models == 1:
            return (f"imax={o['imax']} lmax={o['lmax']} {o['rescattering']}"
                    + (f" {o['solver']} order {o['panel_order']}" if o["rescattering"] ==
                       "three-body" and o["solver"] == "converged" else ""))
        diff = [f"{k}={o[k]}" for k in o if o[k] != base.get(k)]
        return " ".join(diff) or "as model 0"

    def band_errors(self):
        """{name: error} of the mean fitted values from the 14 pi-pi entries of a band
        study: sqrt(sum_n ((mean_up_n - mean_down_n) / 2)^2). ValueError for a study
        that is not a band."""
        if not self.study.get("band"):
            raise ValueError("the study was not run over the pi-pi band (band=True)")
        pulls = [self.pulls(j) for j in range(self.n_models)]
        out = {}
        for name in pulls[0]:
            s = 0.0
            for n in range(_PIPI_ENTRIES):
                up = pulls[1 + 2 * n].get(name)
                down = pulls[2 + 2 * n].get(name)
                if up is None or down is None:
                    s = float("nan")
                    break
                s += ((up.value_mean - down.value_mean) / 2.0) ** 2
            out[name] = math.sqrt(s)
        return out

    def summary(self):
        """The statistics as text: per model and parameter the truth, the mean fitted
        value, the pull mean and width and the 1 sigma coverage, and the failed fits."""
        s = self.study
        done = len(self.records)
        total = self.n_models * self.toys
        lines = [f"{s['toys']} toys x {self.n_models} model{'s' if self.n_models > 1 else ''}"
                 f", {s['events']} events each, seed {s['seed']}, "
                 f"{'binned' if s['fit']['binned'] else 'unbinned'} fit: {done} of {total} "
                 "toys in the store"
                 + (f"; every toy generated by model {s['generator']}"
                    if s.get("generator") is not None else "")]
        for j in range(self.n_models):
            rows = self._model(j)
            seconds = self.seconds(j)
            mean_s = float(np.nanmean(seconds)) if rows else float("nan")
            lines.append(f"model {j} ({self.model_label(j)}): {len(rows)} toys, "
                         f"{self.failed(j)} failed, {mean_s:.3g} s per toy")
            pulls = self.pulls(j)
            width = max([8] + [len(name) for name in pulls])
            if pulls:
                lines.append(f"  {'':{width}} {'truth':>9} {'mean value':>20} "
                             f"{'pull mean':>17} {'pull width':>16} {'1 sigma coverage':>16}")
            for name, p in pulls.items():
                lines.append(
                    f"  {name:{width}} {p.truth:9.5g} {p.value_mean:10.5g} +- "
                    f"{p.value_mean_error:<6.2g} {p.mean:+7.3f} +- {p.mean_error:<6.3f} "
                    f"{p.width:6.3f} +- {p.width_error:<6.3f} {p.coverage:6.3f} +- "
                    f"{p.coverage_error:<6.3f}".rstrip())
        if s.get("band") and self.n_models == 2 * _PIPI_ENTRIES + 1:
            errors = self.band_errors()
            lines.append("pi-pi band of the mean fitted values: " + ", ".join(
                f"{k} +- {v:.3g}" for k, v in errors.items()))
        return "\n".join(lines)

    def to_json(self, records=False):
        """{"study": parameters, "toys_done", "complete", "models": [{"index", "label",
        "toys", "failed", "pulls": {name: PullSummary.to_json()}}]} and with records=True
        the records too."""
        out = {"study": copy.deepcopy(self.study), "toys_done": len(self.records),
               "complete": self.complete,
               "models": [{"index": j, "label": self.model_label(j),
                           "toys": len(self._model(j)), "failed": self.failed(j),
                           "pulls": {k: p.to_json() for k, p in self.pulls(j).items()}}
                          for j in range(self.n_models)]}
        if self.study.get("band") and self.n_models == 2 * _PIPI_ENTRIES + 1:
            out["band_errors"] = {k: _finite(v) for k, v in self.band_errors().items()}
        if records:
            out["records"] = copy.deepcopy(self.records)
        return out

    def figure(self, model=0, bins=30):
        """matplotlib Figure of the pull distributions of a model, one panel per
        parameter, each with the Gaussian fitted to the pulls (maximum likelihood: their
        mean and standard deviation, the latter with 1 / (n - 1)) and the unit Gaussian
        for reference."""
        from matplotlib.figure import Figure
        pulls = self.pulls(model)
        names = list(pulls)
        n = max(1, len(names))
        cols = min(3, n)
        rows = math.ceil(n / cols)
        fig = Figure(figsize=(4.0 * cols, 3.2 * rows), layout="constrained")
        ok = self.valid(model)
        for k, name in enumerate(names):
            ax = fig.add_subplot(rows, cols, k + 1)
            p = pulls[name]
            v, e = self.values(name, model), self.errors(name, model)
            use = ok & np.isfinite(v) & np.isfinite(e) & (e > 0)
            x = (v[use] - p.truth) / e[use]
            lo, hi = min(-4.0, float(np.min(x, initial=0.0))), max(4.0, float(np.max(
                x, initial=0.0)))
            counts, edges, _ = ax.hist(x, bins=bins, range=(lo, hi), histtype="step",
                                       color="k", label=f"{p.n} toys")
            width = edges[1] - edges[0]
            grid = np.linspace(lo, hi, 400)
            if p.n > 1 and p.width > 0:
                g = p.n * width * np.exp(-0.5 * ((grid - p.mean) / p.width) ** 2) / (
                    p.width * math.sqrt(2.0 * math.pi))
                ax.plot(grid, g, color="C0",
                        label=f"mean {p.mean:+.3f} $\\pm$ {p.mean_error:.3f}\n"
                              f"width {p.width:.3f} $\\pm$ {p.width_error:.3f}")
            ax.plot(grid, p.n * width * np.exp(-0.5 * grid ** 2) / math.sqrt(2 * math.pi),
                    color="C1", linestyle="--", label="unit Gaussian")
            ax.set_xlabel(f"pull of {name}")
            ax.set_ylabel("toys per bin")
            ax.legend(fontsize="small")
        fig.suptitle(f"model {model}: {self.model_label(model)}, "
                     f"{self.study['events']} events per toy")
        return fig
