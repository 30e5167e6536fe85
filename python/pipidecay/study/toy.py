"""One toy of a study: its events drawn from its seed, its fit and its record."""

import json
import time

import numpy as np

from ..analysis._common import parameter_name
from .parameters import finite_or_none, options_json


def cached_model(work, cache, j):
    """Model j of the study's description, built once per cache (keyed by its options)."""
    options = work["models"][j]
    key = json.dumps(options_json(options), sort_keys=True)
    model = cache.get(key)
    if model is None:
        from .._model import Model
        model = cache[key] = Model(**options)
    return model


def toy_events(work, source, k, i, extra):
    """The events of toy i as model k generates them: from SeedSequence(seed, (k, i))
    alone without background; with a background fraction f, Binomial(events, f) of them
    drawn from the fit's background (stream (k, i, 1)) after the signal (stream
    (k, i, 0))."""
    from ..analysis import generate
    from ..analysis.background import Background
    from ..analysis.costs import NORMALISATION_NODES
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
    background = Background(source, work["fit"]["background"], NORMALISATION_NODES,
                            acceptance=work["fit"].get("acceptance"))
    xb, yb = background.draw(nb, rng)
    return np.concatenate([xs, xb]), np.concatenate([ys, yb])


def toy_record(work, cache, j, i):
    """The record of toy i of model j."""
    from ..analysis import fit
    record = {"model": j, "toy": i}
    start = time.perf_counter()
    try:
        k = j if work["generator"] is None else work["generator"]
        model = cached_model(work, cache, j)
        source = cached_model(work, cache, k)
        start = time.perf_counter()       # the toy's time without the models' builds
        a = model.coefficients(work["truth"])
        options = dict(work["fit"])
        extra = {}
        acceptance = options.get("acceptance")
        if acceptance is not None:
            extra["acceptance"] = acceptance
        x, y = toy_events(work, source, k, i, extra)
        start_values = dict(zip(model.channels, a))
        result = fit(model, x, y, fixed=work["fixed"], start=start_values, **options)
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
