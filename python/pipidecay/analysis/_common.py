"""Channel names and keys, input checks, the solver warning, the package's version."""

import numbers
import re
import warnings

import numpy as np


class LiteralSolverWarning(UserWarning):
    """An integrated quantity (a fit, pseudo-data, Dalitz-plot parameters, a band) was
    asked of a three-body model with the literal solver: its |A|^2 steps where the
    interpolation of G^ changes table entries, so normalisation integrals converge only
    to ~1e-3 and fits are biased. Use Model(solver="converged")."""


def warn_if_literal(model, what):
    """Warns (LiteralSolverWarning) when model is a three-body model on the literal
    solver; what names the computation ("fit", "generate", ...)."""
    if getattr(model, "three_body", False) and getattr(model, "solver", None) == "literal":
        warnings.warn(
            f"{what}: the model uses the literal three-body solver, whose |A|^2 steps "
            "where the interpolation of G^ changes table entries (integrals over the plot "
            "good to ~1e-3, fitted coefficients biased by up to a fifth of their error); "
            "use pipidecay.Model(solver=\"converged\") for fits, pseudo-data, Dalitz-plot "
            "parameters and bands", LiteralSolverWarning, stacklevel=3)


def neutral_mode(model):
    """Whether model is of the decay into three neutral pions (charges (0, 0, 0))."""
    options = getattr(model, "options", None) or {}
    return tuple(options.get("charges", (1, -1, 0))) == (0, 0, 0)


def package_record():
    """The package that computes a result, as plain data: {"name": "pipidecay",
    "version": the project's version, "commit": the git commit of the sources built (None
    outside a checkout), "modified": whether tracked files differed from it}, from the
    build's pipidecay/_version.py (every entry None in a package put together without
    it)."""
    try:
        from .._version import COMMIT, MODIFIED, VERSION
    except ImportError:
        return {"name": "pipidecay", "version": None, "commit": None, "modified": None}
    return {"name": "pipidecay", "version": VERSION, "commit": COMMIT, "modified": MODIFIED}


# The options of a model that a result records (Model.options without threads and
# progress, which do not change a number).
MODEL_OPTIONS = ("rescattering", "solver", "panel_order", "nodes", "imax", "lmax", "M",
                 "m_charged", "m_neutral", "charges", "pipi_shifts")


def _plain_option(value):
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (numbers.Integral, np.integer)):
        return int(value)
    if isinstance(value, (numbers.Real, np.floating)):
        return float(value)
    if isinstance(value, dict):
        return {str(k): _plain_option(v) for k, v in sorted(value.items())}
    if isinstance(value, (tuple, list)):
        return [_plain_option(v) for v in value]
    return value if value is None or isinstance(value, str) else repr(value)


def model_record(model):
    """The options of a model as plain data for a saved result: those of MODEL_OPTIONS
    that model.options has (pipi_shifts as {"entry": k}), the masses of its three pions
    (by charge) and its channels as aIL names. A model without options (a test model)
    records what it has."""
    options = dict(getattr(model, "options", None) or {})
    out = {k: _plain_option(options[k]) for k in MODEL_OPTIONS if k in options}
    for k in ("rescattering", "solver"):
        if k not in out and isinstance(getattr(model, k, None), str):
            out[k] = getattr(model, k)
    masses = getattr(model, "masses", None)
    if masses is not None:
        out["masses"] = [float(v) for v in masses]
    out["channels"] = [channel_name(c) for c in model.channels]
    return out


def _relevant(record):
    """The recorded options that change the model's numbers."""
    keys = ["rescattering", "imax", "lmax", "M", "m_charged", "m_neutral", "charges",
            "pipi_shifts", "channels"]
    if record.get("rescattering") == "three-body":
        keys.append("solver")
        keys.append("nodes" if record.get("solver") == "literal" else "panel_order")
    return keys


def model_differences(recorded, model):
    """[(option, recorded value, model's value)] for the options that change numbers and
    differ between a recorded model (model_record's dict) and model; [] when they agree."""
    now = model_record(model)
    keys = [k for k in dict.fromkeys(_relevant(recorded) + _relevant(now))
            if k in recorded or k in now]
    return [(k, recorded.get(k), now.get(k)) for k in keys if recorded.get(k) != now.get(k)]


def channel_name(channel):
    """(I, L) as the label aIL."""
    return f"a{channel[0]}{channel[1]}"


