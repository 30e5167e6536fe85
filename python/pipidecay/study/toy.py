"""One toy of a study: its events drawn from its seed, its fit and its record; the cache
that a process keeps across the toys it runs."""

import json
import threading
import time
from collections import OrderedDict

import numpy as np

from ..analysis._common import parameter_name
from .parameters import finite_or_none, options_json

# What a ToyCache holds at most: models (about 6 MB each for Imax = 2, Lmax = 1), items
# of studies (samplers, fit inputs, bases at an accepted sample) and the bytes of the
# arrays those items hold.
MAX_MODELS = 64
MAX_ITEMS = 256
MAX_BYTES = 256 << 20


class ToyCache:
    """What a process keeps across the toys it runs, so that a study builds nothing per
    toy that it can keep:

    - the models, keyed by their options (len() is their number);
    - for each study, by the identity of its description (the dict that Study._work
      gives, as one worker holds it across its tasks): the samplers of the generating
      models (their envelopes, or the weights of an accepted sample), the fit inputs of
      the fitting models (normalisation, acceptance and background checked, the cells of
      a binned fit), the samplers of the background and, for an accepted sample as
      acceptance, each model's basis at the sample's points.

    The least recently used leave first once there are more than MAX_MODELS models,
    MAX_ITEMS items or MAX_BYTES of arrays in the items (an item alone larger than
    MAX_BYTES is used but not kept). An item holds its study's description, so that the
    identity it is keyed by is not reused while it lives. Threads of one worker may share
    the cache: its bookkeeping is locked, and two threads asking at once for what is not
    there yet may both build it."""

    def __init__(self, max_models=MAX_MODELS, max_items=MAX_ITEMS, max_bytes=MAX_BYTES):
        self.models = OrderedDict()
        self.items = OrderedDict()
        self.nbytes = 0
        self.max_models, self.max_items, self.max_bytes = max_models, max_items, max_bytes
        self._lock = threading.Lock()

    def __len__(self):
        return len(self.models)

    def model(self, work, j):
        """Model j of the study's description, built once (keyed by its options)."""
        key = json.dumps(options_json(work["models"][j]), sort_keys=True)
        with self._lock:
            model = self.models.get(key)
            if model is not None:
                self.models.move_to_end(key)
                return model
        from .._model import Model
        model = Model(**work["models"][j])
        with self._lock:
            model = self.models.setdefault(key, model)
            while len(self.models) > self.max_models:
                self.models.popitem(last=False)
        return model

    def peek(self, work, key):
        """The item of the study under key, or None."""
        full = (id(work),) + key
        with self._lock:
            entry = self.items.get(full)
            if entry is None or entry[0] is not work:
                return None
            self.items.move_to_end(full)
            return entry[1]

    def item(self, work, key, build):
        """The item of the study under key; build() -> (value, bytes held) makes it."""
        value = self.peek(work, key)
        if value is not None:
            return value
        value, nbytes = build()
        full = (id(work),) + key
        with self._lock:
            old = self.items.pop(full, None)
            if old is not None:
                self.nbytes -= old[2]
            if nbytes <= self.max_bytes:
                self.items[full] = (work, value, nbytes)
                self.nbytes += nbytes
                while len(self.items) > self.max_items or self.nbytes > self.max_bytes:
                    _, (_, _, b) = self.items.popitem(last=False)
                    self.nbytes -= b
        return value


def cached_model(work, cache, j):
    """Model j of the study's description from the cache (a ToyCache)."""
    return cache.model(work, j)


def _seed(work, *key):
    return np.random.SeedSequence(entropy=work["seed"], spawn_key=key)


def _sample_basis(work, cache, j):
    """The basis of model j at the points of the acceptance sample (kept as an item), or
    None when it would be more than the cache keeps (its sums are then taken in chunks
    and the basis at each toy's events evaluated)."""
    model = cache.model(work, j)
    points = len(work["fit"]["acceptance"][0])
    if 16 * points * len(model.channels) > cache.max_bytes:
        return None

    def build():
        from ..analysis.acceptance import Acceptance
        acc = Acceptance(model, work["fit"]["acceptance"])
        basis = np.asarray(model.basis(acc.x, acc.y))
        return basis, basis.nbytes
    return cache.item(work, ("sample basis", j), build)


