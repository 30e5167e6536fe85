"""Checks shared by the analysis functions."""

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


def channel_name(channel):
    """(I, L) as the label aIL."""
    return f"a{channel[0]}{channel[1]}"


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


def events(model, x, y):
    """x, y as two flat float64 arrays of the same length, every pair finite and inside
    the plot; ValueError with the reason otherwise."""
    try:
        x = np.asarray(x, dtype=float).ravel()
        y = np.asarray(y, dtype=float).ravel()
    except (TypeError, ValueError):
        raise ValueError("events must be arrays of real numbers") from None
    if x.shape != y.shape:
        raise ValueError(f"x and y of the events differ in length ({x.size} and {y.size})")
    if x.size == 0:
        raise ValueError("the sample is empty")
    bad = ~(np.isfinite(x) & np.isfinite(y))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{int(bad.sum())} events are not finite numbers "
                         f"(the first, event {i}: x = {x[i]!r}, y = {y[i]!r})")
    out = ~np.asarray(model.inside(x, y), dtype=bool)
    if out.any():
        i = int(np.flatnonzero(out)[0])
        raise ValueError(f"{int(out.sum())} events lie outside the Dalitz plot "
                         f"(the first, event {i}: x = {x[i]!r}, y = {y[i]!r})")
    return x, y
