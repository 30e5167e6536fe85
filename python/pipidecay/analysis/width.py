"""Partial widths: the decay rate of |A|^2 integrated over the physical region in (s, t).

    Gamma = 1 / S * 1 / ((2 pi)^3 32 M^3) * integral of |A|^2 ds dt

with |A|^2 the squared invariant amplitude of the model and S = 3! = 6 for three
identical pions (charges (0, 0, 0)), else 1. The map (x, y) -> (s, t) of the plot is
linear (s depends on y alone, t = (Sigma - s) / 2 + (Q M / sqrt 3) x), so ds dt =
|J| dx dy with the constant |J| = (2 M Q / 3)(Q M / sqrt 3), and the integral is the rule
of plot_rule over (x, y) times |J|.
"""

import math

import numpy as np

from ._common import coefficient_vector, neutral_mode, warn_if_literal
from .quadrature import SQRT3, Geometry, plot_rule
from .result import FitResult

# Nodes per panel and direction of the integral over the plot (as the normalisation).
WIDTH_NODES = 24


def jacobian(model):
    """|d(s, t) / d(x, y)| = 2 M^2 Q^2 / (3 sqrt 3), GeV^4, of the model's plot."""
    geo = Geometry.of(model)
    return (2.0 * geo.M * geo.Q / 3.0) * (geo.Q * geo.M / SQRT3)


def symmetry_factor(model):
    """S = 6 for three neutral pions (identical particles), 1 otherwise."""
    return 6 if neutral_mode(model) else 1


def width_matrix(model, nodes=WIDTH_NODES):
    """W (real symmetric, len(channels) square) with Gamma = a^T W a for the coefficient
    vector a aligned with model.channels: Re integral of B_k conj(B_l) ds dt times the
    phase-space factor 1 / (S (2 pi)^3 32 M^3), in GeV."""
    rule = plot_rule(model, nodes)
    b = np.asarray(model.basis(rule.x, rule.y))
    n = (b * rule.w[:, None]).T @ b.conj()
    factor = jacobian(model) / (symmetry_factor(model) * (2.0 * math.pi) ** 3 * 32.0
                                * float(model.M) ** 3)
    w = np.real(n) * factor
    return 0.5 * (w + w.T)


def model_coefficients(model, a, what="the coefficients"):
    """The coefficient vector of model from any coefficient form or a FitResult (its
    values; channels of the fit that the model lacks are ignored, a channel of the model
    that the fit lacks is refused)."""
    if isinstance(a, FitResult):
        missing = [c for c in model.channels if tuple(c) not in a.channels]
        if missing:
            raise ValueError(f"the fit result has no coefficient for the channels {missing} "
                             f"of the model (fitted channels {a.channels})")
        return np.array([a.values[tuple(c)] for c in model.channels], dtype=float)
    return coefficient_vector(model, a, what)


def width(model, a, nodes=WIDTH_NODES):
    """Partial width Gamma in GeV of the decay for the coefficients a.

    Gamma = 1/S * 1/((2 pi)^3 32 M^3) * integral over the physical region of |A|^2 ds dt,
    |A|^2 the squared invariant amplitude of the model (dimensionless), S = 6 for charges
    (0, 0, 0) (three identical pions) and 1 for (1, -1, 0). The integral is taken with the
    quadrature of the plot in (x, y) (plot_rule, nodes per panel; panels split at the
    kinks of |A|^2) times the constant Jacobian of the linear map to (s, t).

    a: coefficients in any form model.coefficients takes, or a FitResult (its values).
    The width scales as the square of the coefficients: only ratios of widths of the same
    coefficients (Gamma(3 pi0) / Gamma(pi+ pi- pi0), predict_neutral) are free of the
    fit's normalisation. Its error from a fit:
        result.propagate(lambda v: width(model, v))   # v aligned with result.channels
    (for many calls, width_matrix gives Gamma = a^T W a at once).

    Returns a float. Warns (LiteralSolverWarning) for a literal three-body model.
    ValueError for a coefficient form the model refuses or a FitResult lacking a channel
    of the model.
    """
    warn_if_literal(model, "width")
    v = model_coefficients(model, a)
    return float(v @ width_matrix(model, nodes) @ v)