def _acceptance_kind(work):
    acceptance = work["fit"].get("acceptance")
    if acceptance is None:
        return "none"
    return "sample" if isinstance(acceptance, (tuple, list)) else "function"


def _signal_sampler(work, cache, k):
    """The Sampler of the generating model k: truth and acceptance of the study."""
    def build():
        from ..analysis.generate import Sampler
        model = cache.model(work, k)
        a = model.coefficients(work["truth"])
        acceptance = work["fit"].get("acceptance")
        if _acceptance_kind(work) == "sample":
            sampler = Sampler(model, a, acceptance,
                              sample_basis=_sample_basis(work, cache, k))
            sampler.sample_basis = None       # the cache keeps it as an item of its own
            return sampler, sampler.cumulative.nbytes
        return Sampler(model, a, acceptance), 0
    return cache.item(work, ("sampler", k), build)


def _fit_background(work):
    """The background as the fit takes it: "acceptance" (flat in phase space before the
    detector) is the acceptance itself as a density, the function or map, or the points
    of the (unweighted) sample."""
    background = work["fit"].get("background")
    if isinstance(background, str) and background == "acceptance":
        acceptance = work["fit"]["acceptance"]
        return tuple(acceptance[:2]) if isinstance(acceptance, (tuple, list)) else acceptance
    return background


def _fit_inputs(work, cache, j):
    """The FitInputs of the fitting model j (and the background object they hold)."""
    def build():
        from ..analysis.costs import NORMALISATION_NODES, FitInputs
        model = cache.model(work, j)
        options = work["fit"]
        sample = _acceptance_kind(work) == "sample"
        inputs = FitInputs(model, options.get("acceptance"), _fit_background(work),
                           options.get("binned", False), options.get("bins", 50),
                           options.get("normalisation_nodes", NORMALISATION_NODES),
                           sample_basis=_sample_basis(work, cache, j) if sample else None)
        if not options.get("binned", False):
            inputs.normalisation()             # summed now: the basis is not held twice
        return inputs, 0
    return cache.item(work, ("inputs", j), build)


class _Picker:
    """Points of an accepted sample picked with probability proportional to their
    weights (a background flat before the detector)."""

    def __init__(self, x, y, w):
        self.x, self.y = x, y
        self.cumulative = np.cumsum(w)

    def draw(self, n, rng):
        """(x, y, indices in the sample) of n points."""
        u = rng.random(n) * self.cumulative[-1]
        index = np.minimum(np.searchsorted(self.cumulative, u, side="right"),
                           self.x.size - 1)
        return self.x[index], self.y[index], index


def _background_sampler(work, cache, k):
    """What draws the background events of the generating model k: a DensitySampler of
    the background function, of a sample's histogram density (as the fit reads the
    sample) or of the acceptance, or a _Picker of the acceptance sample."""
    def build():
        from ..analysis.acceptance import Acceptance, evaluate
        from ..analysis.background import Background
        from ..analysis.costs import NORMALISATION_NODES
        from ..analysis.generate import DensitySampler
        model = cache.model(work, k)
        background = work["fit"]["background"]
        if isinstance(background, str) and background == "acceptance":
            acc = Acceptance(model, work["fit"]["acceptance"])
            if acc.kind == "sample":
                return _Picker(acc.x, acc.y, acc.w), acc.x.nbytes
            function, what = acc.function, "the acceptance"
        else:
            function = Background(model, background, NORMALISATION_NODES).function
            what = "the background"
        edges = ((function.x_edges, function.y_edges) if hasattr(function, "x_edges")
                 else ((), ()))

        def density(x, y):
            b = np.zeros(x.shape)
            on = np.asarray(model.inside(x, y), dtype=bool)
            b[on] = evaluate(function, x[on], y[on], what)
            return b

        return DensitySampler(model, density, *edges, what=f"{what} density"), 0
    return cache.item(work, ("background", k), build)


def _fit_rows(work, cache, j, k, model, x, y, drawn):
    """The basis of the fitting model j at the toy's events: the rows the draw kept (the
    same model), the rows of its basis at the acceptance sample, or evaluated."""
    if drawn.basis is not None and j == k:
        return drawn.basis
    if drawn.index is not None:
        kept = cache.peek(work, ("sample basis", j))
        if kept is not None:
            return kept[drawn.index]
    return np.asarray(model.basis(x, y))


