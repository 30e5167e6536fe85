"""A toy study's parameters: their checks and their JSON, as the store's header holds them."""

import hashlib
import math
import numbers
from collections.abc import Mapping

import numpy as np

from .._model import _DEFAULTS, _options, _panel_order
from ..analysis._common import parse_channel
from ..analysis.generate import GENERATOR_VERSION

STORE_FORMAT = 1
# Entries of the pi-pi table with an uncertainty (as in analysis.band).
PIPI_ENTRIES = 14


def band_models(options):
    """The 29 models of the pi-pi band: options, then for n = 0..13 options with
    pipi_shifts={n: +1} and with {n: -1} (model 1 + 2n moves entry n up, 2 + 2n down)."""
    if options.get("pipi_shifts"):
        raise ValueError("the band's models move one pi-pi entry at a time from the "
                         "default table: the options must not set pipi_shifts")
    base = {k: v for k, v in options.items() if k != "pipi_shifts"}
    out = [dict(base)]
    for n in range(PIPI_ENTRIES):
        for k in (+1, -1):
            out.append({**base, "pipi_shifts": {n: k}})
    return out


def check_model_options(options, index):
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


def options_json(options):
    """Checked model options as JSON: the charges a list, pi-pi shifts keyed by strings."""
    o = dict(options)
    o["charges"] = list(o["charges"])
    if o["pipi_shifts"] is not None:
        o["pipi_shifts"] = {str(n): k for n, k in sorted(o["pipi_shifts"].items())}
    return o


def model_channels(options):
    """Channels of a model of these options (they depend on imax and lmax alone)."""
    from .._model import Model
    return Model(options["imax"], options["lmax"], rescattering="two-body").channels


def check_integer(name, value, low):
    """value as an int, ValueError unless it is an integer (not a bool) of at least low."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral,
                                                                      np.integer)):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    value = int(value)
    if value < low:
        raise ValueError(f"{name} must be at least {low}, got {value}")
    return value


def check_coefficients(values, what):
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


def describe_option(value):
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
        return {str(k): describe_option(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        if all(isinstance(v, numbers.Real) for v in value) and len(value) > 16:
            return {"array": _digest(np.asarray(value, dtype=float))}
        return [describe_option(v) for v in value]
    if callable(value) and hasattr(value, "__qualname__"):
        return {"function": f"{getattr(value, '__module__', '?')}.{value.__qualname__}"}
    fields = getattr(value, "__dict__", None)
    kind = f"{type(value).__module__}.{type(value).__qualname__}"
    if fields:
        return {"object": kind, **{k: describe_option(v)
                                   for k, v in sorted(fields.items())
                                   if not k.startswith("_")}}
    return {"object": kind}


def item_order(item):
    """Sort key of a (key, value) item of truth or fixed: channels (I, L) first, in order,
    then named parameters."""
    k = item[0]
    return (1, k, 0) if isinstance(k, str) else (0, k[0], k[1])


def finite_or_none(v):
    """v as a float, None when it is not finite (JSON null)."""
    v = float(v)
    return v if math.isfinite(v) else None



def generator_json():
    """The store header's key of the event generator: its version (see
    analysis.generate). Toys of the same seeds hold other events under another version,
    so a store is resumed only by the version that wrote it."""
    return {"generator_version": GENERATOR_VERSION}


def generator_mismatch(path, study):
    """The reason a store whose header holds study cannot be resumed by this event
    generator, or None when it can (a store without the key was written by version 1)."""
    found = study.get("generator_version", 1) if isinstance(study, Mapping) else None
    if found == GENERATOR_VERSION:
        return None
    return (f"{path} holds toys drawn by version {found} of the event generator; this "
            f"pipidecay draws with version {GENERATOR_VERSION}, whose events for the same "
            "seeds differ, so the store cannot be resumed (read_store still reads it): "
            "give another store")


def check_acceptance_sample(options, acceptance, background):
    """An accepted phase-space sample given as the fit's acceptance, checked against the
    plot of a model of these options (its points inside the plot, weights >= 0); a
    background "acceptance" (flat before the detector) takes it unweighted only."""
    from .._model import Model
    from ..analysis.acceptance import check_sample
    if len(acceptance) not in (2, 3):
        raise ValueError("an acceptance sample is (x_mc, y_mc) or (x_mc, y_mc, w_mc)")
    geometry = Model(options["imax"], options["lmax"], rescattering="two-body",
                     M=options["M"], m_charged=options["m_charged"],
                     m_neutral=options["m_neutral"], charges=options["charges"])
    x, y, w = check_sample(geometry, *acceptance)
    if isinstance(background, str) and background == "acceptance" and not np.all(w == 1.0):
        raise ValueError("background=\"acceptance\" takes the points of an unweighted "
                         "acceptance sample as the background's density: the sample has "
                         "weights")
