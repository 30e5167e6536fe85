"""Checks shared by the analysis functions."""

import numbers

import numpy as np


def channel_name(channel):
    """(I, L) as the label aIL."""
    return f"a{channel[0]}{channel[1]}"


def coefficient_vector(model, a, what="the coefficients"):
    """a in any form model.coefficients takes, as a finite float64 vector."""
    v = np.asarray(model.coefficients(a), dtype=float)
    if not np.all(np.isfinite(v)):
        raise ValueError(f"{what} must be finite, got {v.tolist()}")
    return v


def channel_key(model, key, what):
    """key as an (I, L) tuple of model's channels; ValueError otherwise."""
    try:
        pair = tuple(int(v) for v in key)
    except (TypeError, ValueError):
        raise ValueError(f"{what}: {key!r} is not a channel (I, L)") from None
    if len(pair) != 2 or any(not isinstance(v, (numbers.Integral, np.integer)) for v in key):
        raise ValueError(f"{what}: {key!r} is not a channel (I, L)")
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