def _draw(work, cache, k, i, rows):
    """The signal and background Events of toy i as model k draws them (rows: keep the
    basis of model k at the signal events). With one generating model for every model of
    the study, the events (without rows) are kept as an item for the fits of the other
    models of the same toy, which then evaluate only their own basis at them."""
    from ..analysis.generate import Events
    shared = work["generator"] is not None
    if shared:
        kept = cache.peek(work, ("events", k, i))
        if kept is not None:
            return kept
    sampler = _signal_sampler(work, cache, k)
    f = work.get("background_truth")
    if f is None:
        signal = sampler.draw(work["events"], np.random.default_rng(_seed(work, k, i)),
                              basis=rows)
        back = None
    else:
        rng = np.random.default_rng(_seed(work, k, i, 1))
        nb = int(rng.binomial(work["events"], f))
        signal = sampler.draw(work["events"] - nb,
                              np.random.default_rng(_seed(work, k, i, 0)), basis=rows)
        drawer = _background_sampler(work, cache, k)
        if isinstance(drawer, _Picker):
            xb, yb, index = drawer.draw(nb, rng)
        else:
            (xb, yb), index = drawer.draw(nb, rng), None
        back = Events(xb, yb, None, index)
    if shared:
        plain = (signal._replace(basis=None), back)
        nbytes = sum(e.x.nbytes + e.y.nbytes + (0 if e.index is None else e.index.nbytes)
                     for e in plain if e is not None)
        cache.item(work, ("events", k, i), lambda: (plain, nbytes))
    return signal, back


def toy_events(work, cache, j, k, i):
    """The events of toy i as model k generates them, and the basis of the fitting model
    j at them (None for a binned fit). Without background they come from
    SeedSequence(seed, (k, i)) alone; with a background fraction f, Binomial(events, f)
    of them are drawn from the background (stream (k, i, 1)) after the signal (stream
    (k, i, 0))."""
    model = cache.model(work, j)
    binned = work["fit"].get("binned", False)
    sampler = _signal_sampler(work, cache, k)
    rows = not binned and j == k and sampler.acceptance.kind != "sample"
    signal, back = _draw(work, cache, k, i, rows)
    if back is None:
        x, y = signal.x, signal.y
    else:
        x, y = np.concatenate([signal.x, back.x]), np.concatenate([signal.y, back.y])
    if binned:
        return x, y, None
    parts = [_fit_rows(work, cache, j, k, model, signal.x, signal.y, signal)]
    if back is not None:
        parts.append(_fit_rows(work, cache, j, k, model, back.x, back.y, back))
    return x, y, parts[0] if back is None else np.concatenate(parts)


def toy_record(work, cache, j, i):
    """The record of toy i of model j (cache: a ToyCache). seconds: the toy's draw and
    fit, without what the cache builds for the study (models, samplers, fit inputs)."""
    from ..analysis import fit
    record = {"model": j, "toy": i}
    start = time.perf_counter()
    try:
        k = j if work["generator"] is None else work["generator"]
        model = cache.model(work, j)
        cache.model(work, k)
        _signal_sampler(work, cache, k)
        inputs = _fit_inputs(work, cache, j)
        if work.get("background_truth") is not None:
            _background_sampler(work, cache, k)
        start = time.perf_counter()       # the toy's time without the study's builds
        a = model.coefficients(work["truth"])
        x, y, rows = toy_events(work, cache, j, k, i)
        options = dict(work["fit"])
        options["acceptance"], options["background"] = inputs.options[:2]
        start_values = dict(zip(model.channels, a))
        f = work.get("background_truth")
        if f and options.get("background") is not None and \
                options.get("background_fraction") is None:
            start_values["background"] = f
        result = fit(model, x, y, fixed=work["fixed"], start=start_values, inputs=inputs,
                     basis=rows, **options)
        # the free coefficients, then the free extras (e.g. "background")
        names = [(c, parameter_name(c)) for c in result.free]
        record["values"] = {n: finite_or_none(result.values[k]) for k, n in names}
        record["errors"] = {n: finite_or_none(result.errors[k]) for k, n in names}
        record["valid"] = bool(result.valid)
        if result.nll is not None:
            record["nll"] = finite_or_none(result.nll)
        else:
            record["chi2"] = finite_or_none(result.chi2)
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
