"""Predictions for the neutral mode from coefficients fitted to the charged one.

The coefficients a[I][L] are those of the isospin amplitudes, shared by both modes: the
model of three neutral pions built with the same options (charges (0, 0, 0), so every
pion has the mass m_neutral) gives, for the same a, the slope alpha of its Dalitz plot
and the rate ratio r = Gamma(3 pi0) / Gamma(pi+ pi- pi0). The I = 1 channels do not enter
the neutral amplitude (the neutral model has none); they enter r through the charged
width.
"""

import math
from dataclasses import dataclass

import numpy as np

from .._model import Model
from ._common import neutral_mode, warn_if_literal
from .dalitz import DALITZ_NODES, _Projection, _check_order, _exponent
from .result import FitResult
from .width import WIDTH_NODES, model_coefficients, width_matrix


@dataclass
class NeutralPrediction:
    """The neutral mode predicted from coefficients of the charged mode.

    alpha, alpha_error   slope of N (1 + 2 alpha Z + ...) over the neutral plot (the
                         least-squares form of dalitz_parameters at .order; order 2 is
                         N (1 + 2 alpha Z) alone) and its statistical error
    r, r_error           Gamma(3 pi0) / Gamma(pi+ pi- pi0) and its statistical error
    covariance           2 x 2 covariance of (alpha, r) propagated from the fit (None
                         for plain coefficients, whose errors are then None too)
    width_charged, width_neutral   the two widths in GeV (on the scale of the
                         coefficients: with a00 fixed, of |A|^2 in units of the fit's
                         normalisation, so only their ratio r is a prediction)
    neutral_options      the options of the neutral model (Model(**neutral_options))
    order, method        the order of the neutral form and the propagation method
    """

    alpha: float
    alpha_error: float
    r: float
    r_error: float
    covariance: np.ndarray
    width_charged: float
    width_neutral: float
    neutral_options: dict
    order: int
    method: str

    @property
    def correlation(self):
        """Correlation of alpha and r (None without errors)."""
        if self.covariance is None:
            return None
        s = math.sqrt(self.covariance[0, 0] * self.covariance[1, 1])
        return float(self.covariance[0, 1] / s) if s > 0 else math.nan

    def to_json(self):
        """{"alpha", "alpha_error", "r", "r_error", "correlation", "width_charged",
        "width_neutral", "order", "method"}; non-finite numbers and missing errors as
        None (null)."""
        def number(v):
            if v is None:
                return None
            v = float(v)
            return v if math.isfinite(v) else None

        return {"alpha": number(self.alpha), "alpha_error": number(self.alpha_error),
                "r": number(self.r), "r_error": number(self.r_error),
                "correlation": number(self.correlation),
                "width_charged": number(self.width_charged),
                "width_neutral": number(self.width_neutral),
                "order": self.order, "method": self.method}


def neutral_options(model):
    """The options of the neutral model of a charged model: the same options (masses,
    rescattering, solver, pi-pi shifts, ...) with charges (0, 0, 0) and no progress bar."""
    return {**model.options, "charges": (0, 0, 0), "progress": False}


def predict_neutral(model, a, order=2, neutral=None, nodes=DALITZ_NODES,
                    width_nodes=WIDTH_NODES, method="linear", **propagate):
    """alpha of the neutral Dalitz plot and r = Gamma(3 pi0) / Gamma(pi+ pi- pi0) for the
    coefficients of a fit to the charged mode.

    model: the charged model of the fit (charges (1, -1, 0)). a: a FitResult of that model
    (errors propagated from its covariance, FitResult.propagate with method and the
    further keywords samples, seed, step), or plain coefficients in any form model takes
    (no errors). order: of the neutral form N (1 + 2 alpha Z + 6 beta Z^{3/2} sin 3 phi +
    2 gamma Z^2) that alpha is taken from (2, the default: N (1 + 2 alpha Z) alone; 3 or 4
    fit beta, gamma beside it, see dalitz_parameters). neutral: the neutral model to use,
    by default Model(**neutral_options(model)), built here (a second precomputation):
    the options of the fit's model with charges (0, 0, 0), so every pion has the mass
    m_neutral. nodes, width_nodes: nodes per panel of the two integrals.

    alpha and the widths are computed for the same a in both models (the I = 1 channels,
    absent in the neutral model, enter through the charged width); the joint covariance
    of (alpha, r) comes from one propagation.

    Returns a NeutralPrediction. ValueError for a model that is not of the charged mode,
    a neutral model of other options, an order the neutral form does not take, a
    coefficient form the model refuses, a FitResult lacking a channel of the model or one
    whose covariance is not finite, and propagation keywords with plain coefficients.
    """
    warn_if_literal(model, "predict_neutral")
    if neutral_mode(model):
        raise ValueError("predict_neutral takes the model of the charged mode (charges "
                         "(1, -1, 0)) that the coefficients were fitted with, not a model "
                         "of three neutral pions")
    unknown = sorted(set(propagate) - {"samples", "seed", "step"})
    if unknown:
        raise ValueError(f"predict_neutral takes no argument {', '.join(unknown)} (the "
                         "propagation takes method, samples, seed and step)")
    options = neutral_options(model)
    if neutral is None:
        neutral = Model(**options)
    elif {k: v for k, v in neutral.options.items() if k != "progress"} != \
            {k: v for k, v in options.items() if k != "progress"}:
        raise ValueError("the neutral model must have the options of the fit's model with "
                         f"charges (0, 0, 0): {options}, not {neutral.options}")
    _check_order(neutral, order)
    fitted = isinstance(a, FitResult)
    if not fitted and (method != "linear" or propagate):
        raise ValueError("method, samples, seed and step propagate a fit's covariance: "
                         "pass a FitResult, not plain coefficients")

    charged_channels = [tuple(c) for c in model.channels]
    pick = np.array([charged_channels.index(tuple(c)) for c in neutral.channels], dtype=int)
    w_charged = width_matrix(model, width_nodes)
    w_neutral = width_matrix(neutral, width_nodes)
    projection = _Projection(neutral, order, nodes)
    central = model_coefficients(model, a)
    exponent = _exponent(central[pick])
    if (exponent is None or not float(central @ w_charged @ central) > 0.0
            or not float(central[pick] @ w_neutral @ central[pick]) > 0.0):
        raise ValueError("the neutral or the charged |A|^2 vanishes for these coefficients: "
                         "no prediction")

    def alpha_and_widths(v):
        # v aligned with model.channels; alpha is scale-free, the widths go as v^2.
        vn = v[pick]
        c = projection.scaled(vn, exponent)
        return np.array([c[1] / c[0], float(vn @ w_neutral @ vn), float(v @ w_charged @ v)])

    if fitted:
        into = np.array([a.channels.index(c) for c in charged_channels], dtype=int)

        def alpha_and_ratio(v):
            q = alpha_and_widths(np.asarray(v, dtype=float)[into])
            return np.array([q[0], q[1] / q[2]])

        _, cov = a.propagate(alpha_and_ratio, method=method, **propagate)
        errors = np.sqrt(np.maximum(np.diag(cov), 0.0))
        alpha_error, r_error = float(errors[0]), float(errors[1])
    else:
        cov, alpha_error, r_error = None, None, None
    q = alpha_and_widths(central)
    return NeutralPrediction(
        alpha=float(q[0]), alpha_error=alpha_error, r=float(q[1] / q[2]), r_error=r_error,
        covariance=cov, width_charged=float(q[2]), width_neutral=float(q[1]),
        neutral_options={k: v for k, v in options.items() if k != "progress"},
        order=order, method=method)