def parameter_name(key):
    """The name of a fit parameter: aIL for a channel (I, L), an extra's own string."""
    return key if isinstance(key, str) else channel_name(key)


def coefficient_vector(model, a, what="the coefficients"):
    """a in any form model.coefficients takes, as a finite float64 vector."""
    v = np.asarray(model.coefficients(a), dtype=float)
    if not np.all(np.isfinite(v)):
        raise ValueError(f"{what} must be finite, got {v.tolist()}")
    return v


_CHANNEL_NAME = re.compile(r"a([0-9])([0-9])", re.ASCII)


def parse_channel(key, what):
    """(I, L) from a key (I, L) of two integers or a name "aIL"; ValueError otherwise."""
    if isinstance(key, str):
        m = _CHANNEL_NAME.fullmatch(key)
        if not m:
            raise ValueError(f"{what}: {key!r} is not a channel (I, L) or a name aIL")
        return int(m.group(1)), int(m.group(2))
    try:
        pair = tuple(key)
    except TypeError:
        raise ValueError(f"{what}: {key!r} is not a channel (I, L)") from None
    if len(pair) != 2 or any(isinstance(v, (bool, np.bool_))
                             or not isinstance(v, (numbers.Integral, np.integer))
                             for v in pair):
        raise ValueError(f"{what}: {key!r} is not a channel (I, L)")
    return int(pair[0]), int(pair[1])


def channel_key(model, key, what):
    """key ((I, L) or "aIL") as an (I, L) tuple of model's channels; ValueError
    otherwise."""
    pair = parse_channel(key, what)
    if pair not in model.channels:
        raise ValueError(f"{what}: {pair} is not a channel of the model "
                         f"(channels {model.channels})")
    return pair


def real_array(values, what):
    """values as a flat float64 array; ValueError for complex or non-numeric input (a
    complex value is refused, never cut to its real part)."""
    raw = np.asarray(values)
    if raw.dtype.kind == "c" or (raw.dtype.kind == "O" and any(
            isinstance(v, (complex, np.complexfloating)) for v in raw.ravel().tolist())):
        raise ValueError(f"{what} must be real numbers, got complex values")
    if raw.dtype.kind not in "biufO":
        raise ValueError(f"{what} must be arrays of real numbers, not {raw.dtype} values")
    try:
        return np.asarray(raw, dtype=float).ravel()
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be arrays of real numbers") from None


def in_decay_region(model, x, y):
    """Whether (x, y) lies in the decay region: y within model.y_range() and x within
    model.x_range(y) (allowing 1e-12 of the plot's width for rounding). Unlike the sign
    of the boundary function, which is positive again far out in the crossed channels,
    this is the physical region."""
    ymin, ymax = (float(v) for v in model.y_range())
    pad_y = 1e-12 * (ymax - ymin)
    ok = (y >= ymin - pad_y) & (y <= ymax + pad_y)
    lo, hi = (np.asarray(v, dtype=float) for v in model.x_range(np.clip(y, ymin, ymax)))
    pad_x = 1e-12 * max(float(np.max(hi - lo)) if hi.size else 0.0, 1.0)
    return ok & (x >= lo - pad_x) & (x <= hi + pad_x)


def events(model, x, y, what="events", singular="event"):
    """x, y as two flat float64 arrays of the same length, every pair finite and inside
    the plot; ValueError with the reason (naming the first offending pair) otherwise.
    what / singular name the points in the messages ("events" / "event")."""
    x = real_array(x, what)
    y = real_array(y, what)
    if x.shape != y.shape:
        raise ValueError(f"x and y of the {what} differ in length ({x.size} and {y.size})")
    if x.size == 0:
        raise ValueError("the sample is empty" if what == "events" else f"no {what} given")
    bad = ~(np.isfinite(x) & np.isfinite(y))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{int(bad.sum())} {what} are not finite numbers "
                         f"(the first, {singular} {i}: x = {x[i]!r}, y = {y[i]!r})")
    out = ~(np.asarray(model.inside(x, y), dtype=bool) & in_decay_region(model, x, y))
    if out.any():
        i = int(np.flatnonzero(out)[0])
        raise ValueError(f"{int(out.sum())} {what} lie outside the Dalitz plot "
                         f"(the first, {singular} {i}: x = {x[i]!r}, y = {y[i]!r})")
    return x, y
