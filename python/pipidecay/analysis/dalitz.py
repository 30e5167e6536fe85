"""Dalitz-plot parameters: the polynomial that fits |A(x, y)|^2 best over the plot."""

import numpy as np

from ._common import coefficient_vector
from .quadrature import plot_rule

# Monomials x^i y^j of the parametrisation, with their names and total degree.
MONOMIALS = (("N", 0, 0), ("a", 0, 1), ("b", 0, 2), ("c", 1, 0), ("d", 2, 0), ("e", 1, 1),
             ("f", 0, 3), ("g", 2, 1), ("h", 1, 2), ("l", 3, 0))
NAMES = tuple(name for name, _, _ in MONOMIALS)
# Nodes per panel and direction of the integrals (the parameters change by less than
# 1e-9 from 24 to 48 nodes for the smooth test cases).
DALITZ_NODES = 24


def dalitz_parameters(model, a, order=3, nodes=DALITZ_NODES):
    """Dalitz-plot parameters of |A(x, y)|^2 for the coefficients a.

    The least-squares fit, with uniform weight over the whole physical region in (x, y),
    of |A|^2 by N (1 + a y + b y^2 + c x + d x^2 + e x y + f y^3 + g x^2 y + h x y^2 + l x^3):
    the parameters minimise the integral over the plot of (|A|^2 - polynomial)^2, a linear
    least-squares problem in N, N a, ..., N l whose integrals are computed with a
    quadrature over the plot that maps out the square-root ends of its boundary and is
    split where |A|^2 is not smooth (the kinks of the model in s, t and u). At the default
    nodes the parameters are within about 1e-7 (relative to the largest) of their
    converged values where |A|^2 is smooth between the kinks (two-body); the literal
    three-body |A|^2 also jumps at the midpoints of the solver's grid, which are not split,
    and its parameters are good to about 1e-3 (see the quadrature module).

    order: highest total degree of the polynomial (1, 2 or 3); the parameters of higher
    terms are returned as 0. Returns {"N": ..., "a": ..., ..., "l": ...}.
    ValueError for another order, a coefficient form the model refuses, or |A|^2 that
    vanishes on the plot.
    """
    if isinstance(order, bool) or order not in (1, 2, 3):
        raise ValueError(f"order must be 1, 2 or 3, not {order!r}")
    coefficients = coefficient_vector(model, a)
    rule = plot_rule(model, nodes)
    f = np.abs(np.asarray(model.amplitude(rule.x, rule.y, coefficients))) ** 2
    return fit_polynomial(rule, f, order)


def fit_polynomial(rule, f, order=3):
    """Parameters of the weighted least-squares polynomial fit of the values f at the
    nodes of rule (the continuous fit when the rule integrates over the plot)."""
    used = [(name, i, j) for name, i, j in MONOMIALS if i + j <= order]
    design = np.stack([rule.x**i * rule.y**j for _, i, j in used], axis=1)
    root = np.sqrt(rule.w)
    c, *_ = np.linalg.lstsq(design * root[:, None], f * root, rcond=None)
    N = float(c[0])
    if not N != 0.0 or not np.isfinite(N):
        raise ValueError("|A|^2 vanishes on the Dalitz plot: no Dalitz-plot parameters")
    out = dict.fromkeys(NAMES, 0.0)
    out["N"] = N
    for (name, _, _), value in zip(used[1:], c[1:]):
        out[name] = float(value / N)
    return out
